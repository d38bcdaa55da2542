/*
 * Builds a fingerprint from named component digests and tells which names differ between two
 * fingerprints. The overall digest covers `components` alone, so differences in `cosmetic` never
 * change it and have their own comparison.
 */
#include <nuv_core/state/fingerprint.hpp>

#include <nuv_core/state/digest.hpp>

#include <algorithm>

namespace nuv_core::state {

Fingerprint Fingerprint::from_digests(DigestMap components) {
  std::string buffer;
  std::size_t size = 0;
  // The 2 counts the NUL and newline added per entry: name `a` with digest `xy` takes 5 bytes.
  for (const auto& [name, digest] : components) size += name.size() + digest.size() + 2;
  buffer.reserve(size);
  for (const auto& [name, digest] : components) {
    buffer += name;
    buffer += '\0';
    buffer += digest;
    buffer += '\n';
  }
  Fingerprint fingerprint;
  fingerprint.digest = sha256_hex(buffer);
  fingerprint.components = std::move(components);
  return fingerprint;
}

// `added` means present only in this fingerprint, `removed` only in `other`. With {a, b} here and
// {b, c} there, a is added, c is removed, and b is changed if its digests differ.
FingerprintDiff Fingerprint::diff(const Fingerprint& other) const {
  // Both maps are sorted by name, so one merge walk visits every name once in ascending order.
  FingerprintDiff result;
  auto mine = components.begin();
  auto theirs = other.components.begin();
  while (mine != components.end() || theirs != other.components.end()) {
    if (theirs == other.components.end() || (mine != components.end() && mine->first < theirs->first)) {
      result.added.push_back(mine->first);
      ++mine;
    } else if (mine == components.end() || theirs->first < mine->first) {
      result.removed.push_back(theirs->first);
      ++theirs;
    } else {
      if (mine->second != theirs->second) result.changed.push_back(mine->first);
      ++mine;
      ++theirs;
    }
  }
  return result;
}

std::vector<std::string> Fingerprint::cosmetic_changes(const Fingerprint& other) const {
  std::vector<std::string> names;
  for (const auto& [name, digest] : cosmetic) {
    auto found = other.cosmetic.find(name);
    // A name found on one side only is not reported.
    if (found != other.cosmetic.end() && found->second != digest) names.push_back(name);
  }
  return names;
}

std::vector<std::string> FingerprintDiff::all() const {
  std::vector<std::string> names;
  names.reserve(changed.size() + added.size() + removed.size());
  names.insert(names.end(), changed.begin(), changed.end());
  names.insert(names.end(), added.begin(), added.end());
  names.insert(names.end(), removed.begin(), removed.end());
  // The three lists are joined one after another, so names need sorting again; duplicates would be
  // kept.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace nuv_core::state
