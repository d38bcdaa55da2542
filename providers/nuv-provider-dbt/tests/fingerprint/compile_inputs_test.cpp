/*
 * Checks same_compile_inputs, which judges from two manifests whether a node's compiled code rests
 * on the same inputs in both. The table-driven test builds one small manifest as text, applies a
 * single textual edit to get the later compile, pairs both parsed manifests in a CompilePair and
 * compares the verdict with the expected one. A second test covers ids found in one manifest
 * alone. The last runs over the fixture manifests and ties the verdict to FingerprintIndex: a node
 * judged the same must keep its fingerprint. Edits are found by text search, so the helpers' exact
 * JSON spelling and member order matter.
 */
#include <nuv_provider_dbt/fingerprint/compile_inputs.hpp>

#include <nuv_provider_dbt/artifacts/manifest.hpp>
#include <nuv_provider_dbt/fingerprint/fingerprint.hpp>

#include <nuv_testing/fixtures.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace nuv_provider_dbt::fingerprint {
namespace {

using artifacts::Manifest;

// A node member: id, resource type, materialization, raw code, the ids it depends on, the macros
// it calls and the relation it builds (empty: none), plus extra members.
std::string node(std::string_view id, std::string_view type, std::string_view materialized, std::string_view raw,
                 std::string_view nodes, std::string_view macros, std::string_view relation,
                 std::string_view extra = "") {
  // The pieces are pasted in unescaped: `nodes` and `macros` must already be quoted JSON list
  // items, `raw` must need no escaping, and `extra` must bring its own leading comma. The name is
  // what follows the last dot, so `model.p.reader` gives `reader` and the compiled code `code of
  // reader`. `raw` is written twice, first as raw code and then as checksum; a case that replaces
  // the first occurrence edits the raw code and leaves the checksum as it was.
  return fmt::format(
      R"("{0}":{{"unique_id":"{0}","resource_type":"{1}","name":"{2}","original_file_path":"models/{2}.sql",)"
      R"("config":{{"materialized":"{3}","meta":{{}}}},"raw_code":"{4}","checksum":{{"name":"sha256","checksum":"{4}"}},)"
      R"("depends_on":{{"nodes":[{5}],"macros":[{6}]}},"relation_name":{7},"compiled_code":"code of {2}"{8}}},)",
      id, type, id.substr(id.rfind('.') + 1), materialized, raw, nodes, macros,
      relation.empty() ? std::string("null") : fmt::format(R"("\"main\".\"{}\"")", relation), extra);
}

// Ends with a comma as node() does, so members can be joined with `+`. `calls` holds quoted JSON
// list items and is pasted as it is.
std::string macro(std::string_view id, std::string_view sql, std::string_view calls = "") {
  return fmt::format(R"("{0}":{{"unique_id":"{0}","macro_sql":"{1}","depends_on":{{"macros":[{2}]}}}},)", id, sql,
                     calls);
}

// The project both compiles saw: `reader`, an incremental model, inlines the ephemeral `eph`,
// which inlines `inner` and reads a source; it also refs the table `parent` and calls a macro
// that calls another. Each case edits this text for the later compile.
std::string project() {
  // Nothing here depends on `other` or calls `macro.p.unrelated`, so edits to them show what must
  // not count. The generic test sits on `reader` and keeps its arguments in test_metadata, apart
  // from its raw code.
  std::string nodes =
      node("model.p.inner", "model", "ephemeral", "select 1 {{ inner_macro() }}", "", R"("macro.p.inner_macro")", "") +
      node("model.p.eph", "model", "ephemeral", "select * from {{ ref('inner') }}, {{ source('raw', 'things') }}",
           R"("model.p.inner","source.p.raw.things")", R"("macro.p.eph_macro")", "") +
      node("model.p.parent", "model", "table", "select 2", "", "", "parent") +
      node("model.p.reader", "model", "incremental", "select * from {{ ref('eph') }}, {{ ref('parent') }}",
           R"("model.p.eph","model.p.parent")", R"("macro.p.outer_macro","macro.dbt.is_incremental")", "reader") +
      node("model.p.other", "model", "view", "select 3", "", "", "other") +
      node("test.p.not_null_reader_id", "test", "test", "{{ test_not_null(**_dbt_generic_test_kwargs) }}",
           R"("model.p.reader")", "", "",
           R"(,"test_metadata":{"name":"not_null","kwargs":{"column_name":"id","model":"{{ ref('reader') }}"}})");
  // Drops the comma after the last member; JSON allows none before the closing brace.
  nodes.pop_back();
  std::string macros = macro("macro.p.outer_macro", "outer {{ nested_macro() }}", R"("macro.p.nested_macro")") +
                       macro("macro.p.nested_macro", "nested") + macro("macro.p.inner_macro", "inner") +
                       macro("macro.p.eph_macro", "eph") + macro("macro.p.unrelated", "unrelated") +
                       macro("macro.dbt.is_incremental", "is it") +
                       macro("macro.dbt.materialization_incremental_default", "incremental") +
                       macro("macro.dbt.materialization_table_default", "table") +
                       macro("macro.dbt.generate_schema_name", "schema");
  macros.pop_back();
  return fmt::format(
      R"({{"metadata":{{"dbt_schema_version":"https://schemas.getdbt.com/dbt/manifest/v12.json",)"
      R"("dbt_version":"1.10.0","adapter_type":"postgres"}},"nodes":{{{}}},)"
      R"("sources":{{"source.p.raw.things":{{"unique_id":"source.p.raw.things","resource_type":"source",)"
      R"("name":"things","identifier":"things","relation_name":"\"main\".\"things\"","config":{{}}}}}},)"
      R"("macros":{{{}}}}})",
      nodes, macros);
}

Manifest parsed(const std::string& text) {
  auto manifest = Manifest::parse("manifest.json", text);
  // EXPECT_TRUE, because gtest's ASSERT_TRUE can't be used in a function that returns a value.
  // After a failure the caller goes on with an empty manifest, and the text is printed to show
  // what didn't parse.
  EXPECT_TRUE(manifest.has_value()) << (manifest ? "" : artifacts::to_string(manifest.error())) << "\n" << text;
  return manifest ? std::move(*manifest) : Manifest{};
}

// One edit and the verdict it must lead to for `node`. `from` must occur in project()'s text, and
// just its first occurrence is replaced, so it has to be long enough to hit the intended member
// first.
struct Case {
  std::string_view name;
  std::string_view from;  // replaced once in the later compile's manifest (empty: nothing)
  std::string_view to;
  bool same;
  std::string_view node = "model.p.reader";
  bool settings_unchanged = true;
};

// Surrounding quotes and neighbouring members anchor the edits: `"macro_sql":"inner"` can hit
// `inner_macro` alone, while a bare `inner` would first match a node id. To make something vanish,
// a case renames both its key and its unique_id; the references to it stay, so `outer_macro` still
// lists the missing `nested_macro`. The `true` rows mark the borders of what counts: `parent` is
// reached through its relation, so its own code and the table materialization's macro don't matter
// to `reader`.
const Case k_cases[] = {
    {"nothing but the compiled code differs", "code of reader", "incremental branch of reader", true},
    {"the settings files changed (a var, a package, the profile)", "", "", false, "model.p.reader", false},
    {"its own raw code", "select * from {{ ref('eph') }}, {{ ref('parent') }}",
     "select * from {{ ref('eph') }}, {{ ref('parent') }} where 1 = 1", false},
    {"its own config", R"("materialized":"incremental","meta":{})",
     R"("materialized":"incremental","meta":{},"unique_key":"id")", false},
    {"its own config's meta, which may be rendered too", R"("materialized":"incremental","meta":{})",
     R"("materialized":"incremental","meta":{"owner":"x"})", false},
    {"its own relation (an alias in yml)", R"("\"main\".\"reader\"")", R"("\"main\".\"reader_v2\"")", false},
    {"an ephemeral parent's raw code", "{{ source('raw', 'things') }}\"", "{{ source('raw', 'things') }} where 1 = 1\"",
     false},
    {"an ephemeral grandparent's raw code", "\"select 1 {{ inner_macro() }}\"", "\"select 10 {{ inner_macro() }}\"",
     false},
    {"a macro it calls", R"("macro_sql":"outer {{ nested_macro() }}")", R"("macro_sql":"outer2 {{ nested_macro() }}")",
     false},
    {"a macro reached through another macro", R"("macro_sql":"nested")", R"("macro_sql":"nested2")", false},
    {"a macro an ephemeral parent calls", R"("macro_sql":"eph")", R"("macro_sql":"eph2")", false},
    {"a macro an ephemeral grandparent calls", R"("macro_sql":"inner")", R"("macro_sql":"inner2")", false},
    {"a macro's dependencies", R"("macro_sql":"nested","depends_on":{"macros":[])",
     R"("macro_sql":"nested","depends_on":{"macros":["macro.p.unrelated"])", false},
    {"a macro it calls is gone", R"("macro.p.nested_macro":{"unique_id":"macro.p.nested_macro")",
     R"("macro.p.nested_gone":{"unique_id":"macro.p.nested_gone")", false},
    {"its materialization's macro", R"("macro_sql":"incremental")", R"("macro_sql":"incremental2")", false},
    {"a relation-naming macro", R"("macro_sql":"schema")", R"("macro_sql":"schema2")", false},
    {"another materialization's macro", R"("macro_sql":"table")", R"("macro_sql":"table2")", true},
    {"a macro nothing reaches", R"("macro_sql":"unrelated")", R"("macro_sql":"unrelated2")", true},
    {"a source's identifier (its relation)", R"("identifier":"things","relation_name":"\"main\".\"things\"")",
     R"("identifier":"items","relation_name":"\"main\".\"items\"")", false},
    {"a ref's relation (its alias or schema)", R"("\"main\".\"parent\"")", R"("\"other\".\"parent\"")", false},
    {"a ref turned ephemeral", R"("materialized":"table")", R"("materialized":"ephemeral")", false},
    {"a ref's own code, behind its relation", "\"select 2\"", "\"select 2 + 0\"", true},
    {"an unrelated model's code", "\"select 3\"", "\"select 4\"", true},
    {"the engine", R"("dbt_version":"1.10.0")", R"("dbt_version":"1.10.1")", false},
    {"the node is gone", R"("model.p.reader":{"unique_id":"model.p.reader")",
     R"("model.p.gone":{"unique_id":"model.p.gone")", false},
    {"a test's arguments", R"("column_name":"id")", R"("column_name":"key")", false, "test.p.not_null_reader_id"},
    {"a test whose model's code changed", "code of reader", "incremental branch of reader", true,
     "test.p.not_null_reader_id"},
    {"an ephemeral model itself", R"("macro_sql":"inner")", R"("macro_sql":"inner2")", false, "model.p.eph"},
    {"an ephemeral model untouched by an edit of its reader",
     "select * from {{ ref('eph') }}, {{ ref('parent') }}\"", "select 0\"", true, "model.p.eph"},
};

TEST(SameCompileInputs, EveryInputOfTheCompiledCode) {
  const std::string text = project();
  const Manifest earlier = parsed(text);
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.name);
    std::string later_text = text;
    if (!c.from.empty()) {
      const std::size_t at = later_text.find(c.from);
      // An edit that matches nothing would leave both manifests equal, and each case expecting
      // `true` would then pass without testing anything.
      ASSERT_NE(at, std::string::npos) << c.from;
      later_text.replace(at, c.from.size(), c.to);
    }
    const Manifest later = parsed(later_text);
    const CompilePair compiles(earlier, later, c.settings_unchanged);
    // The second call below passes the same id in a temporary string, so its characters sit
    // elsewhere in memory; the answer must depend on the id's text.
    EXPECT_EQ(same_compile_inputs(compiles, c.node), c.same);
    // Asked again, the kept verdict is the same.
    EXPECT_EQ(same_compile_inputs(compiles, std::string(c.node)), c.same);
  }
}

TEST(SameCompileInputs, ANodeInOnlyOneManifestIsNeverTheSame) {
  const std::string text = project();
  const Manifest earlier = parsed(text);
  std::string later_text = text;
  // Renaming the key and the unique_id together leaves `other` in the earlier manifest alone and
  // `new` in the later one alone, which tests both directions with one edit.
  later_text.replace(later_text.find("\"model.p.other\":{\"unique_id\":\"model.p.other\""),
                     std::string_view("\"model.p.other\":{\"unique_id\":\"model.p.other\"").size(),
                     "\"model.p.new\":{\"unique_id\":\"model.p.new\"");
  const Manifest later = parsed(later_text);
  const CompilePair compiles(earlier, later, true);
  EXPECT_FALSE(same_compile_inputs(compiles, "model.p.new"));
  EXPECT_FALSE(same_compile_inputs(compiles, "model.p.other"));
  // `reader` has no link to the renamed model, so the rename must not spill over to it.
  EXPECT_TRUE(same_compile_inputs(compiles, "model.p.reader"));
}

// On every fixture: two reads of one manifest are the same compile for every node, and after an
// edit of a macro some node calls, every node whose fingerprint the edit changes is judged
// changed, while a node judged the same keeps its fingerprint.
TEST(SameCompileInputs, OnEveryFixtureAMacroEditReachesWhatItChanges) {
  const std::vector<std::filesystem::path> manifests = nuv_testing::fixture_manifests();
  if (manifests.empty()) GTEST_SKIP() << "no fixtures";
  for (const std::filesystem::path& path : manifests) {
    SCOPED_TRACE(path.string());
    auto earlier = Manifest::read(path);
    if (!earlier) continue;  // schema versions the reader refuses
    const CompilePair itself(*earlier, *earlier, true);
    for (const artifacts::ManifestNode& node : earlier->nodes) {
      EXPECT_TRUE(same_compile_inputs(itself, node.unique_id)) << node.unique_id;
    }
    // Takes up to three distinct macros that nodes call. The lookup in `macros` matters: an id the
    // manifest doesn't define would give the loop below nothing to edit, and its final check would
    // fail.
    std::vector<std::string> called;
    for (const artifacts::ManifestNode& node : earlier->nodes) {
      for (const std::string& id : node.depends_on_macros) {
        if (called.size() < 3 && earlier->macros.find(id) != nullptr &&
            std::find(called.begin(), called.end(), id) == called.end()) {
          called.push_back(id);
        }
      }
    }
    for (const std::string& edited : called) {
      SCOPED_TRACE(edited);
      // A copy, so that `earlier` keeps the unedited SQL for the comparison.
      Manifest later = *earlier;
      for (auto& [id, macro] : later.macros) {
        if (id == edited) macro.macro_sql += "\n-- edited";
      }
      const CompilePair compiles(*earlier, later, true);
      const FingerprintIndex before(*earlier);
      const FingerprintIndex after(later);
      std::size_t changed = 0;
      // `later` began as a copy and its nodes were not touched, so the same index names the same
      // node in both manifests.
      for (std::size_t at = 0; at < later.nodes.size(); ++at) {
        const bool same = same_compile_inputs(compiles, later.nodes[at].unique_id);
        changed += !same;
        // The check runs one way: a node judged the same must keep its fingerprint, but one judged
        // changed may keep it too. The whole results are compared, so a node that can't be
        // fingerprinted must give the same error on both sides.
        if (same) {
          EXPECT_EQ(before.fingerprint(earlier->nodes[at]), after.fingerprint(later.nodes[at]))
              << later.nodes[at].unique_id;
        }
      }
      // The edited macro was taken from some node's own list, so at least that node has to be
      // judged changed.
      EXPECT_GT(changed, 0U);
    }
  }
}

}  // namespace
}  // namespace nuv_provider_dbt::fingerprint
