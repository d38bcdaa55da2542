#pragma once
// The selectors of the state commands: a node named by its id or name, widened to all its
// ancestors by a leading `+` and to all its descendants by a trailing `+`. No wildcards, paths,
// tags or depths. Words are separated by any Unicode white space.

#include <nuv_state/project.hpp>

#include <string>
#include <vector>

#include <expected>

namespace nuv_state::selection {

// Words that matched no node, as written, in the order met (a repeated word each time).
struct SelectionError {
  std::vector<std::string> unmatched;
  friend bool operator==(const SelectionError&, const SelectionError&) = default;
};

// "no node matches {words joined with ", "}".
[[nodiscard]] std::string to_string(const SelectionError& error);

// The ids of the selected project nodes; no selectors select every node, selectors holding only
// white space select none. One unmatched word fails the whole selection.
[[nodiscard]] std::expected<IdSet, SelectionError> select(const Project& project,
                                                          const std::vector<std::string>& selectors);

// The ids of the project sources the selection reads: those reached upwards from the nodes of
// words with a leading `+` (no selectors: every source). Fails as `select` does.
[[nodiscard]] std::expected<IdSet, SelectionError> select_sources(const Project& project,
                                                                  const std::vector<std::string>& selectors);

}  // namespace nuv_state::selection
