/*
 * Walks and copies syntax trees with explicit stacks instead of recursion, so deep nesting uses
 * heap memory and not the call stack. Callbacks steer both walks: one can keep visit_nodes out of
 * a subtree, and the other can put a replacement into the tree that rewrite_copy builds.
 */
#include <nuv_provider_sqlparser/sql/visit.hpp>

#include <algorithm>
#include <vector>

namespace nuv_provider_sqlparser::sql {

void visit_nodes(const Node& root, const std::function<bool(const Node& node)>& visit) {
  std::vector<const Node*> stack{&root};
  while (!stack.empty()) {
    const Node* node = stack.back();
    stack.pop_back();
    if (!visit(*node)) continue;
    const std::size_t first = stack.size();
    // Pushed last to first, so the first child is popped first and nodes are visited in slot
    // order.
    for (std::size_t index = node->count(); index > 0; --index) {
      if (const Node* child = node->at(index - 1)) stack.push_back(child);
    }
    if (node->kind == Kind::Select) {
      // DISTINCT and TOP are written before the items, though their slots come after them.
      for (const std::size_t slot : {k_select_top, k_select_distinct}) {
        const Node* child = node->at(slot);
        if (child == nullptr) continue;
        stack.erase(std::find(stack.begin() + static_cast<std::ptrdiff_t>(first), stack.end(), child));
        stack.push_back(child);
      }
    }
  }
}

void visit_relations(const Node& root, const std::function<void(const Node& object_name)>& visit) {
  visit_nodes(root, [&](const Node& node) {
    // Slot 0 of a TableRef must be filled, as it is dereferenced unchecked.
    if (node.kind == Kind::TableRef) visit(*node.at(0));
    return true;
  });
}

Node* make_identifier(Arena& arena, std::string_view text, char quote) {
  Node* node = make_node(arena, Kind::Identifier, 0, arena.copy(text));
  if (quote != 0) {
    node->flags = k_quoted;
    // Going through unsigned char keeps a negative char from being sign-extended into the tag.
    node->tag = static_cast<std::uint16_t>(static_cast<unsigned char>(quote));
  }
  return node;
}

Node* rewrite_copy(Arena& arena, const Node& root, const std::function<Node*(Arena&, const Node&)>& replace) {
  // Each frame copies one node; its children are filled in as their frames finish.
  struct Frame {
    const Node* original;
    Node** target;
  };
  Node* result = nullptr;
  std::vector<Frame> stack{{&root, &result}};
  while (!stack.empty()) {
    const Frame frame = stack.back();
    stack.pop_back();
    // A replacement goes in as it is; neither it nor the original's children are walked.
    if (Node* replacement = replace(arena, *frame.original)) {
      *frame.target = replacement;
      continue;
    }
    // A node without children keeps what it points at (its text, a LiteralChain's literals).
    Node* copy = copy_node(arena, *frame.original);
    *frame.target = copy;
    for (std::size_t index = 0; index < frame.original->count(); ++index) {
      if (const Node* child = frame.original->at(index)) stack.push_back({child, &writable_slots(*copy)[index]});
    }
  }
  return result;
}

}  // namespace nuv_provider_sqlparser::sql
