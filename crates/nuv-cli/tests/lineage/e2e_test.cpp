// `nuv lineage` end to end: the stand-in dbt builds a temporary copy of the example project (and
// writes its catalog), and the real binary answers `columns` and `impact` over it.

#include <nuv_core/json/reader.hpp>
#include <nuv_core/json/writer.hpp>

#include <nuv_testing/standin_shop.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using nuv_core::json::Value;
using nuv_testing::Outcome;

// Gives one line of JSON to compare with a literal. A missing key becomes `(absent)`, which
// differs from an empty array's `[]`.
std::string compact(const Value* value) {
  if (value == nullptr) return "(absent)";
  nuv_core::json::Writer out;
  out.value(*value);
  return out.text();
}

// Collects an array's strings. A missing value or one that isn't an array gives an empty list, so
// use compact where absent and empty must be told apart. An element that isn't a string becomes
// `?`, which keeps the length and shows up in the comparison.
std::vector<std::string> texts(const Value* value) {
  std::vector<std::string> items;
  if (value == nullptr || value->as_array() == nullptr) return items;
  for (const Value& item : *value->as_array()) items.push_back(item.as_string() != nullptr ? item.as_string()->str() : "?");
  return items;
}

// Each test starts from a freshly built copy of the shop, so it may edit models or copy `target`
// without affecting the others. Tests call result_of for the parsed JSON of a run that must
// succeed, and `run` directly for the text view or for failures.
class LineageE2e : public nuv_testing::StandinShop {
 protected:
  void SetUp() override {
    StandinShop::SetUp();
    // A skip inside the base's SetUp only returns from that function, so it has to be checked here
    // before the build starts.
    if (IsSkipped()) return;
    use_shop();
    // docs generate writes the catalog from the built warehouse; compile leaves the compiled SQL.
    ASSERT_EQ(run("dbt build --quiet && dbt docs generate --quiet && dbt compile --quiet").status, 0);
  }

  // The envelope's result of `nuv --json lineage {args} --dialect generic`, which must succeed.
  Value result_of(const std::string& args) {
    // The project's own dialect is sqlite, which the command refuses (see the Failures test),
    // hence the fixed `--dialect generic`. The arguments go into a shell command line as they are.
    const Outcome outcome = run("$NUV --json lineage " + args + " --dialect generic");
    // The function returns a value, so gtest's ASSERT macros can't be used. Failures are recorded
    // with EXPECT, with the program's output attached, and an empty Value is returned if the
    // output doesn't parse.
    EXPECT_EQ(outcome.status, 0) << outcome.err << outcome.out;
    auto parsed = nuv_core::json::parse(outcome.out);
    EXPECT_TRUE(parsed.has_value()) << outcome.out;
    if (!parsed) return Value();
    // The expected name follows from the first word of `args`: anything that doesn't start with
    // `columns` is taken to be `impact`.
    EXPECT_EQ(compact(parsed->find("command")), args.starts_with("columns") ? R"("lineage.columns")" : R"("lineage.impact")");
    const Value* result = parsed->find("result");
    // Returns a copy, because `parsed` owns the tree and ends with this function.
    return result != nullptr ? *result : Value();
  }
};

TEST_F(LineageE2e, ColumnsOfTheShop) {
  const Value result = result_of("columns");
  const Value* summary = result.find("summary");
  ASSERT_NE(summary, nullptr);
  EXPECT_EQ(compact(summary->find("dialect")), R"("generic")");
  // Matches the six models listed below. The snapshot is counted as opaque instead and has no
  // entry among the models.
  EXPECT_EQ(compact(summary->find("models_analyzed")), "6");
  // The snapshot has no SQL the loader gives the analyzer, and it reads a parent.
  EXPECT_EQ(compact(summary->find("models_opaque")), "1");
  // No observed lineage was passed, so the summary leaves the key out.
  EXPECT_EQ(summary->find("observed"), nullptr);
  std::vector<std::string> models;
  for (const Value& model : *result.find("models")->as_array()) {
    models.push_back(model.find("unique_id")->as_string()->str());
    // The reason names the project's target, sqlite, and not the `generic` dialect given on the
    // command line.
    EXPECT_EQ(compact(model.find("relation_url_unavailable")), R"("no warehouse link for `sqlite` targets")");
  }
  EXPECT_EQ(models, (std::vector<std::string>{"model.shop.customer_orders_wide", "model.shop.dim_customers",
                                              "model.shop.fct_orders", "model.shop.stg_customers",
                                              "model.shop.stg_orders", "model.shop.stg_payments"}));
  for (const Value& upstream : *result.find("upstreams")->as_array()) {
    EXPECT_EQ(compact(upstream.find("relation_url_unavailable")), R"("no warehouse link for `sqlite` targets")");
  }
}

TEST_F(LineageE2e, ColumnsOfOneModelAndOfASeed) {
  const Value orders = result_of("columns --model stg_orders");
  ASSERT_EQ(orders.find("models")->as_array()->size(), 1u);
  const Value& model = (*orders.find("models")->as_array())[0];
  EXPECT_EQ(compact(model.find("unique_id")), R"("model.shop.stg_orders")");
  // stg_orders reads a single source, so every input of its columns must carry that source's name
  // as its prefix.
  for (const Value& column : *model.find("columns")->as_array()) {
    SCOPED_TRACE(compact(column.find("name")));
    for (const Value& input : *column.find("inputs")->as_array()) {
      EXPECT_TRUE(input.find("column")->as_string()->str().starts_with("orders.")) << compact(&input);
    }
  }
  // The two kinds of selection differ: for a model the `upstreams` key is missing, while for a
  // seed, below, `models` is present as an empty array.
  EXPECT_EQ(orders.find("upstreams"), nullptr);

  const Value seed = result_of("columns --model country_codes");
  EXPECT_EQ(compact(seed.find("models")), "[]");
  ASSERT_EQ(seed.find("upstreams")->as_array()->size(), 1u);
  const Value& upstream = (*seed.find("upstreams")->as_array())[0];
  EXPECT_EQ(compact(upstream.find("kind")), R"("seed")");
  EXPECT_EQ(compact(upstream.find("relation_url_unavailable")), R"("no warehouse link for `sqlite` targets")");
  // The order check in the loop also passes on empty lists, so this flag makes sure that at least
  // one column of the seed reaches something.
  bool some_reach = false;
  for (const Value& column : *upstream.find("columns")->as_array()) {
    std::vector<std::string> reaches = texts(column.find("reaches"));
    std::vector<std::string> sorted = reaches;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(reaches, sorted);
    some_reach = some_reach || !reaches.empty();
  }
  EXPECT_TRUE(some_reach);
}

TEST_F(LineageE2e, ImpactOfColumns) {
  const Value amount = result_of("impact --column stg_payments.amount");
  // `run` holds the models downstream of the column. stg_payments itself isn't among them, because
  // a column named with `--column` marks where the change starts.
  EXPECT_EQ(texts(amount.find("run")), (std::vector<std::string>{"model.shop.customer_orders_wide",
                                                                  "model.shop.dim_customers", "model.shop.fct_orders"}));
  // `nodes` is an object keyed by unique id, so a lookup that gives nullptr means the node isn't
  // affected.
  const Value* fct = amount.find("impact")->find("nodes")->find("model.shop.fct_orders");
  ASSERT_NE(fct, nullptr);
  const Value& reason = (*fct->find("reasons")->as_array())[0];
  EXPECT_EQ(compact(reason.find("reason")), R"("column")");
  // A relation is written as an array of its parts, here schema and table, and not as a dotted
  // name.
  EXPECT_EQ(compact(reason.find("upstream")), R"({"relation":["main","stg_payments"],"column":"amount"})");

  const Value status = result_of("impact --column stg_orders.status");
  // dim_customers is downstream of stg_orders but doesn't depend on `status`. It must be missing
  // from `nodes` and also be listed under `pruned`, which shows that it was considered and ruled
  // out, not overlooked.
  EXPECT_EQ(status.find("impact")->find("nodes")->find("model.shop.dim_customers"), nullptr);
  bool pruned = false;
  for (const Value& entry : *status.find("impact")->find("pruned")->as_array()) {
    pruned = pruned || compact(entry.find("node")) == R"("model.shop.dim_customers")";
  }
  EXPECT_TRUE(pruned);

  // The same question without `--json`. Only the opening lines of the text view are fixed here.
  const Outcome text = run("$NUV lineage impact --column stg_payments.amount --dialect generic");
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_TRUE(text.out.starts_with("Downstream impact\n\nartifacts: target\ndialect: generic\n")) << text.out;
}

// An added column reaches only readers whose own output selects `*` over it: fct_orders reads
// stg_orders through `select *` in a CTE but names its columns, customer_orders_wide selects `*`.
TEST_F(LineageE2e, ImpactOfAnAddedColumn) {
  // One column to add, the models that must then run, and the exact JSON of the pruned list with
  // the reason for each entry.
  struct Case {
    std::string column;
    std::vector<std::string> run;
    std::string pruned;
  };
  // In the first case nothing runs: fct_orders reads stg_orders but never uses `channel`. In the
  // second, customer_orders_wide picks the new column up through its `*`, while dim_customers
  // doesn't use it. fct_orders is then pruned too, with itself as the upstream.
  const Case cases[] = {
      {"stg_orders.channel=added", {}, R"([{"node":"model.shop.fct_orders","upstream":["main","stg_orders"],"unused_changed_columns":["channel"]}])"},
      {"fct_orders.channel=added",
       {"model.shop.customer_orders_wide"},
       R"([{"node":"model.shop.dim_customers","upstream":["main","fct_orders"],"unused_changed_columns":["channel"]},)"
       R"({"node":"model.shop.fct_orders","upstream":["main","fct_orders"],"unused_changed_columns":["channel"]}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column);
    const Value result = result_of("impact --column " + c.column);
    EXPECT_EQ(texts(result.find("run")), c.run);
    EXPECT_EQ(compact(result.find("impact")->find("pruned")), c.pruned);
  }
  // It joins fct_orders, so its rows may change as well.
  const Value wide = result_of("impact --column fct_orders.channel=added");
  // The reason is `wildcard` and not `column`, since no SQL names `channel`. It still appears
  // under `changed_columns`, as the model now outputs it.
  EXPECT_EQ(compact(wide.find("impact")->find("nodes")->find("model.shop.customer_orders_wide")),
            R"({"reasons":[{"reason":"wildcard","upstream":{"relation":["main","fct_orders"],"column":"channel"}}],)"
            R"("changed_columns":["channel"],"rows_changed":true})");
}

TEST_F(LineageE2e, RefusedColumns) {
  struct Refusal {
    std::string value;
    std::string want;
  };
  // The three checks in turn: the value needs a dot between model and column; the change kind is
  // matched with its case, so `Added` is unknown; and a column that isn't in the model's known
  // list is refused unless it is marked `=added`.
  const Refusal refusals[] = {
      {"amount", "error[NUV-E0203]: `amount` is not MODEL.COLUMN\n"},
      {"stg_orders.amount=Added", "error[NUV-E0203]: unknown change kind `Added`; expected modified, added or removed\n"},
      {"stg_orders.nope",
       "error[NUV-E0203]: `stg_orders` has no column `nope`\n"
       "  hint: its columns are: order_id, customer_id, ordered_at, status, updated_at; use `=added` for a new column\n"},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.value);
    const Outcome outcome = run("$NUV lineage impact --column " + refusal.value + " --dialect generic");
    // A refusal exits with 2 and writes nothing to standard output. Standard error is compared in
    // full, so any extra line fails the test.
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, refusal.want);
  }
}

TEST_F(LineageE2e, ImpactAgainstABaseBuild) {
  // Freezes the current build as the base. Later compiles write to `target` only, so `base` keeps
  // the state before the edit.
  ASSERT_EQ(run("cp -r target base").status, 0);
  // Nothing differs: seeds and the snapshot compare by checksum, sources (which dbt gives none)
  // by what the manifest declares of them.
  const Value unchanged = result_of("impact --base base");
  EXPECT_EQ(compact(unchanged.find("changes")), "[]");
  EXPECT_EQ(compact(unchanged.find("changed_models")), "[]");
  EXPECT_EQ(compact(unchanged.find("run")), "[]");
  const Outcome text = run("$NUV lineage impact --base base --dialect generic");
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("nothing downstream is affected"), std::string::npos) << text.out;

  // sed succeeds even when its pattern matches nothing, so grep confirms the edit before the
  // compile. The steps are joined with `&&`, so a failure in any of them makes the status
  // non-zero.
  ASSERT_EQ(run("sed -i \"s/amount_paid, 0)/amount_paid, 1)/\" models/marts/fct_orders.sql && "
                "grep -q \"amount_paid, 1)\" models/marts/fct_orders.sql && dbt compile --quiet")
                .status,
            0);
  // Only the literal beside amount_paid changed, so the comparison must come down to that one
  // column and not to the whole model. Against a base, fct_orders itself is in `run` as well,
  // because its own SQL differs.
  const Value edited = result_of("impact --base base");
  EXPECT_EQ(texts(edited.find("changed_models")), std::vector<std::string>{"model.shop.fct_orders"});
  EXPECT_EQ(compact(edited.find("changes")),
            R"([{"change":"column","column":{"relation":["main","fct_orders"],"column":"amount_paid"},"kind":"modified"}])");
  // Its readers must run too, and only for the column that changed.
  EXPECT_EQ(texts(edited.find("run")), (std::vector<std::string>{"model.shop.customer_orders_wide",
                                                                  "model.shop.dim_customers", "model.shop.fct_orders"}));
  const Value* dim = edited.find("impact")->find("nodes")->find("model.shop.dim_customers");
  ASSERT_NE(dim, nullptr);
  EXPECT_NE(compact(dim->find("reasons")).find(R"("upstream":{"relation":["main","fct_orders"],"column":"amount_paid"})"),
            std::string::npos);
  // The edit changes a value and not which rows exist, so dim_customers is affected through the
  // column alone.
  EXPECT_EQ(compact(dim->find("rows_changed")), "false");
}

// A source counts as changed when what the manifest declares of it changes, and only then.
TEST_F(LineageE2e, ImpactOfChangedSourceDeclarations) {
  // The kept copy of sources.yml is the starting point of each case, so the edits don't pile up.
  // `base` is copied before any of them.
  ASSERT_EQ(run("cp -r target base && cp models/staging/sources.yml sources.yml.kept").status, 0);
  struct Case {
    std::string edit;  // a sed script over sources.yml
    std::vector<std::string> changed;
  };
  const std::vector<std::string> all{"source.shop.shop_raw.customers", "source.shop.shop_raw.orders",
                                     "source.shop.shop_raw.payments"};
  // A reworded description is no change. A new freshness count or another loaded_at_field changes
  // all three sources. The last script works only from the raw_orders identifier to the next `-
  // name: id`, adding a data_type beneath that column, so just the orders source changes.
  const Case cases[] = {
      {"s/One row per order, updated/One row per order, described anew, updated/", {}},
      {"s/count: 12, period: hour/count: 13, period: hour/", all},
      {"s/loaded_at_field: _loaded_at/loaded_at_field: _synced_at/", all},
      {"/identifier: raw_orders/,/- name: id/s/- name: id/- name: id\\n            data_type: integer/",
       {"source.shop.shop_raw.orders"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.edit);
    // Restores the file, applies the edit, and uses `! cmp -s` to fail the chain if the edit
    // altered nothing. Without that check the first case, which expects no changes, could pass on
    // a script that never matched.
    ASSERT_EQ(run("cp sources.yml.kept models/staging/sources.yml && sed -i \"" + c.edit +
                  "\" models/staging/sources.yml && ! cmp -s sources.yml.kept models/staging/sources.yml && "
                  "dbt compile --quiet")
                  .status,
              0);
    const Value result = result_of("impact --base base");
    EXPECT_EQ(texts(result.find("changed_models")), c.changed);
    // The exact models to run aren't fixed here, only that a changed source leaves something
    // downstream to run.
    if (!c.changed.empty()) {
      EXPECT_FALSE(texts(result.find("run")).empty());
    }
  }
}

// Without a catalog: stg_locations selects `*` from a source that declares no columns, so its
// SQL can't be traced and its columns are the one of four that its YAML declares. `locations`
// selects `*` from it: its column is inferred, with a note of where the list came from, and a
// column beside the declared one is taken as a change of all rows, with a warning. The shop is
// compiled, never built (in place of LineageE2e's own set-up), so no catalog is written.
class LineageDeclaredE2e : public LineageE2e {
 protected:
  void SetUp() override {
    // Calls the grandparent's SetUp, because LineageE2e's would build the shop and write the
    // catalog that this fixture must do without.
    StandinShop::SetUp();
    if (IsSkipped()) return;
    use_shop();
    // The source table is named raw_locations but its identifier points at raw_customers. No
    // columns are declared for it, which leaves the `*` in stg_locations with nothing to expand
    // to.
    nuv_testing::write_file(dir_ / "work/models/staging/locations_sources.yml",
                            "version: 2\nsources:\n  - name: geo\n    schema: main\n    tables:\n"
                            "      - name: raw_locations\n        identifier: raw_customers\n");
    nuv_testing::write_file(dir_ / "work/models/staging/stg_locations.sql",
                            "select * from {{ source('geo', 'raw_locations') }}\n");
    nuv_testing::write_file(dir_ / "work/models/staging/stg_locations.yml",
                            "version: 2\nmodels:\n  - name: stg_locations\n    columns:\n      - name: id\n");
    nuv_testing::write_file(dir_ / "work/models/marts/locations.sql", "select * from {{ ref('stg_locations') }}\n");
    // The models above must be written before this compile so that it includes them. It also
    // checks that there is no catalog: one could supply the real column lists and the inferred
    // case would no longer be tested.
    ASSERT_EQ(run("dbt compile --quiet && test ! -e target/catalog.json").status, 0);
  }
};

TEST_F(LineageDeclaredE2e, StarsOverDeclaredColumnsAreInferred) {
  const Value columns = result_of("columns --model locations");
  ASSERT_EQ(columns.find("models")->as_array()->size(), 1u);
  const Value& model = columns.find("models")->as_array()->front();
  // The confidence is `inferred`, as the column list rests on a declaration. The model isn't
  // opaque, because that list was enough to trace `id` back to stg_locations.id.
  EXPECT_EQ(compact(model.find("confidence")), R"("inferred")");
  EXPECT_EQ(compact(model.find("opaque")), "false");
  EXPECT_EQ(compact(model.find("columns")),
            R"([{"name":"id","inputs":[{"column":"stg_locations.id","edge":{"type":"direct","subtype":"identity"}}]}])");
  EXPECT_EQ(texts(model.find("diagnostics")),
            std::vector<std::string>{"the columns `*` lists for `main.stg_locations` are only those declared for it: "
                                     "it may have more"});

  // tax_rate isn't declared, and it isn't marked `=added`. Where the columns are fully known such
  // a name is refused; here the list may be incomplete, so the command succeeds and widens the
  // change to all rows of the relation.
  const Value impact = result_of("impact --column stg_locations.tax_rate");
  EXPECT_EQ(compact(impact.find("changes")), R"([{"change":"rows","relation":["main","stg_locations"]}])");
  EXPECT_EQ(texts(impact.find("run")), std::vector<std::string>{"model.shop.locations"});
  EXPECT_EQ(texts(impact.find("warnings")),
            std::vector<std::string>{"the columns of `stg_locations` are only those declared for it and may be "
                                     "incomplete: `tax_rate` is taken as a change of all its rows"});
  // The same holds one step further down: the columns of `locations` were inferred from that
  // incomplete list, so an unknown name there is also taken as a change of all rows, with a single
  // warning.
  const Value passed_on = result_of("impact --column locations.tax_rate");
  EXPECT_EQ(compact(passed_on.find("changes")), R"([{"change":"rows","relation":["main","locations"]}])");
  EXPECT_EQ(texts(passed_on.find("warnings")).size(), 1u);
  // The text view says it too.
  const Outcome text = run("$NUV lineage impact --column stg_locations.tax_rate --dialect generic");
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("may be incomplete: `tax_rate` is taken as a change of all its rows"), std::string::npos) << text.out;
}

TEST_F(LineageE2e, Failures) {
  // `err_starts` is a prefix, so a row can fix the whole message or only its error code.
  struct FailCase {
    std::string script;
    int status;
    std::string err_starts;
  };
  // Without `--dialect` the project's sqlite is refused. A missing target directory is the one
  // case that exits with 1; the others exit with 2. The rows with a bare `error: ` are the
  // parser's refusals, and that prefix can't match a coded `error[NUV-...` message, so they also
  // show that the command was stopped before its own checks.
  const FailCase cases[] = {
      {"$NUV lineage columns", 2,
       "error[NUV-E0203]: unsupported SQL dialect `sqlite`\n  hint: pass --dialect with one of: databricks, spark, "
       "duckdb, snowflake, bigquery, postgres, redshift, generic\n"},
      {"$NUV lineage columns --target-dir nowhere --dialect generic", 1, "error[NUV-E0201]: "},
      {"$NUV lineage impact --dialect generic", 2, "error[NUV-E0203]: nothing to analyze: pass --column or --base\n"},
      {"$NUV lineage impact --dialect generic --column stg_orders.status --base target", 2, "error: "},
      {"$NUV lineage", 2, "error: "},
      {"$NUV lineage compare --dialect generic", 2, "error: "},
      {"$NUV lineage columns --dialect generic --trust-observed", 2, "error: "},
      {"$NUV lineage columns --dialect generic --model nope", 2,
       "error[NUV-E0203]: no model, seed, snapshot or source is called `nope`\n"},
      {"$NUV lineage graph --dialect generic --output-file g.json --focus nope", 2, "error[NUV-E0203]: "},
  };
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.script);
    const Outcome outcome = run(c.script);
    // EXPECT lets the remaining scripts run after a mismatch, with the script named by the trace.
    EXPECT_EQ(outcome.status, c.status) << outcome.err;
    EXPECT_TRUE(outcome.err.starts_with(c.err_starts)) << outcome.err;
  }
}

}  // namespace
