#pragma once
// How the lineage derived from SQL compares, model by model, with the column lineage the
// warehouse observed: a verdict, the edges found on one side only, and precision and recall.
// Made by `ColumnGraph::compare_observed`.

#include <nuv_core/json/writer.hpp>
#include <nuv_core/lineage/relation_name.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuv_lineage::observed {

// A column edge found on one side only: the input column and the model's output column it feeds.
struct EdgeDiff {
  nuv_core::lineage::ColumnRef source;
  std::string output;
  friend bool operator==(const EdgeDiff&, const EdgeDiff&) = default;
};

enum class Agreement : std::uint8_t {
  Agrees,          // every observed edge explained, every static direct edge observed
  Covers,          // every observed edge explained, some static direct edges not observed
  Misses,          // an observed edge the static lineage doesn't explain
  OpaqueObserved,  // observed, but the static lineage can't be traced
  NotObserved,     // nothing observed for the model's relation
};

// "agrees", "covers", "misses", "opaque_observed", "not_observed".
[[nodiscard]] std::string_view to_string(Agreement agreement);

struct ModelComparison {
  std::string node;
  Agreement agreement = Agreement::NotObserved;
  std::uint64_t matched = 0;           // observed edges the static lineage has as direct edges
  std::uint64_t matched_indirect = 0;  // the others whose input the static lineage uses indirectly
  std::vector<EdgeDiff> missing;       // observed edges the static lineage doesn't explain
  std::vector<EdgeDiff> unobserved;    // static direct edges never observed
  std::optional<double> precision;     // matched / static direct edges; none without any
  std::optional<double> recall;        // (matched + matched_indirect) / observed edges; none without any
  friend bool operator==(const ModelComparison&, const ModelComparison&) = default;
};

struct ObservedComparison {
  std::vector<ModelComparison> models;  // every model of the graph, in id order
  std::uint64_t matched = 0;
  std::uint64_t matched_indirect = 0;
  std::uint64_t missing = 0;
  std::uint64_t unobserved = 0;
  std::uint64_t outside_project = 0;  // observed target relations no lineage node builds
  friend bool operator==(const ObservedComparison&, const ObservedComparison&) = default;
};

// Keys in field order; absent precision and recall as null; an edge diff as {"source","output"}.
void write_json(nuv_core::json::Writer& out, const EdgeDiff& diff);
void write_json(nuv_core::json::Writer& out, const ModelComparison& model);
void write_json(nuv_core::json::Writer& out, const ObservedComparison& comparison);

}  // namespace nuv_lineage::observed
