#pragma once
// Per-item steps of the artifact loaders: pure functions over records in memory, none of which
// reads a file or fails.

#include <nuv_provider_dbt/artifacts/manifest.hpp>
#include <nuv_provider_dbt/artifacts/raw_manifest.hpp>
#include <nuv_provider_dbt/util/sorted_map.hpp>

#include <nuv_core/freshness/policy.hpp>
#include <nuv_core/json/value.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nuv_provider_dbt::artifacts {

// One catalog node's columns, already ordered by `index`: column `name` to `type`, leaving out
// untyped columns; of two equal names the later one wins.
[[nodiscard]] SortedMap<std::string> catalog_column_types(const std::vector<RawCatalogColumn>& ordered_columns);

// One column row of an Information Schema relation.
struct ColumnRow {
  std::int64_t ordinal = 0;
  std::string name;
  std::string data_type;
};
// The rows sorted by (ordinal, name, type) and mapped name to type; a repeated name keeps the
// last row in that order.
[[nodiscard]] SortedMap<std::string> column_types(std::vector<ColumnRow> rows);

// A seed CSV's header cells as column names: each trimmed of white space, then stripped of every
// leading U+FEFF; empty names are kept.
[[nodiscard]] std::vector<std::string> seed_header_names(const std::vector<std::string>& header);

// The manifest's unit tests, in key order, without those whose `/config/enabled` is the JSON
// boolean false; `depends_on_nodes` holds the string items of `/depends_on/nodes`.
[[nodiscard]] std::vector<DbtUnitTest> unit_tests_of(SortedMap<nuv_core::json::Value> unit_tests);

// The string items of an array, in order; other items skipped.
[[nodiscard]] std::vector<std::string> array_strings(const nuv_core::json::Array& items);

// One node of an upstream project's manifest.
struct UpstreamRef {
  std::string unique_id;
  bool has_relation = false;  // a model, seed or snapshot that is not ephemeral
  friend bool operator==(const UpstreamRef&, const UpstreamRef&) = default;
};
[[nodiscard]] UpstreamRef upstream_ref(std::string_view key, const nuv_core::json::Value& node);

// Every source's `LoadedAt`, by unique id.
[[nodiscard]] SortedMap<nuv_core::freshness::LoadedAt> source_loaded_at(const std::vector<ManifestNode>& nodes);

}  // namespace nuv_provider_dbt::artifacts
