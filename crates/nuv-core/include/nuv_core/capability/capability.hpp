#pragma once
// What a provider can do, announced in its provider information. A capability is one of the
// known names or any other name text; capabilities are ordered and compared by their name texts
// alone, so an other-capability carrying "run_events" is the same set member as the known one.

#include <compare>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace nuv_core::capability {

enum class KnownCapability : std::uint8_t {
  RelationVersions = 0,
  RelationProbe = 1,
  RelationExistence = 2,
  ZeroCopyClone = 3,
  AtomicReplace = 4,
  ChangeTracking = 5,
  QueryHistory = 6,
  SourceFreshness = 7,
  SchemaVersioning = 8,
  ColumnUsage = 9,
  ConstraintMetadata = 10,
  LeaseExpiry = 11,
  FencingTokens = 12,
  RunEvents = 13,
  ErrorExplain = 14,
  RelationLink = 15,
};

// "relation_versions", "relation_probe", ...
[[nodiscard]] std::string_view to_string(KnownCapability known);

class Capability {
 public:
  // Implicit: a known capability is used wherever a capability is expected.
  Capability(KnownCapability known) : value_(known) {}
  // Any other capability, carrying its name text as given.
  [[nodiscard]] static Capability other(std::string name);
  // The known capability of that name, else an other-capability carrying it.
  [[nodiscard]] static Capability from_name(std::string_view name);

  [[nodiscard]] std::string_view name() const;
  // The known capability, or none for an other-capability.
  [[nodiscard]] std::optional<KnownCapability> known() const;

  // Equality and order by name text, bytewise (a shorter prefix first).
  friend bool operator==(const Capability& left, const Capability& right) { return left.name() == right.name(); }
  friend std::strong_ordering operator<=>(const Capability& left, const Capability& right) {
    return left.name() <=> right.name();
  }

 private:
  explicit Capability(std::string name) : value_(std::move(name)) {}
  std::variant<KnownCapability, std::string> value_;
};

// The name text.
[[nodiscard]] std::string to_string(const Capability& capability);

// A set of capabilities in name order, without repeats.
class CapabilitySet {
 public:
  CapabilitySet() = default;
  CapabilitySet(std::initializer_list<Capability> members) : members_(members) {}

  // False when a member of the same name was already there (the set keeps that one).
  bool insert(Capability capability) { return members_.insert(std::move(capability)).second; }
  // True when a member has the same name text.
  [[nodiscard]] bool contains(const Capability& capability) const { return members_.contains(capability); }
  // The members of `required` this set does not contain, in name order.
  [[nodiscard]] std::vector<Capability> missing(const CapabilitySet& required) const;

  [[nodiscard]] std::size_t size() const { return members_.size(); }
  [[nodiscard]] bool empty() const { return members_.empty(); }
  [[nodiscard]] std::set<Capability>::const_iterator begin() const { return members_.begin(); }
  [[nodiscard]] std::set<Capability>::const_iterator end() const { return members_.end(); }

  friend bool operator==(const CapabilitySet&, const CapabilitySet&) = default;

 private:
  std::set<Capability> members_;
};

}  // namespace nuv_core::capability
