#pragma once
// The SQL lineage contract: the lineage engine hands a model's compiled SQL to an analyzer and
// gets back the query's output columns with their inputs, what shapes its rows, the relations it
// reads and the join keys it found. The analyzer asks for the columns of relations it reads only
// through `SchemaLookup`. Analyzers are shared by the engine's worker threads and keep no state
// between calls.

#include <nuv_core/json/writer.hpp>
#include <nuv_core/lineage/edge_kind.hpp>
#include <nuv_core/lineage/relation_name.hpp>
#include <nuv_sdk/error.hpp>
#include <nuv_sdk/provider.hpp>

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nuv_sdk::contracts::sql_lineage {

using nuv_core::lineage::ColumnRef;
using nuv_core::lineage::EdgeKind;
using nuv_core::lineage::RelationName;

// How sure a lineage statement is, from least to most.
enum class Confidence : std::uint8_t { Unknown = 0, Observed = 1, Inferred = 2, Exact = 3 };

// "unknown", "observed", "inferred", "exact".
[[nodiscard]] std::string_view to_string(Confidence confidence);

// A column and how it feeds; sets of these order by column, then kind.
using ColumnInput = std::pair<ColumnRef, EdgeKind>;

// One column the query produces.
struct OutputColumn {
  std::string name;
  std::set<ColumnInput> inputs;
  std::string expression_digest;
  Confidence confidence = Confidence::Unknown;
  friend bool operator==(const OutputColumn&, const OutputColumn&) = default;
};

// The columns two relations are joined on. Invariant (made by `make`): every left column lies in
// one relation and every right column in another that sorts after it, and the pairs
// (left[i], right[i]) are sorted and distinct.
struct JoinKey {
  std::vector<ColumnRef> left;
  std::vector<ColumnRef> right;

  // The key of the equated column pairs of one join condition, each pair turned to the relation
  // order; none for no pairs, a pair within one relation, or pairs over more than two relations.
  [[nodiscard]] static std::optional<JoinKey> make(std::vector<std::pair<ColumnRef, ColumnRef>> pairs);

  friend bool operator==(const JoinKey&, const JoinKey&) = default;
  friend auto operator<=>(const JoinKey&, const JoinKey&) = default;
};

// The lineage of one query.
struct QueryLineage {
  std::vector<OutputColumn> outputs;  // in output order
  std::set<ColumnInput> row_inputs;   // columns that shape which rows the query returns
  std::set<RelationName> relations_read;
  std::set<RelationName> wildcard_relations;  // relations whose columns a star selects
  std::string row_digest;                     // empty for an opaque result
  Confidence confidence = Confidence::Unknown;
  bool opaque = false;  // the analyzer could not analyse the query; outputs are then empty
  std::vector<std::string> diagnostics;
  std::set<JoinKey> join_keys;
  std::set<ColumnRef> unresolved;  // references the analyzer did not resolve

  // The result for SQL the analyzer cannot read: only the relations read and one diagnostic.
  [[nodiscard]] static QueryLineage opaque_result(std::set<RelationName> relations_read, std::string message);

  [[nodiscard]] QueryLineage with_join_keys(std::set<JoinKey> keys) &&;
  [[nodiscard]] QueryLineage with_wildcards(std::set<RelationName> relations) &&;
  [[nodiscard]] QueryLineage with_unresolved(std::set<ColumnRef> columns) &&;

  friend bool operator==(const QueryLineage&, const QueryLineage&) = default;
};

// Keys in declaration order; pairs as two-element arrays, the column first. "join_keys" and
// "unresolved" are left out when empty.
void write_json(nuv_core::json::Writer& out, const OutputColumn& column);
void write_json(nuv_core::json::Writer& out, const JoinKey& key);
void write_json(nuv_core::json::Writer& out, const QueryLineage& lineage);

// A relation's columns as the caller knows them.
struct RelationColumns {
  std::vector<std::string> names;
  // Set when the names are only those declared for a relation, named here (this relation, or
  // one whose columns a `*` passed on to it), not what its query was seen to make: the relation
  // may have more columns than these, in another order.
  std::optional<RelationName> declared_by;
};

// The columns the caller knows for relations a query reads.
class SchemaLookup {
 public:
  virtual ~SchemaLookup() = default;
  // The relation's column names in column order, or none when the relation is unknown.
  [[nodiscard]] virtual std::optional<std::vector<std::string>> columns(const RelationName& relation) const = 0;
  // The relation's columns and whether they may be only some of them. By default `columns`,
  // taken as all of the relation's columns.
  [[nodiscard]] virtual std::optional<RelationColumns> relation_columns(const RelationName& relation) const;
};

class SqlLineageAnalyzer : public provider::Provider {
 public:
  // Names everything that could change a result (parser and its version, dialect, own revision);
  // part of the lineage cache key.
  [[nodiscard]] virtual std::string analyzer_version() const = 0;
  // Parses a relation name by the dialect's rules; text that is no relation name is a Failed error.
  [[nodiscard]] virtual std::expected<RelationName, error::ProviderError> relation_name(std::string_view text) const = 0;
  // The dialect's normal form of an unquoted column name.
  [[nodiscard]] virtual std::string column_name(std::string_view name) const = 0;
  // The lineage of one query; SQL the analyzer cannot read gives an opaque result, not an error.
  [[nodiscard]] virtual std::expected<QueryLineage, error::ProviderError> analyze(std::string_view sql,
                                                                                  const SchemaLookup& schema) const = 0;
};

}  // namespace nuv_sdk::contracts::sql_lineage
