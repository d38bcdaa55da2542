/*
 * Exercises reading of dbt manifest JSON at two levels, plus the string_list helper. The
 * raw-reader tests feed small documents to read_raw_manifest and read_raw_constraints and check
 * which shapes are accepted, which fail, and the exact error text with its column. The
 * Manifest::parse tests then check the converted result: disabled nodes dropped, records ordered
 * and deduplicated, blank text made absent, and config validated. Most cases sit in local tables
 * whose loops add a trace naming the case, and the documents are mostly built around one shared
 * metadata member. The last test covers very deep nesting at both kinds of member, skipped and
 * kept.
 */
#include <nuv_provider_dbt/artifacts/manifest.hpp>

#include <nuv_core/json/writer.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

namespace nuv_provider_dbt::artifacts {
namespace {

// The expected error columns depend on the length of this text, which is 84 characters. Changing
// it by even one character shifts the columns in the cases that embed it, such as 95 for a null
// nodes member, 163 for a null fqn and 274 in the deep nesting test.
constexpr std::string_view k_v12 = R"("metadata":{"dbt_schema_version":"https://schemas.getdbt.com/dbt/manifest/v12.json"})";

// Builds a one-node document and splices the extra members in after resource_type, adding the
// separating comma only when there are some. In the format string a doubled brace prints one
// brace, so the opening "{{{}" yields a brace followed by the metadata.
std::string manifest_with_node(std::string_view node_members) {
  return fmt::format(R"({{{},"nodes":{{"model.p.a":{{"unique_id":"model.p.a","resource_type":"model"{}{}}}}}}})", k_v12,
                     node_members.empty() ? "" : ",", node_members);
}

struct RawNodeCase {
  std::string_view name;
  std::string_view members;  // added to a node with unique_id and resource_type
  std::string want_error;    // empty: reads
  // Runs only when the read is expected to succeed. The empty default lets a case state just that
  // the document reads.
  std::function<void(const RawNode&)> check = [](const RawNode&) {};
};

// Columns count from 1 in the built text. With one added member, that member starts at column 157,
// so a null after "fqn": is at 163. A wrong type is reported at the first character of the value.
// A missing field is reported at the closing brace of its object, so {} after "test_metadata":
// spans 173 to 174 and gives 174. A duplicate is reported at the closing quote of the second key,
// hence 167.
std::vector<RawNodeCase> raw_node_cases() {
  return {
      {"fqn missing is empty", "", "", [](const RawNode& node) {
         // An absent member falls back to its default, while an explicit null for the same member
         // is an error in the next case.
         EXPECT_TRUE(node.fqn.empty());
         EXPECT_TRUE(node.config.is_null());
       }},
      {"fqn null", R"("fqn":null)", "invalid type: null, expected a sequence at line 1 column 163"},
      {"checksum empty object", R"("checksum":{})", "", [](const RawNode& node) {
         EXPECT_EQ(node.checksum, RawChecksum{});
       }},
      {"checksum null", R"("checksum":null)", "invalid type: null, expected struct RawChecksum at line 1 column 168"},
      {"test_metadata null is absent", R"("test_metadata":null)", "",
       [](const RawNode& node) { EXPECT_FALSE(node.test_metadata.has_value()); }},
      {"test_metadata without name", R"("test_metadata":{})", "missing field `name` at line 1 column 174"},
      {"column without name", R"("columns":{"id":{}})", "missing field `name` at line 1 column 174"},
      {"columns as an array", R"("columns":[])", "invalid type: sequence, expected a map at line 1 column 167"},
      {"depends_on nodes null", R"("depends_on":{"nodes":null})", "invalid type: null, expected a sequence at line 1 column 179"},
      {"depends_on with only macros", R"("depends_on":{"macros":["macro.m"]})", "", [](const RawNode& node) {
         // Each list inside depends_on is optional on its own, so giving one leaves the other
         // empty.
         EXPECT_TRUE(node.depends_on.nodes.empty());
         EXPECT_EQ(node.depends_on.macros, std::vector<std::string>{"macro.m"});
       }},
      {"constraint columns null and empty", R"("constraints":[{"type":"check","columns":null},{"type":"unique","columns":[]}])", "",
       [](const RawNode& node) {
         // ASSERT inside a lambda returns from the lambda alone. That is enough to protect the
         // indexing below, and the loop goes on to the next case.
         ASSERT_EQ(node.constraints.size(), 2u);
         // Null and an empty array stay distinct here: null leaves the optional unset, while []
         // sets it to an empty list.
         EXPECT_FALSE(node.constraints[0].columns.has_value());
         EXPECT_EQ(node.constraints[1].columns, std::vector<std::string>{});
       }},
      {"config as a text reads here", R"("config":"x")", "", [](const RawNode& node) { EXPECT_EQ(node.config, RawJson("x")); }},
      {"version number and text differ", R"("version":2)", "", [](const RawNode& node) {
         // The raw record keeps the JSON type, so the number 2 is not equal to the text "2".
         // Turning it into text happens in Manifest::parse.
         EXPECT_EQ(node.version, RawJson(2));
       }},
      {"unknown members of any shape", R"("meta":{"a":[1,{"b":null}]},"tags":null,"x":true)", ""},
      {"unique_id twice", R"("unique_id":"model.p.a")", "duplicate field `unique_id` at line 1 column 167"},
  };
}

TEST(RawManifest, NodeRecords) {
  for (const RawNodeCase& c : raw_node_cases()) {
    SCOPED_TRACE(c.name);
    auto raw = read_raw_manifest(manifest_with_node(c.members));
    if (c.want_error.empty()) {
      // A failed ASSERT here leaves the whole test, so later cases do not run. It also guards the
      // access to raw below.
      ASSERT_TRUE(raw.has_value()) << nuv_core::json::to_string(raw.error());
      ASSERT_EQ(raw->nodes.size(), 1u);
      c.check(raw->nodes.entries[0].second);
    } else {
      ASSERT_FALSE(raw.has_value());
      EXPECT_EQ(nuv_core::json::to_string(raw.error()), c.want_error);
    }
  }
}

// A resource type can be a string or an object with exactly one key whose value is null. Strings
// match by exact case, and an unknown one such as "MODEL" or "unit_test" reads as Other instead of
// failing. An object with no key, two keys or a non-null value fails, as do a bare null and a
// number.
TEST(RawManifest, ResourceTypes) {
  struct TypeCase {
    std::string_view json;
    std::optional<ResourceType> want;  // nullopt: the read fails
  };
  const TypeCase cases[] = {
      {R"("model")", ResourceType::Model},   {R"("seed")", ResourceType::Seed},
      {R"("snapshot")", ResourceType::Snapshot}, {R"("source")", ResourceType::Source},
      {R"("test")", ResourceType::Test},     {R"("unit_test")", ResourceType::Other},
      {R"("MODEL")", ResourceType::Other},   {R"("")", ResourceType::Other},
      {R"({"seed":null})", ResourceType::Seed}, {R"({"seed":1})", std::nullopt},
      {R"({})", std::nullopt},               {R"({"seed":null,"model":null})", std::nullopt},
      {"null", std::nullopt},                {"3", std::nullopt},
  };
  for (const TypeCase& c : cases) {
    SCOPED_TRACE(c.json);
    const std::string text = fmt::format(R"({{{},"nodes":{{"n":{{"unique_id":"n","resource_type":{}}}}}}})", k_v12, c.json);
    auto raw = read_raw_manifest(text);
    // Once both sides agree, a successful read implies that want is set, which makes the
    // dereference below valid.
    ASSERT_EQ(raw.has_value(), c.want.has_value());
    if (raw) {
      EXPECT_EQ(raw->nodes.entries[0].second.resource_type, *c.want);
    }
  }
  // resource_type is required: leaving it out fails the read and does not give Other.
  EXPECT_FALSE(read_raw_manifest(fmt::format(R"({{{},"nodes":{{"n":{{"unique_id":"n"}}}}}})", k_v12)).has_value());
  // Pins the relative order of the enumerators, which reordering the enum could break.
  EXPECT_LT(ResourceType::Model, ResourceType::Seed);
  EXPECT_LT(ResourceType::Test, ResourceType::Other);
}

TEST(RawManifest, Document) {
  struct DocCase {
    std::string_view name;
    // Owns its text because several cases are built by fmt::format, and a view of such a temporary
    // would dangle before the loop runs.
    std::string text;
    std::string want_error;
  };
  // A record may also be written as an array with its fields by position, so the root can be a
  // list of five elements with the metadata first. Keys match by exact case: "METADATA" is skipped
  // as unknown, and the missing metadata is then reported at the closing brace, column 25.
  const DocCase cases[] = {
      {"only metadata", fmt::format("{{{}}}", k_v12), ""},
      {"nodes null", fmt::format(R"({{{},"nodes":null}})", k_v12), "invalid type: null, expected a map at line 1 column 95"},
      {"metadata as a text", R"({"metadata":"x"})", "invalid type: string, expected struct RawMetadata at line 1 column 13"},
      {"schema version null", R"({"metadata":{"dbt_schema_version":null}})",
       "invalid type: null, expected a string at line 1 column 35"},
      {"differently cased keys are skipped", R"({"METADATA":{},"Nodes":1})", "missing field `metadata` at line 1 column 25"},
      {"macro_sql null", fmt::format(R"({{{},"macros":{{"m":{{"macro_sql":null}}}}}})", k_v12),
       "invalid type: null, expected a string at line 1 column 114"},
      {"positional root", R"([{"dbt_schema_version":"v12.json"},{},{},{},{}])", ""},
      {"empty positional root", "[]", "invalid length 0, expected struct RawManifest with 5 elements at line 1 column 2"},
  };
  for (const DocCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto raw = read_raw_manifest(c.text);
    if (c.want_error.empty()) {
      EXPECT_TRUE(raw.has_value()) << nuv_core::json::to_string(raw.error());
    } else {
      ASSERT_FALSE(raw.has_value());
      EXPECT_EQ(nuv_core::json::to_string(raw.error()), c.want_error);
    }
  }
}

// A repeated key leaves one entry holding the later value. A null unit test is kept as JSON null,
// and a macro without macro_sql gets an empty string, although an explicit null there is an error.
TEST(RawManifest, MapsKeepTheLaterEntryAndNullUnitTests) {
  auto raw = read_raw_manifest(fmt::format(
      R"({{{},"nodes":{{"k":{{"unique_id":"a","resource_type":"model"}},"k":{{"unique_id":"b","resource_type":"seed"}}}},"unit_tests":{{"u":null}},"macros":{{"m":{{}}}}}})",
      k_v12));
  ASSERT_TRUE(raw.has_value());
  ASSERT_EQ(raw->nodes.size(), 1u);
  EXPECT_EQ(raw->nodes.entries[0].second.unique_id, "b");
  ASSERT_EQ(raw->unit_tests.size(), 1u);
  EXPECT_TRUE(raw->unit_tests.entries[0].second.is_null());
  EXPECT_EQ(raw->macros.entries[0].second.macro_sql, "");
}

// The reader must consume the whole text: trailing spaces are accepted, but anything else after
// the array is an error.
TEST(RawConstraints, WholeText) {
  auto constraints = read_raw_constraints(R"([{"type":"primary_key","columns":["id"]}]  )");
  ASSERT_TRUE(constraints.has_value());
  ASSERT_EQ(constraints->size(), 1u);
  EXPECT_EQ((*constraints)[0].type, "primary_key");
  EXPECT_FALSE(read_raw_constraints("[] x").has_value());
}

// ---- Manifest::parse ------------------------------------------------------------------------

std::expected<Manifest, DbtError> parse_nodes(std::string_view nodes, std::string_view rest = "") {
  // The rest argument lands after the closing brace of nodes, so it must begin with its own comma
  // when it is not empty.
  return Manifest::parse("m.json", fmt::format(R"({{{},"nodes":{{{}}}{}}})", k_v12, nodes, rest));
}

// Returns a copy because callers pass a temporary result that is gone after the call. On a failed
// parse it records a failure and returns a blank node, so the calling test continues; ASSERT
// cannot be used here since it needs a function returning void.
ManifestNode only_node(const std::expected<Manifest, DbtError>& manifest) {
  if (!manifest) {
    ADD_FAILURE() << to_string(manifest.error());
    return {};
  }
  EXPECT_EQ(manifest->nodes.size(), 1u);
  return manifest->nodes.empty() ? ManifestNode{} : manifest->nodes.front();
}

TEST(ManifestParse, EmptyNodes) {
  auto manifest = Manifest::parse("m.json", fmt::format("{{{}}}", k_v12));
  ASSERT_TRUE(manifest.has_value());
  EXPECT_TRUE(manifest->nodes.empty());
  EXPECT_EQ(manifest->schema_version, 12u);
  EXPECT_FALSE(manifest->from_info_schema);
}

// Config errors name the node by its unique_id and carry no line or column, unlike the syntax
// error in the first case. An unsupported version and an unrecognisable version string give
// different messages.
TEST(ManifestParse, Failures) {
  struct FailCase {
    std::string_view name;
    std::string text;
    std::string want;
  };
  const FailCase cases[] = {
      {"not json", "{", "`m.json` is not a valid dbt manifest: EOF while parsing an object at line 1 column 1"},
      {"v10", R"({"metadata":{"dbt_schema_version":"https://schemas.getdbt.com/dbt/manifest/v10.json"}})",
       "`m.json` is dbt manifest schema v10; supported versions: v11, v12"},
      {"unrecognised", R"({"metadata":{"dbt_schema_version":"x"}})",
       "`m.json` is not a valid dbt manifest: unrecognised dbt_schema_version (its URL doesn't end in v{number}.json)"},
      {"enabled as text",
       fmt::format(R"({{{},"nodes":{{"a":{{"unique_id":"model.p.a","resource_type":"model","config":{{"enabled":"false"}}}}}}}})", k_v12),
       "`m.json` is not a valid dbt manifest: `model.p.a` has an invalid config: invalid type: string, expected a boolean"},
      {"config a text",
       fmt::format(R"({{{},"nodes":{{"a":{{"unique_id":"model.p.a","resource_type":"model","config":"x"}}}}}})", k_v12),
       "`m.json` is not a valid dbt manifest: `model.p.a` has an invalid config: invalid type: string, expected struct RawConfig"},
      {"materialized a number",
       fmt::format(R"({{{},"nodes":{{"a":{{"unique_id":"model.p.a","resource_type":"model","config":{{"materialized":1}}}}}}}})", k_v12),
       "`m.json` is not a valid dbt manifest: `model.p.a` has an invalid config: invalid type: integer, expected a string"},
      {"config array too long",
       fmt::format(R"({{{},"nodes":{{"a":{{"unique_id":"model.p.a","resource_type":"model","config":[null,null,null,null,null,null,null,null,null]}}}}}})", k_v12),
       "`m.json` is not a valid dbt manifest: `model.p.a` has an invalid config: invalid length 9, expected struct RawConfig with 8 elements"},
  };
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto manifest = Manifest::parse("m.json", c.text);
    ASSERT_FALSE(manifest.has_value());
    EXPECT_EQ(to_string(manifest.error()), c.want);
  }
}

// Five records become two: y is disabled, z and w share one id, and x shares its id with the
// source s. A null config counts as no config, so x is not rejected for it.
TEST(ManifestParse, DisabledNodesAndOrder) {
  auto manifest = parse_nodes(
      R"("z":{"unique_id":"model.p.b","resource_type":"model"},)"
      R"("y":{"unique_id":"model.p.a","resource_type":"model","config":{"enabled":false}},)"
      R"("x":{"unique_id":"model.p.c","resource_type":"analysis","config":null},)"
      R"("w":{"unique_id":"model.p.b","resource_type":"seed"})",
      R"(,"sources":{"s":{"unique_id":"model.p.c","resource_type":"source"}})");
  ASSERT_TRUE(manifest.has_value()) << to_string(manifest.error());
  ASSERT_EQ(manifest->nodes.size(), 2u);
  // Keys in order w, x, y, z, then sources: the later of equal ids wins.
  EXPECT_EQ(manifest->nodes[0].unique_id, "model.p.b");
  EXPECT_EQ(manifest->nodes[0].resource_type, ResourceType::Model);
  EXPECT_EQ(manifest->nodes[1].unique_id, "model.p.c");
  EXPECT_EQ(manifest->nodes[1].resource_type, ResourceType::Source);
  auto by_id = manifest->nodes_by_id();
  EXPECT_EQ(by_id.begin()->first, "model.p.b");
  EXPECT_EQ(by_id.count("model.p.a"), 0u);
}

// Covers the conversions of a single node. The unique_key text splits at commas with blanks
// dropped, so "id, ,tenant_id" gives two keys. Blank descriptions and an empty data_type count as
// absent, which is why each column map holds only "b".
TEST(ManifestParse, NodeConversion) {
  const ManifestNode node = only_node(parse_nodes(R"("a":{
      "unique_id":"model.p.a","resource_type":"model","version":2,"description":"  ",
      "checksum":{"name":"sha256","checksum":"abc"},
      "loaded_at_field":"node_field",
      "config":{"materialized":"table","unique_key":"id, ,tenant_id","state":null,"freshness":{"build_after":{}},
                "loaded_at_query":"select 1"},
      "constraints":[{"type":"check","expression":"x > 0"}],
      "columns":{"k2":{"name":"b","description":"second","data_type":"int",
                       "constraints":[{"type":"not_null"}]},
                 "k1":{"name":"a","description":" ","data_type":""}}})"));
  EXPECT_EQ(node.version, "2");
  EXPECT_FALSE(node.description.has_value());
  EXPECT_EQ(node.checksum, "abc");
  EXPECT_EQ(node.materialized, "table");
  EXPECT_EQ(node.config.unique_key, (std::vector<std::string>{"id", "tenant_id"}));
  EXPECT_FALSE(node.config.state.has_value());
  ASSERT_TRUE(node.config.freshness.has_value());
  // The config has no loaded_at_field, so the value comes from the node itself.
  EXPECT_EQ(node.config.loaded_at_field, "node_field");
  EXPECT_EQ(node.config.loaded_at_query, "select 1");
  EXPECT_EQ(node.columns, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(node.column_types.size(), 1u);
  EXPECT_EQ(*node.column_types.find("b"), "int");
  ASSERT_EQ(node.column_descriptions.size(), 1u);
  EXPECT_EQ(*node.column_descriptions.find("b"), "second");
  ASSERT_EQ(node.constraints.size(), 2u);
  EXPECT_TRUE(node.constraints[0].columns.empty());  // a node-level constraint keeps no default
  // A constraint declared on a column without a columns list gets that column's name, and it
  // follows the node-level constraints.
  EXPECT_EQ(node.constraints[1].columns, std::vector<std::string>{"b"});
  EXPECT_FALSE(node.test.has_value());
  // The first 23 characters are the opening brace, the key with quotes (14), the colon and "table"
  // with quotes (7). The raw config keeps its written order, since sorted keys would put freshness
  // first.
  EXPECT_EQ(nuv_core::json::to_compact(node.config.raw).substr(0, 23), "{\"materialized\":\"table\"");
}

// A test node gets test details only when it has test_metadata. The second node has a column_name
// and a where but no metadata, so its test stays unset. A where of spaces alone counts as absent.
TEST(ManifestParse, Tests) {
  const ManifestNode generic = only_node(parse_nodes(R"("t":{"unique_id":"test.p.t","resource_type":"test",
      "test_metadata":{"name":"not_null","kwargs":{"column_name":"id"}},"column_name":"id","attached_node":"model.p.a",
      "config":{"where":"   "}})"));
  ASSERT_TRUE(generic.test.has_value());
  EXPECT_EQ(generic.test->name, "not_null");
  EXPECT_EQ(generic.test->column_name, "id");
  EXPECT_EQ(generic.test->attached_node, "model.p.a");
  EXPECT_FALSE(generic.test->where.has_value());

  const ManifestNode singular = only_node(parse_nodes(
      R"("t":{"unique_id":"test.p.s","resource_type":"test","column_name":"id","config":{"where":"x"}})"));
  EXPECT_FALSE(singular.test.has_value());
}

// Numbers and strings become text, so 2 gives "2" and "v2" loses its quotes, while a boolean or
// null gives no version. A checksum named "path" is dropped, because its value is a file path and
// not a content hash.
TEST(ManifestParse, VersionsAndChecksums) {
  struct VersionCase {
    std::string_view json;
    std::optional<std::string> want;
  };
  const VersionCase cases[] = {{"2", "2"}, {"\"v2\"", "v2"}, {"1.5", "1.5"}, {"true", std::nullopt}, {"null", std::nullopt}};
  for (const VersionCase& c : cases) {
    SCOPED_TRACE(c.json);
    const ManifestNode& node =
        only_node(parse_nodes(fmt::format(R"("a":{{"unique_id":"a","resource_type":"model","version":{}}})", c.json)));
    EXPECT_EQ(node.version, c.want);
  }
  const ManifestNode seed = only_node(parse_nodes(
      R"("s":{"unique_id":"seed.p.s","resource_type":"seed","checksum":{"name":"path","checksum":"seeds/s.csv"}})"));
  EXPECT_FALSE(seed.checksum.has_value());
}

// Unit tests are read more leniently than nodes: a text "false" for enabled does not disable one
// or fail the parse, and the number in its nodes list is skipped. Only the boolean false removes
// unit_test.p.a. Macros and unit tests come out in id order, not in the order written.
TEST(ManifestParse, MacrosAndUnitTests) {
  auto manifest = Manifest::parse("m.json", fmt::format(R"({{{},
      "macros":{{"macro.p.b":{{"macro_sql":"b","depends_on":{{"macros":["macro.p.a"],"nodes":["x"]}}}},"macro.p.a":{{}}}},
      "unit_tests":{{"unit_test.p.c":null,
                     "unit_test.p.b":{{"config":{{"enabled":"false"}},"depends_on":{{"nodes":["model.p.a",1,"model.p.b"]}}}},
                     "unit_test.p.a":{{"config":{{"enabled":false}}}}}}}})", k_v12));
  ASSERT_TRUE(manifest.has_value()) << to_string(manifest.error());
  ASSERT_EQ(manifest->macros.size(), 2u);
  EXPECT_EQ(manifest->macros.entries[1].second,
            (DbtMacro{"macro.p.b", "b", std::vector<std::string>{"macro.p.a"}}));
  ASSERT_EQ(manifest->unit_tests.size(), 2u);
  EXPECT_EQ(manifest->unit_tests[0].unique_id, "unit_test.p.b");
  EXPECT_EQ(manifest->unit_tests[0].depends_on_nodes, (std::vector<std::string>{"model.p.a", "model.p.b"}));
  EXPECT_EQ(manifest->unit_tests[1].unique_id, "unit_test.p.c");
  EXPECT_TRUE(manifest->unit_tests[1].depends_on_nodes.empty());
  EXPECT_TRUE(manifest->unit_tests[1].raw.is_null());
}

TEST(StringList, Forms) {
  struct ListCase {
    std::string_view json;
    std::vector<std::string> want;
  };
  const ListCase cases[] = {
      {R"("id, ,tenant_id")", {"id", "tenant_id"}},
      {R"(["a",1,"  b  "])", {"a", "b"}},
      {"3", {}},
      {"null", {}},
      {R"("")", {}},
  };
  for (const ListCase& c : cases) {
    SCOPED_TRACE(c.json);
    // The dereference relies on each case being valid JSON. Items are trimmed, so "  b  " becomes
    // "b", and a value that is neither text nor an array gives an empty list.
    EXPECT_EQ(string_list(*nuv_core::json::parse(c.json)), c.want);
  }
}

}  // namespace
}  // namespace nuv_provider_dbt::artifacts

namespace nuv_provider_dbt::artifacts {
namespace {

// No nesting depth crashes a reader: skipped members read at any depth, kept values and records
// fail at the limit.
TEST(ManifestParse, DeepNesting) {
  // The brackets balance, so the value is valid JSON and depth alone can make a read fail.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  auto skipped = Manifest::parse("m.json", fmt::format(R"({{{},"deep":{},"nodes":{{"a":{{"unique_id":"a","resource_type":"model","meta":{}}}}}}})", k_v12, deep, deep));
  ASSERT_TRUE(skipped.has_value()) << to_string(skipped.error());
  EXPECT_EQ(skipped->nodes.size(), 1u);
  auto kept = Manifest::parse("m.json", fmt::format(R"({{{},"nodes":{{"a":{{"unique_id":"a","resource_type":"model","config":{}}}}}}})", k_v12, deep));
  ASSERT_FALSE(kept.has_value());
  // The brackets of config start at column 150, so column 274 is the 125th. The root, nodes and
  // the node itself are already open, which makes it the 128th level.
  EXPECT_EQ(to_string(kept.error()), "`m.json` is not a valid dbt manifest: recursion limit exceeded at line 1 column 274");
  // Unit tests are kept as raw JSON, so the limit applies to them too, unlike the skipped members
  // above.
  auto unit_test = Manifest::parse("m.json", fmt::format(R"({{{},"unit_tests":{{"u":{}}}}})", k_v12, deep));
  ASSERT_FALSE(unit_test.has_value());
  EXPECT_NE(to_string(unit_test.error()).find("recursion limit exceeded"), std::string::npos);
}

}  // namespace
}  // namespace nuv_provider_dbt::artifacts
