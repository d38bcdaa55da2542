#pragma once
// A node's code fingerprint: one digest per part of its definition, folded into one overall
// digest. The planner compares the current fingerprint with the recorded one to tell what changed;
// cosmetic digests only describe a change and never decide a build.

#include <map>
#include <string>
#include <vector>

namespace nuv_core::state {

// Component name to digest text, in ascending bytewise name order.
using DigestMap = std::map<std::string, std::string, std::less<>>;

// What differs between two fingerprints' components; each list in ascending name order, and no
// name is in two lists.
struct FingerprintDiff {
  std::vector<std::string> changed;  // in both, digests differ
  std::vector<std::string> added;    // only in the fingerprint `diff` was called on
  std::vector<std::string> removed;  // only in the other fingerprint

  // All names of the three lists in one ascending list.
  [[nodiscard]] std::vector<std::string> all() const;
  [[nodiscard]] bool empty() const { return changed.empty() && added.empty() && removed.empty(); }
  friend bool operator==(const FingerprintDiff&, const FingerprintDiff&) = default;
};

struct Fingerprint {
  std::string digest;    // 64 lowercase hex characters over all components
  DigestMap components;  // one digest per part of the definition
  DigestMap cosmetic;    // parts whose changes are cosmetic only; may be empty

  // Takes the components over; `digest` is SHA-256 of "name NUL digest LF" per component in name order.
  [[nodiscard]] static Fingerprint from_digests(DigestMap components);
  // Compares components only: the overall digest and the cosmetic maps take no part.
  [[nodiscard]] FingerprintDiff diff(const Fingerprint& other) const;
  // Cosmetic names present in both maps whose digests differ, in name order.
  [[nodiscard]] std::vector<std::string> cosmetic_changes(const Fingerprint& other) const;

  friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};

}  // namespace nuv_core::state
