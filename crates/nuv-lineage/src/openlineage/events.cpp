/*
 * Turns a column graph into OpenLineage events, one JSON value per node, save for seeds and
 * sources without lineage. events hands each node to event, which lists the input datasets, the
 * output dataset and, for a traced node, the column lineage facet that facet and input_fields
 * build. The options choose between run events, which carry an id from run_id, and job events,
 * which have none. The event time also comes from the options, so the same graph and options give
 * the same events.
 */
#include <nuv_lineage/openlineage/events.hpp>

#include <nuv_lineage/graph/column_graph.hpp>

#include <nuv_core/state/digest.hpp>
#include <nuv_core/text/case.hpp>

#include <map>
#include <set>
#include <utility>

namespace nuv_lineage::openlineage {
namespace {

using nuv_core::json::Array;
using nuv_core::json::Member;
using nuv_core::json::Object;
using nuv_core::json::Value;
using nuv_core::lineage::ColumnRef;
using nuv_core::lineage::DirectKind;
using nuv_core::lineage::EdgeKind;
using nuv_core::lineage::RelationName;
using nuv_sdk::contracts::sql_lineage::ColumnInput;
using nuv_sdk::contracts::sql_lineage::QueryLineage;

// The subtype as OpenLineage names it: ours in upper case ("GROUP_BY" for "group_by").
std::string subtype_name(const EdgeKind& kind) {
  // The generic visitor lets overload resolution pick the to_string of whichever enumeration the
  // kind holds.
  return nuv_core::text::upper_case(std::visit([](auto sub) { return nuv_core::lineage::to_string(sub); }, kind));
}

Value transformation(const EdgeKind& kind) {
  return Object{{"type", std::holds_alternative<DirectKind>(kind) ? "DIRECT" : "INDIRECT"},
                {"subtype", subtype_name(kind)},
                {"description", ""},
                {"masking", false}};
}

Value dataset(const Options& options, const RelationName& relation) {
  return Object{{"namespace", options.dataset_namespace}, {"name", nuv_core::lineage::to_string(relation)}};
}

// Compares the columns pointed at, not the addresses, so equal columns stored in different places
// share one entry and the order doesn't depend on memory layout.
struct ByColumn {
  bool operator()(const ColumnRef* left, const ColumnRef* right) const { return *left < *right; }
};

// One input field per column of the pairs, in column order, with its distinct kinds in kind order.
template <class Pairs>
Value input_fields(const Options& options, const Pairs& pairs) {
  std::map<const ColumnRef*, std::set<EdgeKind>, ByColumn> kinds;
  // Keeps the address of each column until the fields are written: the callback has to pass
  // references into the lineage, not temporaries.
  pairs([&kinds](const ColumnRef& column, const EdgeKind& kind) { kinds[&column].insert(kind); });
  Array fields;
  fields.reserve(kinds.size());
  for (const auto& [column, column_kinds] : kinds) {
    Array transformations;
    transformations.reserve(column_kinds.size());
    for (const EdgeKind& kind : column_kinds) transformations.push_back(transformation(kind));
    fields.push_back(Object{{"namespace", options.dataset_namespace},
                            {"name", nuv_core::lineage::to_string(column->relation)},
                            {"field", column->column},
                            {"transformations", std::move(transformations)}});
  }
  return fields;
}

Value facet(const Options& options, const QueryLineage& lineage) {
  // Used twice: merged into each output's fields when the options ask for it, and listed once for
  // the dataset as a whole.
  auto each_row_input = [&lineage](auto&& add) {
    for (const auto& [column, kind] : lineage.row_inputs) add(column, EdgeKind{kind});
  };
  Object fields;
  for (const auto& output : lineage.outputs) {
    Value inputs = input_fields(options, [&](auto&& add) {
      for (const auto& [column, kind] : output.inputs) add(column, kind);
      if (options.indirect_in_fields) each_row_input(add);
    });
    // A repeated output name keeps the place of its first occurrence and takes the last value.
    fields.insert_or_assign(output.name, Object{{"inputFields", std::move(inputs)}});
  }
  return Object{{"_producer", options.producer_uri},
                {"_schemaURL", k_column_lineage_facet_schema},
                {"fields", std::move(fields)},
                {"dataset", input_fields(options, each_row_input)}};
}

Value event(const graph::NodeLineage& node, const Options& options) {
  Array inputs;
  // An analysed node lists what its query reads, even when opaque; without an analysis its parent
  // relations are listed.
  if (node.lineage) {
    inputs.reserve(node.lineage->relations_read.size());
    for (const RelationName& relation : node.lineage->relations_read) inputs.push_back(dataset(options, relation));
  } else {
    inputs.reserve(node.parent_relations.size());
    for (const RelationName& relation : node.parent_relations) inputs.push_back(dataset(options, relation));
  }
  Value output = dataset(options, node.relation);
  // An opaque analysis gives the event its inputs but no column facet.
  if (node.lineage && !node.lineage->opaque) {
    output.as_object()->insert_or_assign("facets", Object{{"columnLineage", facet(options, *node.lineage)}});
  }
  std::vector<Member> members;
  // Five shared members and three more for a run event; a job event has six.
  members.reserve(8);
  members.push_back({"eventTime", options.event_time});
  members.push_back({"producer", options.producer_uri});
  members.push_back({"job", Object{{"namespace", options.job_namespace}, {"name", node.name}}});
  members.push_back({"inputs", std::move(inputs)});
  members.push_back({"outputs", Array{std::move(output)}});
  if (options.run_events) {
    members.push_back({"schemaURL", k_run_event_schema});
    members.push_back({"eventType", "COMPLETE"});
    members.push_back({"run", Object{{"runId", run_id(options.job_namespace, node.name, node.cache_key)}}});
  } else {
    members.push_back({"schemaURL", k_job_event_schema});
  }
  return Object(std::move(members));
}

// Expects lower-case digits: 'a' gives 10, but 'A' would give -22.
int hex_value(char digit) { return digit <= '9' ? digit - '0' : digit - 'a' + 10; }

}  // namespace

// Hashes the namespace, node id and cache key and shapes the first 16 bytes of the digest as a
// UUID, so the same three give the same id again. A node without a key has a text that ends in the
// second slash.
std::string run_id(std::string_view job_namespace, std::string_view node_id, const std::optional<std::string>& cache_key) {
  std::string text;
  // Two slashes and a key of 64 hex digits.
  text.reserve(job_namespace.size() + node_id.size() + 66);
  text.append(job_namespace).append("/").append(node_id).append("/");
  if (cache_key) text += *cache_key;
  const std::string digest = nuv_core::state::sha256_hex(text);
  unsigned char bytes[16];
  for (std::size_t at = 0; at < 16; ++at) {
    // Two digits make one byte: "a7" gives 10 * 16 + 7 = 167.
    bytes[at] = static_cast<unsigned char>(hex_value(digest[2 * at]) * 16 + hex_value(digest[2 * at + 1]));
  }
  // The upper half of byte 6 holds the UUID version, here 5, so 0xC3 becomes 0x53. The top two
  // bits of byte 8 hold the variant, binary 10, so 0xFF becomes 0xBF.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x50);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  constexpr std::string_view k_digits = "0123456789abcdef";
  std::string uuid;
  uuid.reserve(36);
  for (std::size_t at = 0; at < 16; ++at) {
    // Gives the 8-4-4-4-12 layout: 32 digits and four hyphens, the 36 characters reserved.
    if (at == 4 || at == 6 || at == 8 || at == 10) uuid += '-';
    uuid += k_digits[bytes[at] >> 4];
    uuid += k_digits[bytes[at] & 0x0F];
  }
  return uuid;
}

std::vector<Value> events(const graph::ColumnGraph& graph, const Options& options) {
  std::vector<Value> all;
  all.reserve(graph.nodes().size());
  for (const auto& [id, node] : graph.nodes()) {
    // These appear only as input datasets of the nodes that read them.
    if (!node.lineage && (node.kind == graph::NodeKind::Seed || node.kind == graph::NodeKind::Source)) continue;
    all.push_back(event(node, options));
  }
  return all;
}

}  // namespace nuv_lineage::openlineage
