/*
 * Builds and copies the syntax tree's nodes in an arena and gives printable names to node kinds
 * and joins. A node without children points at its text; a node with children points at an array
 * of slots, which a header (its text or its operators) may directly precede, and bits in the node
 * say which layout holds. Text is referenced and not copied, so it must live as long as the nodes.
 * The set operator functions at the end split the stored operator text back into its parts.
 */
#include <nuv_provider_sqlparser/sql/ast.hpp>

#include <algorithm>
#include <array>
#include <new>
#include <stdexcept>

namespace nuv_provider_sqlparser::sql {

namespace {

// Indexed by Kind, so the entries must stay in the enum's order. A missing entry would compile and
// shift the names after it. Several kinds share a name (`Table`, `Function`), so a name does not
// identify a kind.
constexpr std::array<std::string_view, static_cast<std::size_t>(Kind::Raw) + 1> k_kind_names{
    "Query", "Insert", "Update", "Delete", "Merge", "CreateTable", "CreateView", "Statement",
    "With", "Cte", "Select", "SetOperation", "Values", "Row", "Parenthesized", "Table", "SelectItem", "Wildcard",
    "WildcardExclude", "WildcardExcept", "WildcardReplace", "WildcardRename", "WildcardIlike", "Distinct", "DistinctOn",
    "Top", "GroupBy", "NamedWindow", "LateralView", "SelectClause", "OrderBy", "OrderByItem", "Limit", "Fetch",
    "TableWithJoins", "Join", "On", "Using", "Table", "Alias", "Derived", "NestedJoin", "TableFunction", "Function",
    "UNNEST", "JsonTable", "OpenJsonTable", "XmlTable", "SemanticView", "Pivot", "Unpivot", "MatchRecognize",
    "Identifier", "CompoundIdentifier", "ObjectName", "Value", "TypedString", "Interval", "BinaryOp",
    "BinaryOp" /* LiteralChain: messages name it as the BinaryOp it stands for */, "UnaryOp",
    "Nested", "Tuple", "Is", "Like", "Between", "InList", "InSubquery", "InUnnest", "AnyOp", "AllOp", "Exists",
    "Subquery", "Case", "Cast", "Extract", "Position", "Substring", "Trim", "Overlay", "AtTimeZone", "Collate",
    "Function", "FunctionArgs", "NamedArg", "ArgOrderBy", "ArgLimit", "ArgClause", "WithinGroup", "WindowSpec",
    "WindowFrame", "FrameBound", "Lambda", "Array", "Struct", "Named", "Dictionary", "DictEntry", "Subscript",
    "FieldAccess", "JsonAccess", "GroupingSets", "Cube", "Rollup", "DataType", "List", "Raw"};

struct JoinNames {
  std::string_view name;
  std::string_view sql;
};

// Indexed by JoinOp in enum order. `FULL JOIN` and `FULL OUTER JOIN` share the name FullOuter and
// differ only in their SQL.
constexpr std::array<JoinNames, static_cast<std::size_t>(JoinOp::Positional) + 1> k_join_names{{
    {"Join", "JOIN"},
    {"Inner", "INNER JOIN"},
    {"Left", "LEFT JOIN"},
    {"LeftOuter", "LEFT OUTER JOIN"},
    {"Right", "RIGHT JOIN"},
    {"RightOuter", "RIGHT OUTER JOIN"},
    {"FullOuter", "FULL JOIN"},
    {"FullOuter", "FULL OUTER JOIN"},
    {"CrossJoin", "CROSS JOIN"},
    {"Semi", "SEMI JOIN"},
    {"LeftSemi", "LEFT SEMI JOIN"},
    {"RightSemi", "RIGHT SEMI JOIN"},
    {"Anti", "ANTI JOIN"},
    {"LeftAnti", "LEFT ANTI JOIN"},
    {"RightAnti", "RIGHT ANTI JOIN"},
    {"StraightJoin", "STRAIGHT_JOIN"},
    {"CrossApply", "CROSS APPLY"},
    {"OuterApply", "OUTER APPLY"},
    {"AsOf", "ASOF JOIN"},
    {"ArrayJoin", "ARRAY JOIN"},
    {"LeftArrayJoin", "LEFT ARRAY JOIN"},
    {"InnerArrayJoin", "INNER ARRAY JOIN"},
    {"Positional", "POSITIONAL JOIN"},
}};

}  // namespace

std::string_view kind_name(Kind kind) { return k_kind_names[static_cast<std::size_t>(kind)]; }

std::string_view join_op_name(JoinOp op) { return k_join_names[static_cast<std::size_t>(op)].name; }
std::string_view join_op_sql(JoinOp op) { return k_join_names[static_cast<std::size_t>(op)].sql; }

namespace {

// The children array of a node, after a header when `header` is set.
Node** allocate_slots(Arena& arena, std::size_t count, const std::string_view* header) {
  if (header == nullptr) return arena.array<Node*>(count);
  // One block holds the header and then the slots; with 16-byte views and 8-byte pointers, three
  // children take 16 + 3 * 8 = 40 bytes. node_header relies on the two being adjacent.
  void* memory = arena.allocate(sizeof(std::string_view) + sizeof(Node*) * count, alignof(std::string_view));
  new (memory) std::string_view(*header);
  Node** slots = reinterpret_cast<Node**>(static_cast<std::string_view*>(memory) + 1);
  // The block is raw memory, so the slots are emptied by hand.
  for (std::size_t index = 0; index < count; ++index) slots[index] = nullptr;
  return slots;
}

}  // namespace

Node* make_node(Arena& arena, Kind kind, std::size_t count, std::string_view text) {
  Node* node = arena.make<Node>();
  node->kind = kind;
  if (count == 0) {
    if (text.size() > Node::k_max_length) throw std::length_error("a name or literal of more than 2 GiB");
    // For a leaf the bits are the text's length alone; k_parent stays unset, which tells it from a
    // node with children.
    node->bits_ = static_cast<std::uint32_t>(text.size());
    node->data_ = text.data();
    return node;
  }
  if (count > Node::k_max_count) throw std::length_error("a syntax node of more than 2^29 children");
  // The child count shares one word with the layout flags, hence the limit checked above.
  node->bits_ = Node::k_parent | static_cast<std::uint32_t>(count) | (text.empty() ? 0 : Node::k_header);
  node->data_ = allocate_slots(arena, count, text.empty() ? nullptr : &text);
  return node;
}

Node* make_operator_node(Arena& arena, Kind kind, std::size_t count, std::span<const std::string_view> ops) {
  if (count == 0 || count > Node::k_max_count) throw std::length_error("an operator node needs 1 to 2^29 operands");
  Node* node = arena.make<Node>();
  node->kind = kind;
  node->bits_ = Node::k_parent | static_cast<std::uint32_t>(count);
  std::string_view header;
  if (ops.size() == 1) {
    header = ops[0];
    node->bits_ |= Node::k_header;
  } else if (ops.size() > 1) {
    // The caller's operators sit on a stack that shrinks afterwards, so several of them are copied
    // into the arena.
    std::string_view* array = arena.array<std::string_view>(ops.size());
    std::copy(ops.begin(), ops.end(), array);
    // With k_many_ops the header is no text: its pointer leads to the operator array and its size
    // counts operators, not bytes.
    header = std::string_view(reinterpret_cast<const char*>(array), ops.size());
    node->bits_ |= Node::k_header | Node::k_many_ops;
  }
  node->data_ = allocate_slots(arena, count, ops.empty() ? nullptr : &header);
  return node;
}

// A shallow copy: the slot array is new, so slots can be replaced without touching the original,
// while the children and a several-operator array stay shared.
Node* copy_node(Arena& arena, const Node& node) {
  Node* copy = arena.make<Node>(node);
  // A node without children keeps what it points at (its text, a LiteralChain's literals).
  if (node.count() == 0) return copy;
  const bool header = (node.bits_ & Node::k_header) != 0;
  Node** slots = allocate_slots(arena, node.count(), header ? &detail::node_header(node) : nullptr);
  std::copy(node.slots(), node.slots() + node.count(), slots);
  copy->data_ = slots;
  return copy;
}

std::string_view set_operator(const Node& set_operation, std::size_t index) {
  const std::string_view op = chain_op(set_operation, index);
  // `UNION ALL` gives `UNION`; without a space find returns npos and the whole text is kept.
  return op.substr(0, op.find(' '));
}

std::string_view set_quantifier(const Node& set_operation, std::size_t index) {
  const std::string_view op = chain_op(set_operation, index);
  const std::size_t space = op.find(' ');
  // `UNION ALL BY NAME` gives `ALL BY NAME`, and a plain `UNION` gives an empty view.
  return space == std::string_view::npos ? std::string_view{} : op.substr(space + 1);
}

}  // namespace nuv_provider_sqlparser::sql
