#pragma once
// The planner's view of a dbt project, made from its artifacts: one planner node per model (other
// than ephemeral ones), seed and snapshot, one planner source per source, and the reading of
// source data versions that dbt's source-freshness results give. The workspace loader of the
// state commands calls these; they read nothing from disk themselves.

#include <nuv_provider_dbt/artifacts/manifest.hpp>
#include <nuv_provider_dbt/fingerprint/fingerprint.hpp>
#include <nuv_provider_dbt/project/state_config.hpp>
#include <nuv_provider_dbt/runs/run_results.hpp>

#include <nuv_state/project.hpp>
#include <nuv_state/versions.hpp>

#include <nuv_core/state/timestamp.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuv_cli::commands::state_plan {

// The short name of a unique id: model.shop.stg_orders gives stg_orders, source.shop.raw.orders
// gives raw.orders, test.shop.not_null_orders_id.a1b2c3 gives not_null_orders_id; a versioned model
// keeps its version, so model.shop.orders.v2 gives orders.v2.
[[nodiscard]] std::string display_name(std::string_view unique_id);

// The node's `name`, else the display name of its id; "{name}.v{version}" for a versioned model.
[[nodiscard]] std::string node_title(const nuv_provider_dbt::artifacts::ManifestNode& node);

// One planner node per model (ephemeral ones excepted), seed and snapshot, in manifest order:
// parents with ephemeral models replaced by what they read (recursively), each once, ascending;
// the fingerprint or why there is none; the resolved freshness policy (the default one without a
// State config); the checks digest; whether it is a seed and whether a full refresh rebuilds it.
[[nodiscard]] std::vector<nuv_state::Node> planner_nodes(const nuv_provider_dbt::artifacts::Manifest& manifest,
                                                         const nuv_provider_dbt::state_config::StateConfigs& configs,
                                                         const nuv_provider_dbt::fingerprint::FingerprintIndex& index);

// One planner source per source of the manifest, in manifest order, with its checks digest and
// no version yet.
[[nodiscard]] std::vector<nuv_state::Source> planner_sources(const nuv_provider_dbt::artifacts::Manifest& manifest,
                                                             const nuv_provider_dbt::fingerprint::FingerprintIndex& index);

// When the results were measured: their `generated_at`, when it is RFC 3339 text.
[[nodiscard]] std::optional<nuv_core::state::Timestamp> sources_measured_at(
    const nuv_provider_dbt::runs::SourceFreshness& freshness);

// The source_freshness reading of the results: a semantic version (the `max_loaded_at`, in the
// RFC 3339 form of a timestamp, fraction of a second kept, when it reads as one) for every
// measured source, and the status dbt reported for every other.
[[nodiscard]] nuv_state::versions::VersionReading freshness_reading(
    const nuv_provider_dbt::runs::SourceFreshness& freshness, std::optional<nuv_core::state::Timestamp> measured_at);

}  // namespace nuv_cli::commands::state_plan
