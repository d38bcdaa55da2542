#pragma once
// Which dbt target (and warehouse location) a state was built in. State recorded in one target
// is never reused in another, so the planner compares identities before reusing anything.

#include <optional>
#include <string>

namespace nuv_core::json {
class Writer;
}

namespace nuv_core::state {

struct TargetIdentity {
  std::string name;
  std::optional<std::string> profile{};
  std::optional<std::string> kind{};  // the adapter type
  std::optional<std::string> location{};
  std::optional<std::string> location_digest{};  // never shown in the text form
  std::optional<std::string> database{};

  // Builders: each replaces one field (absent included) and hands the identity back.
  [[nodiscard]] TargetIdentity with_profile(std::optional<std::string> value) &&;
  [[nodiscard]] TargetIdentity with_kind(std::optional<std::string> value) &&;
  [[nodiscard]] TargetIdentity with_location(std::optional<std::string> value) &&;
  [[nodiscard]] TargetIdentity with_location_digest(std::optional<std::string> value) &&;
  [[nodiscard]] TargetIdentity with_database(std::optional<std::string> value) &&;

  friend bool operator==(const TargetIdentity&, const TargetIdentity&) = default;
};

// "name", or "name (profile, kind, location, database)" with only the values present.
[[nodiscard]] std::string to_string(const TargetIdentity& identity);

// {"name", "profile", "kind", "location", "location_digest", "database"}, absent values as null;
// the form stored in snapshots and shown in reports.
void write_json(json::Writer& out, const TargetIdentity& target);

}  // namespace nuv_core::state
