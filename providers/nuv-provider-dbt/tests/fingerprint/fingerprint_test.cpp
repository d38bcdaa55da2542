/*
 * Tests how a manifest node becomes a Fingerprint: named component digests, one overall digest,
 * and cosmetic entries that stay out of that digest. Most tests write a node as JSON members, pass
 * them through fingerprint_of, which runs the free function and FingerprintIndex and expects equal
 * results, and then compare components with SHA-256 values of text spelled out here. The same is
 * done for the digest of the checks attached to a node. Both results are stored between runs, so a
 * change to any spelled-out text changes stored digests; the golden test at the end guards this on
 * a whole project.
 */
#include <nuv_provider_dbt/fingerprint/fingerprint.hpp>

#include <nuv_provider_dbt/artifacts/manifest.hpp>

#include "util/json.hpp"

#include <nuv_core/state/digest.hpp>

#include "manifest_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace nuv_provider_dbt::fingerprint {
namespace {

using artifacts::Manifest;
using nuv_core::state::Fingerprint;
using testing_support::manifest_of;
using testing_support::node_of;

// `members` is pasted after the checksum and must be valid JSON members without a trailing comma.
// The fixed checksum `abc` is what the `file` component is later compared with. No comma follows
// the node, so callers joining several add their own.
std::string model(std::string_view id, std::string_view members) {
  return fmt::format(R"("{0}":{{"unique_id":"{0}","resource_type":"model","name":"m","checksum":{{"name":"sha256","checksum":"abc"}},{1}}})",
                     id, members);
}

// The first entry needs the delimiter `J` because its SQL contains a parenthesis directly followed
// by a quote, which would end a plain raw string. Three of the four macros read `target`, and
// `plain` does not; the hook tests depend on that difference.
constexpr std::string_view k_macros =
    R"J("macro.shop.audit":{"unique_id":"macro.shop.audit","macro_sql":"insert into audit values ('{{ target.name }}')","depends_on":{"macros":[]}},)J"
    R"("macro.shop.plain":{"unique_id":"macro.shop.plain","macro_sql":"select 1","depends_on":{"macros":[]}},)"
    R"("macro.dbt.materialization_table_default":{"unique_id":"macro.dbt.materialization_table_default","macro_sql":"{{ target }}","depends_on":{"macros":[]}},)"
    R"("macro.dbt.generate_schema_name":{"unique_id":"macro.dbt.generate_schema_name","macro_sql":"{{ target.schema }}","depends_on":{"macros":[]}})";

std::expected<Fingerprint, std::string> fingerprint_of(std::string_view members, std::string_view id = "model.shop.m") {
  Manifest manifest = manifest_of(model(id, members), k_macros);
  const artifacts::ManifestNode* node = node_of(manifest, id);
  if (node == nullptr) return std::unexpected(std::string("no node"));
  auto direct = fingerprint(manifest, *node);
  FingerprintIndex index(manifest);
  // Each test that goes through this helper thus also checks that the index and the free function
  // agree, on errors as well as on digests.
  EXPECT_EQ(index.fingerprint(*node), direct);
  return direct;
}

// Returns the names in the map's own iteration order; the lists they are compared with are sorted
// by name.
std::vector<std::string> names_of(const nuv_core::state::DigestMap& map) {
  std::vector<std::string> names;
  for (const auto& [name, digest] : map) names.push_back(name);
  return names;
}

// A JSON text and the exact bytes that canonical_json must write for it.
struct CanonicalCase {
  std::string_view name;
  std::string_view json;
  std::string_view canonical;
};

const CanonicalCase k_canonical_cases[] = {
    {"keys sorted bytewise", R"({"b":1,"a":{"d":[1,2],"C":null}})", R"({"a":{"C":null,"d":[1,2]},"b":1})"},
    {"numbers", R"([1,-2,1.0,0.25,1e20,1.5e-7,18446744073709551615])", R"([1,-2,1.0,0.25,1e20,1.5e-7,18446744073709551615])"},
    {"escapes", R"(["q\"b\\s/\b\f\n\r\t\u0001\u001f\u007f\u00e9"])", "[\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xC3\xA9\"]"},
    {"literals", R"([true,false,null,"",{},[]])", R"([true,false,null,"",{},[]])"},
    {"integers beyond 64 bits", R"([-9223372036854775809,100000000000000000000,{"b":18446744073709551616}])",
     R"([-9223372036854775809,100000000000000000000,{"b":18446744073709551616}])"},
};

TEST(CanonicalJson, WritesKeysInByteOrderWithoutWhiteSpace) {
  for (const CanonicalCase& c : k_canonical_cases) {
    SCOPED_TRACE(c.name);
    auto value = parse_json(c.json);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(canonical_json(*value), c.canonical);
  }
}

// In a raw string `\n` stays a backslash and an `n`, which the JSON parser turns into a newline.
// Code that edits this text must search for the two characters.
constexpr std::string_view k_sql_model =
    R"("config":{"materialized":"view","meta":{"a":1}},"raw_code":"select * from {{ ref('a') }}",)"
    R"("compiled_code":"select *\n  from a -- note\n","depends_on":{"macros":["macro.shop.plain"]})";

TEST(Fingerprint, SqlModelHasSqlComponentAndCosmeticEntry) {
  auto print = fingerprint_of(k_sql_model);
  ASSERT_TRUE(print.has_value()) << print.error();
  // There is no `file` entry: the raw code holds just a `ref`, so the compiled SQL stands for the
  // model.
  EXPECT_EQ(names_of(print->components),
            (std::vector<std::string>{"config", "contract", "engine", "macros", "relation", "scheme", "sql"}));
  EXPECT_EQ(print->components.at("scheme"), nuv_core::state::sha256_hex("dbt/2"));
  EXPECT_EQ(print->components.at("engine"), nuv_core::state::sha256_hex("dbt 1.9.0 / postgres"));
  // `meta` is in the model's config but not in the digested text.
  EXPECT_EQ(print->components.at("config"), nuv_core::state::sha256_hex(R"({"materialized":"view"})"));
  // The digested text has one line per macro, its id and the SHA-256 of its SQL, in id order.
  // `generate_schema_name` is there although the model doesn't list it, since it affects the
  // relation's name; the table materialization's macro is absent because this model is a view.
  EXPECT_EQ(print->components.at("macros"),
            nuv_core::state::sha256_hex("macro.dbt.generate_schema_name " + nuv_core::state::sha256_hex("{{ target.schema }}") +
                                        "\nmacro.shop.plain " + nuv_core::state::sha256_hex("select 1") + "\n"));
  // The cosmetic entry digests the compiled SQL as written, comment and final newline included.
  EXPECT_EQ(print->cosmetic.at("sql"), nuv_core::state::sha256_hex("select *\n  from a -- note\n"));
}

// A config number too big for 64 bits enters the digest as it was written, so two configs that
// differ only there fingerprint apart.
TEST(Fingerprint, ConfigIntegersBeyondSixtyFourBitsKeepTheirDigits) {
  auto print = fingerprint_of(R"("config":{"batch":100000000000000000001,"low":-9223372036854775809},)"
                              R"("compiled_code":"select 1")");
  ASSERT_TRUE(print.has_value()) << print.error();
  EXPECT_EQ(print->components.at("config"),
            nuv_core::state::sha256_hex(R"({"batch":100000000000000000001,"low":-9223372036854775809})"));
  // Near 1e20 neighbouring doubles are 16384 apart, so both `batch` values would become the same
  // number if they were read as doubles, and the digests would match.
  auto neighbour = fingerprint_of(R"("config":{"batch":100000000000000000000,"low":-9223372036854775809},)"
                                  R"("compiled_code":"select 1")");
  ASSERT_TRUE(neighbour.has_value()) << neighbour.error();
  EXPECT_NE(print->components.at("config"), neighbour->components.at("config"));
}

TEST(Fingerprint, WhiteSpaceAndCommentsChangeOnlyTheCosmeticEntry) {
  auto before = fingerprint_of(k_sql_model);
  std::string edited(k_sql_model);
  // 28 is the length of the searched text as it stands in the JSON source, where each `\n` takes
  // two characters. The new text changes spacing, line breaks and the comment's words but no SQL
  // token.
  edited.replace(edited.find("select *\\n  from a -- note\\n"), 28, "select  *   from a -- other words\\n\\n");
  auto after = fingerprint_of(edited);
  ASSERT_TRUE(before && after);
  EXPECT_EQ(before->components, after->components);
  // The cosmetic entries differ while the digest is equal, so they can't be part of it.
  EXPECT_EQ(before->digest, after->digest);
  EXPECT_NE(before->cosmetic, after->cosmetic);
}

TEST(Fingerprint, ImpureOrMissingRawCodeAddsTheChecksum) {
  std::string impure(k_sql_model);
  // 14 is the length of `{{ ref('a') }}`. The `run_query` call added after it reads from the
  // database at compile time, which makes the raw code impure.
  impure.replace(impure.find("{{ ref('a') }}"), 14, "{{ ref('a') }} {{ run_query('x') }}");
  auto with_file = fingerprint_of(impure);
  ASSERT_TRUE(with_file.has_value());
  // The component is the digest of the checksum text `abc` that model() writes, not of a file's
  // content.
  EXPECT_EQ(with_file->components.at("file"), nuv_core::state::sha256_hex("abc"));
  // Without raw code there is nothing to examine for such calls, so the checksum is added here
  // too.
  auto without_raw = fingerprint_of(R"("config":{},"compiled_code":"select 1")");
  ASSERT_TRUE(without_raw.has_value());
  EXPECT_TRUE(without_raw->components.contains("file"));
}

TEST(Fingerprint, UnnormalisableSqlIsDigestedAsWritten) {
  auto print = fingerprint_of(R"("config":{},"raw_code":"select 1","compiled_code":"select [x] from t")");
  ASSERT_TRUE(print.has_value());
  // SQL the normaliser can't handle doesn't fail the fingerprint. The text goes in unchanged, so
  // for such a model spacing and comments count.
  EXPECT_EQ(print->components.at("sql"), nuv_core::state::sha256_hex("select [x] from t"));
}

TEST(Fingerprint, CosmeticConfigKeysAndKeyOrderLeaveConfigUnchanged) {
  auto base = fingerprint_of(R"("config":{"materialized":"view","enabled":true},"compiled_code":"select 1")");
  // Adds `tags`, `meta`, `docs`, `freshness` and `state` and moves `materialized` to the end; none
  // of this may reach the config digest.
  auto cosmetic = fingerprint_of(
      R"("config":{"enabled":true,"tags":["x"],"meta":{"o":1},"docs":{"show":false},"freshness":{},"state":{"pre_clone":true},"materialized":"view"},"compiled_code":"select 1")");
  auto table = fingerprint_of(R"("config":{"materialized":"table","enabled":true},"compiled_code":"select 1")");
  ASSERT_TRUE(base && cosmetic && table);
  EXPECT_EQ(base->components.at("config"), cosmetic->components.at("config"));
  EXPECT_NE(base->components.at("config"), table->components.at("config"));
  // Switching from view to table also brings the table materialization's macro into the `macros`
  // component. k_macros defines none for views.
  EXPECT_NE(base->components.at("macros"), table->components.at("macros"));  // materialization_table_default
}

TEST(Fingerprint, ContractIgnoresConstraintOrder) {
  auto first = fingerprint_of(
      R"("config":{},"compiled_code":"select 1","columns":{"id":{"name":"id","data_type":"int"}},"constraints":[{"type":"primary_key","columns":["id"]},{"type":"check","expression":"id > 0"}])");
  auto second = fingerprint_of(
      R"("config":{},"compiled_code":"select 1","columns":{"id":{"name":"id","data_type":"int"}},"constraints":[{"type":"check","expression":"id > 0"},{"type":"primary_key","columns":["id"]}])");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->components.at("contract"), second->components.at("contract"));
  // Constraint lines come out sorted, `check` before `primary_key`, whichever was listed first.
  // Absent parts are still written as empty, so each line keeps the same shape.
  EXPECT_EQ(first->components.at("contract"),
            nuv_core::state::sha256_hex("type id int\nconstraint check [] to= [] expr=id > 0\nconstraint primary_key [id] to= [] expr=\n"));
}

// `message` is compared in full, so rewording an error means editing it here as well.
struct FailureCase {
  std::string_view name;
  std::string members;
  std::string message;
};

TEST(Fingerprint, Failures) {
  // The two hook cases cover both key spellings, `pre-hook` and `post_hook`, and both shapes, a
  // list of objects with `sql` and a bare string. In the second, `this` is accepted, and the
  // offending names are reported in sorted order, `flags` before `var`, though the text has them
  // the other way round. Compiled code made of white space alone counts as missing.
  const FailureCase cases[] = {
      {"hook reads target through a project macro",
       R"("config":{"pre-hook":[{"sql":"{{ audit() }}"}]},"compiled_code":"select 1","depends_on":{"macros":["macro.shop.audit"]})",
       "it has hooks, and macro `macro.shop.audit` reads `target` when it runs, which NUV can't see; it is always built"},
      {"hook text itself",
       R"("config":{"post_hook":"grant select on {{ this }} to {{ var('role') }}, {{ flags.x }}"},"compiled_code":"select 1")",
       "it has hooks, and its hooks read `flags`, `var` when it runs, which NUV can't see; it is always built"},
      {"no config", R"("compiled_code":"select 1")", "dbt recorded no config for it"},
      {"missing macro", R"("config":{},"compiled_code":"select 1","depends_on":{"macros":["macro.shop.gone"]})",
       "it calls macro `macro.shop.gone`, which the artifacts don't include"},
      {"blank compiled code", R"("config":{},"compiled_code":" \n\t")",
       "no compiled SQL in the manifest; run `dbt compile` (or `run`/`build`) first"},
      {"python without compiled code", R"("config":{},"language":"python")",
       "no compiled SQL in the manifest; run `dbt compile` (or `run`/`build`) first"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto print = fingerprint_of(c.members);
    ASSERT_FALSE(print.has_value());
    EXPECT_EQ(print.error(), c.message);
  }
}

TEST(Fingerprint, MacroReadingTargetWithoutHooksIsFine) {
  // The same macro is refused in the hook case above. Here there are no hooks, so what it reads
  // from `target` is no obstacle.
  auto print = fingerprint_of(R"("config":{},"compiled_code":"select 1","depends_on":{"macros":["macro.shop.audit"]})");
  EXPECT_TRUE(print.has_value());
  // Names are matched as whole identifiers: `my_var_x`, `var_` and `avar` contain `var` but don't
  // read it.
  auto joined = fingerprint_of(R"("config":{"pre-hook":"{{ my_var_x }} {{ var_ }} {{ avar }}"},"compiled_code":"select 1")");
  EXPECT_TRUE(joined.has_value());
}

TEST(Fingerprint, SeedsAndPythonModelsTakeTheFilePath) {
  // The second seed's checksum is of kind `path`: it holds the file's path, which would stay the
  // same when the content changes.
  constexpr std::string_view k_seed =
      R"("seed.shop.s":{"unique_id":"seed.shop.s","resource_type":"seed","config":{},"checksum":{"name":"sha256","checksum":"c1"}},)"
      R"("seed.shop.big":{"unique_id":"seed.shop.big","resource_type":"seed","config":{},"checksum":{"name":"path","checksum":"seeds/big.csv"}})";
  Manifest manifest = manifest_of(k_seed);
  auto seed = fingerprint(manifest, *node_of(manifest, "seed.shop.s"));
  ASSERT_TRUE(seed.has_value());
  // `file` stands where a SQL model has `sql`, and with no SQL there is no cosmetic entry either.
  EXPECT_EQ(names_of(seed->components),
            (std::vector<std::string>{"config", "contract", "engine", "file", "macros", "relation", "scheme"}));
  EXPECT_TRUE(seed->cosmetic.empty());
  auto big = fingerprint(manifest, *node_of(manifest, "seed.shop.big"));
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error(), "dbt recorded no checksum of its content (e.g. a seed over 1 MiB)");

  auto python = fingerprint_of(R"("config":{},"language":"python","compiled_code":"def model(dbt, s): pass")");
  ASSERT_TRUE(python.has_value());
  // A Python model's compiled code gets its own component instead of `sql`, and the file's
  // checksum is added beside it.
  EXPECT_TRUE(python->components.contains("compiled_code") && python->components.contains("file"));
  EXPECT_FALSE(python->components.contains("sql"));
}

TEST(Fingerprint, EngineNamesUnknownParts) {
  // The metadata passed here names an adapter but no dbt version; the missing part must read
  // `unknown` and not fail.
  Manifest manifest = manifest_of(model("model.shop.m", R"("config":{},"compiled_code":"select 1")"), "", "",
                                  R"(,"adapter_type":"duckdb")");
  EXPECT_EQ(engine_text(manifest), "dbt unknown / duckdb");
}

TEST(NamingMacros, PrefixAndSuffixRules) {
  // The package doesn't matter and the macro's name need just end in the naming macro's name, so
  // `custom_generate_schema_name` counts. The materialization rule works by prefix and applies
  // when a prefix is given: with `materialization_table_`, the table macro matches and the view
  // macro does not, and with nullopt neither rule finds the table macro.
  EXPECT_TRUE(overrides_naming_macro("macro.any.custom_generate_schema_name", std::nullopt));
  EXPECT_TRUE(overrides_naming_macro("macro.pkg.generate_alias_name", std::nullopt));
  EXPECT_TRUE(overrides_naming_macro("macro.shop.materialization_table_default", "materialization_table_"));
  EXPECT_FALSE(overrides_naming_macro("macro.shop.materialization_table_default", std::nullopt));
  EXPECT_FALSE(overrides_naming_macro("macro.shop.materialization_view_default", "materialization_table_"));
  EXPECT_TRUE(overrides_naming_macro("generate_database_name", std::nullopt));
}

// ---- checks ----

std::string not_null_test(std::string_view id, std::string_view model_id, std::string_view config,
                          std::string_view macro = "macro.dbt.test_not_null") {
  // fmt turns each doubled brace into one, so the four around `test_not_null` leave the two that
  // Jinja needs. `config` is pasted as raw JSON, which lets a test pass `null`. `macro` changes
  // the dependency alone; the raw code keeps calling `test_not_null`.
  return fmt::format(
      R"("{0}":{{"unique_id":"{0}","resource_type":"test","config":{2},"raw_code":"{{{{ test_not_null(**_dbt_generic_test_kwargs) }}}}","compiled_code":"select 1","depends_on":{{"nodes":["{1}"],"macros":["{3}"]}},"test_metadata":{{"name":"not_null","kwargs":{{"column_name":"id"}}}}}})",
      id, model_id, config, macro);
}

// `V1` and `P1` each occur once, so a test can find and replace them to edit one macro's SQL. One
// macro belongs to dbt, the other to the project.
constexpr std::string_view k_check_macros =
    R"("macro.dbt.test_not_null":{"unique_id":"macro.dbt.test_not_null","macro_sql":"V1","depends_on":{"macros":[]}},)"
    R"("macro.shop.test_positive":{"unique_id":"macro.shop.test_positive","macro_sql":"P1","depends_on":{"macros":[]}})";

// The index and its manifest live just for this call, and the digest is returned by value. An
// empty optional means that the node has no checks or that no digest could be made for them.
std::optional<Fingerprint> checks_digest_of(const std::string& nodes, std::string_view macros = k_check_macros,
                                            std::string_view unit_tests = "", std::string_view id = "model.shop.m") {
  Manifest manifest = manifest_of(nodes, macros, unit_tests);
  FingerprintIndex index(manifest);
  return index.checks_digest(id);
}

TEST(ChecksDigest, NoChecksGiveNothing) {
  EXPECT_FALSE(checks_digest_of(model("model.shop.m", R"("config":{},"compiled_code":"select 1")")).has_value());
}

TEST(ChecksDigest, FollowsWhatChangesATest) {
  std::string base_model = model("model.shop.m", R"("config":{},"compiled_code":"select 1")");
  // Builds the same model with one test attached, varying the test's config, the macro definitions
  // or the macro it depends on.
  auto with = [&](std::string_view config, std::string_view macros = k_check_macros,
                  std::string_view macro = "macro.dbt.test_not_null") {
    return checks_digest_of(base_model + "," + not_null_test("test.shop.nn", "model.shop.m", config, macro), macros);
  };
  auto base = with(R"({"severity":"ERROR"})");
  ASSERT_TRUE(base.has_value());
  // Each check gets a component under its own id, beside `engine` and `scheme`.
  EXPECT_EQ(names_of(base->components), (std::vector<std::string>{"engine", "scheme", "test.shop.nn"}));
  // The scheme text differs from the `dbt/2` of node fingerprints.
  EXPECT_EQ(base->components.at("scheme"), nuv_core::state::sha256_hex("dbt-checks/3"));
  EXPECT_NE(with(R"({"severity":"WARN"})")->digest, base->digest);
  EXPECT_EQ(with(R"({"severity":"ERROR","meta":{"x":1},"tags":["a"]})")->digest, base->digest);
  // Editing a macro of dbt's own package must not move the digest, whereas the same kind of edit
  // to a project macro, further down, must.
  std::string changed_dbt_macro(k_check_macros);
  changed_dbt_macro.replace(changed_dbt_macro.find("V1"), 2, "V2");
  EXPECT_EQ(with(R"({"severity":"ERROR"})", changed_dbt_macro)->digest, base->digest);

  auto project = with(R"({"severity":"ERROR"})", k_check_macros, "macro.shop.test_positive");
  std::string changed_project_macro(k_check_macros);
  changed_project_macro.replace(changed_project_macro.find("P1"), 2, "P2");
  auto project_changed = with(R"({"severity":"ERROR"})", changed_project_macro, "macro.shop.test_positive");
  ASSERT_TRUE(project && project_changed);
  EXPECT_NE(project->digest, project_changed->digest);
  // The test exists, but its config can't be digested, so the node gets no checks digest at all.
  EXPECT_FALSE(with("null").has_value());  // a config that is not an object
}

TEST(ChecksDigest, ChecksBelongToEveryNodeTheyDependOn) {
  // `z_rel` names `model.shop.a` twice and must still be listed once for it. It also stands before
  // `nn` in the manifest, while the lists below expect id order with the unit test last.
  std::string nodes = model("model.shop.a", R"("config":{},"compiled_code":"select 1")") + "," +
                      model("model.shop.b", R"("config":{},"compiled_code":"select 1")") + "," +
                      R"("test.shop.z_rel":{"unique_id":"test.shop.z_rel","resource_type":"test","config":{},"depends_on":{"nodes":["model.shop.a","model.shop.b","model.shop.a"]}},)" +
                      not_null_test("test.shop.nn", "model.shop.a", "{}");
  constexpr std::string_view k_units =
      R"("unit_test.shop.a.t":{"depends_on":{"nodes":["model.shop.a"]},"given":[],"created_at":1.5})";
  Manifest manifest = manifest_of(nodes, k_check_macros, k_units);
  FingerprintIndex index(manifest);
  EXPECT_EQ(index.checks().checking_ids("model.shop.a"),
            (std::vector<std::string_view>{"test.shop.nn", "test.shop.z_rel", "unit_test.shop.a.t"}));
  EXPECT_EQ(index.checks_of("model.shop.a"),
            (std::vector<std::string_view>{"test.shop.nn", "test.shop.z_rel", "unit_test.shop.a.t"}));
  EXPECT_EQ(index.checks_of("model.shop.b"), (std::vector<std::string_view>{"test.shop.z_rel"}));
  // An id the manifest doesn't contain gives an empty list, not an error.
  EXPECT_TRUE(index.checks_of("model.shop.none").empty());
}

TEST(ChecksDigest, UnitTestIgnoresCreatedAtAndKeyOrder) {
  std::string nodes = model("model.shop.m", R"("config":{},"compiled_code":"select 1")");
  auto first = checks_digest_of(nodes, k_check_macros,
                                R"("unit_test.shop.m.t":{"depends_on":{"nodes":["model.shop.m"]},"given":[1],"created_at":1.5})");
  // Differs from the first in `created_at` and in member order, neither of which may count.
  auto second = checks_digest_of(nodes, k_check_macros,
                                 R"("unit_test.shop.m.t":{"created_at":9.5,"given":[1],"depends_on":{"nodes":["model.shop.m"]}})");
  // Same content under another id: checks are digested under their ids, so a rename changes the
  // digest.
  auto renamed = checks_digest_of(nodes, k_check_macros,
                                  R"("unit_test.shop.m.u":{"depends_on":{"nodes":["model.shop.m"]},"given":[1],"created_at":1.5})");
  ASSERT_TRUE(first && second && renamed);
  EXPECT_EQ(first->digest, second->digest);
  EXPECT_NE(first->digest, renamed->digest);
}

// Every node of a real project: fingerprints and checks digests must match the stored golden
// file byte for byte, since they are kept in state databases across versions of the program.
std::string golden_lines(const Manifest& manifest) {
  FingerprintIndex index(manifest);
  std::string lines;
  for (const artifacts::ManifestNode& node : manifest.nodes) {
    auto print = index.fingerprint(node);
    std::optional<Fingerprint> checks = index.checks_digest(node.unique_id);
    // A node without a fingerprint is recorded with its error text and one without a checks digest
    // as `-`, so a change between failing and succeeding shows up in the comparison too.
    lines += fmt::format("{} {} {}\n", node.unique_id, print ? print->digest : "error: " + print.error(),
                         checks ? checks->digest : "-");
    EXPECT_EQ(fingerprint(manifest, node), print) << node.unique_id;
  }
  return lines;
}

TEST(FingerprintGolden, JaffleShopManifestIsStable) {
  const char* fixtures = std::getenv("NUV_FIXTURES");
  if (fixtures == nullptr) GTEST_SKIP() << "NUV_FIXTURES is not set";
  std::filesystem::path path = std::filesystem::path(fixtures) / "jaffle-shop-multiversion" / "v12-dbt1.9.0" / "manifest.json";
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "missing fixture " << path;
  auto manifest = Manifest::read(path);
  ASSERT_TRUE(manifest.has_value()) << artifacts::to_string(manifest.error());
  std::string lines = golden_lines(*manifest);
  // Runs everything again with a new index over the same manifest; the result must not depend on
  // anything left from the first run.
  EXPECT_EQ(golden_lines(*manifest), lines);

  // A relative path, so the test must run from the directory that holds `tests/`.
  std::filesystem::path golden = "tests/data/fingerprint/jaffle_shop_v12_dbt1_9_0.golden";
  // With NUV_UPDATE_GOLDEN set, the file is rewritten from the current output before it is read,
  // so the comparison below then passes by construction. The temporary stream closes at the end of
  // this statement, which puts the text on disk before the read. Binary mode on both sides
  // prevents newline translation.
  if (std::getenv("NUV_UPDATE_GOLDEN") != nullptr) std::ofstream(golden, std::ios::binary) << lines;
  std::ifstream in(golden, std::ios::binary);
  ASSERT_TRUE(in.good()) << "missing " << golden;
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(lines, want.str());
}

}  // namespace
}  // namespace nuv_provider_dbt::fingerprint
