// Every real dbt artifact among the shared fixtures: the ones whose schema the readers support
// read, with the counts an independent JSON reader (the system Python) finds; older manifests
// are refused with the list of supported versions.
#include <nuv_provider_dbt/artifacts/catalog.hpp>
#include <nuv_provider_dbt/artifacts/manifest.hpp>
#include <nuv_provider_dbt/runs/run_results.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>

#include <unistd.h>

namespace nuv_provider_dbt::artifacts {
namespace {

namespace fs = std::filesystem;

// Prints one line per artifact: kind, schema version number, count, path (tab-separated).
constexpr const char* k_counter = R"PY(
import json, os, re, sys
for top, dirs, files in os.walk(sys.argv[1]):
    dirs.sort()
    for name in sorted(files):
        path = os.path.join(top, name)
        if name == 'manifest.json': kind = 'manifest'
        elif name == 'catalog.json': kind = 'catalog'
        elif name == 'run_results.json': kind = 'run_results'
        elif name == 'sources.json' or name.endswith('.sources.json'): kind = 'sources'
        else: continue
        doc = json.load(open(path, encoding='utf-8'))
        version = int(re.search(r'/v(\d+)\.json$', doc['metadata']['dbt_schema_version']).group(1))
        if kind == 'manifest':
            count = len({n['unique_id'] for section in ('nodes', 'sources') for n in doc.get(section, {}).values()
                         if (n.get('config') or {}).get('enabled') is not False})
        elif kind == 'catalog':
            count = len(set(doc.get('nodes', {})) | set(doc.get('sources', {})))
        elif kind == 'run_results':
            count = len(doc.get('results', []))
        else:
            count = len({r['unique_id'] for r in doc.get('results', [])})
        print(f'{kind}\t{version}\t{count}\t{path}')
)PY";

// One line of the script's output, which the C++ readers must agree with.
struct Expected {
  std::string kind;
  std::uint32_t version = 0;
  // What is counted depends on the kind: distinct ids of nodes and sources not disabled for a
  // manifest, distinct ids for a catalog or a freshness file, and the plain number of results for
  // run results.
  std::size_t count = 0;
  fs::path path;
};

// Writes the Python script to a temporary file, runs it over the fixtures and parses what it
// prints. A script that can't be written or started gives an empty list, which the test takes as a
// failure.
std::vector<Expected> independent_counts(const fs::path& fixtures) {
  // The process id keeps test runs at the same time from sharing the file.
  const fs::path script = fs::temp_directory_path() / ("nuv-fixture-counts-" + std::to_string(::getpid()) + ".py");
  {
    FILE* out = std::fopen(script.c_str(), "w");
    if (out == nullptr) return {};
    std::fputs(k_counter, out);
    std::fclose(out);
  }
  // The quotes keep a path with spaces as one argument of the shell command.
  const std::string command = "/usr/bin/python3 '" + script.string() + "' '" + fixtures.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  // The output is read to its end before the pipe is closed, and the script is removed after that,
  // when Python no longer needs it.
  std::string output;
  char buffer[4096];
  while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, got);
  ::pclose(pipe);
  std::error_code ignored;
  // With an error code given, a failed removal doesn't throw.
  fs::remove(script, ignored);
  std::vector<Expected> expected;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    Expected entry;
    std::string version;
    std::string count;
    std::string path;
    std::getline(fields, entry.kind, '\t');
    std::getline(fields, version, '\t');
    std::getline(fields, count, '\t');
    // The path comes last and runs to the end of the line, so a tab inside it does no harm.
    std::getline(fields, path);
    entry.version = static_cast<std::uint32_t>(std::stoul(version));
    entry.count = std::stoul(count);
    entry.path = path;
    expected.push_back(std::move(entry));
  }
  return expected;
}

bool supported(const std::vector<std::uint32_t>& versions, std::uint32_t version) {
  return std::find(versions.begin(), versions.end(), version) != versions.end();
}

TEST(RealArtifacts, ReadOrRefused) {
  const char* root = std::getenv("NUV_FIXTURES");
  if (root == nullptr || !fs::is_directory(root)) GTEST_SKIP() << "NUV_FIXTURES is not set or not a directory: no real artifacts to read";
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "/usr/bin/python3 is missing: no independent count";
  const std::vector<Expected> artifacts = independent_counts(root);
  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(artifacts.empty());
  std::size_t read_count = 0;
  std::set<std::uint32_t> refused_manifests;
  for (const Expected& artifact : artifacts) {
    SCOPED_TRACE(artifact.path.string());
    if (artifact.kind == "manifest") {
      auto manifest = Manifest::read(artifact.path);
      if (supported(k_manifest_versions, artifact.version)) {
        ASSERT_TRUE(manifest.has_value()) << to_string(manifest.error());
        // `nodes` holds sources as well and leaves out disabled entries, as the script's count
        // does.
        EXPECT_EQ(manifest->nodes.size(), artifact.count);
        EXPECT_EQ(manifest->schema_version, artifact.version);
        ++read_count;
      } else {
        ASSERT_FALSE(manifest.has_value());
        EXPECT_EQ(to_string(manifest.error()),
                  "`" + artifact.path.string() + "` is dbt manifest schema v" + std::to_string(artifact.version) +
                      "; supported versions: v11, v12");
        refused_manifests.insert(artifact.version);
      }
    } else if (artifact.kind == "catalog") {
      // Catalogs have no refused branch: one with an unsupported version fails the test.
      ASSERT_TRUE(supported(k_catalog_versions, artifact.version));
      auto catalog = Catalog::read(artifact.path);
      ASSERT_TRUE(catalog.has_value()) << to_string(catalog.error());
      // A node without columns still has an entry here, so the size matches the number of ids.
      EXPECT_EQ(catalog->column_order.size(), artifact.count);
      ++read_count;
    } else if (artifact.kind == "run_results") {
      auto run = runs::RunResults::read(artifact.path);
      // The reader must succeed exactly for the supported versions; the count can be compared only
      // then.
      ASSERT_EQ(run.has_value(), supported(runs::k_run_results_versions, artifact.version));
      if (run) {
        EXPECT_EQ(run->results.size(), artifact.count);
        ++read_count;
      }
    } else {
      auto freshness = runs::SourceFreshness::read(artifact.path);
      ASSERT_EQ(freshness.has_value(), supported(runs::k_sources_versions, artifact.version));
      if (freshness) {
        // A source may be in one map and not in the other, so the ids are merged before counting.
        std::set<std::string> ids;
        for (const auto& [id, time] : freshness->max_loaded_at) ids.insert(id);
        for (const auto& [id, status] : freshness->statuses) ids.insert(id);
        EXPECT_EQ(ids.size(), artifact.count);
        ++read_count;
      }
    }
  }
  // Guards against a run in which nearly everything was refused.
  EXPECT_GT(read_count, 20u);
  // This is the exact set of refused versions, so a fixture of another old version means changing
  // this line.
  EXPECT_EQ(refused_manifests, (std::set<std::uint32_t>{6, 7, 10}));
}

}  // namespace
}  // namespace nuv_provider_dbt::artifacts
