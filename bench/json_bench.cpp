// Parses a JSON document into a value tree and writes it back compact, reporting the speed of
// each step. Also times writing an ordered map of many members, which must stay linear.
//
//   json_bench FILE [repeat]

#include <nuv_core/json/reader.hpp>
#include <nuv_core/json/writer.hpp>

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void time_ordered_map(std::size_t members) {
  const auto start = std::chrono::steady_clock::now();
  nuv_core::json::Object object;
  for (std::size_t index = 0; index < members; ++index) {
    object.insert_or_assign(fmt::format("model.bench.model_{:06d}", index), nuv_core::json::Value(index));
  }
  const std::string text = nuv_core::json::to_compact(nuv_core::json::Value(std::move(object)));
  fmt::print("ordered map of {} members: built and written in {:.3f} s ({} bytes)\n", members, seconds_since(start),
             text.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fmt::print(stderr, "usage: json_bench FILE [repeat]\n");
    return 2;
  }
  std::string text;
  {
    std::ifstream in(argv[1], std::ios::binary);
    std::ostringstream buffer;
    buffer << in.rdbuf();
    text = std::move(buffer).str();
  }
  const int repeat = argc > 2 ? std::stoi(argv[2]) : 1;
  const double megabytes = static_cast<double>(text.size()) / 1e6;
  for (int round = 0; round < repeat; ++round) {
    auto start = std::chrono::steady_clock::now();
    auto value = nuv_core::json::parse(text);
    const double parse_seconds = seconds_since(start);
    if (!value) {
      fmt::print(stderr, "{}\n", nuv_core::json::to_string(value.error()));
      return 1;
    }
    start = std::chrono::steady_clock::now();
    const std::string written = nuv_core::json::to_compact(*value);
    const double write_seconds = seconds_since(start);
    fmt::print("{:.1f} MB: parse {:.3f} s ({:.0f} MB/s), write compact {:.3f} s ({:.1f} MB)\n", megabytes,
               parse_seconds, megabytes / parse_seconds, write_seconds, static_cast<double>(written.size()) / 1e6);
  }
  time_ordered_map(20000);
  time_ordered_map(200000);
  return 0;
}
