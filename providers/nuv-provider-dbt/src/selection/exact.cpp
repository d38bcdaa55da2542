#include <nuv_provider_dbt/selection/exact.hpp>

#include <nuv_provider_dbt/selection/candidates.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string_view>
#include <functional>
#include <utility>
#include <unordered_map>
#include <unordered_set>

namespace nuv_provider_dbt::selection {
namespace {

using artifacts::ResourceType;
using Position = std::uint32_t;

constexpr std::uint32_t k_no_link = UINT32_MAX;

// The candidates one way of matching reaches with one key, and how many of them were not
// requested: a prefix is safe exactly when every bucket it reaches counts none. The members are
// a chain through the index's links, so a bucket allocates nothing of its own.
struct Bucket {
  std::uint32_t unrequested = 0;
  std::uint32_t head = k_no_link;
};

// The ways dbt's `fqn:` method (over the whole fqn or the fqn without its package) can reach a
// candidate, each keyed by the path text that reaches it. A path reaches the union of the
// buckets under its keys, so judging a path costs a handful of lookups however many candidates
// share a package or a folder. Candidates reached by every path (an empty fqn, or a versioned
// one of at most two parts) have a bucket of their own per type.
enum class Way : std::uint8_t {
  FullPrefix = 0,     // the fqn joined with "." and every dotted prefix of it
  TailPrefix = 1,     // the same for the fqn without its first part
  LastPart = 2,       // without a version: the last part itself
  VersionFolder = 3,  // with a version: the part before the version
  VersionName = 4,    // with a version: the last two parts joined with "_"
};
constexpr std::uint32_t k_ways = 5;

// The buckets of every (type, way, key), in one open-addressing table: one allocation for the
// slots and one for the entries, however many keys there are. A slot holds part of the key's
// hash beside the entry's index, so a probe rarely touches an entry that isn't the one sought.
class BucketTable {
 public:
  Bucket& at(std::uint32_t group, std::string_view key) {
    if ((entries_.size() + 1) * 4 > slots_.size() * 3) rehash(slots_.empty() ? 16 : slots_.size() * 2);
    const std::uint64_t tag = tag_of(group, key);
    for (std::size_t slot = tag & (slots_.size() - 1);; slot = (slot + 1) & (slots_.size() - 1)) {
      if (slots_[slot] == k_empty) {
        slots_[slot] = (tag & k_tag_mask) | entries_.size();
        entries_.push_back({key.data(), static_cast<std::uint32_t>(key.size()), group, Bucket{}});
        return entries_.back().bucket;
      }
      if (matches(slots_[slot], tag, group, key)) return entries_[slots_[slot] & ~k_tag_mask].bucket;
    }
  }

  [[nodiscard]] const Bucket* find(std::uint32_t group, std::string_view key) const {
    if (slots_.empty()) return nullptr;
    const std::uint64_t tag = tag_of(group, key);
    for (std::size_t slot = tag & (slots_.size() - 1);; slot = (slot + 1) & (slots_.size() - 1)) {
      if (slots_[slot] == k_empty) return nullptr;
      if (matches(slots_[slot], tag, group, key)) return &entries_[slots_[slot] & ~k_tag_mask].bucket;
    }
  }

  // Room for that many keys without growing.
  void reserve(std::size_t keys) {
    entries_.reserve(keys);
    std::size_t capacity = 16;
    while (capacity * 3 < keys * 4) capacity *= 2;
    if (capacity > slots_.size()) rehash(capacity);
  }

 private:
  static constexpr std::uint64_t k_empty = UINT64_MAX;
  static constexpr std::uint64_t k_tag_mask = 0xFFFFFFFF00000000ULL;  // the high half: the hash's
  struct Entry {
    const char* key;  // a view into the index's texts or the manifest
    std::uint32_t size;
    std::uint32_t group;
    Bucket bucket;
  };

  static std::uint64_t tag_of(std::uint32_t group, std::string_view key) {
    return std::hash<std::string_view>{}(key) ^ (static_cast<std::uint64_t>(group + 1) * 0x9E3779B97F4A7C15ULL);
  }
  [[nodiscard]] bool matches(std::uint64_t slot, std::uint64_t tag, std::uint32_t group, std::string_view key) const {
    if ((slot & k_tag_mask) != (tag & k_tag_mask)) return false;
    const Entry& entry = entries_[slot & ~k_tag_mask];
    return entry.group == group && std::string_view(entry.key, entry.size) == key;
  }
  void rehash(std::size_t capacity) {
    std::vector<std::uint64_t> old = std::exchange(slots_, std::vector<std::uint64_t>(capacity, k_empty));
    for (std::uint64_t taken : old) {
      if (taken == k_empty) continue;
      const Entry& entry = entries_[taken & ~k_tag_mask];
      std::size_t slot = tag_of(entry.group, std::string_view(entry.key, entry.size)) & (capacity - 1);
      while (slots_[slot] != k_empty) slot = (slot + 1) & (capacity - 1);
      slots_[slot] = taken;
    }
  }

  std::vector<std::uint64_t> slots_;  // tag and entry index; a power of two of them, at most 3/4 used
  std::vector<Entry> entries_;
};

// The buckets one path reaches.
struct Reached {
  std::array<const Bucket*, 6> buckets{};
  std::size_t count = 0;
};

constexpr std::array<std::string_view, 4> k_type_names = {"model", "seed", "snapshot", "test"};

std::optional<std::size_t> type_slot(std::string_view name) {
  for (std::size_t slot = 0; slot < k_type_names.size(); ++slot) {
    if (k_type_names[slot] == name) return slot;
  }
  return std::nullopt;
}

std::optional<std::string_view> type_name(ResourceType type) {
  switch (type) {
    case ResourceType::Model: return k_type_names[0];
    case ResourceType::Seed: return k_type_names[1];
    case ResourceType::Snapshot: return k_type_names[2];
    case ResourceType::Test: return k_type_names[3];
    default: return std::nullopt;
  }
}

bool reached_by_every_path(const SelectionCandidate& candidate) {
  return candidate.fqn->empty() || (candidate.versioned && candidate.fqn->size() <= 2);
}

class Reach {
 public:
  Reach(const std::vector<SelectionCandidate>& candidates, const std::unordered_set<std::string_view>& requested)
      : candidates_(candidates) {
    // The joined fqns go into one text sized up front, so the views into it stay valid.
    std::size_t joined_size = 0;
    std::size_t keys = 0;
    for (const SelectionCandidate& candidate : candidates) {
      for (const std::string& part : *candidate.fqn) joined_size += part.size() + 1;
      keys += 2 * candidate.fqn->size() + 2;
    }
    joined_.reserve(joined_size);
    // At most one key per part for each prefix way, and two more.
    table_.reserve(keys);
    links_.reserve(keys + candidates.size());
    for (Position position = 0; position < candidates.size(); ++position) index(position, requested);
  }

  // The buckets that the path reaches for candidates of the type; `name_key` is the path's last
  // two parts joined with "_" (its only part when it has one).
  [[nodiscard]] Reached reached(std::size_t slot, std::string_view path, std::string_view name_key) const {
    Reached reached;
    reached.buckets[reached.count++] = &always_[slot];
    for (const Bucket* bucket : {find(slot, Way::FullPrefix, path), find(slot, Way::TailPrefix, path),
                                 find(slot, Way::LastPart, path), find(slot, Way::VersionFolder, path),
                                 find(slot, Way::VersionName, name_key)}) {
      if (bucket != nullptr) reached.buckets[reached.count++] = bucket;
    }
    return reached;
  }

  // The candidates of the buckets in candidate order, each once.
  [[nodiscard]] std::vector<Position> members(const Reached& reached) const {
    std::vector<Position> positions;
    for (std::size_t at = 0; at < reached.count; ++at) {
      for (std::uint32_t link = reached.buckets[at]->head; link != k_no_link; link = links_[link].next) {
        positions.push_back(links_[link].position);
      }
    }
    std::sort(positions.begin(), positions.end());
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    return positions;
  }

 private:
  struct Link {
    Position position;
    std::uint32_t next;
  };

  void add(Bucket& bucket, Position position, bool requested) {
    links_.push_back({position, bucket.head});
    bucket.head = static_cast<std::uint32_t>(links_.size() - 1);
    if (!requested) ++bucket.unrequested;
  }

  static std::uint32_t group(std::size_t slot, Way way) {
    return static_cast<std::uint32_t>(slot) * k_ways + static_cast<std::uint32_t>(way);
  }
  [[nodiscard]] const Bucket* find(std::size_t slot, Way way, std::string_view key) const {
    return table_.find(group(slot, way), key);
  }
  void add(std::size_t slot, Way way, std::string_view key, Position position, bool requested) {
    add(table_.at(group(slot, way), key), position, requested);
  }

  // Splitting every part at "." and comparing piece by piece is comparing the dotted texts, so
  // the prefixes of the joined fqn that end before a "." (and the whole) are the paths that
  // reach it.
  void add_prefixes(std::size_t slot, Way way, std::string_view joined, Position position, bool requested) {
    for (std::size_t dot = joined.find('.'); dot != std::string_view::npos; dot = joined.find('.', dot + 1)) {
      add(slot, way, joined.substr(0, dot), position, requested);
    }
    add(slot, way, joined, position, requested);
  }

  void index(Position position, const std::unordered_set<std::string_view>& requested) {
    const SelectionCandidate& candidate = candidates_[position];
    std::optional<std::size_t> slot = type_slot(candidate.kind);
    if (!slot) return;
    const bool is_requested = requested.contains(candidate.unique_id);
    const std::vector<std::string>& fqn = *candidate.fqn;
    if (reached_by_every_path(candidate)) {
      add(always_[*slot], position, is_requested);
      return;
    }
    const std::size_t start = joined_.size();
    for (std::size_t at = 0; at < fqn.size(); ++at) {
      if (at > 0) joined_ += '.';
      joined_ += fqn[at];
    }
    const std::string_view joined = std::string_view(joined_).substr(start);
    add_prefixes(*slot, Way::FullPrefix, joined, position, is_requested);
    if (fqn.size() > 1) add_prefixes(*slot, Way::TailPrefix, joined.substr(fqn[0].size() + 1), position, is_requested);
    if (!candidate.versioned) {
      add(*slot, Way::LastPart, fqn.back(), position, is_requested);
      return;
    }
    add(*slot, Way::VersionFolder, fqn[fqn.size() - 2], position, is_requested);
    const std::string& name = names_.emplace_back(fqn[fqn.size() - 2] + "_" + fqn.back());
    add(*slot, Way::VersionName, name, position, is_requested);
  }

  const std::vector<SelectionCandidate>& candidates_;
  std::string joined_;             // every joined fqn, back to back; never grows past its reserve
  std::deque<std::string> names_;  // the versioned name keys
  std::vector<Link> links_;
  BucketTable table_;
  std::array<Bucket, k_type_names.size()> always_;
};

std::uint64_t unrequested(const Reached& reached) {
  std::uint64_t count = 0;
  for (std::size_t at = 0; at < reached.count; ++at) count += reached.buckets[at]->unrequested;
  return count;
}

// A part may hold a "." (a model named `orders.v2`): dbt's `fqn:` method splits every part at its
// dots before it compares, and the candidates are indexed the same way, so a path through such a
// part is judged like any other.
bool selectable_parts(const std::vector<std::string>& fqn) {
  if (fqn.empty()) return false;
  return std::all_of(fqn.begin(), fqn.end(), [](const std::string& part) {
    const bool empty_piece = part.find('.') != std::string::npos &&
                             (part.front() == '.' || part.back() == '.' || part.find("..") != std::string::npos);
    return !empty_piece && is_safe_text(part);
  });
}

// The key of a versioned name a dotted path reaches: its last two dot-separated pieces joined
// with "_", or its only piece.
std::string version_name_key(std::string_view path) {
  const std::size_t last = path.rfind('.');
  if (last == std::string_view::npos) return std::string(path);
  const std::size_t before = last == 0 ? std::string_view::npos : path.rfind('.', last - 1);
  const std::string_view previous = path.substr(before == std::string_view::npos ? 0 : before + 1,
                                                before == std::string_view::npos ? last : last - before - 1);
  return fmt::format("{}_{}", previous, path.substr(last + 1));
}

// The package of a unique id: the text between its first and second ".".
std::optional<std::string_view> package_of(std::string_view unique_id) {
  const std::size_t first = unique_id.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = unique_id.find('.', first + 1);
  return unique_id.substr(first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1);
}

}  // namespace

bool is_safe_text(std::string_view text) {
  return text.find_first_of("*?[]\t\n +,:@") == std::string_view::npos;
}

std::expected<std::vector<std::string>, std::string> exact_selectors(const artifacts::Manifest& manifest,
                                                                     const std::vector<std::string>& ids) {
  const std::unordered_set<std::string_view> requested(ids.begin(), ids.end());
  std::unordered_map<std::string_view, const artifacts::ManifestNode*> by_id;
  by_id.reserve(manifest.nodes.size());
  for (const artifacts::ManifestNode& node : manifest.nodes) by_id.emplace(node.unique_id, &node);  // keeps the first
  const std::vector<SelectionCandidate> candidates = selectable_nodes(manifest.nodes);
  const Reach reach(candidates, requested);

  std::unordered_set<std::string_view> covered;
  std::set<std::string> selectors;
  std::vector<std::string> errors;
  for (const std::string& id : ids) {
    if (covered.contains(id)) continue;
    auto found = by_id.find(id);
    if (found == by_id.end()) {
      errors.push_back(fmt::format("{} isn't in the manifest", id));
      continue;
    }
    const artifacts::ManifestNode& node = *found->second;
    std::optional<std::string_view> kind = type_name(node.resource_type);
    if (!kind) {
      errors.push_back(fmt::format("{} isn't a model, seed, snapshot or data test", id));
      continue;
    }
    if (!selectable_parts(node.fqn)) {
      errors.push_back(fmt::format("{} has no fqn that can be selected safely", id));
      continue;
    }
    const std::size_t slot = *type_slot(*kind);
    std::string path;
    std::string name_key;
    bool selected = false;
    for (std::size_t count = 1; count <= node.fqn.size(); ++count) {
      if (count > 1) path += '.';
      path += node.fqn[count - 1];
      name_key = version_name_key(path);
      const Reached reached = reach.reached(slot, path, name_key);
      if (unrequested(reached) != 0) continue;
      selectors.insert(fmt::format("fqn:{},resource_type:{}", path, *kind));
      for (Position position : reach.members(reached)) covered.insert(candidates[position].unique_id);
      selected = true;
      break;
    }
    if (selected) continue;
    const bool own_project = manifest.project_name && package_of(node.unique_id) == *manifest.project_name;
    if (own_project && node.original_file_path && is_safe_text(*node.original_file_path)) {
      selectors.insert(fmt::format("path:{},fqn:{},resource_type:{}", *node.original_file_path, path, *kind));
      covered.insert(found->first);
      continue;
    }
    std::vector<std::string_view> others;
    for (Position position : reach.members(reach.reached(slot, path, name_key))) {
      const std::string_view other = candidates[position].unique_id;
      if (other != id && !requested.contains(other)) others.push_back(other);
    }
    errors.push_back(fmt::format("{} can't be selected without also selecting {}", id, fmt::join(others, ", ")));
  }
  if (!errors.empty()) return std::unexpected(fmt::format("{}", fmt::join(errors, "; ")));
  return std::vector<std::string>(selectors.begin(), selectors.end());
}

}  // namespace nuv_provider_dbt::selection
