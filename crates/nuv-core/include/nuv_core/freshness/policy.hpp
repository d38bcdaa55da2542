#pragma once
// A node's freshness policy: when new data in what the node reads forces a rebuild. The dbt
// provider builds policies from the project's state configuration, the planner applies them.

#include <nuv_core/json/writer.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nuv_core::freshness {

// Whether new data in any or in all of a node's upstreams counts.
enum class FreshDataFrom : std::uint8_t { Any = 0, All = 1 };
// "any", "all".
[[nodiscard]] std::string_view to_string(FreshDataFrom from);

// Where a policy came from; JSON {"kind":"configured","settings":[...]},
// {"kind":"format_default","reason":...} or {"kind":"conservative_default"}.
struct ConfiguredOrigin {
  std::vector<std::string> settings;  // the configured settings the policy comes from
  friend bool operator==(const ConfiguredOrigin&, const ConfiguredOrigin&) = default;
};
struct FormatDefaultOrigin {
  std::string reason;  // why the format's default applies
  friend bool operator==(const FormatDefaultOrigin&, const FormatDefaultOrigin&) = default;
};
struct ConservativeDefaultOrigin {  // nothing usable was configured
  friend bool operator==(const ConservativeDefaultOrigin&, const ConservativeDefaultOrigin&) = default;
};
using PolicyOrigin = std::variant<ConfiguredOrigin, FormatDefaultOrigin, ConservativeDefaultOrigin>;

// A setting that was read but not applied.
struct UnappliedSetting {
  std::string setting;
  std::string value;          // as configured
  bool blocks_reuse = false;  // its being unapplied forbids reuse
  std::string reason;         // why it was not applied
  friend bool operator==(const UnappliedSetting&, const UnappliedSetting&) = default;
};

struct FreshnessPolicy {
  std::uint64_t lag_tolerance_secs = 0;  // as the planner applies it
  FreshDataFrom require_fresh_data_from = FreshDataFrom::Any;
  PolicyOrigin origin = ConservativeDefaultOrigin{};
  std::vector<UnappliedSetting> unapplied;
  std::vector<std::string> unknown;  // unrecognised state keys, each written "state.<key>"

  // False when a state key was not recognised or an unapplied setting blocks reuse.
  [[nodiscard]] bool allows_reuse() const;
  friend bool operator==(const FreshnessPolicy&, const FreshnessPolicy&) = default;
};

// How a source's load time is known; JSON {"kind":"field","value":column},
// {"kind":"query","value":query} or {"kind":"warehouse_metadata"}.
struct LoadedAtField {
  std::string column;
  friend bool operator==(const LoadedAtField&, const LoadedAtField&) = default;
};
struct LoadedAtQuery {
  std::string query;
  friend bool operator==(const LoadedAtQuery&, const LoadedAtQuery&) = default;
};
struct LoadedAtWarehouseMetadata {
  friend bool operator==(const LoadedAtWarehouseMetadata&, const LoadedAtWarehouseMetadata&) = default;
};
using LoadedAt = std::variant<LoadedAtField, LoadedAtQuery, LoadedAtWarehouseMetadata>;

// JSON forms, keys in field order; lists always written, possibly [].
void write_json(json::Writer& out, const FreshnessPolicy& policy);
// The policy's five members, written into an object the caller has opened (and closes).
void write_members(json::Writer& out, const FreshnessPolicy& policy);
void write_json(json::Writer& out, const PolicyOrigin& origin);
void write_json(json::Writer& out, const UnappliedSetting& setting);
void write_json(json::Writer& out, const LoadedAt& loaded_at);

}  // namespace nuv_core::freshness
