// `lineage columns` over a small project: where model columns come from, how seed and source
// columns are used downstream, and what the report leaves out.

#include "lineage_support.hpp"

#include "commands/lineage/columns.hpp"

#include <nuv_core/json/reader.hpp>
#include <nuv_core/json/writer.hpp>

#include <gtest/gtest.h>

namespace {

using lineage_support::dialect;
using lineage_support::failure_of;
using lineage_support::Node;
using lineage_support::plain;
using lineage_support::Project;
using nuv_cli::commands::lineage::ColumnsReport;
using nuv_cli::commands::relation_links::LinkerChoice;
using nuv_sdk::contracts::relation_link::NoRelationLink;
using nuv_sdk::contracts::relation_link::UnsupportedTarget;

// orders (a source) feeds stg, which feeds agg and inc; inc also reads itself. A Python model
// reads stg, a seed nobody reads, a seed without known columns, and a snapshot.
const Project& project() {
  // The function-local static builds the project on the first call, and later calls get the same
  // object. The columns of orders come from the catalog entry at the end, while codes and snap
  // declare theirs on the node. inc reads db.s.inc in its SQL but lists only stg as a parent, so
  // its self-reference is visible through the SQL alone.
  static const Project shop(
      {
          {.id = "source.p.raw.orders", .type = "source", .relation = "db.raw.orders"},
          {.id = "model.p.stg", .relation = "db.s.stg", .sql = "select id, amount, status from db.raw.orders",
           .parents = {"source.p.raw.orders"}},
          {.id = "model.p.agg", .relation = "db.s.agg",
           .sql = "select status, sum(amount) as total from db.s.stg where id > 0 group by status",
           .parents = {"model.p.stg"}},
          {.id = "model.p.inc", .relation = "db.s.inc",
           .sql = "select id from db.s.stg union all select id from db.s.inc", .parents = {"model.p.stg"}},
          {.id = "model.p.py", .relation = "db.s.py", .sql = "def model(dbt, session): pass",
           .parents = {"model.p.stg"}, .extra = R"(,"language":"python")"},
          {.id = "seed.p.codes", .type = "seed", .relation = "db.s.codes", .declared = {"code"}},
          {.id = "seed.p.blank", .type = "seed", .relation = "db.s.blank"},
          {.id = "snapshot.p.snap", .type = "snapshot", .relation = "db.s.snap", .declared = {"id"}},
      },
      std::vector<lineage_support::CatalogEntry>{{"source.p.raw.orders", {"id", "amount", "status"}}});
  return shop;
}

// Holds the reason there is no linker in place of a linker. The reason surfaces in the JSON as
// `relation_url_unavailable`, with the target name `postgres` set in it.
const LinkerChoice k_no_link = std::unexpected(NoRelationLink{UnsupportedTarget{std::string("postgres")}});

// The project is loaded once, under the postgres dialect, and shared by the calls; `model` narrows
// the report to one node, and nullopt asks for the whole project. gtest's ASSERT macros can't be
// used in a function that returns a value, so a failure is recorded with EXPECT and an empty
// report comes back. Callers that index into the report therefore check its size with ASSERT
// first.
ColumnsReport report_for(std::optional<std::string_view> model) {
  static const auto loaded = project().loaded(dialect("postgres"));
  auto report = nuv_cli::commands::lineage::columns(loaded, k_no_link, model);
  EXPECT_TRUE(report.has_value()) << (report ? "" : failure_of(report.error()));
  return report ? std::move(*report) : ColumnsReport{};
}

// The report's view without its summary lines, whose timing varies.
std::string body(const ColumnsReport& report) {
  const std::string text = plain(report.view());
  // The summary ends with a duration and a blank line, so this marker finds its end whatever the
  // number is. The 5 added below is the marker's own length: a space, `ms` and two newlines.
  const std::size_t models = text.find(" ms\n\n");
  return models == std::string::npos ? text : text.substr(models + 5);
}

// Writes the report and parses the text again, so a test that uses this also shows that the output
// is well-formed JSON. The Value returned owns the whole tree: references taken into it hold only
// while it lives.
nuv_core::json::Value json_of(const ColumnsReport& report) {
  nuv_core::json::Writer out;
  report.write_json(out);
  auto value = nuv_core::json::parse(out.text());
  EXPECT_TRUE(value.has_value());
  return value ? std::move(*value) : nuv_core::json::Value();
}

// Turns a value back into one line of JSON, which lets a test compare a whole subtree, key order
// included, with a literal. A missing key arrives as nullptr and gives `(absent)`, which no
// written JSON value can equal because a string would carry quotes.
std::string compact(const nuv_core::json::Value* value) {
  if (value == nullptr) return "(absent)";
  nuv_core::json::Writer out;
  out.value(*value);
  return out.text();
}

// Traces agg's SQL. `status` is passed through, so it is an identity edge, and `sum(amount) as
// total` is an aggregation edge from stg.amount. `id` appears only in the WHERE clause and so
// feeds no column, only the rows. `status` counts twice: once as a column input and once as the
// GROUP BY key.
TEST(LineageColumns, ModelColumnsAndRowInputs) {
  const ColumnsReport report = report_for("agg");
  ASSERT_EQ(report.models.size(), 1u);
  EXPECT_TRUE(report.upstreams.empty());
  EXPECT_EQ(body(report),
            "agg\n"
            "  status\n"
            "    stg.status (identity)\n"
            "  total\n"
            "    stg.amount (aggregation)\n"
            "  rows shaped by\n"
            "    stg.id (indirect:filter)\n"
            "    stg.status (indirect:group_by)\n");
  // Kept in a named variable because `model` below is a reference into it.
  const nuv_core::json::Value json = json_of(report);
  const nuv_core::json::Value& model = (*json.find("models")->as_array())[0];
  EXPECT_EQ(compact(&model),
            R"({"unique_id":"model.p.agg","name":"agg","relation":"db.s.agg",)"
            R"("relation_url_unavailable":"no warehouse link for `postgres` targets","confidence":"exact","opaque":false,)"
            R"("columns":[{"name":"status","inputs":[{"column":"stg.status","edge":{"type":"direct","subtype":"identity"}}]},)"
            R"({"name":"total","inputs":[{"column":"stg.amount","edge":{"type":"direct","subtype":"aggregation"}}]}],)"
            R"("row_inputs":[{"column":"stg.id","edge":{"type":"indirect","subtype":"filter"}},)"
            R"({"column":"stg.status","edge":{"type":"indirect","subtype":"group_by"}}],"diagnostics":[]})");
  // With a model selected the `upstreams` key is missing altogether, not written as an empty
  // array.
  EXPECT_EQ(json.find("upstreams"), nullptr);
}

TEST(LineageColumns, ASourceOutsideTheGraphKeepsItsDottedName) {
  // stg reads db.raw.orders, which the source node builds: it reads by the source's name.
  const ColumnsReport report = report_for("stg");
  ASSERT_EQ(report.models.size(), 1u);
  // The SQL says db.raw.orders, but that relation belongs to a node of the project, so the input
  // takes the node's short name: `orders.id`.
  EXPECT_EQ(report.models[0].columns[0].inputs[0].column, "orders.id");
  // No node builds elsewhere.t here, so there is no short name to use and the relation stays as
  // the SQL wrote it, giving `elsewhere.t.id`.
  const auto loaded = Project({{.id = "model.p.m", .relation = "db.s.m", .sql = "select id from elsewhere.t"}})
                          .loaded(dialect("postgres"));
  auto outside = nuv_cli::commands::lineage::columns(loaded, k_no_link, std::nullopt);
  ASSERT_TRUE(outside.has_value());
  EXPECT_EQ(outside->models[0].columns[0].inputs[0].column, "elsewhere.t.id");
}

// Selecting a source turns the view round: under each column come its readers, then the readers of
// those. An edge that only shapes rows is shown as `rows of agg` and ends its branch, since no
// single column of agg receives the value.
TEST(LineageColumns, UpstreamUsesAsTreesAndWhatTheyReach) {
  const ColumnsReport report = report_for("orders");
  EXPECT_TRUE(report.models.empty());
  ASSERT_EQ(report.upstreams.size(), 1u);
  // inc reads its own id again: listed once more on the path, and not followed.
  EXPECT_EQ(body(report),
            "orders (source) used downstream by\n"
            "  id\n"
            "    stg.id (identity)\n"
            "      rows of agg (indirect:filter)\n"
            "      inc.id (identity)\n"
            "        inc.id (identity)\n"
            "  amount\n"
            "    stg.amount (identity)\n"
            "      agg.total (aggregation)\n"
            "  status\n"
            "    stg.status (identity)\n"
            "      rows of agg (indirect:group_by)\n"
            "      agg.status (identity)\n");
  const nuv_core::json::Value json = json_of(report);
  // Takes the first column of the only upstream. Columns keep the catalog's order (id, amount,
  // status), which the indexes into `columns` further down rely on as well.
  const nuv_core::json::Value& id = (*(*json.find("upstreams")->as_array())[0].find("columns")->as_array())[0];
  // `reaches` flattens the tree into sorted names without repeats, so inc.id is listed once though
  // the tree shows it twice. The filter on id decides which rows agg has, so both agg.status and
  // agg.total count as reached although neither takes its value from id. A nested entry with
  // nothing to follow has no `used_by` key.
  EXPECT_EQ(compact(&id),
            R"({"name":"id","used_by":[{"column":"stg.id","edge":{"type":"direct","subtype":"identity"},"used_by":[)"
            R"({"column":"agg","edge":{"type":"indirect","subtype":"filter"},"shapes_rows":true},)"
            R"({"column":"inc.id","edge":{"type":"direct","subtype":"identity"},"used_by":[)"
            R"({"column":"inc.id","edge":{"type":"direct","subtype":"identity"}}]}]}],)"
            R"("reaches":["agg.status","agg.total","inc.id","stg.id"]})");
  const auto& columns = report.upstreams[0].columns;
  // amount is only summed, so it reaches agg.total and not agg.status. status, one line down,
  // groups the rows and so reaches agg.total too.
  EXPECT_EQ(columns[1].reaches, (std::vector<std::string>{"agg.total", "stg.amount"}));
  EXPECT_EQ(columns[2].reaches, (std::vector<std::string>{"agg.status", "agg.total", "stg.status"}));
}

TEST(LineageColumns, WhatTheReportLeavesOut) {
  // nullopt reports on everything, so both lists are filled here. The comparisons are exact in
  // order as well: ids come out sorted, with agg before stg although the project defines stg
  // first.
  const ColumnsReport whole = report_for(std::nullopt);
  std::vector<std::string> models;
  for (const auto& model : whole.models) models.push_back(model.unique_id);
  // The Python model has no analysed SQL and the snapshot none at all.
  EXPECT_EQ(models, (std::vector<std::string>{"model.p.agg", "model.p.inc", "model.p.stg"}));
  std::vector<std::string> upstreams;
  for (const auto& upstream : whole.upstreams) upstreams.push_back(upstream.unique_id);
  // The seed without known columns is left out.
  EXPECT_EQ(upstreams, (std::vector<std::string>{"seed.p.codes", "source.p.raw.orders"}));

  // Nobody reads codes, yet it is still reported, because its columns are known. At the top level
  // `used_by` and `reaches` are written as empty arrays, unlike the nested entries, which drop
  // `used_by`.
  const ColumnsReport unused = report_for("codes");
  EXPECT_EQ(body(unused), "codes (seed) used downstream by\n  code\n    not used downstream\n");
  EXPECT_EQ(compact((*json_of(unused).find("upstreams")->as_array())[0].find("columns")),
            R"([{"name":"code","used_by":[],"reaches":[]}])");

  // Naming a node that exists but has no traced SQL is not an error: the report simply has no
  // entry for it.
  const ColumnsReport python = report_for("py");
  EXPECT_TRUE(python.models.empty());
  EXPECT_EQ(json_of(python).find("upstreams"), nullptr);
  // A model's heading follows a blank line, so this searches the whole view, summary included, for
  // a heading that starts with `py`.
  EXPECT_EQ(plain(python.view()).find("\n\npy"), std::string::npos);
}

TEST(LineageColumns, AnUnknownModelFails) {
  const auto loaded = project().loaded(dialect("postgres"));
  // Calls `columns` directly because report_for would record the expected error as a test failure.
  auto report = nuv_cli::commands::lineage::columns(loaded, k_no_link, "nope");
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(failure_of(report.error()),
            "error[NUV-E0203]: no model, seed, snapshot or source is called `nope` (exit 2)");
}

TEST(LineageColumns, OpaqueModelsAndDiagnosticsInTheView) {
  // The report is filled in by hand, without loading or analysing anything, so this test depends
  // on the rendering alone. The model has no columns: the heading carries the opaque note and the
  // diagnostic is indented beneath it.
  nuv_cli::commands::lineage::ModelColumns model;
  model.name = "m";
  model.opaque = true;
  model.diagnostics = {"could not parse the query"};
  ColumnsReport report;
  report.models.push_back(model);
  EXPECT_EQ(body(report), "m opaque: every input may affect every column\n  could not parse the query\n");
}

}  // namespace
