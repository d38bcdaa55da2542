/*
 * Checks the OpenLineage events made from a column graph, mostly by comparing compact JSON text,
 * so key order counts as well as content. One small project gives an event for each model, ordered
 * by node name, and none for its seed and source, which have no lineage or parents. The options
 * then switch between job and run events, and between listing row inputs under "dataset" or inside
 * the fields. The last test fixes run ids to known values and shows what they depend on.
 */
#include <nuv_lineage/openlineage/events.hpp>

#include <nuv_lineage/graph/column_graph.hpp>

#include "lineage_fixtures.hpp"

#include <nuv_core/json/writer.hpp>

#include <gtest/gtest.h>

namespace nuv_lineage::openlineage {
namespace {

using namespace lineage_test;
using graph::ColumnGraph;
namespace json = nuv_core::json;

// The event time is a fixed text, so the same graph and options can be compared byte for byte
// between calls.
Options options(bool run_events = false, bool indirect_in_fields = false) {
  return {.dataset_namespace = "duckdb://shop",
          .job_namespace = "jobs",
          .producer_uri = "https://example.test/nuv",
          .event_time = "2026-01-02T03:04:05Z",
          .indirect_in_fields = indirect_in_fields,
          .run_events = run_events};
}

// orders reads m.raw and m.other: id identity from raw.id and filtered on raw.id, total from
// other.b and raw.amount; py has no lineage but two declared parents; broken is opaque.
ColumnGraph project() {
  // The two inputs of total lie in different relations, and id is both copied from and filtered on
  // the same column. That lets the tests see input ordering and the merging of two kinds on one
  // field.
  NodeLineage orders = node(
      "model.p.orders", "m.orders", NodeKind::Model,
      query({out("id", {{col("m.raw", "id"), k_identity}}),
             out("total", {{col("m.raw", "amount"), k_aggregation}, {col("m.other", "b"), k_transformation}})},
            {{col("m.raw", "id"), k_filter}}, {rel("m.raw"), rel("m.other")}),
      {"id", "total"});
  // The key is set on the finished node because the node helper takes no cache key.
  orders.cache_key = std::string(64, 'a');
  // broken declares m.other but its opaque lineage reads m.raw, so the event shows which of the
  // two was used as input.
  return graph_of({
      node("seed.p.raw", "m.raw", NodeKind::Seed, std::nullopt, {"id", "amount"}),
      node("source.p.other", "m.other", NodeKind::Source, std::nullopt, {"b"}),
      std::move(orders),
      node("model.p.py", "m.py", NodeKind::Model, std::nullopt, {}, {rel("m.raw"), rel("m.other")}),
      node("model.p.broken", "m.broken", NodeKind::Model, opaque_query({rel("m.raw")}), {}, {rel("m.other")}),
  });
}

std::vector<std::string> lines(const std::vector<json::Value>& events) {
  std::vector<std::string> texts;
  for (const json::Value& event : events) texts.push_back(json::to_compact(event));
  return texts;
}

// A graph without nodes gives an empty list rather than an event with empty parts.
TEST(OpenLineageEvents, EmptyGraphHasNone) { EXPECT_TRUE(events(ColumnGraph::from_nodes({}), options()).empty()); }

TEST(OpenLineageEvents, JobEventsExactly) {
  // The head and tail shared by the three expected events are kept apart, so each entry below
  // spells out just its job name, inputs and outputs.
  const std::string prefix = R"({"eventTime":"2026-01-02T03:04:05Z","producer":"https://example.test/nuv","job":{"namespace":"jobs",)";
  const std::string job_event = R"(,"schemaURL":"https://openlineage.io/spec/2-0-2/OpenLineage.json#/$defs/JobEvent"})";
  const std::string facet_head = R"("facets":{"columnLineage":{"_producer":"https://example.test/nuv","_schemaURL":)"
                                 R"("https://openlineage.io/spec/facets/1-2-0/ColumnLineageDatasetFacet.json#/$defs/ColumnLineageDatasetFacet",)";
  const std::string identity = R"({"type":"DIRECT","subtype":"IDENTITY","description":"","masking":false})";
  const std::string filter = R"({"type":"INDIRECT","subtype":"FILTER","description":"","masking":false})";
  // Builds one input field. The transformations text is pasted in as it is, so a caller can pass
  // several objects joined by commas.
  auto field = [](std::string_view relation, std::string_view column, const std::string& transformations) {
    return R"({"namespace":"duckdb://shop","name":")" + std::string(relation) + R"(","field":")" + std::string(column) +
           R"(","transformations":[)" + transformations + "]}";
  };
  // m.other comes before m.raw although the fixture names raw first, because input fields are
  // sorted by relation.
  const std::string total = R"("total":{"inputFields":[)" +
                            field("m.other", "b", R"({"type":"DIRECT","subtype":"TRANSFORMATION","description":"","masking":false})") +
                            "," +
                            field("m.raw", "amount", R"({"type":"DIRECT","subtype":"AGGREGATION","description":"","masking":false})") +
                            "]}";
  // The events follow the node names: model.p.broken, model.p.orders, model.p.py. Later lookups by
  // index, such as at(1) for orders, rely on this.
  const std::vector<std::string> expected = {
      // Opaque: inputs are what it reads, no facet.
      prefix + R"("name":"model.p.broken"},"inputs":[{"namespace":"duckdb://shop","name":"m.raw"}],)"
               R"("outputs":[{"namespace":"duckdb://shop","name":"m.broken"}])" +
          job_event,
      // Input fields by relation, then column; the filter only under "dataset".
      prefix + R"("name":"model.p.orders"},"inputs":[{"namespace":"duckdb://shop","name":"m.other"},)"
               R"({"namespace":"duckdb://shop","name":"m.raw"}],"outputs":[{"namespace":"duckdb://shop","name":"m.orders",)" +
          facet_head + R"("fields":{"id":{"inputFields":[)" + field("m.raw", "id", identity) + "]}," + total +
          R"(},"dataset":[)" + field("m.raw", "id", filter) + "]}}}]" + job_event,
      // No lineage: the declared parents in their order.
      prefix + R"("name":"model.p.py"},"inputs":[{"namespace":"duckdb://shop","name":"m.raw"},)"
               R"({"namespace":"duckdb://shop","name":"m.other"}],"outputs":[{"namespace":"duckdb://shop","name":"m.py"}])" +
          job_event,
  };
  // Comparing the whole list also proves that the seed and the source add no events of their own.
  EXPECT_EQ(lines(events(project(), options())), expected);

  // With the row inputs in the fields, raw.id reaches `id` both ways: one field, two kinds.
  const std::string with_rows = lines(events(project(), options(false, true))).at(1);
  // The identity and the filter share one input field, with the direct kind first.
  EXPECT_NE(with_rows.find(R"("id":{"inputFields":[)" + field("m.raw", "id", identity + "," + filter) + "]}"),
            std::string::npos)
      << with_rows;
  // total does not read raw.id itself, so the filter adds a new input field. It follows raw.amount
  // because amount sorts before id, and the closing brackets show that it is the last one.
  EXPECT_NE(with_rows.find(field("m.raw", "amount", R"({"type":"DIRECT","subtype":"AGGREGATION","description":"","masking":false})") +
                           "," + field("m.raw", "id", filter) + "]}"),
            std::string::npos)
      << with_rows;
}

TEST(OpenLineageEvents, FacetEdges) {
  // A repeated output name keeps its first place with the last inputs; no row inputs, empty dataset;
  // an output without inputs has an empty list; a seed with lineage gets an event.
  const ColumnGraph graph = graph_of({node(
      "seed.s", "m.s", NodeKind::Seed,
      query({out("a", {{col("m.x", "p"), k_identity}}), out("b", {}), out("a", {{col("m.x", "q"), k_identity}})}, {}, {}))});
  // A seed without lineage gets no event in the project above; this one has a lineage, so at(0)
  // finds its event.
  const std::string line = lines(events(graph, options())).at(0);
  // The field is q, from the second output named a, while a still stands ahead of b.
  EXPECT_NE(line.find(R"("fields":{"a":{"inputFields":[{"namespace":"duckdb://shop","name":"m.x","field":"q",)"), std::string::npos)
      << line;
  // The text runs from b straight into the dataset, so a is not written a second time after b.
  EXPECT_NE(line.find(R"("b":{"inputFields":[]}},"dataset":[]})"), std::string::npos) << line;
  // An empty lineage is not an opaque one: the facet is still written, with nothing in it.
  const ColumnGraph empty_query = graph_of({node("model.e", "m.e", NodeKind::Model, query({}, {}, {}))});
  EXPECT_NE(lines(events(empty_query, options())).at(0).find(R"("fields":{},"dataset":[])"), std::string::npos);
}

TEST(OpenLineageEvents, RunEventsWithStableRunIds) {
  const std::vector<json::Value> run = events(project(), options(true));
  // One event for each of broken, orders and py, as with job events.
  ASSERT_EQ(run.size(), 3u);
  std::vector<std::string> keys;
  for (const auto& member : run[0].as_object()->members()) keys.push_back(member.key.str());
  // The run members come after the ones a job event has, so eventType and run stand behind
  // schemaURL.
  EXPECT_EQ(keys, (std::vector<std::string>{"eventTime", "producer", "job", "inputs", "outputs", "schemaURL", "eventType", "run"}));
  EXPECT_EQ(*run[0].find("schemaURL")->as_string(), k_run_event_schema);
  EXPECT_EQ(*run[0].find("eventType")->as_string(), "COMPLETE");
  // "jobs/model.p.py/" (no compiled SQL, no cache key) and "jobs/model.p.orders/" + the key.
  EXPECT_EQ(*run[2].find("run")->find("runId")->as_string(), "2b830005-ef6b-521e-9c4e-6d1859b8cc7b");
  // The loop joins 32 pairs into a key of 64 characters. It differs from the key in the fixture,
  // so this id is computed by a direct call and not read from the events.
  EXPECT_EQ(run_id("jobs", "model.p.orders", []() {
              std::string key;
              for (int pair = 0; pair < 32; ++pair) key += "ab";
              return key;
            }()),
            "cece43f3-1e5a-5341-ae69-6c0c4df1a1c1");

  // Only the job namespace changes. It is part of the text behind the run id, so each of the ids
  // must change with it.
  Options other = options(true);
  other.job_namespace = "other";
  const std::vector<json::Value> moved = events(project(), other);
  // Building the events again gives the same text, so the ids depend on the input and not on
  // chance or the clock.
  EXPECT_EQ(lines(events(project(), options(true))), lines(run));
  for (std::size_t at = 0; at < run.size(); ++at) {
    const std::string id = *run[at].find("run")->find("runId")->as_string();
    EXPECT_NE(id, *moved[at].find("run")->find("runId")->as_string());
    // A UUID in text form has 32 hex digits and 4 dashes. The size is asserted first because the
    // checks below index into the text.
    ASSERT_EQ(id.size(), 36u);
    // Position 14 follows the second dash and holds the UUID version; 5 marks an id derived by
    // hashing a name with SHA-1.
    EXPECT_EQ(id[14], '5') << id;
    // Position 19 follows the third dash and holds the variant, whose two top bits are 10, leaving
    // the digits 8, 9, a and b.
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
  }
}

}  // namespace
}  // namespace nuv_lineage::openlineage
