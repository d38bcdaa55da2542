#pragma once
// Walks over syntax trees. Both are iterative (an explicit stack), so they follow trees of any
// depth and length without using the thread's stack.

#include <nuv_provider_sqlparser/sql/ast.hpp>

#include <functional>

namespace nuv_provider_sqlparser::sql {

// Every table name a statement reads, in text order, at any depth: each named table of a FROM or
// JOIN clause (names of CTEs included), in subqueries, CTE bodies, set operations, expressions
// and the inputs of PIVOT, UNPIVOT and MATCH_RECOGNIZE. The callback gets the ObjectName node.
void visit_relations(const Node& root, const std::function<void(const Node& object_name)>& visit);

// Every node below and including root in pre-order (a node before its children, children in slot
// order); returning false from the callback skips the node's children.
void visit_nodes(const Node& root, const std::function<bool(const Node& node)>& visit);

// A copy of the tree in `arena` in which every node for which `replace` gives a node is replaced
// by it (its children are not visited); other nodes are copied with their children. Texts and
// operator arrays are shared with the original, so the original's tree must outlive the copy.
[[nodiscard]] Node* rewrite_copy(Arena& arena, const Node& root, const std::function<Node*(Arena&, const Node&)>& replace);

// A new identifier node in `arena` (text copied), quoted with `quote` when it is not 0.
[[nodiscard]] Node* make_identifier(Arena& arena, std::string_view text, char quote);

}  // namespace nuv_provider_sqlparser::sql
