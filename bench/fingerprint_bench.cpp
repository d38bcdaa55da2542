// Fingerprints and checks digests of every node of one manifest.
// usage: fingerprint_bench MANIFEST.json
#include <nuv_provider_dbt/artifacts/manifest.hpp>
#include <nuv_provider_dbt/fingerprint/fingerprint.hpp>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <string_view>

// Reading the manifest is timed apart from the work on its nodes, so that a slow load doesn't blur
// the fingerprint figure.
int main(int argc, char** argv) {
  if (argc != 2 || std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h") {
    // Inside this branch, two arguments can only mean that help was asked for; any other count is
    // a usage error.
    const bool asked = argc == 2;
    fmt::print(asked ? stdout : stderr,
               "usage: fingerprint_bench MANIFEST.json\n"
               "Loads the manifest, then times the fingerprint and checks digest of every node.\n");
    return asked ? 0 : 2;
  }
  using Clock = std::chrono::steady_clock;
  auto seconds_since = [](Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); };

  Clock::time_point load_start = Clock::now();
  auto manifest = nuv_provider_dbt::artifacts::Manifest::read(argv[1]);
  if (!manifest) {
    fmt::print(stderr, "{}\n", nuv_provider_dbt::artifacts::to_string(manifest.error()));
    return 1;
  }
  double load_seconds = seconds_since(load_start);

  Clock::time_point start = Clock::now();
  // Built after the clock starts, so whatever the index prepares up front counts as fingerprinting
  // time.
  nuv_provider_dbt::fingerprint::FingerprintIndex index(*manifest);
  std::size_t fingerprinted = 0;
  std::size_t failed = 0;
  std::size_t with_checks = 0;
  for (const nuv_provider_dbt::artifacts::ManifestNode& node : manifest->nodes) {
    auto print = index.fingerprint(node);
    // A node that can't be fingerprinted is counted and the loop goes on, so fingerprinted and
    // failed add up to the number of nodes.
    print ? ++fingerprinted : ++failed;
    // Asked for each node, also one whose fingerprint failed, so this count is independent of the
    // other two.
    if (index.checks_digest(node.unique_id)) ++with_checks;
  }
  double seconds = seconds_since(start);
  fmt::print("nodes {} fingerprinted {} failed {} with checks {}\n", manifest->nodes.size(), fingerprinted, failed,
             with_checks);
  fmt::print("load {:.3f} s, fingerprints + checks digests {:.3f} s\n", load_seconds, seconds);
  return 0;
}
