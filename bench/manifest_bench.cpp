// Loads one manifest.json into the program's manifest model, as `nuv` does at start, and
// reports the time of each step. Run it under `/usr/bin/time -v` for the whole process's time
// and peak memory, and compare with `python3 -c 'import json; json.load(open(FILE))'`.
//
//   manifest_bench FILE [repeat]

#include <nuv_provider_dbt/artifacts/manifest.hpp>

#include <fmt/format.h>

#include <chrono>
#include <malloc.h>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) {
    fmt::print(stderr, "usage: manifest_bench FILE [repeat]\n");
    return 2;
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
    fmt::print("  held after the read: {:.1f} MB; sizeof node {}\n", static_cast<double>(mallinfo2().uordblks) / 1e6, sizeof(nuv_provider_dbt::artifacts::ManifestNode));
  }
  return 0;
}
