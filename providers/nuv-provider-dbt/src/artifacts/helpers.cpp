/*
 * Converts pieces of dbt artifacts into the shapes the rest of the provider works with: column
 * types, seed headers, unit tests, upstream references and the freshness settings of sources. The
 * functions keep no state and don't depend on a call order. Input that lacks a wanted part is
 * mostly skipped or read as "no" instead of raising an error, and the two private lookups support
 * this by accepting or returning null.
 */
#include <nuv_provider_dbt/artifacts/helpers.hpp>

#include <nuv_provider_dbt/executor/loaded_at.hpp>

#include "util/trim.hpp"

#include <algorithm>
#include <tuple>

namespace nuv_provider_dbt::artifacts {

namespace {

using nuv_core::json::Value;

// A missing first member gives null just as a missing second one does, so callers need a single
// check.
const Value* pointer(const Value& root, std::string_view first, std::string_view second) {
  const Value* step = root.find(first);
  return step == nullptr ? nullptr : step->find(second);
}

// Null and values that are not strings count as no match, so the result of a lookup can be passed
// in unchecked.
bool is_text(const Value* value, std::string_view text) {
  return value != nullptr && value->as_string() != nullptr && *value->as_string() == text;
}

}  // namespace

SortedMap<std::string> catalog_column_types(const std::vector<RawCatalogColumn>& ordered_columns) {
  std::vector<SortedMap<std::string>::Entry> pairs;
  pairs.reserve(ordered_columns.size());
  for (const RawCatalogColumn& column : ordered_columns) {
    // A column without a type gets no entry, so a lookup can't mistake it for one with an empty
    // type.
    if (column.type) pairs.emplace_back(column.name, *column.type);
  }
  return SortedMap<std::string>::from_pairs(std::move(pairs));
}

SortedMap<std::string> column_types(std::vector<ColumnRow> rows) {
  // Name and type break ties between equal ordinals, so the order in which the pairs are handed on
  // does not depend on the order the rows arrived in.
  std::sort(rows.begin(), rows.end(), [](const ColumnRow& left, const ColumnRow& right) {
    return std::tie(left.ordinal, left.name, left.data_type) < std::tie(right.ordinal, right.name, right.data_type);
  });
  std::vector<SortedMap<std::string>::Entry> pairs;
  pairs.reserve(rows.size());
  for (ColumnRow& row : rows) pairs.emplace_back(std::move(row.name), std::move(row.data_type));
  return SortedMap<std::string>::from_pairs(std::move(pairs));
}

std::vector<std::string> seed_header_names(const std::vector<std::string>& header) {
  constexpr std::string_view k_byte_order_mark = "\xEF\xBB\xBF";
  std::vector<std::string> names;
  names.reserve(header.size());
  for (const std::string& cell : header) {
    // Each cell is cleaned, not just the first, and a UTF-8 byte order mark that stands there
    // several times is taken off each time. The result has as many names as the header has cells,
    // in the same order.
    std::string_view name = trim(cell);
    while (name.starts_with(k_byte_order_mark)) name.remove_prefix(k_byte_order_mark.size());
    names.emplace_back(name);
  }
  return names;
}

std::vector<DbtUnitTest> unit_tests_of(SortedMap<Value> unit_tests) {
  std::vector<DbtUnitTest> kept;
  kept.reserve(unit_tests.size());
  for (auto& [key, entry] : unit_tests) {
    const Value* enabled = pointer(entry, "config", "enabled");
    // An `enabled` that is explicitly false drops the test. A missing one keeps it, as a null
    // pointer fails the first half of the condition.
    if (enabled != nullptr && enabled->as_bool() == std::optional<bool>(false)) continue;
    std::vector<std::string> depends_on;
    if (const Value* nodes = pointer(entry, "depends_on", "nodes"); nodes != nullptr && nodes->is_array()) {
      depends_on = array_strings(*nodes->as_array());
    }
    // The ids were copied out above because `nodes` points into `entry`, which is moved away here.
    kept.push_back(DbtUnitTest{std::move(key), std::move(depends_on), std::move(entry)});
  }
  return kept;
}

// Items that are not strings are left out without an error, so the result can be shorter than the
// array.
std::vector<std::string> array_strings(const nuv_core::json::Array& items) {
  std::vector<std::string> texts;
  texts.reserve(items.size());
  for (const Value& item : items) {
    if (const auto* text = item.as_string()) texts.push_back(*text);
  }
  return texts;
}

UpstreamRef upstream_ref(std::string_view key, const Value& node) {
  const Value* type = node.find("resource_type");
  // A model materialized as `table` gives true and one materialized as `ephemeral` gives false. A
  // source or a test gives false whatever its config says.
  const bool has_relation_kind = is_text(type, "model") || is_text(type, "seed") || is_text(type, "snapshot");
  const bool is_ephemeral = is_text(pointer(node, "config", "materialized"), "ephemeral");
  return UpstreamRef{std::string(key), has_relation_kind && !is_ephemeral};
}

SortedMap<nuv_core::freshness::LoadedAt> source_loaded_at(const std::vector<ManifestNode>& nodes) {
  std::vector<SortedMap<nuv_core::freshness::LoadedAt>::Entry> pairs;
  for (const ManifestNode& node : nodes) {
    // A source gets an entry whatever its config holds, so an id missing from the result means
    // there is no such source, not that its settings are absent.
    if (node.resource_type == ResourceType::Source) pairs.emplace_back(node.unique_id, executor::first_nonblank(node.config));
  }
  return SortedMap<nuv_core::freshness::LoadedAt>::from_pairs(std::move(pairs));
}

}  // namespace nuv_provider_dbt::artifacts
