/*
 * Builds fixed values for the dashboard tests, from single plan entries up to a complete
 * dashboard. The smaller functions make entries and node states, plan() and the two snapshot
 * functions assemble them, recorded() joins a plan with the history, and dashboard() wraps any
 * store input in the same project. Ids, digests and times are constants shared between these
 * parts, so the plan, snapshots and runs refer to one another. Golden files are compared with
 * documents made from these values, so a change here can alter several of them.
 */
#pragma once
// A small recorded project for the dashboard's tests: four planned nodes, one recorded snapshot.

#include <nuv_web/dashboard/model.hpp>

#include <nuv_core/state/plan.hpp>
#include <nuv_core/state/snapshot.hpp>

#include <string>
#include <utility>
#include <vector>

namespace nuv_web::dashboard::sample {

namespace cs = nuv_core::state;

// Views show the first eight characters of this id, and why_test expects them as 0f5e2c1a.
inline constexpr std::string_view k_run = "0f5e2c1a-7b3d-4e8f-9a10-b2c3d4e5f607";
inline constexpr std::string_view k_older_run = "9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a";
// Both digests are 64 hex digits long, the length short_digest shortens. The parentheses matter:
// with braces, 64 and 'a' would be taken as two characters instead of a count and a fill
// character.
inline const std::string k_before(64, 'a');
inline const std::string k_after = std::string(32, 'B') + std::string(32, '7');

// The result is dereferenced unchecked, so seconds must be a value from_seconds accepts.
inline cs::Timestamp at(std::int64_t seconds) { return *cs::Timestamp::from_seconds(seconds); }

inline cs::PlanEntry entry(std::string node, std::string name, cs::PlanAction action, std::vector<cs::Reason> reasons) {
  cs::PlanEntry out;
  out.node = std::move(node);
  out.name = std::move(name);
  // Reads out.node and not the parameter, which has already been moved from. Any id without the
  // seed prefix counts as a model.
  out.kind = out.node.starts_with("seed.") ? "seed" : "model";
  out.action = action;
  out.reasons = std::move(reasons);
  return out;
}

inline cs::ExecutionPlan plan() {
  cs::ExecutionPlan plan;
  // Must name the newest snapshot in recorded(), which has id 7.
  plan.based_on = cs::SnapshotId{7};
  plan.created_at = at(1'700'000'000);
  auto stg = entry("model.shop.stg_orders", "stg_orders", cs::PlanAction::Build,
                   {{cs::ReasonCode::CodeChanged, "its code changed since run " + std::string(k_run)}});
  stg.depends_on = {"source.shop.raw.orders"};
  stg.before = k_before;
  stg.after = k_after;
  stg.changed_components = {"sql"};
  // The order matters here. Two items give a data version for the same source, v1 and then v2, and
  // the view must take the later one; v0 is listed as skipped.
  stg.evidence = {{"fingerprint", "model.shop.stg_orders", k_after, cs::Exactness::Exact},
                  {"source_version", "source.shop.raw.orders", std::nullopt, cs::Exactness::None},
                  {"source_data_version", "source.shop.raw.orders", "v1", cs::Exactness::Inferred},
                  {"source_version_skipped", "source.shop.raw.orders", "v0", cs::Exactness::None},
                  {"source_data_version", "source.shop.raw.orders", "v2", cs::Exactness::Exact},
                  {"source_version_strategy", "source.shop.raw.orders", "max_loaded_at", cs::Exactness::None}};
  // The second reason contains quotes and a line break so that the golden documents also cover
  // JSON escaping.
  auto orders = entry("model.shop.orders", "orders", cs::PlanAction::Build,
                      {{cs::ReasonCode::UpstreamCodeChanged, "stg_orders builds: its code changed"},
                       {cs::ReasonCode::NotTested, "it has \"no\" tests\nyet"}});
  orders.depends_on = {"model.shop.stg_orders", "seed.shop.raw_customers"};
  // The parent views read from the start of this text whether the parent builds, so the first word
  // carries meaning.
  orders.evidence = {{"parent_decision", "model.shop.stg_orders", "build: code changed", cs::Exactness::Exact},
                     {"parent_decision", "seed.shop.raw_customers", "reuse: unchanged", cs::Exactness::Exact}};
  auto customers = entry("model.shop.customers", "customers", cs::PlanAction::Reuse,
                         {{cs::ReasonCode::Unchanged, "nothing it reads changed"}});
  customers.depends_on = {"seed.shop.raw_customers"};
  customers.evidence = {{"relation_exists", "model.shop.customers", std::nullopt, cs::Exactness::None}};
  // Has no reasons at all, so views must cope with an empty list.
  auto seed = entry("seed.shop.raw_customers", "raw_customers", cs::PlanAction::Reuse, {});
  seed.evidence = {{"relation_exists", "seed.shop.raw_customers", "present", cs::Exactness::Exact}};
  // Not in dependency order: the seed comes last although customers and orders read it. Code using
  // the plan can't rely on parents coming first.
  plan.entries = {std::move(customers), std::move(stg), std::move(orders), std::move(seed)};
  return plan;
}

// Each named component gets the same digest, "d", so tests can tell components apart by name but
// not by value.
inline cs::NodeState node_state(std::string_view run, std::vector<std::string> components) {
  cs::NodeState state;
  state.run_id = std::string(run);
  state.built_at = at(1'699'990'000);
  for (auto& name : components) state.fingerprint.components.emplace(std::move(name), "d");
  return state;
}

// Holds three of the four planned nodes: orders has no recorded state. The customers entry carries
// the older run's id, as a node does that this run didn't build but kept.
inline cs::StateSnapshot snapshot() {
  cs::StateSnapshot snapshot;
  snapshot.run_id = std::string(k_run);
  snapshot.created_at = at(1'699'990'100);
  snapshot.target = cs::TargetIdentity{.name = "dev", .kind = "duckdb"};
  snapshot.nodes.emplace("model.shop.stg_orders", node_state(k_run, {"config", "sql", "columns"}));
  snapshot.nodes.emplace("model.shop.customers", node_state(k_older_run, {"sql"}));
  auto seed = node_state(k_run, {"data"});
  // The test time lies 50 seconds after the build and 50 before the snapshot was created.
  seed.tested = cs::TestRecord{std::string(k_run), at(1'699'990'050)};
  snapshot.nodes.emplace("seed.shop.raw_customers", std::move(seed));
  return snapshot;
}

// Has no target, unlike the newer snapshot, so both cases occur in one history.
inline cs::StateSnapshot older_snapshot() {
  cs::StateSnapshot snapshot;
  snapshot.run_id = std::string(k_older_run);
  snapshot.created_at = at(1'699'900'000);
  snapshot.nodes.emplace("model.shop.customers", node_state(k_older_run, {"sql"}));
  return snapshot;
}

inline Recorded recorded(PlanResult load_plan) {
  // Newest first. The run records below are made from these two entries by position, so the ids
  // and indexes must stay in step.
  state::SnapshotList history{{cs::SnapshotId{7}, snapshot()}, {cs::SnapshotId{6}, older_snapshot()}};
  std::vector<RunRecord> runs{RunRecord::of(cs::SnapshotId{7}, history[0].second),
                              RunRecord::of(cs::SnapshotId{6}, history[1].second)};
  // The size is read here, before the last call in the chain moves the history away.
  return Recorded(StoreLine{".nuv/state.db", "/work/shop/.nuv/state.db"}, std::move(runs), history.size(),
                  std::move(load_plan))
      .with_warnings({"profiles.yml names no threads"})
      .with_history(state::History(std::move(history)));
}

// Takes a recorded store or a NoStore, so tests of both share one project. The kinds add up to the
// plan's four nodes: three models and one seed.
inline Dashboard dashboard(StoreInput input) {
  return Dashboard("shop", "dev")
      .with_target("dev", "duckdb")
      .with_node_kinds({{"model", 3}, {"seed", 1}})
      .with_opaque({{"model.shop.py_model", "py_model", "Python model: column lineage unknown"}})
      .with_modules({{"Lineage (column-level)", ModuleState::Ready, std::nullopt},
                     {"State", ModuleState::Ready, std::nullopt},
                     {"ERD", ModuleState::Available, "nuv erd"},
                     {"Usage", ModuleState::Planned, std::nullopt}})
      .with_state(std::move(input));
}

inline Dashboard recorded_dashboard() {
  return dashboard(recorded(std::make_shared<const cs::ExecutionPlan>(plan())));
}

}  // namespace nuv_web::dashboard::sample
