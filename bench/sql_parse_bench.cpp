// Times nuv's SQL parser over every compiled model of a dbt manifest: tokenizing, parsing (with
// the dialect's fallback) and freeing the trees, nothing else. Reads the manifest once.
//
//   sql_parse_bench [--manifest PATH] [--dialect NAME] [--repeat N]
//
// The default manifest is the sap-fivetran fixture ($NUV_FIXTURES, else shared/fixtures beside
// the checkout); the default dialect is the manifest's adapter type.

#include <nuv_provider_sqlparser/analyze.hpp>

#include <nuv_core/json/reader.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr std::string_view k_help =
    "usage: sql_parse_bench [--manifest PATH] [--dialect NAME] [--repeat N]\n"
    "Parses every compiled model of the manifest N times (default 20) and prints the best and the\n"
    "median time of one pass. Default manifest: the sap-fivetran fixture.\n";

std::string default_manifest() {
  const char* fixtures = std::getenv("NUV_FIXTURES");
  // The fallback is a relative path, so it depends on the directory the program is started in.
  const std::string root = fixtures != nullptr ? fixtures : "../shared/fixtures";
  return root + "/sap-fivetran/v12-dbt1.10.10/manifest.json";
}

}  // namespace

int main(int argc, char** argv) {
  std::string manifest_path = default_manifest();
  std::string dialect_name;
  int repeat = 20;
  for (int index = 1; index < argc; ++index) {
    const std::string_view argument = argv[index];
    if (argument == "--help" || argument == "-h") {
      fmt::print("{}", k_help);
      return 0;
    }
    // Every option past this point takes a value, so a name standing last is refused, even an
    // unknown one.
    if (index + 1 >= argc) {
      fmt::print(stderr, "{} needs a value\n{}", argument, k_help);
      return 2;
    }
    const std::string value = argv[++index];
    // The repeat count is clamped to at least 1, and atoi gives 0 for text that isn't a number, so
    // at least one pass is always timed and the best and median below have a value to read.
    if (argument == "--manifest") manifest_path = value;
    else if (argument == "--dialect") dialect_name = value;
    else if (argument == "--repeat") repeat = std::max(1, std::atoi(value.c_str()));
    else {
      fmt::print(stderr, "unknown option {}\n{}", argument, k_help);
      return 2;
    }
  }

  std::ifstream in(manifest_path, std::ios::binary);
  if (!in) {
    fmt::print(stderr, "cannot read {}\n", manifest_path);
    return 1;
  }
  std::ostringstream text;
  text << in.rdbuf();
  auto manifest = nuv_core::json::parse(text.str());
  if (!manifest) {
    fmt::print(stderr, "{}: {}\n", manifest_path, nuv_core::json::to_string(manifest.error()));
    return 1;
  }
  // --dialect wins over the manifest. Without it the adapter type is used, and generic only when
  // that is missing or not a string; an adapter type the parser doesn't know ends the program with
  // 2 instead of falling back.
  if (dialect_name.empty()) {
    const auto* metadata = manifest->find("metadata");
    const auto* adapter = metadata != nullptr ? metadata->find("adapter_type") : nullptr;
    dialect_name = adapter != nullptr && adapter->as_string() != nullptr ? adapter->as_string()->str() : "generic";
  }
  const auto dialect = nuv_provider_sqlparser::dialect::SqlDialect::from_name(dialect_name);
  if (!dialect) {
    fmt::print(stderr, "unknown dialect {}\n", dialect_name);
    return 2;
  }

  // The SQL texts are copied out before any timing, so the passes below touch neither the file nor
  // the JSON tree.
  std::vector<std::string> models;
  std::size_t bytes = 0;
  if (const auto* nodes = manifest->find("nodes"); nodes != nullptr && nodes->as_object() != nullptr) {
    for (const auto& member : nodes->as_object()->members()) {
      const auto* type = member.value.find("resource_type");
      // Entries of other resource types, or with no type as a string, are left out of both the
      // count and the bytes.
      if (type == nullptr || type->as_string() == nullptr || type->as_string()->view() != "model") continue;
      const auto* code = member.value.find("compiled_code");
      // compiled_sql is tried when compiled_code is missing or isn't a string, as with null. A
      // model with neither is skipped and doesn't count as a failed parse.
      if (code == nullptr || code->as_string() == nullptr) code = member.value.find("compiled_sql");
      if (code == nullptr || code->as_string() == nullptr) continue;
      models.push_back(code->as_string()->str());
      bytes += models.back().size();
    }
  }

  std::size_t failed = 0;
  std::vector<double> passes;
  for (int round = 0; round < repeat; ++round) {
    // Reset for each pass, so the printed number is the failures of one pass over the models and
    // not their sum over all passes.
    failed = 0;
    const auto start = std::chrono::steady_clock::now();
    for (const std::string& sql : models) {
      // The tree is destroyed at the end of each iteration, which puts the cost of freeing it
      // inside the timed span. A statement that fails to parse still adds its time to the pass.
      auto tree = nuv_provider_sqlparser::analyze::parse_statements(sql, *dialect);
      if (!tree) ++failed;
    }
    passes.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  // Sorting puts the best pass first and the median in the middle. For an even count the upper of
  // the two middle values is taken: with 20 passes, index 10, the eleventh smallest.
  std::sort(passes.begin(), passes.end());
  fmt::print("{} models, {} bytes, dialect {}, {} passes: best {:.2f} ms, median {:.2f} ms ({} did not parse)\n",
             models.size(), bytes, dialect->name(), passes.size(), passes.front(), passes[passes.size() / 2], failed);
  return 0;
}
