// The lineage build over a synthetic project: models in dependency waves, each reading one to
// three models of earlier waves (one of them from the wave just before) through CTEs, a join, an
// aggregate, CASE and window expressions, all valid PostgreSQL. Times a cold build (empty cache)
// and a warm one (the same cache) on a thread pool of the given size.
//
// The analyzer is taken through the SQL lineage contract. By default this program answers every
// query with the lineage scripted for it by the generator, so its figures are the engine's own
// cost (waves, keys, cache, folding, graph); `--analyzer postgres` analyses the SQL for real.
// `--write-nodes` writes the project as a NODES file for the lineage probe.
//
// `--shape dense` makes the dense project instead: 250 source tables of 16 columns, and every
// model a PostgreSQL view over three to five models of earlier waves, all joined, each output a
// CASE or an aggregate over several of them, grouped; it is always analysed for real.
//
// After the builds it times the graph document of the whole project and its compact JSON,
// GraphML and DOT-with-columns texts, and checks that builds on one and on two threads give the
// same bytes in all three.
#include <nuv_lineage/build/build.hpp>
#include <nuv_lineage/cache/lineage_cache.hpp>
#include <nuv_lineage/exports/graph_document.hpp>
#include <nuv_lineage/graph/column_graph.hpp>

#include <nuv_provider_sqlparser/analyzer.hpp>

#include <nuv_core/json/writer.hpp>
#include <nuv_testing/scripted_analyzer.hpp>

#include <fmt/format.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

using nuv_core::lineage::ColumnRef;
using nuv_core::lineage::DirectKind;
using nuv_core::lineage::IndirectKind;
using nuv_core::lineage::RelationName;
using nuv_lineage::graph::NodeKind;
using nuv_lineage::project::LineageNode;
using nuv_sdk::contracts::sql_lineage::OutputColumn;
using nuv_sdk::contracts::sql_lineage::QueryLineage;

// Settings from the command line, with the defaults that apply when a flag is absent. `main`
// rejects combinations the generators cannot handle, so `run` and everything below it relies on
// these values without checking them again.
struct Options {
  std::size_t models = 5000;
  std::size_t waves = 10;
  std::size_t threads = 0;  // the pool's default
  std::size_t repeat = 3;
  std::size_t warm_repeat = 0;  // as `repeat` when 0
  bool builds_only = false;
  std::uint32_t seed = 7;
  bool real_analyzer = false;
  // Overrides `real_analyzer`: `generate_dense` scripts no answers, so `run` picks the PostgreSQL
  // analyzer whenever this is set.
  bool dense = false;
  std::string write_nodes;
};

constexpr std::string_view k_usage =
    "usage: lineage_bench [--models N] [--waves W] [--threads T] [--repeat R] [--seed S]\n"
    "                     [--analyzer scripted|postgres] [--shape thin|dense] [--write-nodes FILE]\n"
    "                     [--warm-repeat W] [--builds-only]\n"
    "Generates a project of N models (default 5000) over raw source tables, in W dependency waves\n"
    "(default 10, the sources being the first), then times R cold builds (each on an empty cache,\n"
    "default 3) and R warm builds (on the cache of the last cold one) on a pool of T threads\n"
    "(default: the pool's own size). The scripted analyzer (the default) answers from a script of\n"
    "each query's lineage, so the times are the engine's; the postgres one analyses the SQL. Times\n"
    "are the median and the best of R, wall clock and the process's CPU time, and the worst wall clock.\n"
    "--write-nodes FILE "
    "also writes the project as a NODES file (JSON) for the lineage probe's build sub-command.\n"
    "--shape dense: 250 sources of 16 columns, each model a PostgreSQL view joining three to five\n"
    "parents with CASE and aggregates, grouped (always the postgres analyzer). --warm-repeat W: W\n"
    "warm builds instead of R; --builds-only: only the builds, for profiling one of them. Then\n"
    "it times, best of R, the whole project's graph document and its compact JSON, GraphML and\n"
    "DOT-with-columns texts, and compares those texts from builds on one and on two threads.\n";

// Every relation of the project has these columns.
constexpr std::string_view k_columns[] = {"id",         "customer_id", "amount",   "status", "created_at",
                                          "updated_at", "category",    "region",   "qty",    "price"};

// The result of `make` is dereferenced unchecked, so callers must pass parts it accepts; the
// generators only pass fixed schemas and numbered table names.
RelationName relation(std::string schema, std::string table) { return *RelationName::make({std::move(schema), std::move(table)}); }

// The generated nodes plus the script that answers for them. `generate` fills both, while
// `generate_dense` fills only `nodes`. Nodes are appended sources first and then wave by wave, so
// a parent stands before its children.
struct Project {
  std::vector<LineageNode> nodes;
  nuv_testing::ScriptedAnalyzer analyzer{"scripted/1", false};
};

std::vector<std::string> all_columns() { return {std::begin(k_columns), std::end(k_columns)}; }

// The SQL of one model over its primary parent `p` and an aggregated secondary parent `q`.
std::string model_sql(std::size_t index, std::string_view primary, std::string_view secondary) {
  const std::string_view statuses[] = {"void", "test", "draft"};
  // The index varies the literals so that models differ in more than their parents. Index 20, for
  // example, gives status 'draft' (20 % 3 = 2), threshold 3 (20 % 17) and factor 3 (1 + 20 % 9),
  // so price is multiplied by 1.3. The factor stays within 1 to 9, which keeps `1.{factor}` at a
  // single decimal. A change to this text needs the matching change in `model_lineage`.
  return fmt::format(
      "with base as (\n"
      "  select p.id, p.customer_id, p.amount, p.status, p.created_at, p.updated_at, p.category, p.region, p.qty, p.price\n"
      "  from {primary} as p\n"
      "  where p.status <> '{status}' and p.qty > {threshold}\n"
      "),\n"
      "totals as (\n"
      "  select q.customer_id, sum(q.amount) as total_amount, count(*) as orders\n"
      "  from {secondary} as q\n"
      "  group by q.customer_id\n"
      ")\n"
      "select b.id,\n"
      "       b.customer_id,\n"
      "       coalesce(t.total_amount, 0) + b.amount * {factor} as amount,\n"
      "       case when b.status = 'done' then 'closed' else b.status end as status,\n"
      "       b.created_at,\n"
      "       greatest(b.updated_at, b.created_at) as updated_at,\n"
      "       upper(b.category) as category,\n"
      "       b.region,\n"
      "       (row_number() over (partition by b.customer_id order by b.created_at))::int + b.qty as qty,\n"
      "       round(b.price * 1.{factor}, 2) as price\n"
      "from base as b\n"
      "left join totals as t on t.customer_id = b.customer_id\n",
      fmt::arg("primary", primary), fmt::arg("secondary", secondary), fmt::arg("status", statuses[index % 3]),
      fmt::arg("threshold", index % 17), fmt::arg("factor", 1 + index % 9));
}

// The lineage a faithful analyzer gives for `model_sql`.
QueryLineage model_lineage(const RelationName& primary, const RelationName& secondary) {
  // The parameter `relation` hides the function of that name inside this lambda.
  auto from = [](const RelationName& relation, std::string_view column) { return ColumnRef{relation, std::string(column)}; };
  QueryLineage lineage;
  for (std::string_view column : k_columns) {
    OutputColumn output;
    output.name = std::string(column);
    // These four columns reach the final select as bare `b.` references. The others pass through
    // an expression there, so their primary input counts as a transformation.
    const bool copied = column == "id" || column == "customer_id" || column == "created_at" || column == "region";
    output.inputs.insert({from(primary, column), copied ? DirectKind::Identity : DirectKind::Transformation});
    // The second source of `amount` is `sum(q.amount)` from the `totals` CTE, hence an aggregation
    // over the secondary parent.
    if (column == "amount") output.inputs.insert({from(secondary, "amount"), DirectKind::Aggregation});
    if (column == "updated_at") output.inputs.insert({from(primary, "created_at"), DirectKind::Transformation});
    // The CASE tests `b.status` and also returns it, so the same column is entered once as a value
    // and once as a condition.
    if (column == "status") output.inputs.insert({from(primary, "status"), IndirectKind::Conditional});
    // The partition and order columns of `row_number()` steer the value of `qty` without being
    // copied into it.
    if (column == "qty") {
      output.inputs.insert({from(primary, "customer_id"), IndirectKind::Window});
      output.inputs.insert({from(primary, "created_at"), IndirectKind::Window});
    }
    // Zero-pads the number of inputs to 64 digits, so an output with one input gets 63 zeros and a
    // 1. Outputs with equally many inputs therefore share a digest.
    output.expression_digest = fmt::format("{:064}", output.inputs.size());
    lineage.outputs.push_back(std::move(output));
  }
  // Columns that decide which rows exist rather than what an output holds: the WHERE of `base`,
  // both sides of the join, and the GROUP BY of `totals`. The secondary `customer_id` appears
  // twice because it is both a join key and a grouping key.
  lineage.row_inputs = {{from(primary, "status"), IndirectKind::Filter},
                        {from(primary, "qty"), IndirectKind::Filter},
                        {from(primary, "customer_id"), IndirectKind::Join},
                        {from(secondary, "customer_id"), IndirectKind::Join},
                        {from(secondary, "customer_id"), IndirectKind::GroupBy}};
  lineage.relations_read = {primary, secondary};
  lineage.row_digest = std::string(64, '0');
  lineage.confidence = nuv_sdk::contracts::sql_lineage::Confidence::Exact;
  return lineage;
}

// Appends the sources, then the models in wave order, registering the scripted lineage of each
// model under its exact SQL text. It needs at least two waves, and enough models that no wave
// stays empty, because each model draws a parent from the wave before its own.
void generate(const Options& options, Project& project) {
  // The standard fixes the sequence of `mt19937`, and the draws below use a plain modulo instead
  // of a library distribution, whose results may differ between implementations. The same seed and
  // sizes thus pick the same parents everywhere.
  std::mt19937 random(options.seed);
  // One source for every 50 models but at least 20: 5000 models get 100 sources, 500 models get
  // 20.
  const std::size_t sources = std::max<std::size_t>(20, options.models / 50);
  // Wave 0 holds the sources, so the models fill the waves after it.
  std::vector<std::vector<std::size_t>> by_wave(options.waves);
  for (std::size_t source = 0; source < sources; ++source) {
    // Sources carry no SQL, only their columns; `write_nodes` writes that absence as null.
    project.nodes.push_back({fmt::format("source.bench.raw.src_{:04}", source), relation("raw", fmt::format("src_{:04}", source)),
                             {}, std::nullopt, all_columns(), NodeKind::Source});
    // Indices are kept rather than pointers, since `nodes` reallocates as it grows.
    by_wave[0].push_back(project.nodes.size() - 1);
  }
  for (std::size_t model = 0; model < options.models; ++model) {
    // Spreads the models evenly over waves 1 to `waves` - 1 by integer division. With 5000 models
    // and 10 waves, model 555 gives 4995 / 5000 = 0 and lands in wave 1, model 556 gives 5004 /
    // 5000 = 1 and lands in wave 2, and model 4999 ends in wave 9.
    const std::size_t wave = 1 + model * (options.waves - 1) / options.models;
    // One parent from the wave before fixes the wave; the second may come from any earlier one.
    const std::vector<std::size_t>& before = by_wave[wave - 1];
    const std::size_t primary = before[random() % before.size()];
    // Only waves below the current one can be drawn. The pick may equal the primary parent, in
    // which case the model joins a relation to an aggregate of itself.
    const std::vector<std::size_t>& earlier = by_wave[random() % wave];
    const std::size_t secondary = earlier[random() % earlier.size()];
    // These references point into `project.nodes` and would dangle after the `push_back` below, so
    // every use of them has to come before it.
    const LineageNode& primary_node = project.nodes[primary];
    const LineageNode& secondary_node = project.nodes[secondary];
    std::string sql = model_sql(model, nuv_core::lineage::to_string(primary_node.relation),
                                nuv_core::lineage::to_string(secondary_node.relation));
    // The script must hold the very text the node carries, and it has to be registered before
    // `sql` is moved into the node.
    project.analyzer.answer(sql, model_lineage(primary_node.relation, secondary_node.relation));
    LineageNode node{fmt::format("model.bench.m_{:02}_{:05}", wave, model), relation("analytics", fmt::format("m_{:05}", model)),
                     {}, std::move(sql), all_columns(), NodeKind::Model};
    node.with_parents({primary_node.name, secondary_node.name});
    project.nodes.push_back(std::move(node));
    by_wave[wave].push_back(project.nodes.size() - 1);
  }
}

// The dense project's 16 columns.
constexpr std::string_view k_dense_columns[] = {"id",       "customer_id", "order_id",   "amount",     "price",     "qty",
                                                "discount", "tax",         "status",     "region",     "category",  "channel",
                                                "created_at", "updated_at", "shipped_at", "score"};

// One dense model: a CTE over each parent, every parent joined, each output an
// aggregate or a CASE over the CTE and one of the joined parents (`x{}` below), grouped.
std::string dense_sql(std::size_t index, const std::vector<std::string>& parents) {
  // Lists all 16 columns with the `p0.` prefix for the `base` CTE, which reads the first parent.
  std::string select_list;
  for (std::string_view column : k_dense_columns) {
    if (!select_list.empty()) select_list += ", ";
    select_list += "p0." + std::string(column);
  }
  // Needs at least two parents, otherwise the modulo in `x` divides by zero. `generate_dense`
  // passes three to five, which leaves two to four joined ones.
  const std::size_t joined = parents.size() - 1;
  // The joined parent an output reads, spread over all of them.
  std::size_t next = 0;
  // Each call names the next joined parent in turn. With four of them, order_id reads p1, amount
  // p2, price p3, qty p4 and discount p1 again. The result depends on the order of the calls, so
  // moving an output line changes which parents the later outputs read.
  auto x = [&]() { return fmt::format("p{}", 1 + (next++ % joined)); };
  const std::string statuses[] = {"void", "test", "draft"};
  std::string sql = fmt::format(
      "with base as (\n"
      "  select {list}\n"
      "  from {first} as p0\n"
      "  where p0.status <> '{status}' and p0.qty > {threshold}\n"
      ")",
      fmt::arg("list", select_list), fmt::arg("first", parents[0]), fmt::arg("status", statuses[index % 3]),
      fmt::arg("threshold", index % 17));
  // Every other parent comes in through a CTE of its own that cleans its columns.
  for (std::size_t parent = 1; parent < parents.size(); ++parent) {
    // Argument 0 numbers the CTE, 1 is the relation it reads and 2 the id threshold. Parent 2 of
    // model 9 becomes `c2` with `q.id > 4`, from 2 + 9 % 7.
    sql += fmt::format(
        ",\nc{0} as (\n"
        "  select q.id, q.customer_id, q.order_id, coalesce(q.amount, 0) as amount, q.price, q.qty,\n"
        "         case when q.discount < 0 then 0 when q.discount > q.amount then q.amount else q.discount end as discount,\n"
        "         round(q.tax, 2) as tax, lower(q.status) as status,\n"
        "         case when q.region in ('eu', 'uk') then 'eu' when q.region is null then 'unknown' else q.region end as region,\n"
        "         q.category, coalesce(nullif(q.channel, ''), 'direct') as channel, q.created_at, q.updated_at, q.shipped_at,\n"
        "         case when q.score between 0 and 100 then q.score else null end as score\n"
        "  from {1} as q\n"
        "  where q.created_at is not null and q.id > {2}\n"
        ")",
        parent, parents[parent], parent + index % 7);
  }
  sql += "\n";
  // These two are the only outputs outside an aggregate, and they are exactly the GROUP BY keys at
  // the end. PostgreSQL rejects an ungrouped column here, so any further output has to be
  // aggregated.
  sql += "select b.id,\n       b.customer_id,\n";
  sql += fmt::format("       max({}.order_id) as order_id,\n", x());
  sql += fmt::format("       sum(case when b.status = 'done' then b.amount + coalesce({}.amount, 0) else 0 end) as amount,\n", x());
  sql += fmt::format("       avg({}.price * {}) as price,\n", x(), 1 + index % 5);
  sql += fmt::format("       count(distinct {}.qty) as qty,\n", x());
  sql += fmt::format("       sum(coalesce({}.discount, 0) * b.qty) as discount,\n", x());
  {
    // Held in a variable because the expression names the parent twice, and a second call of `x`
    // would move on to the next one.
    const std::string p = x();
    sql += fmt::format("       max(case when {0}.region = 'eu' then b.tax * 1.2 when {0}.region = 'us' then b.tax else 0 end) as tax,\n", p);
  }
  // The fallback is `min(b.status)` since `status` is not a grouping key. This output reads no
  // joined parent, so it does not advance `x`.
  sql += "       case when count(*) > 10 then 'big' when sum(b.amount) > 100 then 'mid' else min(b.status) end as status,\n";
  sql += fmt::format("       min(coalesce({}.region, b.region)) as region,\n", x());
  sql += "       max(upper(b.category)) as category,\n";
  sql += fmt::format("       string_agg(distinct {}.channel, ',') as channel,\n", x());
  sql += fmt::format("       min(least(b.created_at, {}.created_at)) as created_at,\n", x());
  sql += fmt::format("       max(greatest(b.updated_at, {}.updated_at)) as updated_at,\n", x());
  sql += "       max(b.shipped_at) filter (where b.status = 'shipped') as shipped_at,\n";
  {
    const std::string p = x();
    sql += fmt::format("       sum(case when {0}.score > 0 then {0}.score else 0 end)::numeric(12, 2) as score\n", p);
  }
  sql += "from base as b\n";
  for (std::size_t parent = 1; parent < parents.size(); ++parent) {
    const std::string p = fmt::format("p{}", parent);
    // Gives each joined parent its own kind of join condition. A model of three parents uses the
    // first two cases, and a fourth and fifth parent add the third case and the default.
    switch (parent % 4) {
      case 1: sql += fmt::format("join c{0} as {1} on {1}.id = b.id\n", parent, p); break;
      case 2: sql += fmt::format("left join c{0} as {1} on {1}.customer_id = b.customer_id and {1}.region = b.region\n", parent, p); break;
      // Refers to `p1`, which is already in scope because the loop goes upwards and joins parent 1
      // first.
      case 3: sql += fmt::format("left join c{0} as {1} on {1}.order_id = p1.order_id\n", parent, p); break;
      default: sql += fmt::format("left join c{0} as {1} on {1}.id = b.id and {1}.status = b.status\n", parent, p); break;
    }
  }
  sql += fmt::format("where b.created_at >= date '2020-01-01' and b.amount > {}\n", index % 11);
  sql += "group by b.id, b.customer_id\nhaving count(*) > 0\n";
  return sql;
}

// Builds waves as `generate` does, with the same demands on the number of waves and models, but
// over a fixed set of sources and with more parents. No answers are scripted, so the nodes can
// only be analysed by a real analyzer.
void generate_dense(const Options& options, Project& project) {
  std::mt19937 random(options.seed);
  constexpr std::size_t k_sources = 250;
  const std::vector<std::string> columns(std::begin(k_dense_columns), std::end(k_dense_columns));
  std::vector<std::vector<std::size_t>> by_wave(options.waves);
  for (std::size_t source = 0; source < k_sources; ++source) {
    project.nodes.push_back({fmt::format("source.bench.raw.src_{:04}", source), relation("raw", fmt::format("src_{:04}", source)),
                             {}, std::nullopt, columns, NodeKind::Source});
    by_wave[0].push_back(project.nodes.size() - 1);
  }
  for (std::size_t model = 0; model < options.models; ++model) {
    const std::size_t wave = 1 + model * (options.waves - 1) / options.models;
    // The first parent, from the wave before, fixes the wave; the others come from any earlier one.
    std::vector<std::size_t> parents{by_wave[wave - 1][random() % by_wave[wave - 1].size()]};
    // Three, four or five parents, the one already chosen included.
    const std::size_t count = 3 + random() % 3;
    // Draws until enough different parents are found. This ends because wave 0 can be drawn for
    // every model and alone holds 250 nodes, far more than the five needed at most.
    while (parents.size() < count) {
      const std::vector<std::size_t>& earlier = by_wave[random() % wave];
      const std::size_t parent = earlier[random() % earlier.size()];
      // A repeated pick is dropped and drawn again, so each join of a model reads a different
      // relation.
      if (std::find(parents.begin(), parents.end(), parent) == parents.end()) parents.push_back(parent);
    }
    std::vector<std::string> relations;
    std::vector<std::string> names;
    // Both lists follow the order of `parents`: relations go into the SQL, where the first becomes
    // `base`, and names become the links of the graph.
    for (const std::size_t parent : parents) {
      relations.push_back(nuv_core::lineage::to_string(project.nodes[parent].relation));
      names.push_back(project.nodes[parent].name);
    }
    LineageNode node{fmt::format("model.bench.m_{:02}_{:05}", wave, model), relation("analytics", fmt::format("m_{:05}", model)),
                     {}, dense_sql(model, relations), columns, NodeKind::Model};
    node.with_parents(std::move(names));
    project.nodes.push_back(std::move(node));
    by_wave[wave].push_back(project.nodes.size() - 1);
  }
}

// Builds the whole JSON array in memory and then writes it in one go. Returns false if the file
// cannot be opened.
bool write_nodes(const std::vector<LineageNode>& nodes, const std::string& path) {
  nuv_core::json::Writer out(true);
  out.begin_array();
  for (const LineageNode& node : nodes) {
    out.begin_object();
    out.key("name").string(node.name);
    out.key("relation").string(nuv_core::lineage::to_string(node.relation));
    out.key("parents").string_array(node.parents);
    out.key("sql");
    // Null marks a node without SQL, as the sources are, which keeps it distinct from a node with
    // empty text.
    node.sql ? out.string(*node.sql) : out.null();
    out.key("columns");
    node.columns ? out.string_array(*node.columns) : out.null();
    out.key("kind").string(nuv_lineage::graph::to_string(node.kind));
    out.end_object();
  }
  out.end_array();
  std::ofstream file(path, std::ios::binary);
  file << out.text() << '\n';
  return static_cast<bool>(file);
}

// Accepts only plain decimal digits that fill the whole text. `12x` fails because parsing stops
// before the end, and empty text, a sign or a number too large for `size_t` fail with an error
// code. After a failure `value` may still have been changed, as `12x` leaves 12 in it.
bool parse_count(std::string_view text, std::size_t& value) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

using Clock = std::chrono::steady_clock;

double milliseconds_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

nuv_lineage::exports::GraphDocument whole_document(const nuv_lineage::graph::ColumnGraph& graph) {
  // The callback hands back each id unchanged.
  return graph.document([](std::string_view id) { return std::string(id); }, {});
}

// The three texts of the whole document: compact JSON, GraphML, DOT with columns.
std::vector<std::string> export_texts(const nuv_lineage::graph::ColumnGraph& graph) {
  const nuv_lineage::exports::GraphDocument document = whole_document(graph);
  std::string json;
  document.append_compact_json(json);
  // The order is fixed, as `same_exports_on_one_and_two_threads` compares the lists position by
  // position.
  return {std::move(json), document.to_graphml(), document.to_dot(true)};
}

// Times the document and each text, best of `repeat`, and prints the figures.
void time_exports(const nuv_lineage::graph::ColumnGraph& graph, std::size_t repeat) {
  double document_ms = 0;
  double json_ms = 0;
  double graphml_ms = 0;
  double dot_ms = 0;
  std::size_t bytes[3] = {0, 0, 0};
  // The first round overwrites the initial 0, which would otherwise win every `min`. With `repeat`
  // at 0 the figures would stay 0; `main` only accepts 1 or more.
  auto best = [](double& slot, double value, std::size_t round) { slot = round == 0 ? value : std::min(slot, value); };
  for (std::size_t round = 0; round < repeat; ++round) {
    Clock::time_point start = Clock::now();
    const nuv_lineage::exports::GraphDocument document = whole_document(graph);
    best(document_ms, milliseconds_since(start), round);
    start = Clock::now();
    // A fresh string in each round, so the timing includes growing the buffer and not just
    // refilling one already large enough.
    std::string json;
    document.append_compact_json(json);
    best(json_ms, milliseconds_since(start), round);
    start = Clock::now();
    const std::string graphml = document.to_graphml();
    best(graphml_ms, milliseconds_since(start), round);
    start = Clock::now();
    const std::string dot = document.to_dot(true);
    best(dot_ms, milliseconds_since(start), round);
    bytes[0] = json.size();
    bytes[1] = graphml.size();
    bytes[2] = dot.size();
    if (round == 0) {
      fmt::print("document: {} nodes, {} node edges, {} column edges\n", document.nodes.size(), document.node_edges.size(),
                 document.column_edges.size());
    }
  }
  fmt::print("document {:.1f} ms; compact JSON {:.1f} ms ({} bytes), GraphML {:.1f} ms ({} bytes), DOT with columns {:.1f} ms "
             "({} bytes) (best of {} each)\n",
             document_ms, json_ms, bytes[0], graphml_ms, bytes[1], dot_ms, bytes[2], repeat);
  // Sums of the separate best times, which may come from different rounds, not the time of one
  // combined run.
  fmt::print("document + JSON {:.1f} ms, document + GraphML {:.1f} ms, document + DOT with columns {:.1f} ms\n",
             document_ms + json_ms, document_ms + graphml_ms, document_ms + dot_ms);
}

// Builds on one and on two threads (fresh caches) and compares the three texts byte for byte.
bool same_exports_on_one_and_two_threads(const Project& project,
                                         const nuv_sdk::contracts::sql_lineage::SqlLineageAnalyzer& analyzer) {
  std::vector<std::vector<std::string>> texts;
  for (const std::size_t threads : {1, 2}) {
    // TBB applies the smallest limit among the live controls, so this one takes full effect only
    // if no stricter control exists. `run` releases its own before calling.
    const tbb::global_control pool(tbb::global_control::max_allowed_parallelism, threads);
    // A new cache per pass, so that the second build does its own work instead of reading back
    // results of the first.
    const nuv_lineage::cache::MemoryCache cache;
    auto built = nuv_lineage::build::build(project.nodes, analyzer, cache);
    // A failed build counts as a mismatch, and the caller reports it as such.
    if (!built) return false;
    texts.push_back(export_texts(built->graph));
  }
  return texts[0] == texts[1];
}

// One entry per build in each vector, so both have the same length.
struct Times {
  std::vector<double> wall;  // milliseconds
  std::vector<double> cpu;
};

// Returns the exit code: 0 on success, 1 if the file cannot be written, a build fails or the
// exports differ between thread counts.
int run(const Options& options) {
  Project project;
  if (options.dense) {
    generate_dense(options, project);
  } else {
    generate(options, project);
  }
  if (!options.write_nodes.empty() && !write_nodes(project.nodes, options.write_nodes)) {
    fmt::print(stderr, "cannot write {}\n", options.write_nodes);
    return 1;
  }
  const nuv_provider_sqlparser::SqlparserAnalyzer postgres(nuv_provider_sqlparser::dialect::SqlDialect::Postgres);
  // The cast gives both branches of the conditional the common base type, so the reference binds
  // to the chosen analyzer itself; the two concrete types do not convert to each other.
  const nuv_sdk::contracts::sql_lineage::SqlLineageAnalyzer& analyzer =
      options.real_analyzer || options.dense ? static_cast<const nuv_sdk::contracts::sql_lineage::SqlLineageAnalyzer&>(postgres) : project.analyzer;
  // Optional, so that the pool keeps its default size when no thread count is given and the limit
  // can be lifted before the last check.
  std::optional<tbb::global_control> pool;
  if (options.threads > 0) pool.emplace(tbb::global_control::max_allowed_parallelism, options.threads);

  // Wall time, and the process's CPU time, which a loaded machine disturbs less.
  auto timed = [&](const nuv_lineage::cache::LineageCache& cache, Times& times) {
    const Clock::time_point start = Clock::now();
    const std::clock_t cpu_start = std::clock();
    auto built = nuv_lineage::build::build(project.nodes, analyzer, cache);
    // CPU time adds up over the threads, so on a multi-threaded build it can exceed the wall time.
    // At 1,000,000 ticks a second, 250,000 ticks give 250 ms.
    times.cpu.push_back(1000.0 * static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC);
    times.wall.push_back(milliseconds_since(start));
    if (!built) fmt::print(stderr, "{}\n", nuv_lineage::build::to_string(built.error()));
    return built;
  };
  Times cold;
  Times warm;
  std::unique_ptr<nuv_lineage::cache::MemoryCache> cache;
  for (std::size_t round = 0; round < options.repeat; ++round) {
    // Each cold round starts empty. The previous cache is released here, outside the timed part,
    // and the last one survives the loop to serve the warm builds.
    cache = std::make_unique<nuv_lineage::cache::MemoryCache>();
    auto built = timed(*cache, cold);
    if (!built) return 1;
    if (round == 0) {
      fmt::print("nodes {} (models {}), waves {}, analyzed {}, opaque {}, threads {}, analyzer {}\n", project.nodes.size(),
                 options.models, built->waves, built->analyzed, built->opaque,
                 options.threads == 0 ? std::string("default") : fmt::format("{}", options.threads), analyzer.analyzer_version());
    }
  }
  const std::size_t warm_rounds = options.warm_repeat > 0 ? options.warm_repeat : options.repeat;
  for (std::size_t round = 0; round < warm_rounds; ++round) {
    auto built = timed(*cache, warm);
    if (!built) return 1;
    // The filled cache should leave nothing to analyse. A warm build that analyses nodes is only
    // reported, and its time still counts.
    if (built->analyzed != 0) fmt::print(stderr, "warm build analysed {} nodes\n", built->analyzed);
  }
  // Takes a copy because sorting would reorder the recorded times. Times 5, 1, 3 give 3, and 1, 2,
  // 3, 10 give (2 + 3) / 2 = 2.5. The list must not be empty.
  auto median = [](std::vector<double> times) {
    std::sort(times.begin(), times.end());
    const std::size_t middle = times.size() / 2;
    return times.size() % 2 == 1 ? times[middle] : (times[middle - 1] + times[middle]) / 2;
  };
  auto least = [](const std::vector<double>& times) { return *std::min_element(times.begin(), times.end()); };
  auto most = [](const std::vector<double>& times) { return *std::max_element(times.begin(), times.end()); };
  for (const auto& [name, times] : {std::pair<const char*, const Times*>{"cold", &cold}, {"warm", &warm}}) {
    fmt::print("{} build: median {:.1f} ms wall, {:.1f} ms cpu; best {:.1f} ms wall, {:.1f} ms cpu; worst {:.1f} ms wall (of {})\n",
               name, median(times->wall), median(times->cpu), least(times->wall), least(times->cpu), most(times->wall),
               times->wall.size());
  }
  if (options.builds_only) return 0;
  // An untimed build on the filled cache, needed because the graphs of the timed builds were
  // dropped at the end of their rounds.
  auto built = nuv_lineage::build::build(project.nodes, analyzer, *cache);
  if (!built) return 1;
  time_exports(built->graph, options.repeat);
  // Lifts the `--threads` limit first: with it at 1, the two-thread pass below would also run on
  // one thread and the comparison would show nothing.
  pool.reset();
  const bool same = same_exports_on_one_and_two_threads(project, analyzer);
  fmt::print("same JSON, GraphML and DOT bytes from builds on 1 and 2 threads: {}\n", same ? "yes" : "NO");
  return same ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int index = 1; index < argc; ++index) {
    const std::string_view flag = argv[index];
    if (flag == "--help" || flag == "-h") {
      fmt::print("{}", k_usage);
      return 0;
    }
    // Handled before the value check because this flag takes no value.
    if (flag == "--builds-only") {
      options.builds_only = true;
      continue;
    }
    if (index + 1 >= argc) {
      fmt::print(stderr, "{}", k_usage);
      return 2;
    }
    const std::string_view value = argv[++index];
    std::size_t number = 0;
    // Tried on every value, but only the numeric options look at the result, so a file name may be
    // anything.
    const bool counted = parse_count(value, number);
    if (flag == "--write-nodes") {
      options.write_nodes = std::string(value);
    } else if (flag == "--analyzer" && (value == "scripted" || value == "postgres")) {
      options.real_analyzer = value == "postgres";
    } else if (flag == "--shape" && (value == "thin" || value == "dense")) {
      options.dense = value == "dense";
    } else if (counted && flag == "--models") {
      options.models = number;
    } else if (counted && number > 1 && flag == "--waves") {
      // Two is the least that works: wave 0 holds the sources, and the models need one after it.
      options.waves = number;
    } else if (counted && flag == "--threads") {
      options.threads = number;
    } else if (counted && number > 0 && flag == "--warm-repeat") {
      options.warm_repeat = number;
    } else if (counted && number > 0 && flag == "--repeat") {
      options.repeat = number;
    } else if (counted && flag == "--seed") {
      // Keeps the low 32 bits, so 4294967303 gives the same project as 7.
      options.seed = static_cast<std::uint32_t>(number);
    } else {
      fmt::print(stderr, "{}", k_usage);
      return 2;
    }
  }
  // The models must fill `waves` - 1 waves with at least one each, or a later model would draw its
  // parent from an empty wave. Ten waves need nine models. As `waves` is at least 2, this also
  // turns away zero models.
  if (options.models + 1 < options.waves) {
    fmt::print(stderr, "need at least as many models as waves\n");
    return 2;
  }
  return run(options);
}
