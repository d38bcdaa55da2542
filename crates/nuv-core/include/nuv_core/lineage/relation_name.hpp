#pragma once
// Names of warehouse relations (database.schema.table, outermost part first) and their columns.
// Splitting dotted text into parts and folding case belong to the SQL dialect; these types only
// hold and check the parts.

#include <nuv_core/json/writer.hpp>

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace nuv_core::lineage {

enum class RelationNameErrorKind : std::uint8_t { NoParts, EmptyPart };
struct RelationNameError {
  RelationNameErrorKind kind = RelationNameErrorKind::NoParts;
};
// "a relation name needs at least one part"; "relation name parts must not be empty".
[[nodiscard]] std::string to_string(const RelationNameError& error);

class RelationName {
 public:
  // Takes the parts over; fails on an empty list or an empty part.
  [[nodiscard]] static std::expected<RelationName, RelationNameError> make(std::vector<std::string> parts);

  // At least one, none empty. A part may itself hold a full stop.
  [[nodiscard]] const std::vector<std::string>& parts() const { return parts_; }

  // Part by part, bytewise; a prefix sorts first.
  friend bool operator==(const RelationName&, const RelationName&) = default;
  friend std::strong_ordering operator<=>(const RelationName&, const RelationName&) = default;

 private:
  explicit RelationName(std::vector<std::string> parts) : parts_(std::move(parts)) {}
  std::vector<std::string> parts_;
};

// The parts joined with "." (no quoting, so one part "a.b" and the parts "a", "b" print alike).
[[nodiscard]] std::string to_string(const RelationName& name);

struct ColumnRef {
  RelationName relation;
  std::string column;
  // By relation, then column.
  friend bool operator==(const ColumnRef&, const ColumnRef&) = default;
  friend std::strong_ordering operator<=>(const ColumnRef&, const ColumnRef&) = default;
};

// "{relation}.{column}".
[[nodiscard]] std::string to_string(const ColumnRef& column);

// JSON: a relation is an array of its parts; a column {"relation":[...],"column":...}.
void write_json(json::Writer& out, const RelationName& name);
void write_json(json::Writer& out, const ColumnRef& column);

}  // namespace nuv_core::lineage
