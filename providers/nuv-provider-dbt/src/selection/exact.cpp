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
#include <unordered_map>
#include <unordered_set>

namespace nuv_provider_dbt::selection {
namespace {

using artifacts::ResourceType;
using Position = std::uint32_t;

// The candidates one way of matching reaches with one key, and how many of them were not
// requested: a prefix is safe exactly when every bucket it reaches counts none.
struct Bucket {
  std::uint32_t unrequested = 0;
  std::vector<Position> members;  // candidate order
};

using Buckets = std::unordered_map<std::string_view, Bucket>;

// Every way dbt's `fqn:` method (over the whole fqn or the fqn without its package) can reach a
// candidate of one resource type, keyed by the path text that reaches it. A path reaches the
// union of the buckets under its keys, so judging a path costs a handful of lookups however many
// candidates share a package or a folder.
struct TypeIndex {
  Bucket always;            // an empty fqn, or a versioned one of at most two parts: every path
  Buckets full_prefix;      // the fqn joined with "." and every dotted prefix of it
  Buckets tail_prefix;      // the same for the fqn without its first part
  Buckets last_part;        // without a version: the last part itself
  Buckets version_folder;   // with a version: the part before the version
  Buckets version_name;     // with a version: the last two parts joined with "_"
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

void add(Bucket& bucket, Position position, bool requested) {
  bucket.members.push_back(position);
  if (!requested) ++bucket.unrequested;
}

// Splitting every part at "." and comparing piece by piece is comparing the dotted texts, so the
// prefixes of the joined fqn that end before a "." (and the whole) are the paths that reach it.
void add_prefixes(Buckets& buckets, std::string_view joined, Position position, bool requested) {
  for (std::size_t dot = joined.find('.'); dot != std::string_view::npos; dot = joined.find('.', dot + 1)) {
    add(buckets[joined.substr(0, dot)], position, requested);
  }
  add(buckets[joined], position, requested);
}

const Bucket* find(const Buckets& buckets, std::string_view key) {
  auto found = buckets.find(key);
  return found == buckets.end() ? nullptr : &found->second;
}

class Reach {
 public:
  Reach(const std::vector<SelectionCandidate>& candidates, const std::unordered_set<std::string_view>& requested)
      : candidates_(candidates) {
    joined_.resize(candidates.size());
    for (Position position = 0; position < candidates.size(); ++position) index(position, requested);
  }

  // The buckets that the path reaches for candidates of the type; `name_key` is the path's last
  // two parts joined with "_" (its only part when it has one).
  [[nodiscard]] std::vector<const Bucket*> reached(std::size_t slot, std::string_view path,
                                                   std::string_view name_key) const {
    const TypeIndex& type = types_[slot];
    std::vector<const Bucket*> buckets = {&type.always};
    for (const Bucket* bucket : {find(type.full_prefix, path), find(type.tail_prefix, path),
                                 find(type.last_part, path), find(type.version_folder, path),
                                 find(type.version_name, name_key)}) {
      if (bucket != nullptr) buckets.push_back(bucket);
    }
    return buckets;
  }

 private:
  void index(Position position, const std::unordered_set<std::string_view>& requested) {
    const SelectionCandidate& candidate = candidates_[position];
    std::optional<std::size_t> slot = type_slot(candidate.kind);
    if (!slot) return;
    TypeIndex& type = types_[*slot];
    const bool is_requested = requested.contains(candidate.unique_id);
    const std::vector<std::string>& fqn = *candidate.fqn;
    if (fqn.empty() || (candidate.versioned && fqn.size() <= 2)) {
      add(type.always, position, is_requested);
      return;
    }
    std::string& joined = joined_[position];
    joined = fmt::format("{}", fmt::join(fqn, "."));
    add_prefixes(type.full_prefix, joined, position, is_requested);
    if (fqn.size() > 1) {
      add_prefixes(type.tail_prefix, std::string_view(joined).substr(fqn[0].size() + 1), position, is_requested);
    }
    if (!candidate.versioned) {
      add(type.last_part[fqn.back()], position, is_requested);
      return;
    }
    add(type.version_folder[fqn[fqn.size() - 2]], position, is_requested);
    const std::string& name = names_.emplace_back(fqn[fqn.size() - 2] + "_" + fqn.back());
    add(type.version_name[name], position, is_requested);
  }

  const std::vector<SelectionCandidate>& candidates_;
  std::vector<std::string> joined_;  // per candidate; sized once, so the views into it stay valid
  std::deque<std::string> names_;    // the versioned name keys
  std::array<TypeIndex, k_type_names.size()> types_;
};

std::uint64_t unrequested(const std::vector<const Bucket*>& buckets) {
  std::uint64_t count = 0;
  for (const Bucket* bucket : buckets) count += bucket->unrequested;
  return count;
}

// The candidates of the buckets in candidate order, each once.
std::vector<Position> members(const std::vector<const Bucket*>& buckets) {
  std::vector<Position> positions;
  for (const Bucket* bucket : buckets) positions.insert(positions.end(), bucket->members.begin(), bucket->members.end());
  std::sort(positions.begin(), positions.end());
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  return positions;
}

bool selectable_parts(const std::vector<std::string>& fqn) {
  if (fqn.empty()) return false;
  return std::all_of(fqn.begin(), fqn.end(),
                     [](const std::string& part) { return part.find('.') == std::string::npos && is_safe_text(part); });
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
      name_key = count == 1 ? node.fqn[0] : node.fqn[count - 2] + "_" + node.fqn[count - 1];
      const std::vector<const Bucket*> buckets = reach.reached(slot, path, name_key);
      if (unrequested(buckets) != 0) continue;
      selectors.insert(fmt::format("fqn:{},resource_type:{}", path, *kind));
      for (Position position : members(buckets)) covered.insert(candidates[position].unique_id);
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
    for (Position position : members(reach.reached(slot, path, name_key))) {
      const std::string_view other = candidates[position].unique_id;
      if (other != id && !requested.contains(other)) others.push_back(other);
    }
    errors.push_back(fmt::format("{} can't be selected without also selecting {}", id, fmt::join(others, ", ")));
  }
  if (!errors.empty()) return std::unexpected(fmt::format("{}", fmt::join(errors, "; ")));
  return std::vector<std::string>(selectors.begin(), selectors.end());
}

}  // namespace nuv_provider_dbt::selection
