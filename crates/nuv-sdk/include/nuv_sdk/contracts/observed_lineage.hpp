#pragma once
// Lineage the warehouse platform itself recorded: which source columns fed which target columns
// when the platform ran the models. A source (such as a Unity Catalog export reader) gives one
// `ObservedLineage`; the lineage commands normalise its names with the SQL analyzer's rules so they
// compare equal to names in analysed SQL.

#include <nuv_core/lineage/relation_name.hpp>
#include <nuv_sdk/error.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nuv_sdk::contracts::observed_lineage {

using nuv_core::lineage::ColumnRef;
using nuv_core::lineage::RelationName;

// Invariant: relation_edges holds exactly the relation pairs of column_edges and row_inputs; the
// two adding operations are the way in and each adds its relation pair.
struct ObservedLineage {
  std::set<std::pair<ColumnRef, ColumnRef>> column_edges;       // source column fed target column
  std::set<std::pair<ColumnRef, RelationName>> row_inputs;      // source column shaped the target's rows
  std::set<std::pair<RelationName, RelationName>> relation_edges;  // source relation fed target relation
  std::optional<std::pair<std::string, std::string>> observed_between;  // earliest, latest record time
  std::uint64_t records = 0;  // read from the source
  std::uint64_t skipped = 0;  // read but not taken

  // Each adds its pair and the matching relation pair; a pair already present stays once.
  void add_column_edge(ColumnRef source, ColumnRef target);
  void add_row_input(ColumnRef source, RelationName target);

  // The distinct target relations of relation_edges in ascending order, pointing into the record.
  [[nodiscard]] std::vector<const RelationName*> targets() const;

  // A copy with every relation name passed through `relation` and every column name through
  // `column`; pairs that became equal are merged. Time span and counts are copied.
  [[nodiscard]] ObservedLineage normalized(const std::function<RelationName(const RelationName&)>& relation,
                                           const std::function<std::string(std::string_view)>& column) const;

  friend bool operator==(const ObservedLineage&, const ObservedLineage&) = default;
};

class ObservedLineageSource {
 public:
  virtual ~ObservedLineageSource() = default;
  // Reads the source.
  [[nodiscard]] virtual std::expected<ObservedLineage, error::ProviderError> observed_lineage() const = 0;
};

}  // namespace nuv_sdk::contracts::observed_lineage
