/*
 * Translates between capability names and a fixed set of known capabilities, and works out which
 * required ones a set lacks. A name found in the table is held as an enumerator and other text as
 * a string, so reading the name back gives the same text in both cases. That lets names this
 * program doesn't know travel through sets and comparisons unchanged.
 */
#include <nuv_core/capability/capability.hpp>

#include <array>

namespace nuv_core::capability {
namespace {

// The position in this table is the enumerator's numeric value, for lookups both ways, so an entry
// inserted or moved here needs the same change in KnownCapability.
constexpr std::array<std::string_view, 16> k_known_names = {
    "relation_versions", "relation_probe",  "relation_existence",  "zero_copy_clone",
    "atomic_replace",    "change_tracking", "query_history",       "source_freshness",
    "schema_versioning", "column_usage",    "constraint_metadata", "lease_expiry",
    "fencing_tokens",    "run_events",      "error_explain",       "relation_link",
};

}  // namespace

std::string_view to_string(KnownCapability known) {
  return k_known_names.at(static_cast<std::size_t>(known));
}

// Skips the table, so a name listed there stays a string here and `known()` gives nothing for it.
Capability Capability::other(std::string name) {
  return Capability(std::move(name));
}

Capability Capability::from_name(std::string_view name) {
  for (std::size_t index = 0; index < k_known_names.size(); ++index) {
    if (k_known_names[index] == name) return Capability(static_cast<KnownCapability>(index));
  }
  return Capability(std::string(name));
}

std::string_view Capability::name() const {
  if (const KnownCapability* known = std::get_if<KnownCapability>(&value_)) return to_string(*known);
  return std::get<std::string>(value_);
}

std::optional<KnownCapability> Capability::known() const {
  if (const KnownCapability* known = std::get_if<KnownCapability>(&value_)) return *known;
  return std::nullopt;
}

std::string to_string(const Capability& capability) {
  return std::string(capability.name());
}

// The result keeps the iteration order of `required`, and is empty when `required` is.
std::vector<Capability> CapabilitySet::missing(const CapabilitySet& required) const {
  std::vector<Capability> absent;
  for (const Capability& capability : required) {
    if (!contains(capability)) absent.push_back(capability);
  }
  return absent;
}

}  // namespace nuv_core::capability
