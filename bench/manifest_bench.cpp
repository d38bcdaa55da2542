// Loads one manifest.json into the program's manifest model, as `nuv` does at start, and
// reports the time of each step. Run it under `/usr/bin/time -v` for the whole process's time
// and peak memory (the C library's allocator statistics miss jemalloc, which the benchmark
// programs link where it is installed), and compare with `python3 -c 'import json; json.load(open(FILE))'`.
//
//   manifest_bench FILE [repeat]

#include <nuv_provider_dbt/artifacts/manifest.hpp>

#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

namespace {

// "VmRSS" or "VmHWM" of this process in MiB, from /proc/self/status.
double status_mib(std::string_view key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return std::stod(line.substr(key.size() + 1)) / 1024.0;
    }
  }
  return 0.0;
}

}  // namespace

// jemalloc's control interface, where the program links it.
extern "C" int mallctl(const char*, void*, std::size_t*, void*, std::size_t) __attribute__((weak));

namespace {

// Bytes the program holds in allocations, as jemalloc counts them; 0 without jemalloc.
double allocated_mib() {
  if (mallctl == nullptr) return 0.0;
  std::uint64_t epoch = 1;
  std::size_t size = sizeof(epoch);
  mallctl("epoch", &epoch, &size, &epoch, size);
  std::size_t allocated = 0;
  size = sizeof(allocated);
  if (mallctl("stats.allocated", &allocated, &size, nullptr, 0) != 0) return 0.0;
  return static_cast<double>(allocated) / (1024.0 * 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h") {
    fmt::print(argc < 2 ? stderr : stdout,
               "usage: manifest_bench FILE [repeat]\n"
               "Reads FILE into the manifest model REPEAT times (default 1) and prints each read's time.\n");
    return argc < 2 ? 2 : 0;
  }
  const int repeat = argc > 2 ? std::stoi(argv[2]) : 1;
  for (int round = 0; round < repeat; ++round) {
    const auto start = std::chrono::steady_clock::now();
    auto manifest = nuv_provider_dbt::artifacts::Manifest::read(argv[1]);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!manifest) {
      fmt::print(stderr, "{}\n", nuv_provider_dbt::artifacts::to_string(manifest.error()));
      return 1;
    }
    std::size_t code_bytes = 0;
    for (const auto& node : manifest->nodes) code_bytes += node.compiled_code ? node.compiled_code->size() : 0;
    fmt::print("read {} nodes, {} macros, {} unit tests ({:.1f} MB compiled code) in {:.3f} s\n", manifest->nodes.size(),
               manifest->macros.size(), manifest->unit_tests.size(), static_cast<double>(code_bytes) / 1e6, seconds);
    fmt::print("  resident {:.1f} MiB with the manifest held ({:.1f} MiB allocated), {:.1f} MiB at the peak so far\n",
               status_mib("VmRSS"), allocated_mib(), status_mib("VmHWM"));
  }
  return 0;
}
