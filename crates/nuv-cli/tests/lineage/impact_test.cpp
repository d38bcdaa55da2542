// `lineage impact` over a small project: the changes typed with --column and their refusals, the
// changes found against a base build, and the report's view.

#include "lineage_support.hpp"

#include "commands/lineage/impact.hpp"

#include <nuv_core/json/writer.hpp>

#include <gtest/gtest.h>

namespace {

using lineage_support::dialect;
using lineage_support::failure_of;
using lineage_support::Node;
using lineage_support::plain;
using lineage_support::Project;
using nuv_cli::commands::lineage::ImpactReport;

// orders feeds stg; fct sums stg's amount; flags reads only stg's status; the Python model reads
// stg with unknown columns; old_reader still reads a column stg no longer has.
std::vector<Node> shop_nodes(std::string fct_sql = "select id, sum(amount) as total from db.s.stg group by id") {
  // The order of this list matters. `BaseOfAChangedBuild` erases the flags model by its index, 3,
  // and `ANodeWithoutLineageChangesWithItsChecksum` edits the seed at index 0. A node added before
  // them shifts both. The SQL of fct is a parameter so that a base build can differ from the
  // current one in that query alone.
  return {
      {.id = "seed.p.orders", .type = "seed", .relation = "db.s.orders", .declared = {"amount", "id", "status"}},
      {.id = "model.p.stg", .relation = "db.s.stg", .sql = "select id, amount, status from db.s.orders",
       .parents = {"seed.p.orders"}},
      {.id = "model.p.fct", .relation = "db.s.fct", .sql = std::move(fct_sql), .parents = {"model.p.stg"}},
      {.id = "model.p.flags", .relation = "db.s.flags", .sql = "select id, status from db.s.stg",
       .parents = {"model.p.stg"}},
      {.id = "model.p.old_reader", .relation = "db.s.old_reader", .sql = "select id, legacy from db.s.stg",
       .parents = {"model.p.stg"}},
      {.id = "model.p.py", .relation = "db.s.py", .sql = "def model(dbt, session): pass", .parents = {"model.p.stg"},
       .extra = R"(,"language":"python")"},
  };
}

// The project is built on the first call and then shared by the tests of this process, so it is
// handed out as const. A test that needs other nodes builds its own `Project`, as the base tests
// do.
const Project& shop() {
  static const Project project(shop_nodes());
  return project;
}

// Loaded once for the postgres dialect, which folds unquoted names to lower case; the `stg.AMOUNT`
// case depends on that. The call to `shop()` completes that static before this one, and statics
// are destroyed in reverse order, so the project outlives what was loaded from it.
const nuv_cli::commands::lineage::Loaded& loaded() {
  static const auto project_loaded = shop().loaded(dialect("postgres"));
  return project_loaded;
}

// The report has a `write_json` member, while a single change is written by a free function of
// `nuv_lineage::diff`. The `requires` test picks between them at compile time. The branch not
// taken isn't instantiated, so a type needs only one of the two.
std::string json_text(const auto& value) {
  nuv_core::json::Writer out;
  if constexpr (requires { value.write_json(out); }) {
    value.write_json(out);
  } else {
    nuv_lineage::diff::write_json(out, value);
  }
  return out.text();
}

// The objects are joined in report order with nothing between them, so an expected value is simply
// the JSON texts side by side, and a comparison also checks the order. A report without changes
// gives an empty string.
std::string changes_of(const ImpactReport& report) {
  std::string text;
  for (const auto& change : report.changes) text += json_text(change);
  return text;
}

// One expected string serves both outcomes. A value wrongly accepted therefore shows up as its
// JSON against the expected error, and one wrongly refused as its error text against the expected
// JSON.
struct ColumnCase {
  std::string_view name;
  std::vector<std::string> values;
  std::string want;  // the changes as JSON, or the whole failure
};

TEST(LineageImpact, ColumnValues) {
  // Several spellings must end in this same change. In `model.p.stg.amount` the last dot leaves
  // `model.p.stg` as the model and `amount` as the column. The value typed twice gives the text
  // twice, since the change list doesn't merge duplicates.
  const std::string stg_amount_modified =
      R"({"change":"column","column":{"relation":["db","s","stg"],"column":"amount"},"kind":"modified"})";
  // A removed column may already be missing from the model. `stg.legacy=removed` is accepted
  // because the SQL of old_reader still names `legacy`, but `stg.gone=removed` is refused because
  // neither stg nor a reader knows `gone`. For the Python model, whose columns are unknown, a
  // modified column widens to all rows, while an added one stays a column change.
  const ColumnCase cases[] = {
      {"no kind is modified", {"stg.amount"}, stg_amount_modified},
      {"a unique id, split at the last dot", {"model.p.stg.amount"}, stg_amount_modified},
      {"folded to the dialect's case", {"stg.AMOUNT"}, stg_amount_modified},
      {"added needs no such column yet", {"stg.discount=added"},
       R"({"change":"column","column":{"relation":["db","s","stg"],"column":"discount"},"kind":"added"})"},
      {"removed while a reader still reads it", {"stg.legacy=removed"},
       R"({"change":"column","column":{"relation":["db","s","stg"],"column":"legacy"},"kind":"removed"})"},
      {"removed with a use left", {"stg.status=removed"},
       R"({"change":"column","column":{"relation":["db","s","stg"],"column":"status"},"kind":"removed"})"},
      {"unknown columns give a rows change", {"py.anything"}, R"({"change":"rows","relation":["db","s","py"]})"},
      {"unknown columns keep an added change", {"py.anything=added"},
       R"({"change":"column","column":{"relation":["db","s","py"],"column":"anything"},"kind":"added"})"},
      {"the same value twice", {"stg.amount", "stg.amount"}, stg_amount_modified + stg_amount_modified},
      {"a kind in other letter case", {"stg.amount=Added"},
       "error[NUV-E0203]: unknown change kind `Added`; expected modified, added or removed (exit 2)"},
      {"an empty kind", {"stg.amount="}, "error[NUV-E0203]: unknown change kind ``; expected modified, added or removed (exit 2)"},
      {"no dot", {"amount"}, "error[NUV-E0203]: `amount` is not MODEL.COLUMN (exit 2)"},
      {"no dot before the kind", {"amount=added"}, "error[NUV-E0203]: `amount` is not MODEL.COLUMN (exit 2)"},
      {"an unknown model", {"nope.amount"}, "error[NUV-E0203]: no model, seed, snapshot or source is called `nope` (exit 2)"},
      {"no such column", {"stg.nope"},
       "error[NUV-E0203]: `stg` has no column `nope`\n"
       "  hint: its columns are: id, amount, status; use `=added` for a new column (exit 2)"},
      {"removed with no reader and no column", {"stg.gone=removed"},
       "error[NUV-E0203]: `stg` has no column `gone`\n"
       "  hint: its columns are: id, amount, status; use `=added` for a new column (exit 2)"},
      {"the first refusal ends it", {"stg.amount", "stg.nope", "amount"},
       "error[NUV-E0203]: `stg` has no column `nope`\n"
       "  hint: its columns are: id, amount, status; use `=added` for a new column (exit 2)"},
  };
  // The last case shows that values are taken in order and that nothing partial comes back:
  // `stg.amount` is valid, `stg.nope` ends the call with its own error, and the malformed `amount`
  // after it is not reported.
  for (const ColumnCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto report = nuv_cli::commands::lineage::impact_from_columns(loaded(), c.values);
    EXPECT_EQ(report ? changes_of(*report) : failure_of(report.error()), c.want);
  }
}

// Without a catalog, a model whose SQL can't be traced (a `*` over a source of unknown columns)
// has only its declared columns, which may be some of its own: a column beside them is taken as
// present, as a change of all its rows with a warning, and so is one of a model whose `*` passed
// those columns on. A declared column is a column change as before.
TEST(LineageImpact, ColumnsKnownOnlyFromDeclarations) {
  // The source declares no columns, so the `*` in stg_locations can't be expanded, and its one
  // declared column, `id`, is all that is known. The model locations inherits that doubt through
  // its own `*`. The model ids names its column itself, so its column list is complete.
  const Project project({
      {.id = "source.p.raw.raw_locations", .type = "source", .relation = "db.raw.raw_locations"},
      {.id = "model.p.stg_locations", .relation = "db.s.stg_locations", .sql = "select * from db.raw.raw_locations",
       .parents = {"source.p.raw.raw_locations"}, .declared = {"id"}},
      {.id = "model.p.locations", .relation = "db.s.locations", .sql = "select * from db.s.stg_locations",
       .parents = {"model.p.stg_locations"}},
      {.id = "model.p.ids", .relation = "db.s.ids", .sql = "select id from db.s.locations",
       .parents = {"model.p.locations"}},
  });
  const auto project_loaded = project.loaded(dialect("postgres"));
  struct Case {
    std::vector<std::string> values;
    std::string changes;
    std::vector<std::string> warnings;
  };
  // The first two cases differ in the wording of the warning: it names the model itself when its
  // own declarations are the limit, and the upstream relation when the doubt came through a `*`.
  // The kind is lost in the widening, as `=removed` also becomes a plain rows change.
  const Case cases[] = {
      {{"stg_locations.tax_rate"},
       R"({"change":"rows","relation":["db","s","stg_locations"]})",
       {"the columns of `stg_locations` are only those declared for it and may be incomplete: `tax_rate` is taken "
        "as a change of all its rows"}},
      {{"locations.tax_rate=removed"},
       R"({"change":"rows","relation":["db","s","locations"]})",
       {"the columns of `locations` rest on those declared for `db.s.stg_locations` and may be incomplete: "
        "`tax_rate` is taken as a change of all its rows"}},
      {{"stg_locations.id"},
       R"({"change":"column","column":{"relation":["db","s","stg_locations"],"column":"id"},"kind":"modified"})",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.values.front());
    auto report = nuv_cli::commands::lineage::impact_from_columns(project_loaded, c.values);
    // The report is dereferenced just below, so a refusal has to end the test here instead of
    // letting the loop go on.
    ASSERT_TRUE(report.has_value()) << failure_of(report.error());
    EXPECT_EQ(changes_of(*report), c.changes);
    EXPECT_EQ(report->warnings, c.warnings);
  }
  // Every reader runs; the warning leads the view and closes the JSON.
  const std::vector<std::string> tax_rate{"stg_locations.tax_rate"};
  auto report = nuv_cli::commands::lineage::impact_from_columns(project_loaded, tax_rate);
  ASSERT_TRUE(report.has_value());
  // The model ids selects only `id` and never names `tax_rate`, yet it runs, because a change of
  // all rows can't be narrowed to columns. The list isn't in build order: ids reads locations but
  // stands before it.
  EXPECT_EQ(report->run, (std::vector<std::string>{"model.p.ids", "model.p.locations"}));
  const std::string text = plain(report->view());
  // The expected text spans the end of the counts and the start of the warning, so it pins the
  // place of the warning as well as its words.
  EXPECT_NE(text.find("pruned: 0\n\nwarning: the columns of `stg_locations` are only those declared for it"), std::string::npos)
      << text;
  const std::string json = json_text(*report);
  // The closing brackets before `"warnings"` belong to the `impact` object, which shows that the
  // warnings are a key of the report itself and come after it.
  EXPECT_NE(json.find(R"("pruned":[]},"warnings":["the columns of `stg_locations`)"), std::string::npos) << json;
  // A column of a traced model's own SQL is refused as before.
  const std::vector<std::string> missing{"ids.tax_rate"};
  auto refused = nuv_cli::commands::lineage::impact_from_columns(project_loaded, missing);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(failure_of(refused.error()),
            "error[NUV-E0203]: `ids` has no column `tax_rate`\n  hint: its columns are: id; use `=added` for a new column (exit 2)");
}

TEST(LineageImpact, RunListsEachModelOnce) {
  const std::vector<std::string> twice{"stg.amount", "stg.amount"};
  auto report = nuv_cli::commands::lineage::impact_from_columns(loaded(), twice);
  ASSERT_TRUE(report.has_value());
  // `--column` states which columns change and says nothing about a model's SQL, so no model
  // counts as changed, not even stg.
  EXPECT_TRUE(report->changed_models.empty());
  // old_reader reads a column stg doesn't have, so its lineage can't be trusted: it must run.
  EXPECT_EQ(report->run, (std::vector<std::string>{"model.p.fct", "model.p.old_reader", "model.p.py"}));
  const std::string text = plain(report->view());
  // The text before `changes:` is left out of the comparison; from there on the view must match to
  // its last character. Both typed values are counted as changes, but fct shows its reason once.
  // The model flags reads stg for `id` and `status` only, so it is listed as skipped with `amount`
  // as the column it doesn't use.
  EXPECT_EQ(text.substr(text.find("changes:")),
            "changes: 2\n"
            "must run: 3\n"
            "pruned: 1\n"
            "\n"
            "model.p.fct\n"
            "  changed columns: total\n"
            "  db.s.stg.amount modified → `total` (aggregation)\n"
            "\n"
            "model.p.old_reader\n"
            "  all rows may change\n"
            "  lineage unknown, reads changed db.s.stg\n"
            "\n"
            "model.p.py\n"
            "  all rows may change\n"
            "  lineage unknown, reads changed db.s.stg\n"
            "\n"
            "Skipped: they read changed models but none of the changed columns\n"
            "model\treads\tunused changed columns\n"
            "model.p.flags\tdb.s.stg\tamount\n");
}

TEST(LineageImpact, NothingAffected) {
  // The empty arguments stand for no changes and no changed models. This calls the builder
  // directly, because neither a column value nor a base build is needed to reach the empty report.
  auto report = nuv_cli::commands::lineage::build_impact_report(loaded(), {}, {});
  const std::string text = plain(report.view());
  EXPECT_EQ(text.substr(text.find("changes:")), "changes: 0\nmust run: 0\npruned: 0\n\ninfo: nothing downstream is affected\n");
  const std::string json = json_text(report);
  // The comparison runs to the end of the document, so it also proves that the `warnings` key is
  // left out when there are none, where the other lists are written as `[]`.
  EXPECT_EQ(json.substr(json.find(R"("changes")")), R"("changes":[],"changed_models":[],"run":[],"impact":{"nodes":{},"pruned":[]}})");
}

TEST(LineageImpact, TheViewNamesEveryReason) {
  using namespace nuv_lineage::graph;
  using nuv_core::lineage::ColumnRef;
  // `make` returns a result that is dereferenced at once, which is fine only for names known to be
  // valid, as the fixed ones here are. The two parts give `s.a` in the view.
  const auto relation = [](std::string name) { return *nuv_core::lineage::RelationName::make({"s", std::move(name)}); };
  // The report is put together by hand, so reasons of different kinds can meet in one model
  // without a project whose SQL would produce them all.
  ImpactReport report;
  report.changed_models = {"model.p.a"};
  report.run = {"model.p.a", "model.p.b"};
  NodeImpact impacted;
  // The `nullopt` in the first reason stands where an output column would be. A join affects which
  // rows come out and not one column, so the view prints `its rows (indirect:join)`, where fct in
  // the earlier test has `total` in that place.
  impacted.reasons = {
      ColumnReason{ColumnRef{relation("a"), "x"}, nuv_lineage::diff::ColumnChangeKind::Removed, std::nullopt,
                   nuv_core::lineage::IndirectKind::Join},
      RowsReason{relation("a")},
      WildcardReason{ColumnRef{relation("a"), "y"}},
      NameCaptureReason{ColumnRef{relation("a"), "z"}},
  };
  // Only model.p.b gets an entry here. model.p.a is in `run` through `changed_models` alone, and
  // the view then gives `its SQL changed` as its reason.
  report.impact.nodes.emplace("model.p.b", impacted);
  // One model skipped under two relations counts once.
  report.impact.pruned = {Pruned{"model.p.c", relation("a"), {"x"}}, Pruned{"model.p.c", relation("b"), {"y", "z"}}};
  const std::string text = plain(report.view());
  EXPECT_NE(text.find("must run: 2\npruned: 1\n"), std::string::npos) << text;
  // The search includes the line break so that it finds the heading of the model's block. The
  // table keeps one line for each relation that was read, so model.p.c appears twice there
  // although the count above says 1.
  EXPECT_EQ(text.substr(text.find("model.p.a\n")),
            "model.p.a\n"
            "  its SQL changed\n"
            "\n"
            "model.p.b\n"
            "  s.a.x removed → its rows (indirect:join)\n"
            "  rows of s.a may differ\n"
            "  selects * and gains s.a.y\n"
            "  uses a column named like new s.a.z; an unqualified reference may now bind to it\n"
            "\n"
            "Skipped: they read changed models but none of the changed columns\n"
            "model\treads\tunused changed columns\n"
            "model.p.c\ts.a\tx\n"
            "model.p.c\ts.b\ty, z\n");
}

TEST(LineageImpact, BaseOfAnUnchangedBuild) {
  // The base is a second project written from the same nodes. Its path differs from that of the
  // shared one, so an empty result shows that contents are compared and not locations.
  const Project base(shop_nodes());
  auto report = nuv_cli::commands::lineage::impact_from_base(loaded(), base.path());
  ASSERT_TRUE(report.has_value()) << failure_of(report.error());
  // Nodes without query lineage compare by checksum, which both sides have and agree on.
  EXPECT_EQ(changes_of(*report), "");
  EXPECT_TRUE(report->changed_models.empty());
  EXPECT_TRUE(report->run.empty());
}

TEST(LineageImpact, BaseOfAChangedBuild) {
  // The base build summed another column and had no flags model; the current one has a model the
  // base lacks, whose whole rows count as changed.
  std::vector<Node> before = shop_nodes("select id, sum(id) as total from db.s.stg group by id");
  // Index 3 is the flags model in the list made by `shop_nodes`. The erase and the append must
  // come before `base` is built from the list.
  before.erase(before.begin() + 3);
  before.push_back({.id = "model.p.deleted", .relation = "db.s.deleted", .sql = "select 1 as id"});
  const Project base(before);
  auto report = nuv_cli::commands::lineage::impact_from_base(loaded(), base.path());
  ASSERT_TRUE(report.has_value()) << failure_of(report.error());
  // model.p.deleted exists only in the base and appears nowhere in the report: a model that is
  // gone has no rows left to change and can't be run.
  EXPECT_EQ(report->changed_models, (std::vector<std::string>{"model.p.fct", "model.p.flags"}));
  // Only `total` is listed for fct, since `id` is computed alike in both queries. With flags there
  // is no earlier query to compare column by column, so it gets a rows change.
  EXPECT_EQ(changes_of(*report),
            R"({"change":"column","column":{"relation":["db","s","fct"],"column":"total"},"kind":"modified"})"
            R"({"change":"rows","relation":["db","s","flags"]})");
  // Changed models must run themselves, even though nothing in this project reads fct or flags.
  // Their common parent stg is unchanged and stays out.
  EXPECT_EQ(report->run, (std::vector<std::string>{"model.p.fct", "model.p.flags"}));
}

TEST(LineageImpact, ANodeWithoutLineageChangesWithItsChecksum) {
  std::vector<Node> before = shop_nodes();
  // A seed has no query to compare, so its checksum is the only thing that can tell the two builds
  // apart. The difference says nothing about which column changed, hence the rows change below.
  before[0].checksum = "older";
  const Project base(before);
  auto report = nuv_cli::commands::lineage::impact_from_base(loaded(), base.path());
  ASSERT_TRUE(report.has_value()) << failure_of(report.error());
  EXPECT_EQ(report->changed_models, (std::vector<std::string>{"seed.p.orders"}));
  EXPECT_EQ(changes_of(*report), R"({"change":"rows","relation":["db","s","orders"]})");
}

TEST(LineageImpact, ABaseThatDoesNotLoad) {
  // The current project loads well, so the failure can only come from the base directory. The code
  // is the one the loader gives for missing artifacts.
  const state_support::ScratchDir empty;
  auto report = nuv_cli::commands::lineage::impact_from_base(loaded(), empty.path());
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(report.error().code, "NUV-E0201");
}

}  // namespace
