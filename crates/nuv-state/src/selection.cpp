/*
 * Turns selector texts such as `+orders+` into a set of node ids, or into the set of source ids
 * those nodes draw on. The texts are cut into words, the pluses are taken off, and the rest is
 * matched against node ids and names in an index built for the call. Pluses then widen a match by
 * walking the dependency graph. Selecting sources first runs the node selection for its error,
 * then does its own walk up to the sources.
 */
#include <nuv_state/selection.hpp>

#include <nuv_core/text/white_space.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace nuv_state::selection {
namespace {

// Both views point into the selector text, which has to outlive the word. `written` is kept so
// that an error can quote what the user typed.
struct Word {
  std::string_view written;  // the whole word, pluses included
  std::string_view name;
  bool ancestors = false;    // a leading `+`
  bool descendants = false;  // a trailing `+` after the name
};

// Takes off at most one plus at either end: `+orders+` gives `orders` with both flags, `++orders`
// gives the name `+orders`. A lone `+` counts as the leading one and leaves an empty name.
Word parse_word(std::string_view written) {
  Word word{written, written};
  if (word.name.starts_with('+')) {
    word.ancestors = true;
    word.name.remove_prefix(1);
  }
  if (!word.name.empty() && word.name.ends_with('+')) {
    word.descendants = true;
    word.name.remove_suffix(1);
  }
  return word;
}

// The words of all selector texts, in order. White space is one of the Unicode White_Space
// characters; a byte that starts none is part of a word.
std::vector<Word> words_of(const std::vector<std::string>& selectors) {
  std::vector<Word> words;
  for (const std::string& text : selectors) {
    std::string_view rest = text;
    std::size_t start = 0;
    std::size_t at = 0;
    while (at < rest.size()) {
      const std::size_t space = nuv_core::text::white_space_prefix(rest.substr(at));
      if (space == 0) {
        ++at;
        continue;
      }
      // White space at the start, or a second one in a row, leaves `at` equal to `start`, so no
      // empty word is made.
      if (at > start) words.push_back(parse_word(rest.substr(start, at - start)));
      at += space;
      start = at;
    }
    // The last word has no white space after it to push it.
    if (at > start) words.push_back(parse_word(rest.substr(start, at - start)));
  }
  return words;
}

// Indexes over the node list, built once per call; views into the project.
struct Graph {
  const Project& project;
  std::unordered_map<std::string_view, const Node*> by_id;
  std::unordered_map<std::string_view, std::vector<const Node*>> children;

  explicit Graph(const Project& of) : project(of) {
    by_id.reserve(of.nodes.size());
    for (const Node& node : of.nodes) by_id.emplace(node.id, &node);
    for (const Node& node : of.nodes) {
      // Keys are whatever ids the nodes depend on, so a source id can be a key here though `by_id`
      // holds nodes only.
      for (const std::string& parent : node.depends_on) children[parent].push_back(&node);
    }
  }

  // Several nodes can share a name, so this can return more than one, in project order.
  [[nodiscard]] std::vector<const Node*> matching(std::string_view name) const {
    std::vector<const Node*> matched;
    for (const Node& node : project.nodes) {
      if (node.id == name || node.name == name) matched.push_back(&node);
    }
    return matched;
  }
};

// Every project node reached from `start` through parents (upwards) or children, `start` aside.
void walk(const Graph& graph, const Node& start, bool upwards, IdSet& result) {
  std::unordered_set<std::string_view> visited{start.id};
  std::vector<const Node*> pending{&start};
  while (!pending.empty()) {
    const Node* node = pending.back();
    pending.pop_back();
    const auto visit = [&](const Node* next) {
      // `result` can't stand in for `visited`: an earlier word may have put a node there without
      // walking on from it.
      if (!visited.insert(next->id).second) return;
      result.insert(next->id);
      pending.push_back(next);
    };
    if (upwards) {
      for (const std::string& parent : node->depends_on) {
        // A parent that is no project node, such as a source, is passed over.
        if (auto found = graph.by_id.find(parent); found != graph.by_id.end()) visit(found->second);
      }
    } else if (auto found = graph.children.find(node->id); found != graph.children.end()) {
      for (const Node* child : found->second) visit(child);
    }
  }
}

}  // namespace

std::string to_string(const SelectionError& error) {
  return fmt::format("no node matches {}", fmt::join(error.unmatched, ", "));
}

// An empty list selects the whole project, while texts of white space alone hold no words and give
// an empty set.
std::expected<IdSet, SelectionError> select(const Project& project, const std::vector<std::string>& selectors) {
  IdSet result;
  if (selectors.empty()) {
    for (const Node& node : project.nodes) result.insert(node.id);
    return result;
  }
  const Graph graph(project);
  SelectionError error;
  for (const Word& word : words_of(selectors)) {
    const std::vector<const Node*> matched = graph.matching(word.name);
    if (matched.empty()) {
      // The loop goes on after a miss, so the error lists the unmatched words together.
      error.unmatched.emplace_back(word.written);
      continue;
    }
    for (const Node* node : matched) {
      result.insert(node->id);
      if (word.ancestors) walk(graph, *node, true, result);
      if (word.descendants) walk(graph, *node, false, result);
    }
  }
  if (!error.unmatched.empty()) return std::unexpected(std::move(error));
  return result;
}

std::expected<IdSet, SelectionError> select_sources(const Project& project, const std::vector<std::string>& selectors) {
  IdSet result;
  if (selectors.empty()) {
    for (const Source& source : project.sources) result.insert(source.id);
    return result;
  }
  // Only the error matters here; the selected ids themselves aren't used below.
  auto nodes = select(project, selectors);
  if (!nodes) return std::unexpected(std::move(nodes.error()));

  const Graph graph(project);
  std::unordered_set<std::string_view> source_ids;
  source_ids.reserve(project.sources.size());
  for (const Source& source : project.sources) source_ids.insert(source.id);
  for (const Word& word : words_of(selectors)) {
    // Sources lie upstream, so a word reaches them only with a leading plus: `orders` adds none,
    // while `+orders` adds the sources that `orders` or its ancestors read.
    if (!word.ancestors) continue;
    // All matches start one walk together; sources end it.
    std::unordered_set<std::string_view> visited;
    std::vector<std::string_view> pending;
    for (const Node* node : graph.matching(word.name)) {
      if (visited.insert(node->id).second) pending.push_back(node->id);
    }
    while (!pending.empty()) {
      const std::string_view id = pending.back();
      pending.pop_back();
      auto node = graph.by_id.find(id);
      // An id that is neither a source nor a project node ends its branch.
      if (node == graph.by_id.end()) continue;
      for (const std::string& parent : node->second->depends_on) {
        if (!visited.insert(parent).second) continue;
        if (source_ids.contains(parent)) {
          result.insert(parent);
        } else {
          pending.push_back(parent);
        }
      }
    }
  }
  return result;
}

}  // namespace nuv_state::selection
