// Parses a JSON document into a value tree, reporting the speed of each step; run it under
// `bench/compare.py` beside `python3 -c 'import json; json.load(open(FILE))'` and `simdjson_peer`
// for whole-process figures.
//
//   json_bench [--repeat N] [--keep-text] [--write] [--maps] FILE
//
// The text is given back to the system as the tree grows, as nuv reads a large document, unless
// --keep-text. --write also writes the tree back compact and pretty; --maps times building and
// writing an ordered map of 20,000 and 200,000 members, which must stay linear.

#include "artifacts/read_text.hpp"

#include <nuv_core/json/reader.hpp>
#include <nuv_core/json/writer.hpp>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <malloc.h>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view k_usage =
    "usage: json_bench [--repeat N] [--keep-text] [--write] [--maps] FILE\n"
    "Parses FILE into a value tree N times (default 1) and prints the time of each parse.\n"
    "  --keep-text  parse a text that is kept whole (by default its pages go back as the tree grows)\n"
    "  --write  also write the tree back, compact and pretty\n"
    "  --maps   also time an ordered map of 20,000 and 200,000 members\n";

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

// The file as nuv reads a large artifact (one buffer in huge pages where the system allows).
bool read_file(const char* path, std::string& text) {
  auto bytes = nuv_provider_dbt::artifacts::read_file_bytes(path);
  if (!bytes) return false;
  text = std::move(*bytes);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int repeat = 1;
  bool write = false;
  bool maps = false;
  bool keep_text = false;
  const char* path = nullptr;
  for (int index = 1; index < argc; ++index) {
    const std::string_view arg = argv[index];
    if (arg == "--help") {
      fmt::print("{}", k_usage);
      return 0;
    }
    if (arg == "--repeat" && index + 1 < argc) {
      repeat = std::stoi(argv[++index]);
    } else if (arg == "--keep-text") {
      keep_text = true;
    } else if (arg == "--write") {
      write = true;
    } else if (arg == "--maps") {
      maps = true;
    } else if (path == nullptr && !arg.starts_with("--")) {
      path = argv[index];
    } else {
      fmt::print(stderr, "{}", k_usage);
      return 2;
    }
  }
  if (path == nullptr) {
    fmt::print(stderr, "{}", k_usage);
    return 2;
  }
  std::string text;
  for (int round = 0; round < repeat; ++round) {
    if ((round == 0 || !keep_text) && !read_file(path, text)) {
      fmt::print(stderr, "json_bench: cannot read {}\n", path);
      return 1;
    }
    const double megabytes = static_cast<double>(text.size()) / 1e6;
    auto start = std::chrono::steady_clock::now();
    auto value = keep_text ? nuv_core::json::parse(text) : nuv_core::json::parse_consuming(text);
    const double parse_seconds = seconds_since(start);
    if (!value) {
      fmt::print(stderr, "{}\n", nuv_core::json::to_string(value.error()));
      return 1;
    }
    fmt::print("{:.1f} MB: parse {:.3f} s ({:.0f} MB/s), tree {:.1f} MB\n", megabytes, parse_seconds,
               megabytes / parse_seconds, static_cast<double>(mallinfo2().uordblks) / 1e6);
    if (write) {
      start = std::chrono::steady_clock::now();
      const std::string compact = nuv_core::json::to_compact(*value);
      const double compact_seconds = seconds_since(start);
      start = std::chrono::steady_clock::now();
      const std::string pretty = nuv_core::json::to_pretty(*value);
      const double pretty_seconds = seconds_since(start);
      fmt::print("  write compact {:.3f} s ({:.1f} MB), pretty {:.3f} s ({:.1f} MB)\n", compact_seconds,
                 static_cast<double>(compact.size()) / 1e6, pretty_seconds, static_cast<double>(pretty.size()) / 1e6);
    }
  }
  if (maps) {
    time_ordered_map(20000);
    time_ordered_map(200000);
  }
  return 0;
}
