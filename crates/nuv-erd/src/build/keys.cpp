/*
 * Defines when two lists of columns count as the same key, and what proves a key or a not-null
 * column. Keys are gathered by exact bytes, while the ends of a relationship are checked against
 * them ignoring case. An inferred key remains a guess: it proves neither the end of a relationship
 * nor that a column holds no null. The name forms made here serve both naming passes, for keys and
 * for relationships.
 */
#include "build/steps.hpp"

#include <nuv_core/text/escape.hpp>
#include <nuv_core/text/utf8.hpp>

#include <algorithm>

namespace nuv_erd::build {
namespace {

std::vector<std::string> sorted(std::span<const std::string> columns) {
  std::vector<std::string> copy(columns.begin(), columns.end());
  std::sort(copy.begin(), copy.end());
  return copy;
}

std::vector<std::string> folded_sorted(std::span<const std::string> columns) {
  std::vector<std::string> copy;
  copy.reserve(columns.size());
  for (const std::string& column : columns) copy.push_back(fold(column));
  std::sort(copy.begin(), copy.end());
  return copy;
}

bool holds(std::span<const std::string> texts, std::string_view text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

constexpr std::string_view k_layer_prefixes[] = {"stg_", "int_", "dim_", "fct_", "raw_", "fact_", "base_"};

}  // namespace

// Sorting the folded copies makes [A, b] equal [B, a], while [a, a, b] and [a, b, b] stay
// different.
bool same_columns(std::span<const std::string> left, std::span<const std::string> right) {
  return left.size() == right.size() && folded_sorted(left) == folded_sorted(right);
}

void add_key(std::vector<Key>& keys, std::span<const std::string> columns, Basis basis, std::string_view evidence) {
  const std::vector<std::string> wanted = sorted(columns);
  for (Key& key : keys) {
    if (key.columns.size() != wanted.size() || sorted(key.columns) != wanted) continue;
    // Relies on `Basis` ordering its values from weakest to strongest.
    key.basis = std::max(key.basis, basis);
    if (!holds(key.evidence, evidence)) {
      key.evidence.emplace_back(evidence);
      std::sort(key.evidence.begin(), key.evidence.end());
    }
    return;
  }
  // Stores the caller's column order, not the sorted one: [b, a] followed by [a, b] leaves one
  // key, [b, a].
  keys.push_back(Key{{columns.begin(), columns.end()}, basis, {std::string(evidence)}});
}

// `stg_Categories` gives `stg_categories`, `categories` and `category`; `dim_orders` gives
// `dim_orders`, `orders` and `order`.
std::vector<std::string> name_forms(std::string_view name) {
  std::vector<std::string> forms{fold(name)};
  std::string stem = forms.front();
  for (std::string_view prefix : k_layer_prefixes) {
    if (stem.starts_with(prefix)) {
      stem.erase(0, prefix.size());
      forms.push_back(stem);
      // At most one prefix comes off: `stg_int_orders` leaves `int_orders`.
      break;
    }
  }
  if (nuv_core::text::decode_utf8(stem).size() >= 3 && stem.ends_with("ies")) {
    forms.push_back(stem.substr(0, stem.size() - 3) + "y");
  } else if (stem.ends_with('s')) {
    forms.push_back(stem.substr(0, stem.size() - 1));
  }
  forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
  return forms;
}

bool is_not_null(const EntityFacts& facts, std::string_view column) {
  if (facts.not_null.contains(column)) return true;
  // A primary key that is not inferred implies not null even without a not-null fact. The
  // comparison is by exact bytes, so callers pass the column as the entity spells it.
  return facts.primary_key && facts.primary_key->basis != Basis::Inferred && holds(facts.primary_key->columns, column);
}

bool is_key(const FactsById& facts, std::string_view entity, std::span<const std::string> columns) {
  const auto found = facts.find(entity);
  if (found == facts.end()) return false;
  const EntityFacts& gathered = found->second;
  const auto proves = [&columns](const Key& key) {
    return key.basis != Basis::Inferred && same_columns(key.columns, columns);
  };
  if (gathered.primary_key && proves(*gathered.primary_key)) return true;
  return std::any_of(gathered.unique_keys.begin(), gathered.unique_keys.end(), proves);
}

std::string columns_text(std::span<const std::string> columns) {
  std::string out = "[";
  for (std::size_t position = 0; position < columns.size(); ++position) {
    if (position > 0) out += ", ";
    out += '"';
    out += nuv_core::text::escape(columns[position], "\"");
    out += '"';
  }
  out += ']';
  return out;
}

}  // namespace nuv_erd::build
