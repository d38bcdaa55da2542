/*
 * Chooses how a node's freshness is measured: a non-blank query wins over a non-blank field, and
 * with neither the warehouse's metadata is used, so blank settings count as absent.
 */
#include <nuv_provider_dbt/executor/loaded_at.hpp>

#include <nuv_provider_dbt/artifacts/manifest.hpp>

#include "util/trim.hpp"

namespace nuv_provider_dbt::executor {

nuv_core::freshness::LoadedAt first_nonblank(const artifacts::NodeConfig& config) {
  if (config.loaded_at_query && !is_blank(*config.loaded_at_query)) {
    return nuv_core::freshness::LoadedAtQuery{*config.loaded_at_query};
  }
  if (config.loaded_at_field && !is_blank(*config.loaded_at_field)) {
    return nuv_core::freshness::LoadedAtField{*config.loaded_at_field};
  }
  return nuv_core::freshness::LoadedAtWarehouseMetadata{};
}

}  // namespace nuv_provider_dbt::executor
