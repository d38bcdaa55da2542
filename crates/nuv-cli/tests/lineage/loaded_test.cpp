// The lineage loader over small target directories: dialect choice, the nodes it keeps and their
// parents, known columns, names and the lookups by name, and its failures.

#include "lineage_support.hpp"

#include "commands/lineage/observed_merge.hpp"

#include <nuv_core/json/writer.hpp>

#include <gtest/gtest.h>

namespace {

using lineage_support::CatalogEntry;
using lineage_support::dialect;
using lineage_support::failure_of;
using lineage_support::Node;
using lineage_support::Project;
using nuv_cli::commands::lineage::Focus;
using nuv_cli::commands::lineage::SourceArgs;

// The hint is the same whether the bad name came from the manifest or from the option. It begins
// with the line's indent because the expected values are compared with the whole printed failure.
constexpr std::string_view k_dialect_hint =
    "  hint: pass --dialect with one of: databricks, spark, duckdb, snowflake, bigquery, postgres, redshift, generic";

// This is the smallest project that loads: one SQL model without parents. Tests use it when the
// subject is the options, the metadata or the cache and not the graph.
std::vector<Node> one_model() {
  return {{.id = "model.p.m", .relation = "db.s.m", .sql = "select 1 as id"}};
}

// `metadata` is a piece of JSON placed in the manifest's metadata as it stands. An `option` of
// `nullopt` leaves the choice to the adapter type, or to `generic` when there is none.
struct DialectCase {
  std::string_view name;
  std::string metadata;
  std::optional<std::string> option;
  std::string want;  // the canonical name, or the whole failure
};

TEST(LineageLoader, ChoosesTheDialect) {
  const DialectCase cases[] = {
      {"no adapter type", R"("project_name":"p")", std::nullopt, "generic"},
      {"the adapter type", R"("adapter_type":"snowflake")", std::nullopt, "snowflake"},
      {"an adapter no dialect has", R"("adapter_type":"sqlite")", std::nullopt,
       "error[NUV-E0203]: unsupported SQL dialect `sqlite`\n" + std::string(k_dialect_hint) + " (exit 2)"},
      {"the option over the adapter", R"("adapter_type":"sqlite")", "generic", "generic"},
      {"capitals", R"("adapter_type":"sqlite")", "DuckDB", "duckdb"},
      {"an alias", R"("project_name":"p")", "SparkSQL", "spark"},
      {"another alias", R"("project_name":"p")", "postgresql", "postgres"},
      {"an unknown option, named unchanged", R"("adapter_type":"postgres")", "Oracle",
       "error[NUV-E0203]: unsupported SQL dialect `Oracle`\n" + std::string(k_dialect_hint) + " (exit 2)"},
  };
  // The sqlite cases come in pairs. Alone the adapter type is refused, but with an option the load
  // succeeds, so the adapter type must not be checked once an option is given.
  for (const DialectCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Project project(one_model(), std::nullopt, c.metadata);
    SourceArgs source;
    source.dialect = c.option;
    auto loaded = project.load(source);
    // The summary holds the canonical name and not the one typed, so `SparkSQL` reads back as
    // `spark`. A refusal, by contrast, repeats the typed text, as with `Oracle`.
    EXPECT_EQ(loaded ? loaded->summary().dialect : failure_of(loaded.error()), c.want);
  }
}

TEST(LineageLoader, EphemeralModelsGiveTheirParentsOnce) {
  // An ephemeral model has no relation, so its readers take over its parents. For model.p.b, e2
  // leads to e1 and a, and e1 leads to a and raw. Each of the two relations is reached more than
  // once and must be listed once.
  const Project project({
      {.id = "seed.p.raw", .type = "seed", .relation = "db.s.raw"},
      {.id = "model.p.a", .relation = "db.s.a", .sql = "select 1 as id"},
      {.id = "model.p.e1", .sql = "select 1 as id", .parents = {"model.p.a", "seed.p.raw"}},
      {.id = "model.p.e2", .sql = "select 1 as id", .parents = {"model.p.e1", "model.p.a"}},
      {.id = "model.p.b", .relation = "db.s.b", .sql = "select 1 as id",
       .parents = {"model.p.e2", "model.p.e1", "model.other.gone"}},
      {.id = "test.p.t", .type = "test", .sql = "select 1", .parents = {"model.p.b"}},
  });
  const auto loaded = project.loaded(dialect("generic"));
  std::vector<std::string> ids;
  for (const auto& [id, node] : loaded.graph.nodes()) ids.push_back(id);
  // The two ephemeral models and the test are missing here: the graph holds only nodes that build
  // a relation and can be read by others.
  EXPECT_EQ(ids, (std::vector<std::string>{"model.p.a", "model.p.b", "seed.p.raw"}));
  std::vector<std::string> parents;
  for (const auto& relation : loaded.graph.node("model.p.b")->parent_relations) {
    parents.push_back(nuv_core::lineage::to_string(relation));
  }
  // model.other.gone is no node of the manifest: it stays a parent, but builds nothing known.
  EXPECT_EQ(parents, (std::vector<std::string>{"db.s.a", "db.s.raw"}));
  // Every manifest node has a checksum entry; only those with a relation name a relation.
  EXPECT_EQ(loaded.checksums.size(), 6u);
  EXPECT_EQ(loaded.checksums.at("test.p.t"), "c-test.p.t");
  EXPECT_EQ(loaded.relations.size(), 3u);
  EXPECT_EQ(loaded.relations.at("model.p.b"), "db.s.b");
}

// `catalog` tells two states apart: `nullopt` means that the project has no catalog at all, and a
// value gives the columns the catalog lists for the node.
struct ColumnsCase {
  std::string_view name;
  std::string dialect;
  std::vector<std::string> declared;
  std::optional<std::vector<std::string>> catalog;  // the node's catalog columns, when listed
  std::vector<std::string> want;
};

TEST(LineageLoader, KnownColumnsComeFromTheCatalogThenTheDeclarations) {
  // The order is settled before the folding. In bytes `Name` comes before `id`, as capitals sort
  // first, so snowflake gives `NAME, ID` and not the order in which they were declared.
  const ColumnsCase cases[] = {
      {"catalog over declarations", "postgres", {"declared"}, std::vector<std::string>{"id", "name"}, {"id", "name"}},
      // The manifest reader lists declared columns in byte order.
      {"declared names are folded", "snowflake", {"id", "Name"}, std::nullopt, {"NAME", "ID"}},
      {"declared names are folded to lower case", "postgres", {"ID"}, std::nullopt, {"id"}},
      {"neither: unknown", "postgres", {}, std::nullopt, {}},
      // The catalog holds names as stored: folding them again would lose a quoted name's case.
      {"snowflake catalog names stay as stored", "snowflake", {}, std::vector<std::string>{"id", "NAME"}, {"id", "NAME"}},
      {"postgres catalog names stay as stored", "postgres", {}, std::vector<std::string>{"CustomerID"}, {"CustomerID"}},
      {"generic catalog names stay as stored", "generic", {}, std::vector<std::string>{"CustomerID"}, {"CustomerID"}},
      {"duckdb catalog names compare without case", "duckdb", {}, std::vector<std::string>{"CustomerID"}, {"customerid"}},
      {"bigquery catalog names compare without case", "bigquery", {}, std::vector<std::string>{"ID"}, {"id"}},
  };
  for (const ColumnsCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::vector<CatalogEntry>> catalog;
    if (c.catalog) catalog = std::vector<CatalogEntry>{{"seed.p.raw", *c.catalog}};
    // A seed is used because it has no query that could supply columns. What the graph knows about
    // it can then come only from the catalog or the declarations.
    const Project project({{.id = "seed.p.raw", .type = "seed", .relation = "db.s.raw", .declared = c.declared}}, catalog);
    EXPECT_EQ(project.loaded(dialect(c.dialect)).graph.node("seed.p.raw")->columns, c.want);
  }
}

TEST(LineageLoader, OnlySqlModelsGetSql) {
  // All three nodes carry code in the manifest, so what decides is the type and the language, not
  // whether there is text to parse.
  const Project project({
      {.id = "model.p.sql_model", .relation = "db.s.a", .sql = "select 1 as id"},
      {.id = "model.p.py_model", .relation = "db.s.b", .sql = "def model(dbt, session): pass",
       .extra = R"(,"language":"python")"},
      {.id = "snapshot.p.snap", .type = "snapshot", .relation = "db.s.c", .sql = "select 1 as id"},
  });
  const auto loaded = project.loaded(dialect("generic"));
  // A null `lineage` marks a node whose query wasn't analysed. Code that walks the graph has to
  // check for it before it reads the outputs.
  EXPECT_NE(loaded.graph.node("model.p.sql_model")->lineage, nullptr);
  EXPECT_EQ(loaded.graph.node("model.p.py_model")->lineage, nullptr);
  EXPECT_EQ(loaded.graph.node("snapshot.p.snap")->lineage, nullptr);
  // The snapshot counts neither as analysed nor as opaque, so these two numbers need not add up to
  // the number of nodes.
  EXPECT_EQ(loaded.summary().models_analyzed, 1u);
  // A snapshot without parents has nothing to trace; only the Python model is opaque.
  EXPECT_EQ(loaded.summary().models_opaque, 1u);
}

TEST(LineageLoader, Failures) {
  struct FailCase {
    std::string_view name;
    std::vector<Node> nodes;
    SourceArgs source;
    std::string want;
  };
  // `lineage.txt` is refused for its extension, and the test never creates such a file. The other
  // source has a known extension in a directory that doesn't exist, so it gets past the format
  // check and fails on reading.
  SourceArgs unknown_format = dialect("generic");
  unknown_format.observed = "lineage.txt";
  SourceArgs absent_export = dialect("generic");
  absent_export.observed = "nuv-no-such-dir/lineage.csv";
  // In `db..m` the first dot is column 3 and the second is column 4, where the parser expected a
  // name; that is the position in the message. Two models for one relation are refused because a
  // reader of `db.s.m` could not be traced to a single parent. These failures exit with 1, unlike
  // the refused names and dialects, which exit with 2.
  const FailCase cases[] = {
      {"a relation name that doesn't parse",
       {{.id = "model.p.m", .relation = "db..m", .sql = "select 1 as id"}},
       dialect("generic"),
       "error[NUV-E0201]: model.p.m: invalid relation name: sql parser error: Expected: an identifier, found: . at "
       "Line: 1, Column: 4 (exit 1)"},
      {"two models build one relation",
       {{.id = "model.p.a", .relation = "db.s.m", .sql = "select 1 as id"},
        {.id = "model.p.b", .relation = "db.s.m", .sql = "select 1 as id"}},
       dialect("generic"),
       "error[NUV-E0202]: nodes `model.p.a` and `model.p.b` both build `db.s.m` (exit 1)"},
      {"an observed file of no known format",
       one_model(),
       unknown_format,
       "error[NUV-E0201]: `lineage.txt`: can't tell the format; name it .csv, .json or .ndjson\n"
       "  hint: export system.access.column_lineage as CSV or JSON; see `docs/cli.md` (exit 1)"},
      {"an observed export that can't be read",
       one_model(),
       absent_export,
       "error[NUV-E0201]: `nuv-no-such-dir/lineage.csv`: No such file or directory\n"
       "  hint: export system.access.column_lineage as CSV or JSON; see `docs/cli.md` (exit 1)"},
  };
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The temporary project is destroyed at the end of this statement, so the result must not
    // refer back to it. Only the error is used afterwards.
    auto loaded = Project(c.nodes).load(c.source);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(failure_of(loaded.error()), c.want);
  }
}

TEST(LineageLoader, MissingArtifactsSayWhatToRun) {
  const state_support::ScratchDir empty;
  const nuv_lineage::cache::MemoryCache cache;
  // The default source options are enough here, because the artifacts are looked for before a
  // dialect matters.
  auto loaded = nuv_cli::commands::lineage::Loaded::from_dir(empty.path(), {}, cache);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().code, "NUV-E0201");
  EXPECT_EQ(loaded.error().exit, nuv_cli::exit::ExitCode::Failure);
  EXPECT_EQ(loaded.error().hint, "run `dbt compile` (and `dbt docs generate` for warehouse columns) first");
}

TEST(LineageLoader, ASecondLoadOnOneCacheAnalysesNothingAgain) {
  const Project project(one_model());
  // The cache is const and yet carries results from the first load to the second, so it stores
  // through its const interface. Both loads must be given this same object; a new cache would make
  // the second one analyse again.
  const nuv_lineage::cache::MemoryCache cache;
  auto first = nuv_cli::commands::lineage::Loaded::from_dir(project.path(), dialect("generic"), cache);
  auto second = nuv_cli::commands::lineage::Loaded::from_dir(project.path(), dialect("generic"), cache);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->stats.analyzed, 1u);
  EXPECT_EQ(second->stats.analyzed, 0u);
  EXPECT_EQ(second->stats.cached, 1u);
  // The summary counts the models that have lineage and not the work done in this load. It still
  // says 1 although `stats.analyzed` is 0.
  EXPECT_EQ(second->summary().models_analyzed, 1u);
}

// A model and a seed share a short name; a model has two versions.
std::vector<Node> named_nodes() {
  // The backslashes around `Amount` are for two readers. C++ turns each group into a backslash and
  // a quote, and the JSON of the manifest turns that into a plain quote. The SQL then holds a
  // quoted identifier, whose case postgres keeps.
  return {
      {.id = "model.p.orders", .relation = "db.s.orders", .sql = "select 1 as id, 2 as \\\"Amount\\\""},
      {.id = "seed.p.orders", .type = "seed", .relation = "db.s.orders_seed", .declared = {"id"}},
      {.id = "model.p.dim.v1", .relation = "db.s.dim_v1", .sql = "select 1 as id"},
      {.id = "model.p.dim.v2", .relation = "db.s.dim_v2", .sql = "select 1 as id, 2 as total"},
      {.id = "model.p.stg", .relation = "db.s.stg", .sql = "select 1 as id"},
  };
}

struct ResolveCase {
  std::string_view text;
  std::string want;  // a unique id or the whole failure
};

TEST(LineageLoader, ResolvesNodes) {
  // `resolve_node` works on what the load left in memory, as the temporary project is gone after
  // this line.
  const auto loaded = Project(named_nodes()).loaded(dialect("postgres"));
  // Names of nodes are compared exactly: `STG` is not found although postgres folds column names.
  // A short name shared by a model and a seed is refused with both ids, and the full id then
  // settles it.
  const ResolveCase cases[] = {
      {"model.p.stg", "model.p.stg"},
      {"stg", "model.p.stg"},
      {"orders",
       "error[NUV-E0203]: `orders` is ambiguous\n  hint: use a unique_id: model.p.orders, seed.p.orders (exit 2)"},
      {"seed.p.orders", "seed.p.orders"},
      // A versioned model is named with its version; the version alone names nothing.
      {"dim.v2", "model.p.dim.v2"},
      {"dim.v1", "model.p.dim.v1"},
      {"v2", "error[NUV-E0203]: no model, seed, snapshot or source is called `v2` (exit 2)"},
      {"nope", "error[NUV-E0203]: no model, seed, snapshot or source is called `nope` (exit 2)"},
      {"STG", "error[NUV-E0203]: no model, seed, snapshot or source is called `STG` (exit 2)"},
  };
  for (const ResolveCase& c : cases) {
    SCOPED_TRACE(c.text);
    auto resolved = loaded.resolve_node(c.text);
    EXPECT_EQ(resolved ? *resolved : failure_of(resolved.error()), c.want);
  }
  // The short name is what follows the package in the id, so a versioned model keeps its version
  // there. Without it, both versions would be called `dim`.
  EXPECT_EQ(loaded.short_names.at("model.p.dim.v2"), "dim.v2");
  EXPECT_EQ(loaded.short_names.at("model.p.stg"), "stg");
}

struct FocusCase {
  std::string_view text;
  std::string dialect;
  std::string want;  // "{node} {column}" or the whole failure
};

TEST(LineageLoader, ResolvesFocus) {
  const Project project(named_nodes());
  // The whole text is tried as a node first. Otherwise `model.p.dim.v2` would be split at its last
  // dot into a model `model.p.dim` and a column `v2`. When that fails, the last dot separates the
  // column, so `dim.v2.total` gives `dim.v2` and `total`.
  const FocusCase cases[] = {
      {"model.p.dim.v2", "postgres", "model.p.dim.v2 -"},
      {"dim.v2.total", "postgres", "model.p.dim.v2 total"},
      {"model.p.dim.v2.total", "postgres", "model.p.dim.v2 total"},
      {"stg.ID", "postgres", "model.p.stg id"},
      {"stg.id", "snowflake", "model.p.stg ID"},
      {"stg.nope", "snowflake", "error[NUV-E0203]: `stg` has no column `NOPE` (exit 2)"},
      // A quoted name keeps its case: typed exactly it is found, folded it is not.
      {"model.p.orders.Amount", "postgres", "model.p.orders Amount"},
      {"nope.id", "postgres", "error[NUV-E0203]: no model, seed, snapshot or source is called `nope` (exit 2)"},
      {"orders", "postgres", "error[NUV-E0203]: no model, seed, snapshot or source is called `orders` (exit 2)"},
      {"orders.id", "postgres",
       "error[NUV-E0203]: `orders` is ambiguous\n  hint: use a unique_id: model.p.orders, seed.p.orders (exit 2)"},
      {"seed.p.orders.id", "postgres", "seed.p.orders id"},
  };
  for (const FocusCase& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " in " + c.dialect);
    // The project is written once but loaded again for each case, since the dialect decides how
    // column names are folded. `stg.ID` becomes `id` in postgres, and `stg.id` becomes `ID` in
    // snowflake.
    const auto loaded = project.loaded(dialect(c.dialect));
    auto focus = loaded.resolve_focus(c.text);
    // A focus on a whole node has no column and is shown as `-`, which keeps it distinct from a
    // focus on a column.
    EXPECT_EQ(focus ? fmt::format("{} {}", focus->node, focus->column.value_or("-")) : failure_of(focus.error()), c.want);
  }
}

TEST(LineageLoader, SummaryJsonAndLines) {
  // The alias is deliberate: the JSON and the text below must both show the canonical `postgres`.
  const auto loaded = Project(one_model()).loaded(dialect("PostgreSQL"));
  nuv_cli::commands::lineage::Summary summary = loaded.summary();
  // The measured time differs from run to run, so the copy of the summary gets a fixed value
  // before it is written.
  summary.elapsed_ms = 7;
  nuv_core::json::Writer out;
  summary.write_json(out);
  // The braces of the JSON are doubled because `fmt::format` reads single ones as places for
  // values. The directory and the analyzer version are taken from the loaded project, so neither
  // is fixed in the test.
  EXPECT_EQ(out.text(), fmt::format(R"({{"target_dir":"{}","dialect":"postgres","analyzer":"{}","models_analyzed":1,)"
                                    R"("models_opaque":0,"waves":1,"elapsed_ms":7}})",
                                    loaded.target_dir.string(), loaded.analyzer.analyzer_version()));
  EXPECT_EQ(lineage_support::plain(nuv_cli::commands::lineage::summary_lines(summary)),
            fmt::format("artifacts: {}\ndialect: postgres\nmodels: 1 analyzed, 0 opaque, 1 dependency waves, 7 ms\n",
                        loaded.target_dir.string()));

  struct ObservedCase {
    std::vector<std::string> stitched;
    bool trusted;
    std::string want;
  };
  // An export that filled in nothing is named without any claim about models. Once something is
  // filled in, the line must also say whether impact relies on it, which depends only on
  // `trusted`.
  const ObservedCase observed_cases[] = {
      {{}, false, "observed: obs.csv"},
      {{"model.p.py"}, false,
       "observed: obs.csv; lineage for 1 opaque model(s) filled in, shown only (impact still treats them as opaque)"},
      {{"model.p.py"}, true, "observed: obs.csv; lineage for 1 opaque model(s) filled in, trusted by impact"},
  };
  for (const ObservedCase& c : observed_cases) {
    summary.observed = nuv_cli::commands::lineage::ObservedSummary{"obs.csv", c.stitched, c.trusted};
    const std::string text = lineage_support::plain(nuv_cli::commands::lineage::summary_lines(summary));
    // The search is from the end because the observed line comes last. It finds the start of that
    // line only as long as the word `observed` isn't repeated within it.
    EXPECT_EQ(text.substr(text.rfind("observed")), c.want + "\n");
  }
  nuv_core::json::Writer with_observed;
  summary.write_json(with_observed);
  // The summary still holds what the last pass of the loop put there, so these values follow the
  // last entry of `observed_cases`. The `observed` object comes after `elapsed_ms`, which closed
  // the document when there was no export.
  EXPECT_TRUE(with_observed.text().ends_with(R"("elapsed_ms":7,"observed":{"file":"obs.csv","stitched":["model.p.py"],"trusted":true}})"));
}

TEST(LineageLoader, TargetCliArgs) {
  // Each option and its value form one argument joined by `=`, so a path with spaces needs no
  // further splitting or quoting.
  EXPECT_EQ(nuv_cli::commands::lineage::target_cli_args("proj/target", "info-schema"),
            (std::vector<std::string>{"--target-dir=proj/target", "--artifacts=info-schema"}));
}

}  // namespace

namespace {

TEST(LineageLoader, ObservedLineageFillsInOpaqueModelsWithItsNamesNormalised) {
  const auto loaded = Project({
                                  {.id = "model.p.stg", .relation = "db.s.stg", .sql = "select 1 as id"},
                                  {.id = "model.p.py", .relation = "db.s.py", .sql = "def model(dbt, session): pass",
                                   .parents = {"model.p.stg"}, .extra = R"(,"language":"python")"},
                              })
                          .loaded(dialect("postgres"));
  nuv_sdk::contracts::observed_lineage::ObservedLineage observed;
  const auto relation = [](std::vector<std::string> parts) { return *nuv_core::lineage::RelationName::make(std::move(parts)); };
  // The warehouse writes names in its own case; the analyzer's rules make them meet the graph's.
  observed.add_column_edge({relation({"DB", "S", "STG"}), "ID"}, {relation({"DB", "S", "PY"}), "ID"});
  // A copy of the graph as it was before the merge, kept to compare with `static_graph`.
  const nuv_lineage::graph::ColumnGraph before = loaded.graph;
  // The `false` is the trust flag. The observed lineage is filled in all the same, and the flag is
  // only carried along in the result.
  nuv_cli::commands::lineage::Merged merged =
      nuv_cli::commands::lineage::merge_observed(loaded.graph, observed, "obs.csv", false, loaded.analyzer);
  EXPECT_EQ(merged.load.stitched, (std::vector<std::string>{"model.p.py"}));
  EXPECT_FALSE(merged.load.trusted);
  EXPECT_EQ(merged.load.file, "obs.csv");
  // The merge keeps the graph without the observed edges next to the merged one, so a caller can
  // still tell what came from the SQL alone.
  EXPECT_EQ(merged.load.static_graph, before);
  ASSERT_NE(merged.graph.node("model.p.py")->lineage, nullptr);
  // The edge was added with `ID` and `DB.S.PY`. Postgres folds both to lower case, and only then
  // does the edge meet the node `db.s.py`; without that, the Python model would have stayed
  // opaque.
  EXPECT_EQ(merged.graph.node("model.p.py")->lineage->outputs.at(0).name, "id");
  EXPECT_TRUE(merged.load.lineage.column_edges.contains(
      {{relation({"db", "s", "stg"}), "id"}, {relation({"db", "s", "py"}), "id"}}));
}

TEST(LineageLoader, AnObservedExportIsReadAndMerged) {
  const state_support::ScratchDir scratch;
  const std::filesystem::path file = scratch.path() / "lineage.ndjson";
  // The first record mixes capitals and small letters in its table names, and the second has no
  // target. The file ends without a line break, and the last record must be read all the same.
  state_support::write_file(
      file, R"({"source_table_full_name": "DB.S.STG", "source_column_name": "ID", "target_table_full_name": "db.s.py", )"
            R"("target_column_name": "ID", "event_time": "2024-06-01T10:00:00Z"})"
            "\n"
            R"({"source_table_full_name": "db.s.stg", "source_column_name": "id", "target_table_full_name": null, )"
            R"("target_column_name": null})");
  SourceArgs source = dialect("postgres");
  // The format follows from the `.ndjson` extension, which means one JSON object on each line.
  source.observed = file;
  source.trust_observed = true;
  auto loaded = Project({
                            {.id = "model.p.stg", .relation = "db.s.stg", .sql = "select 1 as id"},
                            {.id = "model.p.py", .relation = "db.s.py", .sql = "def model(dbt, session): pass",
                             .parents = {"model.p.stg"}, .extra = R"(,"language":"python")"},
                        })
                    .load(source);
  ASSERT_TRUE(loaded.has_value()) << failure_of(loaded.error());
  ASSERT_TRUE(loaded->observed.has_value());
  EXPECT_EQ(loaded->observed->stitched, (std::vector<std::string>{"model.p.py"}));
  EXPECT_TRUE(loaded->observed->trusted);
  // `records` counts every line read, including the skipped one. The record without a target can't
  // form a column edge, so it is counted as skipped and doesn't fail the load.
  EXPECT_EQ(loaded->observed->lineage.records, 2U);
  EXPECT_EQ(loaded->observed->lineage.skipped, 1U);
}

}  // namespace
