// The yardstick for json_bench: simdjson's DOM parse of one file, whole process, so the two can be
// timed side by side under `/usr/bin/time -v`. Built only when libsimdjson-dev is installed; nuv
// itself never links simdjson.
//
//   simdjson_peer FILE

#include <simdjson.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 2 || std::strcmp(argv[1], "--help") == 0) {
    std::fprintf(stderr, "usage: simdjson_peer FILE\nParses FILE with simdjson's DOM parser and prints its root's kind.\n");
    return argc == 2 ? 0 : 2;
  }
  auto text = simdjson::padded_string::load(argv[1]);
  if (text.error()) {
    std::fprintf(stderr, "simdjson_peer: %s\n", simdjson::error_message(text.error()));
    return 1;
  }
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (auto error = parser.parse(text.value()).get(root)) {
    std::fprintf(stderr, "simdjson_peer: %s\n", simdjson::error_message(error));
    return 1;
  }
  std::printf("root is %s\n", root.is_object() ? "an object" : "not an object");
  return 0;
}
