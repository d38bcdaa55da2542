#pragma once
// Small projects built inline for the planner's tests, and compact JSON views of what the
// planner returns, so a case states its expectation as one JSON text.

#include <nuv_state/planner.hpp>
#include <nuv_state/project.hpp>

#include <nuv_core/json/writer.hpp>
#include <nuv_core/state/digest.hpp>
#include <nuv_core/state/plan.hpp>
#include <nuv_core/state/snapshot.hpp>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace nuv_state::testing {

namespace state = nuv_core::state;

// A fingerprint of one "sql" component (and optionally its cosmetic twin).
inline state::Fingerprint print(std::string_view sql, std::string_view cosmetic = {}) {
  state::Fingerprint fingerprint = state::Fingerprint::from_digests({{"sql", state::sha256_hex(sql)}});
  if (!cosmetic.empty()) fingerprint.cosmetic.emplace("sql", state::sha256_hex(cosmetic));
  return fingerprint;
}

// A model named like its id, reading `depends_on`, fingerprinted by its id.
inline Node model(std::string id, std::vector<std::string> depends_on = {}) {
  Node node{.id = id, .name = id, .kind = "model", .depends_on = std::move(depends_on), .fingerprint = print(id)};
  return node;
}

inline Source source(std::string id, std::optional<state::DataVersion> version = std::nullopt,
                     std::optional<state::Timestamp> observed_at = std::nullopt) {
  return Source{.id = id, .name = id, .version = std::move(version), .observed_at = observed_at};
}

inline state::Timestamp at(std::int64_t seconds) { return *state::Timestamp::from_seconds(seconds); }

inline state::DataVersion semantic(std::string value, std::string from = "sources.json max_loaded_at") {
  return state::DataVersion{std::move(value), state::Exactness::Semantic, std::move(from)};
}

// The recorded state of a node built by `run_id` at `built`, with the fingerprint `model` gives.
inline state::NodeState built(const Node& node, std::string run_id, state::Timestamp built_at,
                              std::map<std::string, std::optional<state::DataVersion>, std::less<>> inputs = {},
                              std::map<std::string, std::string, std::less<>> parents = {}) {
  state::NodeState recorded;
  recorded.fingerprint = node.fingerprint ? *node.fingerprint : print(node.id);
  recorded.run_id = std::move(run_id);
  recorded.built_at = built_at;
  recorded.inputs = std::move(inputs);
  recorded.parents = std::move(parents);
  return recorded;
}

inline IdSet all_of(const Project& project) {
  IdSet ids;
  for (const Node& node : project.nodes) ids.insert(node.id);
  return ids;
}

// [{"node","action","code","message"[,"changed"]}] per entry, in plan order.
inline std::string decisions(const state::ExecutionPlan& plan) {
  nuv_core::json::Writer out;
  out.begin_array();
  for (const state::PlanEntry& entry : plan.entries) {
    out.begin_object();
    out.key("node").string(entry.node);
    out.key("action").string(state::to_string(entry.action));
    for (const state::Reason& reason : entry.reasons) {
      out.key("code").string(state::to_string(reason.code));
      out.key("message").string(reason.message);
    }
    if (!entry.changed_components.empty()) out.key("changed").string_array(entry.changed_components);
    out.end_object();
  }
  out.end_array();
  return out.take();
}

// The evidence of one entry as JSON, "absent" without an entry of that id.
inline std::string evidence_of(const state::ExecutionPlan& plan, std::string_view node) {
  for (const state::PlanEntry& entry : plan.entries) {
    if (entry.node != node) continue;
    nuv_core::json::Writer out;
    out.begin_array();
    for (const state::Evidence& item : entry.evidence) state::write_json(out, item);
    out.end_array();
    return out.take();
  }
  return "absent";
}

inline std::string plan_text(const std::expected<state::ExecutionPlan, planner::PlanError>& plan) {
  if (!plan) return "error: " + planner::to_string(plan.error());
  return decisions(*plan);
}

}  // namespace nuv_state::testing
