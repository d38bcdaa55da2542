/*
 * Checks how a directory of dbt info schema Parquet tables is located, read and turned into a
 * manifest and an optional catalog. Tests that touch files build a Project, a throwaway copy of
 * the fixture, then swap or delete tables in it before calling read or exists. Expected values
 * therefore depend on the fixture's binary tables as well as on the code here. Errors are compared
 * as whole messages with the path filled in, so a change of wording in the reader shows up here.
 */
#include <nuv_provider_dbt/info_schema/info_schema.hpp>

#include <nuv_core/json/reader.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace nuv_provider_dbt::info_schema {
namespace {

namespace fs = std::filesystem;
using artifacts::Constraint;
using artifacts::ManifestNode;
using artifacts::ResourceType;

// NUV_MODULE_DIR must be defined by the build as a string, so the fixtures are found whatever the
// working directory is.
const fs::path k_data = fs::path(NUV_MODULE_DIR) / "tests" / "data" / "info_schema";

// Parses an expected value, so that comparisons are made on JSON values and not on their spelling.
// Bad text is recorded as a failure but doesn't stop the test, which goes on with a default Value.
nuv_core::json::Value json(std::string_view text) {
  auto value = nuv_core::json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : nuv_core::json::Value{};
}

// A copy of the fixture project in its own temporary directory, so a test may replace, remove or
// link its files: <root>/target/info_schema/v1, <root>/target/compiled, <root>/outside.sql.
class Project {
 public:
  Project() {
    static std::atomic<int> counter{0};
    // The process id separates test processes running at once, and the counter separates projects
    // within one process, such as those made in a loop over cases.
    root_ = fs::temp_directory_path() / ("nuv-info-schema-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    // A process that ended without running the destructor may have left a directory under the same
    // id. Its files would otherwise mix with the fresh copy.
    fs::remove_all(root_);
    fs::copy(k_data / "project", root_, fs::copy_options::recursive);
  }
  ~Project() {
    // The overload with an error code doesn't throw for file system errors. An exception leaving a
    // destructor would end the whole test run.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  // A copy would own the same directory, and the first of the two to be destroyed would delete it
  // under the other.
  Project(const Project&) = delete;
  Project& operator=(const Project&) = delete;

  [[nodiscard]] fs::path target() const { return root_ / "target"; }
  [[nodiscard]] fs::path dir() const { return root_ / "target" / "info_schema" / "v1"; }
  // The extension is appended to the string because table names contain a dot themselves:
  // "dbt.models" becomes "dbt.models.parquet", where replacing the extension would give
  // "dbt.parquet".
  [[nodiscard]] fs::path file(std::string_view table) const { return dir() / (std::string(table) + ".parquet"); }
  // Puts variants/<variant>.<table>.parquet in place of the project's table.
  void use(std::string_view variant, std::string_view table) const {
    fs::copy_file(k_data / "variants" / (std::string(variant) + "." + std::string(table) + ".parquet"), file(table),
                  fs::copy_options::overwrite_existing);
  }
  // Removing a file that doesn't exist is no error, so a misspelt table name would leave the
  // project unchanged without any notice.
  void remove(std::string_view table) const { fs::remove(file(table)); }

 private:
  fs::path root_;
};

std::expected<InfoSchema, DbtError> read_project(const Project& project) { return read(project.dir(), 1); }

std::vector<std::string> ids(const artifacts::Manifest& manifest) {
  std::vector<std::string> result;
  for (const ManifestNode& node : manifest.nodes) result.push_back(node.unique_id);
  return result;
}

// Finds the nth node with this id, counting from zero in manifest order. The reference points into
// the manifest, which must outlive it.
const ManifestNode& node(const artifacts::Manifest& manifest, std::string_view id, std::size_t nth = 0) {
  // The && lets nth drop only on a matching id. For model.shop.dup with nth = 1, the first match
  // sees 1 and lowers it to 0, and the second match sees 0 and is returned.
  for (const ManifestNode& candidate : manifest.nodes)
    if (candidate.unique_id == id && nth-- == 0) return candidate;
  ADD_FAILURE() << "no node " << id;
  // Static, so that the reference stays valid after the return. The failure above is non-fatal,
  // and the caller's checks then run against this blank node.
  static const ManifestNode none;
  return none;
}

// Goes through the unmodified fixture field by field, covering duplicates, blank values and links
// between tables that the smaller tests below leave out.
TEST(InfoSchemaRead, BuildsTheManifest) {
  Project project;
  auto read = read_project(project);
  // The message after << is evaluated only when the assertion fails, so error() isn't called on a
  // result that holds a value.
  ASSERT_TRUE(read) << to_string(read.error());
  const artifacts::Manifest& manifest = read->manifest;
  EXPECT_EQ(manifest.dbt_version, "1.9.0");
  EXPECT_EQ(manifest.adapter_type, "duckdb");
  EXPECT_EQ(manifest.project_name, "shop");
  EXPECT_EQ(manifest.schema_version, 1u);
  EXPECT_TRUE(manifest.from_info_schema);
  EXPECT_FALSE(manifest.project_id);
  // Sorted by id whatever the table; the disabled rows and the nameless test are gone; the two
  // rows of model.shop.dup stay two nodes.
  EXPECT_EQ(ids(manifest), (std::vector<std::string>{"model.shop.dup", "model.shop.dup", "model.shop.empty_id",
                                                      "model.shop.escape", "model.shop.orders", "model.shop.stg_orders",
                                                      "source.shop.raw.orders", "test.shop.custom",
                                                      "test.shop.not_null_orders_id"}));

  const ManifestNode& orders = node(manifest, "model.shop.orders");
  EXPECT_EQ(orders.resource_type, ResourceType::Model);
  EXPECT_EQ(orders.compiled_code, "select * from \"db\".\"main\".\"stg_orders\"\n");
  EXPECT_EQ(orders.raw_code, "select * from {{ ref('stg_orders') }}");
  // The digest carries the name of the text it was made from: raw_code here, compiled_code for
  // stg_orders below.
  EXPECT_EQ(orders.checksum, "raw_code:2c631514658ef45d");
  // Dependencies keep their order and repeats: stg_orders stands both before and after the source.
  EXPECT_EQ(orders.depends_on_nodes, (std::vector<std::string>{"model.shop.stg_orders", "source.shop.raw.orders", "model.shop.stg_orders"}));
  EXPECT_EQ(orders.depends_on_macros, (std::vector<std::string>{"macro.shop.cents"}));
  // Name order, unlike the catalog's column_order further down, which starts with id.
  EXPECT_EQ(orders.columns, (std::vector<std::string>{"amount", "id", "note"}));
  EXPECT_EQ(orders.config.unique_key, (std::vector<std::string>{"id"}));
  EXPECT_EQ(orders.config.loaded_at_field, "from_config");
  EXPECT_EQ(orders.config.loaded_at_query, "select max(ts)");
  EXPECT_EQ(orders.config.state, json(R"({"lag_tolerance": "4h"})"));
  // The right side is a std::string, so the texts are compared and not two pointers.
  EXPECT_EQ(orders.config.raw.find("materialized")->as_string()->c_str(), std::string("table"));
  EXPECT_EQ(orders.constraints, (std::vector<Constraint>{{"check", {}, {}, std::nullopt, "id > 0"},
                                                         {"not_null", {"id"}, {}, std::nullopt, std::nullopt}}));
  EXPECT_EQ(orders.column_types.entries, (std::vector<std::pair<std::string, std::string>>{{"id", "bigint"}}));
  // The catalog order below lists id twice for this model, but the description map holds a single
  // entry for it.
  EXPECT_EQ(orders.column_descriptions.entries, (std::vector<std::pair<std::string, std::string>>{{"id", "the later id"}}));
  EXPECT_EQ(orders.description, "The orders");
  EXPECT_EQ(orders.materialized, "table");
  EXPECT_EQ(orders.language, "sql");
  EXPECT_EQ(orders.relation_name, "\"db\".\"main\".\"orders\"");
  EXPECT_EQ(orders.original_file_path, "models/orders.sql");
  EXPECT_TRUE(orders.fqn.empty());
  EXPECT_FALSE(orders.schema);

  const ManifestNode& staging = node(manifest, "model.shop.stg_orders");
  EXPECT_EQ(staging.compiled_code, "select 2");
  EXPECT_EQ(staging.checksum, "compiled_code:02fb775a1a5a953f");
  EXPECT_EQ(staging.version, "2");
  EXPECT_EQ(staging.config.unique_key, (std::vector<std::string>{"a", "b"}));  // not JSON: taken as text
  EXPECT_TRUE(staging.constraints.empty());
  EXPECT_FALSE(staging.description);
  // The prefix alone, with no name after it, is kept as an id and not dropped.
  EXPECT_EQ(staging.depends_on_macros, (std::vector<std::string>{"macro."}));

  const ManifestNode& first = node(manifest, "model.shop.dup", 0);
  const ManifestNode& second = node(manifest, "model.shop.dup", 1);
  EXPECT_EQ(first.name, "first");
  EXPECT_EQ(first.compiled_code, "select 42\n");  // target/compiled/<package>/<original_file_path>
  EXPECT_EQ(first.depends_on_nodes, (std::vector<std::string>{"model.shop.orders"}));
  EXPECT_EQ(first.column_types.entries, (std::vector<std::pair<std::string, std::string>>{{"x", "text"}}));
  EXPECT_EQ(first.constraints, (std::vector<Constraint>{{"unique", {"x", "y"}, {}, std::nullopt, std::nullopt}}));
  EXPECT_EQ(second.name, "second");
  // Edges, column types, descriptions and constraints go to the first of the two nodes sharing the
  // id and leave this one empty. The column names and unique_key, by contrast, are the same on
  // both.
  EXPECT_TRUE(second.depends_on_nodes.empty());
  EXPECT_TRUE(second.column_types.empty());
  EXPECT_TRUE(second.column_descriptions.empty());
  EXPECT_TRUE(second.constraints.empty());
  EXPECT_EQ(first.columns, second.columns);
  EXPECT_EQ(first.config.unique_key, (std::vector<std::string>{"k1", "k2"}));
  EXPECT_EQ(second.config.unique_key, first.config.unique_key);

  const ManifestNode& empty = node(manifest, "model.shop.empty_id");
  // Version, config and checksum come out as absent or null here, not as empty strings or an empty
  // object.
  EXPECT_FALSE(empty.version);
  EXPECT_TRUE(empty.config.raw.is_null());
  EXPECT_FALSE(empty.checksum);
  EXPECT_TRUE(empty.columns.empty());

  // Both compiled-file candidates of this model point out of the target directory.
  EXPECT_FALSE(node(manifest, "model.shop.escape").compiled_code);

  const ManifestNode& source = node(manifest, "source.shop.raw.orders");
  EXPECT_EQ(source.resource_type, ResourceType::Source);
  EXPECT_FALSE(source.compiled_code);  // sources never read the compiled file
  EXPECT_EQ(source.config.loaded_at_field, "updated_at");
  EXPECT_EQ(source.description, "Raw orders");

  const ManifestNode& not_null = node(manifest, "test.shop.not_null_orders_id");
  // Fatal, since the lines below dereference the test member.
  ASSERT_TRUE(not_null.test);
  EXPECT_EQ(not_null.resource_type, ResourceType::Test);
  EXPECT_EQ(not_null.test->name, "not_null");
  EXPECT_FALSE(not_null.test->namespace_name);
  // Arguments arrive as parsed JSON. The column_name among them matches the test's own column_name
  // checked next.
  EXPECT_EQ(not_null.test->kwargs, json(R"({"column_name": "id", "model": "orders"})"));
  EXPECT_EQ(not_null.test->column_name, "id");
  EXPECT_EQ(not_null.test->attached_node, "model.shop.orders");
  EXPECT_FALSE(not_null.test->where);
  EXPECT_EQ(not_null.depends_on_nodes, (std::vector<std::string>{"model.shop.orders"}));
  EXPECT_EQ(not_null.depends_on_macros, (std::vector<std::string>{"macro.dbt.test_not_null"}));
  EXPECT_EQ(not_null.config.raw, json(R"({"severity": "warn", "tags": ["x"]})"));
  const ManifestNode& custom = node(manifest, "test.shop.custom");
  ASSERT_TRUE(custom.test);
  EXPECT_EQ(custom.test->namespace_name, "shop");
  // Null kwargs are accepted, so code using a test can't count on an object here.
  EXPECT_TRUE(custom.test->kwargs.is_null());
  EXPECT_EQ(custom.test->where, "id > 1");
  EXPECT_EQ(custom.config.raw, json("{}"));  // an object, so the test still has a checks digest

  ASSERT_EQ(manifest.macros.size(), 3u);
  // The three fields are the id, the SQL text and the macros it depends on.
  EXPECT_EQ(*manifest.macros.find("macro.shop.cents"), (artifacts::DbtMacro{"macro.shop.cents", "select 100", {"macro.shop.helper"}}));
  EXPECT_EQ(*manifest.macros.find("macro.shop.helper"), (artifacts::DbtMacro{"macro.shop.helper", "second", {}}));
  // A macro without SQL stays in the map with an empty text.
  EXPECT_EQ(*manifest.macros.find("macro.shop.nosql"), (artifacts::DbtMacro{"macro.shop.nosql", "", {}}));

  ASSERT_TRUE(read->catalog);
  const artifacts::Catalog& catalog = *read->catalog;
  EXPECT_FALSE(catalog.generated_at);
  using Order = std::vector<std::pair<std::string, std::vector<std::string>>>;
  // The catalog isn't limited to nodes of the manifest: model.ghost appears here but not in the
  // ids above. Column order keeps the repeated id.
  EXPECT_EQ(catalog.column_order.entries, (Order{{"model.ghost", {"g"}}, {"model.shop.orders", {"id", "id", "amount", "note"}}}));
  // Fatal, because the next check dereferences the pointer.
  ASSERT_NE(catalog.data_types.find("model.shop.orders"), nullptr);
  // Types are held by name, so id appears once, and a column without a type keeps an empty one.
  // INTEGER for id differs from the bigint in the node's column_types, so the two maps must not be
  // merged.
  EXPECT_EQ(catalog.data_types.find("model.shop.orders")->entries,
            (std::vector<std::pair<std::string, std::string>>{{"amount", "DOUBLE"}, {"id", "INTEGER"}, {"note", ""}}));
}

// A link leading out of target must leave the model without compiled code, while the read as a
// whole still succeeds.
TEST(InfoSchemaRead, PassesOverCompiledFilesLinkedOutOfTheTarget) {
  Project project;
  fs::path linked = project.target() / "compiled" / "shop" / "models" / "pkg.sql";
  // create_symlink fails when the name is already taken, so the regular file has to go first.
  fs::remove(linked);
  fs::create_symlink(project.target().parent_path() / "outside.sql", linked);
  auto read = read_project(project);
  ASSERT_TRUE(read) << to_string(read.error());
  EXPECT_FALSE(node(read->manifest, "model.shop.dup").compiled_code);
}

struct VariantCase {
  std::string_view name;
  std::string_view variant;  // empty: remove the table
  std::string_view table;
  std::string_view error;    // "{}" stands for the table's file; empty: the read succeeds
};

// The first six rows sort the tables into required and optional: project, edges and node_columns
// stop the read when missing, while macros, sources and data_tests may be absent. An optional
// table that is present must still be readable, as the last row shows for macros.
const VariantCase k_variant_cases[] = {
    {"no project table", "", "dbt.project", "cannot read `{}`: No such file or directory"},
    {"no edges table", "", "dbt.edges", "cannot read `{}`: No such file or directory"},
    {"no node columns table", "", "dbt.node_columns", "cannot read `{}`: No such file or directory"},
    {"no macros table", "", "dbt.macros", ""},
    {"no sources table", "", "dbt.sources", ""},
    {"no data tests table", "", "dbt.data_tests", ""},
    {"a null child", "null_child", "dbt.edges", "`{}` is not a valid dbt info schema: a row has no `child_unique_id`"},
    {"a parent that is no text", "integer_parent", "dbt.edges",
     "`{}` is not a valid dbt info schema: a row has no `parent_unique_id`"},
    {"a node row without an id", "null_id", "dbt.models",
     "`{}` is not a valid dbt info schema: a row has no `unique_id`"},
    {"a blank config", "blank_config", "dbt.models",
     "`{}` is not a valid dbt info schema: a `config` isn't JSON: EOF while parsing a value at line 1 column 3"},
    {"constraints that are no list", "bad_constraints", "dbt.node_columns",
     "`{}` is not a valid dbt info schema: a `constraints` isn't valid: invalid type: map, expected a sequence at line "
     "1 column 1"},
    {"test arguments that are not JSON", "bad_arguments", "dbt.data_tests",
     "`{}` is not a valid dbt info schema: test `arguments` aren't JSON: key must be a string at line 1 column 2"},
    {"a macros file that is not Parquet", "garbage", "dbt.macros",
     "`{}` is not a valid dbt info schema: not a Parquet file: the file does not begin and end with PAR1"},
};

TEST(InfoSchemaRead, TablesMissingOrMalformed) {
  for (const VariantCase& c : k_variant_cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, or the table damaged by one row would still be broken in the
    // next.
    Project project;
    if (c.variant.empty()) {
      project.remove(c.table);
    } else {
      project.use(c.variant, c.table);
    }
    auto read = read_project(project);
    if (c.error.empty()) {
      EXPECT_TRUE(read) << to_string(read.error());
      // A successful read has no error() to compare, so the rest of the loop is skipped.
      continue;
    }
    ASSERT_FALSE(read);
    std::string want(c.error);
    // Any row with a message must contain {}. Without it find gives npos and replace throws
    // std::out_of_range.
    want.replace(want.find("{}"), 2, project.file(c.table).string());
    EXPECT_EQ(to_string(read.error()), want);
  }
}

// An empty project table is accepted and leaves the three project fields unset, whereas a missing
// one is an error in the cases above.
TEST(InfoSchemaRead, OptionalTablesAndAnEmptyProject) {
  Project project;
  project.use("empty", "dbt.project");
  project.use("snappy", "dbt.seeds");
  project.use("gzip", "dbt.snapshots");
  project.remove("dbt.macros");
  auto read = read_project(project);
  ASSERT_TRUE(read) << to_string(read.error());
  EXPECT_FALSE(read->manifest.dbt_version);
  EXPECT_FALSE(read->manifest.adapter_type);
  EXPECT_FALSE(read->manifest.project_name);
  EXPECT_TRUE(read->manifest.macros.empty());
  // Seeds and snapshots are absent from the ids of the plain fixture, so these nodes can come only
  // from the two tables put in place above.
  EXPECT_EQ(node(read->manifest, "seed.shop.countries").resource_type, ResourceType::Seed);
  EXPECT_EQ(node(read->manifest, "seed.shop.countries").raw_code, "select 1");
  EXPECT_EQ(node(read->manifest, "snapshot.shop.history").resource_type, ResourceType::Snapshot);
}

struct CatalogCase {
  std::string_view variant;
  std::vector<std::string> order;  // of model.shop.orders; empty: no catalog at all
};

TEST(InfoSchemaRead, ColumnIndexKinds) {
  // The order b_first, a_second can't result from sorting by name, so the first row shows that a
  // 32-bit index is really used.
  const CatalogCase cases[] = {
      {"int32_index", {"b_first", "a_second"}},
      // 16-bit and unsigned indexes count as missing: such columns fall back to name order.
      {"narrow_index", {"a_small", "b_small"}},
      {"unsigned_index", {"a_unsigned", "z_unsigned"}},
      {"untyped", {}},
  };
  for (const CatalogCase& c : cases) {
    SCOPED_TRACE(c.variant);
    Project project;
    project.use(c.variant, "dbt.node_columns");
    auto read = read_project(project);
    ASSERT_TRUE(read) << to_string(read.error());
    if (c.order.empty()) {
      EXPECT_FALSE(read->catalog);
      continue;
    }
    ASSERT_TRUE(read->catalog);
    // Fatal, so that a missing model ends the test before the pointer is dereferenced.
    ASSERT_NE(read->catalog->column_order.find("model.shop.orders"), nullptr);
    EXPECT_EQ(*read->catalog->column_order.find("model.shop.orders"), c.order);
  }
}

// exists accepts either a target directory, under which it finds info_schema/v1, or a directory
// that holds the tables itself.
TEST(InfoSchemaLocate, FindsTheDirectoryAndItsVersion) {
  Project project;
  // Must run before the loop below, whose "target" case copies a table straight into this
  // directory and so changes the answer for it.
  EXPECT_EQ(info_schema::exists(project.target()), (Location{project.dir(), 1}));
  EXPECT_EQ(info_schema::exists(project.target() / "compiled"), std::nullopt);

  struct NameCase {
    std::string_view name;
    std::uint32_t version;
  };
  // A version that can't be read from the name falls back to 1: "v" has no digits, 4294967296 is
  // one more than 32 bits can hold, and "v12x" gives 1, not 12. "v0" does parse and gives 0. In
  // the "target" case the directory contains both a table and info_schema/v1, and the table
  // directly inside it wins.
  const NameCase cases[] = {{"v1", 1}, {"v2", 2}, {"v+1", 1}, {"v", 1}, {"v-1", 1}, {"v0", 0},
                            {"target", 1}, {"v4294967296", 1}, {"v12x", 1}};
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Placed next to target, in the project's root, so the destructor removes it as well.
    fs::path dir = project.target().parent_path() / std::string(c.name);
    fs::create_directories(dir);
    fs::copy_file(project.file("dbt.models"), dir / "dbt.models.parquet");
    EXPECT_EQ(info_schema::exists(dir), (Location{dir, c.version}));
  }
}

TEST(InfoSchemaLocate, RefusesOtherVersionsBeforeReading) {
  // Zero is included because exists can return it, for a directory named v0.
  for (std::uint32_t version : {0u, 2u}) {
    // The path doesn't exist, so an error about the version and not about a missing file shows
    // that the version is checked first. The number reported is the argument, not the one in the
    // path.
    auto read = info_schema::read("/nonexistent/v2", version);
    ASSERT_FALSE(read);
    EXPECT_EQ(to_string(read.error()),
              fmt::format("`/nonexistent/v2` is dbt info schema schema v{}; supported versions: v1", version));
  }
}

}  // namespace
}  // namespace nuv_provider_dbt::info_schema
