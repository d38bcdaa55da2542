#pragma once
// The nodes a dbt selector can reach: which candidates of one resource type a `fqn:` path
// selects. `CandidateIndex` narrows each question to the candidates whose fqn can match the path;
// a question about a package's or folder's path still looks at all of them, so `exact_selectors`
// (exact.hpp) judges its many prefixes from counts instead.

#include <nuv_provider_dbt/artifacts/manifest.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace nuv_provider_dbt::selection {

// One selectable manifest node; views into the manifest.
struct SelectionCandidate {
  std::string_view unique_id;
  std::string_view kind;  // "model", "seed", "snapshot" or "test"
  const std::vector<std::string>* fqn = nullptr;
  bool versioned = false;
};

// Models, seeds, snapshots and tests, in node order.
[[nodiscard]] std::vector<SelectionCandidate> selectable_nodes(const std::vector<artifacts::ManifestNode>& nodes);

// Whether dbt's `fqn:` method selects a node with this fqn (never empty) by the dotted path.
[[nodiscard]] bool fqn_matches(const std::vector<std::string>& fqn, bool versioned, std::string_view path);

class CandidateIndex {
 public:
  // The candidates must outlive the index.
  explicit CandidateIndex(const std::vector<SelectionCandidate>& candidates);

  // The ids of the candidates of the kind that the path reaches (an empty fqn is reached by
  // every path; otherwise the whole fqn, or the fqn without its package, must match), in
  // candidate order.
  [[nodiscard]] std::vector<std::string_view> also_selected(std::string_view kind, std::string_view path) const;

 private:
  struct ByKind {
    std::vector<std::uint32_t> always_checked;  // empty fqn or versioned
    std::unordered_map<std::string_view, std::vector<std::uint32_t>> by_last_part;
    std::unordered_map<std::string_view, std::vector<std::uint32_t>> by_first_piece;
  };
  const std::vector<SelectionCandidate>& candidates_;
  std::unordered_map<std::string_view, ByKind> kinds_;
};

// `CandidateIndex(candidates).also_selected(kind, path)`, for a single question.
[[nodiscard]] std::vector<std::string_view> also_selected(const std::vector<SelectionCandidate>& candidates,
                                                          std::string_view kind, std::string_view path);

}  // namespace nuv_provider_dbt::selection
