/*
 * Finds the nodes of one resource type that a dbt `fqn:` path selects. Manifest nodes are reduced
 * to candidates, the index files these by kind and by the keys a path could hit, and a query
 * collects the filed positions and confirms each with the full match. Candidates point at the
 * `fqn` vectors of the manifest nodes, so those nodes must stay alive and in place while
 * candidates are used.
 */
#include <nuv_provider_dbt/selection/candidates.hpp>

#include <algorithm>

namespace nuv_provider_dbt::selection {
namespace {

using artifacts::ResourceType;

// Empty pieces are kept, so "a..b" gives "a", "" and "b", and an empty text gives one empty piece.
// The result is therefore never empty, which `fqn_matches` relies on. The pieces are views into
// `text`.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  while (true) {
    std::size_t dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    text = text.substr(dot + 1);
  }
}

std::string_view first_piece(std::string_view part) { return part.substr(0, part.find('.')); }

bool matches_from(const std::vector<std::string>& fqn, std::size_t from, bool versioned, std::string_view path) {
  std::vector<std::string> tail(fqn.begin() + static_cast<std::ptrdiff_t>(from), fqn.end());
  return fqn_matches(tail, versioned, path);
}

// Tries the whole fqn first, then the fqn without its first part. With {shop, staging, orders} the
// path "staging" fails on the whole fqn but matches as a prefix of {staging, orders}.
bool reached(const SelectionCandidate& candidate, std::string_view path) {
  const std::vector<std::string>& fqn = *candidate.fqn;
  if (fqn.empty()) return true;
  if (fqn_matches(fqn, candidate.versioned, path)) return true;
  return fqn.size() > 1 && matches_from(fqn, 1, candidate.versioned, path);
}

}  // namespace

std::vector<SelectionCandidate> selectable_nodes(const std::vector<artifacts::ManifestNode>& nodes) {
  std::vector<SelectionCandidate> candidates;
  candidates.reserve(nodes.size());
  for (const artifacts::ManifestNode& node : nodes) {
    std::string_view kind;
    switch (node.resource_type) {
      case ResourceType::Model: kind = "model"; break;
      case ResourceType::Seed: kind = "seed"; break;
      case ResourceType::Snapshot: kind = "snapshot"; break;
      case ResourceType::Test: kind = "test"; break;
      default: continue;
    }
    // Stores the address of the node's own `fqn`, so the caller's vector must not be resized
    // afterwards.
    candidates.push_back({node.unique_id, kind, &node.fqn, node.version.has_value()});
  }
  return candidates;
}

// For a versioned {shop, orders, v2}, "orders", "orders_v2" and "orders.v2" all match: the path's
// last two pieces are joined with "_" before the comparison. Whatever isn't matched by name falls
// through to the prefix comparison at the end.
bool fqn_matches(const std::vector<std::string>& fqn, bool versioned, std::string_view path) {
  if (versioned) {
    // With fewer than two parts there is no name before the version, so any path matches. The
    // return also keeps `size() - 2` below from wrapping around.
    if (fqn.size() < 2) return true;
    if (path == fqn[fqn.size() - 2]) return true;
    std::vector<std::string_view> path_parts = split_dots(path);
    std::string path_tail = path_parts.size() == 1 ? std::string(path_parts[0])
                                                   : std::string(path_parts[path_parts.size() - 2]) + "_" +
                                                         std::string(path_parts.back());
    if (fqn[fqn.size() - 2] + "_" + fqn.back() == path_tail) return true;
  } else if (!fqn.empty() && path == fqn.back()) {
    return true;
  }
  std::vector<std::string_view> flattened;
  for (const std::string& part : fqn) {
    for (std::string_view piece : split_dots(part)) flattened.push_back(piece);
  }
  std::vector<std::string_view> path_parts = split_dots(path);
  // `std::equal` reads as many pieces from `flattened` as the path has, so a shorter fqn must be
  // turned away first.
  if (flattened.size() < path_parts.size()) return false;
  return std::equal(path_parts.begin(), path_parts.end(), flattened.begin());
}

CandidateIndex::CandidateIndex(const std::vector<SelectionCandidate>& candidates) : candidates_(candidates) {
  for (std::uint32_t position = 0; position < candidates.size(); ++position) {
    const SelectionCandidate& candidate = candidates[position];
    ByKind& kind = kinds_[candidate.kind];
    const std::vector<std::string>& fqn = *candidate.fqn;
    // An empty fqn matches every path, and a versioned one can match by a joined name that the two
    // keys don't cover, so these are checked on each query of their kind.
    if (fqn.empty() || candidate.versioned) {
      kind.always_checked.push_back(position);
      continue;
    }
    // Without a version a path matches by the last part or as a prefix of the flattened fqn
    // (whole, or without the package), so these keys find every candidate that can match.
    kind.by_last_part[fqn.back()].push_back(position);
    kind.by_first_piece[first_piece(fqn[0])].push_back(position);
    // The second key serves the match without the first part. It is skipped when both pieces are
    // equal, so a position isn't filed twice in one bucket.
    if (fqn.size() > 1 && first_piece(fqn[1]) != first_piece(fqn[0])) kind.by_first_piece[first_piece(fqn[1])].push_back(position);
  }
}

std::vector<std::string_view> CandidateIndex::also_selected(std::string_view kind, std::string_view path) const {
  auto found = kinds_.find(kind);
  if (found == kinds_.end()) return {};
  const ByKind& by_kind = found->second;
  std::vector<std::uint32_t> positions = by_kind.always_checked;
  if (auto last = by_kind.by_last_part.find(path); last != by_kind.by_last_part.end()) {
    positions.insert(positions.end(), last->second.begin(), last->second.end());
  }
  if (auto first = by_kind.by_first_piece.find(first_piece(path)); first != by_kind.by_first_piece.end()) {
    positions.insert(positions.end(), first->second.begin(), first->second.end());
  }
  // A candidate can sit in several of the lists. Sorting puts repeats side by side for `unique`
  // and returns the ids in candidate order.
  std::sort(positions.begin(), positions.end());
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  std::vector<std::string_view> ids;
  for (std::uint32_t position : positions) {
    // The keys only narrow the search: "shop.staging" also finds everything else filed under
    // "shop", so the full match decides.
    if (reached(candidates_[position], path)) ids.push_back(candidates_[position].unique_id);
  }
  return ids;
}

std::vector<std::string_view> also_selected(const std::vector<SelectionCandidate>& candidates, std::string_view kind,
                                            std::string_view path) {
  // Builds a whole index for a single query; for many paths over the same candidates, keep one
  // `CandidateIndex` instead.
  return CandidateIndex(candidates).also_selected(kind, path);
}

}  // namespace nuv_provider_dbt::selection
