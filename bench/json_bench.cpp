// Parses a JSON document into a value tree, reporting the speed of each step; run it under
// `bench/compare.py` beside `python3 -c 'import json; json.load(open(FILE))'` and `simdjson_peer`
// for whole-process figures.
//
//   json_bench [--repeat N] [--keep-text] [--write] [--maps] FILE
//
// The text is given back to the system as the tree grows, as nuv reads a large document, unless
// --keep-text. Each round also times freeing the tree. --write also writes the tree back compact and pretty; --maps times building and
// writing an ordered map of 20,000 and 200,000 members, which must stay linear.

#include "artifacts/read_text.hpp"

#include <nuv_core/json/reader.hpp>
#include <nuv_core/json/writer.hpp>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <sys/resource.h>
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

// The process's user and system CPU time so far: on a busy machine they say more than the wall.
struct CpuTimes {
  double user = 0;
  double system = 0;
};
CpuTimes cpu_times() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& time) { return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6; };
  return {seconds(usage.ru_utime), seconds(usage.ru_stime)};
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
    const CpuTimes cpu_before = cpu_times();
    auto start = std::chrono::steady_clock::now();
    auto value = keep_text ? nuv_core::json::parse(text) : nuv_core::json::parse_consuming(text);
    const double parse_seconds = seconds_since(start);
    const CpuTimes cpu_after = cpu_times();
    if (!value) {
      fmt::print(stderr, "{}\n", nuv_core::json::to_string(value.error()));
      return 1;
    }
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    fmt::print("{:.1f} MB: parse {:.3f} s ({:.0f} MB/s; CPU user {:.3f} s, system {:.3f} s), peak resident {:.1f} MB\n",
               megabytes, parse_seconds, megabytes / parse_seconds, cpu_after.user - cpu_before.user,
               cpu_after.system - cpu_before.system, static_cast<double>(usage.ru_maxrss) / 1e3);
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
    const CpuTimes free_before = cpu_times();
    start = std::chrono::steady_clock::now();
    value = nuv_core::json::Value();
    const double free_seconds = seconds_since(start);
    const CpuTimes free_after = cpu_times();
    fmt::print("  tree freed in {:.3f} s (CPU user {:.3f} s, system {:.3f} s)\n", free_seconds,
               free_after.user - free_before.user, free_after.system - free_before.system);
  }
  if (maps) {
    time_ordered_map(20000);
    time_ordered_map(200000);
  }
  return 0;
}
