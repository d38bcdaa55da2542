/*
 * Checks what the error catalogue takes from a dbt manifest: the names and packages of its macros,
 * the calls in a node's Jinja code, and the index that joins both to the project's nodes. The
 * index test builds on the other two, since a call counts as undefined only when it is compared
 * with the known macros. Manifests are put together from JSON fragments, and the same macro set
 * serves the first and last test, so changing it affects both.
 */
#include <nuv_provider_dbt/errors/catalogue.hpp>

#include "manifest_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace nuv_provider_dbt::error_catalogue {
namespace {

using nuv_sdk::contracts::error_catalogue::CheckTarget;
using nuv_sdk::contracts::error_catalogue::UndefinedCall;

// Five ids chosen for their shape. "cents" exists in two packages and so gives one bare name but
// two qualified ones; "macro.x" has no second part; "macros.y.z" has another prefix and must
// appear in none of the sets.
constexpr std::string_view k_macros =
    R"("macro.dbt_utils.star":{"unique_id":"macro.dbt_utils.star","macro_sql":""},)"
    R"("macro.shop.cents":{"unique_id":"macro.shop.cents","macro_sql":""},)"
    R"("macro.other.cents":{"unique_id":"macro.other.cents","macro_sql":""},)"
    R"("macro.x":{"unique_id":"macro.x","macro_sql":""},)"
    R"("macros.y.z":{"unique_id":"macros.y.z","macro_sql":""})";

TEST(MacroNames, ThreeSetsFromTheIds) {
  artifacts::Manifest manifest = testing_support::manifest_of("", k_macros);
  // "x" is absent here although it is in both sets below: without a second part the id has a
  // package but no bare name.
  EXPECT_EQ(macro_names(manifest.macros), (std::set<std::string, std::less<>>{"cents", "star"}));
  EXPECT_EQ(qualified_macro_names(manifest.macros),
            (std::set<std::string, std::less<>>{"dbt_utils.star", "other.cents", "shop.cents", "x"}));
  EXPECT_EQ(macro_packages(manifest.macros), (std::set<std::string_view>{"dbt_utils", "other", "shop", "x"}));
  EXPECT_EQ(macro_name("macro."), std::nullopt);
  EXPECT_EQ(qualified_macro_names(testing_support::manifest_of("", R"("macro.":{"unique_id":"macro.","macro_sql":""})").macros),
            (std::set<std::string, std::less<>>{""}));
}

// A piece of raw code and the calls expected from it, in the order they are written, each with its
// line counted from 1.
struct CallCase {
  std::string_view name;
  std::string_view raw_code;
  std::vector<JinjaCall> calls;
};

const CallCase k_call_cases[] = {
    {"argument is no call", "{{ my_macro(x) }}", {{"my_macro", 1}}},
    {"dotted names", "{% set v = dbt_utils.star(ref('a')) %}", {{"dbt_utils.star", 1}, {"ref", 1}}},
    {"macro definition", "{% macro my_macro(x) %}", {}},
    {"call block", "{% call statement('s') %}", {}},
    {"is test", "{{ x is divisibleby(3) }}", {}},
    {"filter", "{{ x | default(1) }}", {}},
    {"dispatch", "{{ adapter.dispatch('m')() }}", {{"adapter.dispatch", 1}}},
    {"line of the block", "select\n1,\n{{ my_udf(a) }}", {{"my_udf", 3}}},
    {"unclosed block stops the scan", "{{ a() }} {{ b(", {{"a", 1}}},
    {"parenthesis in a string", "{{ log('x (y') }}", {{"log", 1}}},
    {"blanks before the parenthesis", "{{ f  (1) }}", {{"f", 1}}},
    {"comment is not skipped", "{# {{ c() }} #}", {{"c", 1}}},
    {"two blocks, two calls", "{{ u() }}\n{{ u() }}", {{"u", 1}, {"u", 2}}},
};

TEST(JinjaCalls, RecordsCallsBlockByBlock) {
  for (const CallCase& c : k_call_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(jinja_calls(c.raw_code), c.calls);
  }
}

// Writes one manifest entry, using the id both as key and as unique_id so that they can't differ.
// The members must not be empty, because a comma stands before them, and callers put the commas
// between entries themselves. Doubled braces are fmt's way of writing a single one.
std::string node(std::string_view id, std::string_view type, std::string_view members) {
  return fmt::format(R"("{0}":{{"unique_id":"{0}","resource_type":"{1}",{2}}})", id, type, members);
}

// One manifest covers each kind of node the index treats differently: a model, a model without a
// name, a seed, a singular test and a generic test.
TEST(ProjectIndex, IndexesNodesFilesCallsAndChecks) {
  std::string nodes =
      node("model.shop.orders", "model",
           R"("name":"orders","fqn":["shop","orders"],"original_file_path":"models/orders.sql","language":"SQL","raw_code":"{{ config(materialized='table') }}\nselect {{ cents('a') }}, {{ my_udf(b) }}, {{ dbt_utils.star(x) }}, {{ dbt_utils.nope(x) }}, {{ zzz.y(1) }}")") +
      "," + node("model.shop.nameless", "model", R"("raw_code":"{{ my_udf(1) }}")") + "," +
      node("seed.shop.raw", "seed", R"("name":"raw","fqn":["shop","raw"],"original_file_path":"seeds/raw.csv")") + "," +
      node("test.shop.assert_x", "test",
           R"("name":"assert_x","fqn":["shop","assert_x"],"original_file_path":"tests/assert_x.sql","depends_on":{"nodes":["model.shop.orders","seed.shop.raw"]})") +
      "," +
      node("test.shop.nn", "test",
           R"("name":"nn","fqn":["shop","nn"],"original_file_path":"models/schema.yml","column_name":"id","attached_node":"model.shop.orders","test_metadata":{"name":"not_null","namespace":"dbt_utils","kwargs":{}})");
  std::string sources = R"(,"sources":{)" +
                        node("source.shop.raw.t", "source", R"("name":"t","fqn":["shop","raw","t"],"original_file_path":"models/src.yml")") + "}";
  artifacts::Manifest manifest = testing_support::manifest_of(nodes, k_macros);
  auto index = project_index(manifest, "target");

  // This node has code with an undefined call, but without a name it is left out of the index
  // altogether.
  EXPECT_FALSE(index.nodes.contains("model.shop.nameless"));
  EXPECT_EQ(index.names, (std::set<std::string, std::less<>>{"cents", "star"}));

  const auto& orders = index.nodes.at("model.shop.orders");
  EXPECT_EQ(orders.file, std::optional<std::string>("models/orders.sql"));
  // Made of the target directory, "compiled", the package and the original path.
  EXPECT_EQ(orders.compiled_file, std::optional<std::string>("target/compiled/shop/models/orders.sql"));
  // The manifest says "SQL"; the index keeps languages in lower case.
  EXPECT_EQ(orders.language, std::optional<std::string>("sql"));
  EXPECT_EQ(orders.undefined_calls, (std::vector<UndefinedCall>{{"my_udf", 2}, {"dbt_utils.nope", 2}}));
  EXPECT_TRUE(orders.builds_relation);

  const auto& seed = index.nodes.at("seed.shop.raw");
  EXPECT_TRUE(seed.builds_relation);
  // A seed builds a relation like a model but has no compiled file, even with a target directory
  // given.
  EXPECT_EQ(seed.compiled_file, std::nullopt);

  const auto& singular = index.nodes.at("test.shop.assert_x");
  EXPECT_EQ(singular.compiled_file, std::optional<std::string>("target/compiled/shop/tests/assert_x.sql"));
  // A singular test names no check, column or node, although this one depends on two nodes.
  CheckTarget singular_target = CheckTarget::make(std::nullopt, std::nullopt, std::nullopt);
  singular_target.singular = true;
  EXPECT_EQ(singular.check, singular_target);
  EXPECT_FALSE(singular.builds_relation);

  const auto& generic = index.nodes.at("test.shop.nn");
  // A generic test is declared in a YAML file, so its path leads to no compiled file.
  EXPECT_EQ(generic.compiled_file, std::nullopt);
  // The namespace is put before the test's name.
  EXPECT_EQ(generic.check, CheckTarget::make("dbt_utils.not_null", "id", "model.shop.orders"));

  auto without_target = project_index(manifest, std::nullopt);
  EXPECT_EQ(without_target.nodes.at("model.shop.orders").compiled_file, std::nullopt);
}

}  // namespace
}  // namespace nuv_provider_dbt::error_catalogue
