// PostgreSQL judges the column lineage of whole real projects: the compiled models of the two
// Fivetran fixture projects become views in a scratch cluster (sources and seeds as empty tables
// with the catalog's columns and types), and each traced model's outputs and inputs are checked
// against the view's columns and `information_schema.view_column_usage`. Views generated for
// the constructs PostgreSQL orders and names in its own way are judged the same way, exactly.

#include "analyze/catalog_schema.hpp"
#include "analyze/lineage_text.hpp"
#include "analyze/scratch_postgres.hpp"

#include <nuv_provider_sqlparser/analyzer.hpp>

#include <nuv_core/json/reader.hpp>
#include <nuv_core/lineage/relation_name.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace nuv_provider_sqlparser::testing_support {
namespace {

namespace json = nuv_core::json;
using dialect::SqlDialect;
using nuv_sdk::contracts::sql_lineage::QueryLineage;

std::string text_of(const json::Value* value) {
  return value != nullptr && value->as_string() != nullptr ? value->as_string()->str() : std::string();
}

std::string quoted_name(std::string_view name) {
  std::string quoted = "\"";
  for (char c : name) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

std::string quoted_text(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  return quoted + "'";
}

// The text between dollar quotes under a tag it does not hold.
std::string dollar_quoted(std::string_view text) {
  std::string tag = "$nuv$";
  for (int n = 1; text.find(tag) != std::string_view::npos; ++n) tag = "$nuv" + std::to_string(n) + "$";
  return tag + std::string(text) + tag;
}

// One statement that never stops the script: a refusal is recorded under `object` instead.
std::string guarded(std::string_view object, std::string_view statement) {
  return "do " +
         dollar_quoted("begin execute " + dollar_quoted(statement) +
                       "; exception when others then insert into nuv_judge.refused values (" + quoted_text(object) +
                       ", sqlerrm); end") +
         ";\n";
}

std::string table_definition(std::string_view schema, std::string_view name,
                             const std::vector<CatalogColumn>& columns) {
  std::string definition = "create table " + quoted_name(schema) + "." + quoted_name(name) + " (";
  for (std::size_t index = 0; index < columns.size(); ++index) {
    if (index > 0) definition += ", ";
    definition += quoted_name(columns[index].name) + " " + columns[index].type;
  }
  return definition + ")";
}

struct Model {
  std::string id;
  std::string schema;
  std::string alias;
  std::string sql;
  std::vector<std::string> parents;  // the models it reads
  bool reads_itself = false;         // an incremental model compiled against its existing table
};

struct Project {
  std::string database;
  std::vector<Model> models;  // every parent before its children
  std::map<std::pair<std::string, std::string>, std::vector<CatalogColumn>>
      tables;                                                       // (schema, name): sources and seeds
  std::map<std::string, std::vector<CatalogColumn>> model_columns;  // by unique id
};

std::string trimmed_sql(std::string sql) {
  while (!sql.empty() &&
         (sql.back() == ';' || sql.back() == ' ' || sql.back() == '\n' || sql.back() == '\t' || sql.back() == '\r')) {
    sql.pop_back();
  }
  return sql;
}

Project read_project(const json::Value& manifest, const json::Value& catalog) {
  Project project;
  std::map<std::string, Model> by_id;
  for (const json::Member& node : manifest.find("nodes")->as_object()->members()) {
    if (text_of(node.value.find("resource_type")) != "model") continue;
    Model model{.id = node.key.str(),
                .schema = text_of(node.value.find("schema")),
                .alias = text_of(node.value.find("alias")),
                .sql = trimmed_sql(text_of(node.value.find("compiled_code"))),
                .parents = {},
                .reads_itself = false};
    if (model.alias.empty()) model.alias = text_of(node.value.find("name"));
    if (project.database.empty()) project.database = text_of(node.value.find("database"));
    const std::string relation = text_of(node.value.find("relation_name"));
    model.reads_itself = !relation.empty() && model.sql.find(relation) != std::string::npos;
    if (const json::Value* depends = node.value.find("depends_on")) {
      if (const json::Value* nodes = depends->find("nodes"); nodes != nullptr && nodes->as_array() != nullptr) {
        for (const json::Value& parent : *nodes->as_array()) model.parents.push_back(text_of(&parent));
      }
    }
    by_id.emplace(model.id, std::move(model));
  }
  for (const char* section : {"nodes", "sources"}) {
    for (const json::Member& entry : catalog.find(section)->as_object()->members()) {
      std::vector<CatalogColumn> columns = catalog_columns(entry.value);
      if (by_id.contains(entry.key.str())) {
        project.model_columns.emplace(entry.key.str(), std::move(columns));
        continue;
      }
      const json::Value* metadata = entry.value.find("metadata");
      project.tables.emplace(std::pair{text_of(metadata->find("schema")), text_of(metadata->find("name"))},
                             std::move(columns));
    }
  }
  std::set<std::string> placed;
  std::function<void(const std::string&)> place = [&](const std::string& id) {
    if (!placed.insert(id).second) return;
    Model& model = by_id.at(id);
    for (const std::string& parent : model.parents) {
      if (by_id.contains(parent)) place(parent);
    }
    project.models.push_back(std::move(model));
  };
  std::vector<std::string> ids;
  for (const auto& [id, model] : by_id) ids.push_back(id);
  for (const std::string& id : ids) place(id);
  return project;
}

// A model that reads its own table (an incremental one compiled against the table it grows) gets
// that table, made from the catalog, so its children load; its own view lives in a schema of its
// own under the same name, reading the table.
constexpr std::string_view k_self_reading_schema = "nuv_judge_self";

std::string view_schema(const Model& model) {
  return model.reads_itself ? std::string(k_self_reading_schema) : model.schema;
}

// The name a refusal of a self-reading model's table is recorded under.
std::string own_table(const Model& model) {
  return "table of " + model.id;
}

// Schemas, tables and views, each statement guarded; refusals land in nuv_judge.refused.
std::string load_script(const Project& project) {
  std::string script = "create schema nuv_judge;\ncreate table nuv_judge.refused (object text, message text);\n";
  std::set<std::string> schemas;
  for (const auto& [name, columns] : project.tables) schemas.insert(name.first);
  for (const Model& model : project.models) {
    schemas.insert(model.schema);
    schemas.insert(view_schema(model));
  }
  for (const std::string& schema : schemas) script += "create schema if not exists " + quoted_name(schema) + ";\n";
  for (const auto& [name, columns] : project.tables) {
    script += guarded("table " + name.first + "." + name.second, table_definition(name.first, name.second, columns));
  }
  for (const Model& model : project.models) {
    if (model.reads_itself) {
      auto columns = project.model_columns.find(model.id);
      if (columns == project.model_columns.end()) {
        script += "insert into nuv_judge.refused values (" + quoted_text(own_table(model)) +
                  ", 'the catalog lacks its columns');\n";
      } else {
        script += guarded(own_table(model), table_definition(model.schema, model.alias, columns->second));
      }
    }
    script += guarded(model.id, "create view " + quoted_name(view_schema(model)) + "." + quoted_name(model.alias) +
                                    " as " + model.sql + "\n");
  }
  return script;
}

constexpr std::string_view k_report_script =
    "select 'r', object, replace(message, E'\\n', ' ') from nuv_judge.refused;\n"
    "select 'c', c.table_schema, c.table_name, c.column_name from information_schema.columns c\n"
    "  join information_schema.views v using (table_catalog, table_schema, table_name)\n"
    "  where c.table_schema not in ('pg_catalog', 'information_schema', 'nuv_judge')\n"
    "  order by c.table_schema, c.table_name, c.ordinal_position;\n"
    "select 'u', view_schema, view_name, table_schema, table_name, column_name\n"
    "  from information_schema.view_column_usage\n"
    "  where view_schema not in ('pg_catalog', 'information_schema', 'nuv_judge');\n"
    "select 't', view_schema, view_name, table_name from information_schema.view_table_usage\n"
    "  where view_schema not in ('pg_catalog', 'information_schema', 'nuv_judge');\n";

std::vector<std::vector<std::string>> rows_of(std::string_view printed) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row(1);
  for (char c : printed) {
    if (c == '\x1e' || c == '\n') {
      if (row.size() > 1 || !row.front().empty()) rows.push_back(std::move(row));
      row.assign(1, "");
    } else if (c == '\x1f') {
      row.emplace_back();
    } else {
      row.back() += c;
    }
  }
  if (row.size() > 1 || !row.front().empty()) rows.push_back(std::move(row));
  return rows;
}

using ViewKey = std::pair<std::string, std::string>;  // schema, name

struct Verdict {
  std::map<std::string, std::string> refused;              // object to PostgreSQL's message
  std::map<ViewKey, std::vector<std::string>> columns;     // in the view's order
  std::map<ViewKey, std::set<std::string>> used;           // "schema.table.column"
  std::map<ViewKey, std::set<std::string>> used_by_table;  // "table.column", for inputs of unqualified tables
  std::map<ViewKey, std::set<std::string>> tables;         // the tables and views read, by name
};

Verdict read_verdict(std::string_view printed) {
  Verdict verdict;
  for (const std::vector<std::string>& row : rows_of(printed)) {
    if (row.front() == "r" && row.size() == 3) {
      verdict.refused.emplace(row[1], row[2]);
    } else if (row.front() == "c" && row.size() == 4) {
      verdict.columns[{row[1], row[2]}].push_back(row[3]);
    } else if (row.front() == "u" && row.size() == 6) {
      verdict.used[{row[1], row[2]}].insert(row[3] + "." + row[4] + "." + row[5]);
      verdict.used_by_table[{row[1], row[2]}].insert(row[4] + "." + row[5]);
    } else if (row.front() == "t" && row.size() == 4) {
      verdict.tables[{row[1], row[2]}].insert(row[3]);
    } else {
      ADD_FAILURE() << "unexpected psql row: " << fmt::format("{}", fmt::join(row, " | "));
    }
  }
  return verdict;
}

// The view_column_usage key of an input: its table's last two name parts (one for a table named
// alone) and the column.
std::string usage_key(const nuv_core::lineage::ColumnRef& column) {
  const auto& parts = column.relation.parts();
  std::string key;
  for (std::size_t index = parts.size() > 2 ? parts.size() - 2 : 0; index < parts.size(); ++index)
    key += parts[index] + ".";
  return key + column.column;
}

bool is_used(const Verdict& verdict, const ViewKey& view, const nuv_core::lineage::ColumnRef& column) {
  const auto& usage = column.relation.parts().size() >= 2 ? verdict.used : verdict.used_by_table;
  auto found = usage.find(view);
  return found != usage.end() && found->second.contains(usage_key(column));
}

struct Tally {
  std::size_t models = 0;
  std::size_t views = 0;
  std::size_t loaded_as_tables = 0;
  std::size_t opaque = 0;
  std::size_t untraced_columns = 0;
  std::size_t judged = 0;  // traced models that became views
  std::size_t columns = 0;
  std::size_t names_agreed = 0;
  std::size_t counts_differ = 0;
  std::size_t inputs = 0;
  std::size_t inputs_agreed = 0;
  std::size_t used = 0;  // PostgreSQL's columns used by the judged views
  std::size_t used_reported = 0;
};

double share(std::size_t part, std::size_t whole) {
  return whole == 0 ? 1.0 : static_cast<double>(part) / whole;
}

class PostgresJudge : public ::testing::Test {
 protected:
  // One cluster for the suite; CTest runs each test in a process of its own, so each gets its own.
  static void SetUpTestSuite() {
    auto programs = find_postgres();
    if (!programs) {
      skip_reason_ = programs.error();
      return;
    }
    auto started = ScratchPostgres::start(*programs);
    if (!started) {
      start_failure_ = started.error();
      return;
    }
    cluster_ = std::move(*started);
  }
  static void TearDownTestSuite() {
    cluster_.reset();  // stops the server and removes its directory
    skip_reason_.reset();
    start_failure_.reset();
  }
  void SetUp() override {
    if (skip_reason_) GTEST_SKIP() << *skip_reason_;
    if (start_failure_) FAIL() << "the scratch PostgreSQL cluster did not start: " << *start_failure_;
  }

  static inline std::unique_ptr<ScratchPostgres> cluster_;
  static inline std::optional<std::string> skip_reason_;
  static inline std::optional<std::string> start_failure_;
};

// `min_recall`: the share of PostgreSQL's columns used that the lineage must report. Columns a
// `select *` reads but no output or row carries count as used there, so it stays below 1.
void judge_project(ScratchPostgres& cluster, const std::filesystem::path& folder, double min_recall) {
  SCOPED_TRACE(folder.string());
  const auto manifest = read_json(folder / "manifest.json");
  const auto catalog = read_json(folder / "catalog.json");
  ASSERT_TRUE(manifest && catalog);
  ASSERT_EQ(text_of(manifest->find("metadata")->find("adapter_type")), "postgres");
  const SqlDialect dialect = manifest_dialect(*manifest);
  const Project project = read_project(*manifest, *catalog);
  ASSERT_FALSE(project.database.empty());

  // A fresh database of the project's name, since the compiled SQL names it in every relation.
  ASSERT_TRUE(cluster
                  .run("template1", "drop database if exists " + quoted_name(project.database) + ";\ncreate database " +
                                        quoted_name(project.database) + ";")
                  .has_value());
  auto loaded = cluster.run(project.database, load_script(project));
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  auto printed = cluster.run(project.database, k_report_script);
  ASSERT_TRUE(printed.has_value()) << printed.error();
  const Verdict verdict = read_verdict(*printed);

  const CatalogSchema schema(&*catalog, dialect);
  const SqlparserAnalyzer analyzer(dialect);
  Tally tally;
  std::vector<std::string> notes;
  std::set<std::string> not_created;  // models whose relation is missing
  for (const Model& model : project.models) {
    if (verdict.refused.contains(model.reads_itself ? own_table(model) : model.id)) not_created.insert(model.id);
  }
  for (const Model& model : project.models) {
    ++tally.models;
    auto lineage = analyzer.analyze(model.sql, schema);
    ASSERT_TRUE(lineage.has_value()) << model.id;
    if (lineage->opaque) {
      ++tally.opaque;
      notes.push_back(fmt::format("opaque: {}: {}", model.id, fmt::join(lineage->diagnostics, "; ")));
    }
    if (const std::vector<std::string>* columns = schema.model_columns(model.id)) {
      tally.untraced_columns += untraced_columns(*lineage, *columns);
    }
    if (model.reads_itself && !not_created.contains(model.id)) {
      ++tally.loaded_as_tables;
      notes.push_back("reads its own table: loaded as a table of its catalog columns, and judged as the view " +
                      std::string(k_self_reading_schema) + "." + model.alias);
    }
    if (auto refused = verdict.refused.find(model.id); refused != verdict.refused.end()) {
      std::string because;
      for (const std::string& parent : model.parents) {
        if (not_created.contains(parent)) because = " (it reads " + parent + ", which was not created)";
      }
      notes.push_back("PostgreSQL refused " + model.id + ": " + refused->second + because);
      continue;
    }
    const ViewKey key{view_schema(model), model.alias};
    auto columns = verdict.columns.find(key);
    ASSERT_NE(columns, verdict.columns.end()) << model.id << " is neither refused nor a view";
    ++tally.views;
    if (lineage->opaque) continue;
    ++tally.judged;

    const std::vector<std::string>& theirs = columns->second;
    if (lineage->outputs.size() != theirs.size()) {
      ++tally.counts_differ;
      ADD_FAILURE() << model.id << ": " << lineage->outputs.size() << " outputs, the view has " << theirs.size()
                    << " columns";
    }
    tally.columns += theirs.size();
    for (std::size_t index = 0; index < theirs.size() && index < lineage->outputs.size(); ++index) {
      if (lineage->outputs[index].name == theirs[index]) {
        ++tally.names_agreed;
      } else {
        notes.push_back(fmt::format("name: {} column {}: ours `{}`, PostgreSQL's `{}`", model.id, index + 1,
                                    lineage->outputs[index].name, theirs[index]));
      }
    }

    std::set<nuv_core::lineage::ColumnRef> reported;
    for (const auto& output : lineage->outputs) {
      for (const auto& [column, kind] : output.inputs) reported.insert(column);
    }
    for (const auto& [column, kind] : lineage->row_inputs) reported.insert(column);
    std::set<std::string> reported_keys;
    tally.inputs += reported.size();
    for (const nuv_core::lineage::ColumnRef& input : reported) {
      reported_keys.insert(usage_key(input));
      if (is_used(verdict, key, input)) {
        ++tally.inputs_agreed;
      } else {
        notes.push_back(fmt::format("input: {}: ours {}, not among the view's columns used", model.id,
                                    nuv_core::lineage::to_string(input)));
      }
    }
    if (auto used = verdict.used.find(key); used != verdict.used.end()) {
      tally.used += used->second.size();
      for (const std::string& column : used->second) tally.used_reported += reported_keys.contains(column) ? 1 : 0;
    }
  }
  std::size_t tables_refused = 0;
  for (const auto& [object, message] : verdict.refused) {
    if (object.starts_with("table ")) {  // of a source or seed, or of a self-reading model
      ++tables_refused;
      notes.push_back("PostgreSQL refused " + object + ": " + message);
    }
  }

  std::cout << fmt::format(
      "{}: {} models, {} views, {} loaded as tables, {} refused by PostgreSQL ({} tables refused); "
      "{} opaque, {} catalog columns untraced; {} traced views judged: {} with another column count, "
      "names {}/{} ({:.2f} %), inputs {}/{} among view_column_usage ({:.2f} %), "
      "view_column_usage columns reported {}/{} ({:.2f} %)\n",
      folder.parent_path().filename().string() + "/" + folder.filename().string(), tally.models, tally.views,
      tally.loaded_as_tables, verdict.refused.size() - tables_refused, tables_refused, tally.opaque,
      tally.untraced_columns, tally.judged, tally.counts_differ, tally.names_agreed, tally.columns,
      100 * share(tally.names_agreed, tally.columns), tally.inputs_agreed, tally.inputs,
      100 * share(tally.inputs_agreed, tally.inputs), tally.used_reported, tally.used,
      100 * share(tally.used_reported, tally.used));
  for (const std::string& note : notes) std::cout << "  " << note << "\n";

  // Most models must reach the judge, or the figures below say little.
  EXPECT_GE(tally.judged * 10, tally.models * 9);
  EXPECT_GE(share(tally.names_agreed, tally.columns), 0.99);
  EXPECT_GE(share(tally.inputs_agreed, tally.inputs), 0.995);
  EXPECT_GE(share(tally.used_reported, tally.used), min_recall);
}

TEST_F(PostgresJudge, SapProjectLineageAgreesWithPostgres) {
  if (!fixtures()) GTEST_SKIP() << "NUV_FIXTURES names no fixture directory";
  judge_project(*cluster_, *fixtures() / "sap-fivetran/v12-dbt1.10.10", 0.69);
}

TEST_F(PostgresJudge, HubspotProjectLineageAgreesWithPostgres) {
  if (!fixtures()) GTEST_SKIP() << "NUV_FIXTURES names no fixture directory";
  judge_project(*cluster_, *fixtures() / "hubspot-fivetran/v12-dbt1.11.11", 0.72);
}

// ---- generated views

struct GeneratedTable {
  std::string_view name;
  std::vector<CatalogColumn> columns;
};

const GeneratedTable k_generated_tables[] = {
    {"p", {{"k", "int"}, {"x", "int"}, {"m", "int"}}},
    {"q", {{"j", "int"}, {"y", "int"}, {"m", "int"}}},
    {"r", {{"k", "int"}, {"z", "int"}}},
    {"p2", {{"k", "int"}, {"w", "int"}, {"m", "int"}}},
    {"f",
     {{"user", "text"}, {"current_user", "text"}, {"session_user", "text"}, {"current_role", "text"},
      {"current_catalog", "text"}, {"current_schema", "text"}, {"a", "int"}}},
    {"e", {{"id", "int"}, {"a", "int"}, {"d", "date"}, {"s", "text"}, {"tags", "int[]"}, {"amount", "numeric"}}},
};

// The views, by construct: `*` over USING joins (PostgreSQL lists the USING columns first, then
// the left side's rest, then the right's, and refuses a USING column the left side has twice),
// the empty grouping set, the SQL value functions, names of unaliased items, VALUES cells,
// subqueries in LIMIT, OFFSET and FETCH, and the alias columns of a parenthesised join.
const std::string_view k_generated_views[] = {
    "select * from p join q using (m)",
    "select * from p join q using (m) join r using (k)",
    "select * from r join (p join q using (m)) using (k)",
    "select p.*, q.y from p join q using (m)",
    "select 1 as refused from p left join p2 using (m) join r using (k)",
    "select x, count(*) as n from p group by grouping sets ((x), ())",
    "select x, k, count(*) as n from p group by grouping sets ((x, k), (x), ())",
    "select x, count(*) as n from p group by grouping sets (rollup (x), ())",
    "select count(*) as n from p group by ()",
    "select user, \"user\" as quoted_user from f",
    "select current_user, session_user, current_role, current_catalog, current_schema, a from f",
    "select \"current_user\" as cu, \"current_schema\" as cs, current_date from f",
    "select extract(month from d), case when a > 0 then 1 end, (select max(a) from e), tags[1], 1::int, "
    "'2020-01-01'::date, interval '1 day', a + 1 from e",
    "select case when a > 0 then 1 else id end, trim(s), substring(s from 1), position('a' in s), coalesce(a, 1), "
    "array[a], exists (select 1 from e), (a + 1)::numeric, 1.5::float, 'x'::varchar(3) from e",
    // VALUES cells read what they name, under LATERAL too (the usual unpivot)
    "select e.id, s.v from e cross join lateral (values (e.a), (e.amount)) as s(v)",
    "select s.v from e, lateral (values (e.a + 1), (0)) s(v)",
    "select * from (values ((select max(a) from e))) v(m)",
    "select v.* from e, lateral (values (e.a, 1), (e.id, (select max(k) from p where p.x = e.id))) v",
    // a count of LIMIT, OFFSET or FETCH that is a subquery
    "select id from e limit (select count(*) from p)",
    "select id from e offset (select max(x) from p)",
    "select id from e order by id limit (select count(z) from r)",
    "select id from e fetch first (select count(*) from r where z > 0) rows only",
    // the column list of a parenthesised join's alias
    "select * from (p join q using (m)) as j(m1, k1)",
    "select j.m1, j.y from (p join q using (m)) as j(m1)",
    // Aggregates only PostgreSQL has, and ordered-set aggregates, whose keys are their values.
    "select k, json_agg(x) as j, jsonb_agg(m) as jb, json_object_agg(k, x) as o, jsonb_object_agg(k, m) as ob, "
    "xmlagg(x::text::xml) as xa, regr_slope(x, m) as rs from p group by k",
    "select k, percentile_cont(0.5) within group (order by x) as pc, percentile_disc(0.5) within group (order by m) as pd, "
    "mode() within group (order by x) as mo, rank(1) within group (order by m) as rk from p group by k",
};

// Items each in a view of its own, and a reader of the name PostgreSQL gives it.
const std::string_view k_generated_items[] = {
    "extract(month from d)", "case when a > 0 then 1 end", "case when a > 0 then 1 else id end",
    "(select max(a) from e)", "tags[1]", "1::int", "'2020-01-01'::date", "date '2020-01-01'",
    "interval '1 day'", "a + 1", "(a + 1)::numeric", "trim(s)", "d at time zone 'utc'", "true", "-a",
    "s || 'x'", "count(*)", "1", "user", "current_schema",
};

// Queries no view can hold (two columns of one name, a column of a row type), described by psql.
const std::string_view k_generated_queries[] = {
    "select 1, a + 1 from e",
    "select * from p join p2 using (m)",
    "select row(a, id), (a, id) as pair from e",
    "select * from (p join p2 using (k)) as j(k1, x1)",
};

struct GeneratedView {
  std::string name;
  std::string sql;
};

std::vector<GeneratedView> generated_views() {
  std::vector<GeneratedView> views;
  for (std::size_t index = 0; index < std::size(k_generated_views); ++index) {
    views.push_back({"g" + std::to_string(index), std::string(k_generated_views[index])});
  }
  for (std::size_t index = 0; index < std::size(k_generated_items); ++index) {
    views.push_back({"item" + std::to_string(index), "select " + std::string(k_generated_items[index]) + " from e"});
  }
  return views;
}

// PostgreSQL's verdict on the views of one script: the same reading as the fixture projects'.
Verdict judge_views(ScratchPostgres& cluster, std::string_view database, const std::vector<GeneratedView>& views) {
  std::string script = "create schema if not exists nuv_judge;\n"
                       "create table if not exists nuv_judge.refused (object text, message text);\n"
                       "truncate nuv_judge.refused;\n";
  for (const GeneratedView& view : views) script += guarded(view.name, "create view " + view.name + " as " + view.sql);
  auto loaded = cluster.run(database, script);
  EXPECT_TRUE(loaded.has_value()) << loaded.error();
  auto printed = cluster.run(database, k_report_script);
  EXPECT_TRUE(printed.has_value()) << printed.error();
  return printed ? read_verdict(*printed) : Verdict{};
}

// Ours and PostgreSQL's view: the same refusal, or the same names and exactly the columns used.
void expect_same_view(const Verdict& verdict, const GeneratedView& view, const QueryLineage& lineage) {
  SCOPED_TRACE(view.name + ": " + view.sql);
  if (auto refused = verdict.refused.find(view.name); refused != verdict.refused.end()) {
    EXPECT_TRUE(lineage.opaque) << "PostgreSQL refused it: " << refused->second;
    return;
  }
  ASSERT_FALSE(lineage.opaque) << fmt::format("{}", fmt::join(lineage.diagnostics, "; "));
  const ViewKey key{"public", view.name};
  auto columns = verdict.columns.find(key);
  ASSERT_NE(columns, verdict.columns.end());
  EXPECT_EQ(names_of(lineage), columns->second);
  std::set<std::string> reported;
  for (const auto& output : lineage.outputs) {
    for (const auto& [column, kind] : output.inputs) reported.insert(usage_key(column));
  }
  for (const auto& [column, kind] : lineage.row_inputs) reported.insert(usage_key(column));
  auto used = verdict.used_by_table.find(key);
  EXPECT_EQ(reported, used == verdict.used_by_table.end() ? std::set<std::string>{} : used->second);
  std::set<std::string> read;
  for (const auto& relation : lineage.relations_read) read.insert(relation.parts().back());
  auto tables = verdict.tables.find(key);
  EXPECT_EQ(read, tables == verdict.tables.end() ? std::set<std::string>{} : tables->second);
}

TEST_F(PostgresJudge, GeneratedViewsAgreeWithPostgres) {
  constexpr std::string_view k_database = "nuv_generated";
  ASSERT_TRUE(cluster_->run("template1", "create database " + std::string(k_database) + ";").has_value());
  std::string tables;
  for (const GeneratedTable& table : k_generated_tables) tables += table_definition("public", table.name, table.columns) + ";\n";
  ASSERT_TRUE(cluster_->run(k_database, tables).has_value());

  TableSchema::Tables known;
  for (const GeneratedTable& table : k_generated_tables) {
    for (const CatalogColumn& column : table.columns) known[std::string(table.name)].push_back(column.name);
  }
  const SqlparserAnalyzer analyzer(SqlDialect::Postgres);
  const std::vector<GeneratedView> views = generated_views();
  const Verdict verdict = judge_views(*cluster_, k_database, views);
  std::vector<GeneratedView> readers;
  for (const GeneratedView& view : views) {
    auto lineage = analyzer.analyze(view.sql, TableSchema(known));
    ASSERT_TRUE(lineage.has_value());
    expect_same_view(verdict, view, *lineage);
    // A view of one item gets a reader of the name PostgreSQL gave it, the view's columns
    // known as the lineage build knows them: from the analysis.
    if (!view.name.starts_with("item") || lineage->opaque) continue;
    for (const auto& output : lineage->outputs) known[view.name].push_back(output.name);
    auto columns = verdict.columns.find(ViewKey{"public", view.name});
    if (columns == verdict.columns.end() || columns->second.size() != 1) continue;
    readers.push_back({view.name + "_reader", "select " + quoted_name(columns->second.front()) + " from " + view.name});
  }
  // Only the ambiguous USING chain is refused; every other view is judged.
  std::set<std::string> refused;
  for (const auto& [object, message] : verdict.refused) refused.insert(object);
  EXPECT_EQ(refused, std::set<std::string>{"g4"});
  EXPECT_EQ(readers.size(), std::size(k_generated_items));
  const Verdict read = judge_views(*cluster_, k_database, readers);
  EXPECT_TRUE(read.refused.empty());
  for (const GeneratedView& reader : readers) {
    auto lineage = analyzer.analyze(reader.sql, TableSchema(known));
    ASSERT_TRUE(lineage.has_value());
    expect_same_view(read, reader, *lineage);
  }
  for (const std::string_view query : k_generated_queries) {
    SCOPED_TRACE(query);
    auto described = cluster_->run(k_database, std::string(query) + " \\gdesc");
    ASSERT_TRUE(described.has_value()) << described.error();
    std::vector<std::string> theirs;
    for (const std::vector<std::string>& row : rows_of(*described)) theirs.push_back(row.front());
    auto lineage = analyzer.analyze(query, TableSchema(known));
    ASSERT_TRUE(lineage.has_value());
    EXPECT_EQ(names_of(*lineage), theirs);
  }
}

// Every aggregate PostgreSQL defines is read as one: its arguments (an ordered-set or
// hypothetical-set aggregate's WITHIN GROUP keys) are aggregations.
TEST_F(PostgresJudge, EveryAggregateOfPostgresIsOne) {
  auto printed = cluster_->run("template1",
                               "select distinct p.proname, a.aggkind from pg_proc p join pg_aggregate a on a.aggfnoid = p.oid "
                               "where p.prokind = 'a' order by 1, 2;");
  ASSERT_TRUE(printed.has_value()) << printed.error();
  const TableSchema tables{{"e", {"x"}}};
  const SqlparserAnalyzer analyzer(SqlDialect::Postgres);
  std::size_t judged = 0;
  for (const std::vector<std::string>& row : rows_of(*printed)) {
    ASSERT_EQ(row.size(), 2u);
    const std::string& name = row[0];
    const bool ordered = row[1] != "n";  // 'o' ordered-set, 'h' hypothetical-set
    const std::string sql = ordered ? "select " + name + "(1) within group (order by x) from e" : "select " + name + "(x) from e";
    SCOPED_TRACE(sql);
    auto lineage = analyzer.analyze(sql, tables);
    ASSERT_TRUE(lineage.has_value());
    ASSERT_FALSE(lineage->opaque) << fmt::format("{}", fmt::join(lineage->diagnostics, "; "));
    ASSERT_EQ(lineage->outputs.size(), 1u);
    const Texts want = ordered ? Texts{"e.x aggregation", "e.x sort"} : Texts{"e.x aggregation"};
    EXPECT_EQ(inputs_text(lineage->outputs[0].inputs), want);
    ++judged;
  }
  EXPECT_GE(judged, 40u);  // PostgreSQL 15 has 47
}

}  // namespace
}  // namespace nuv_provider_sqlparser::testing_support
