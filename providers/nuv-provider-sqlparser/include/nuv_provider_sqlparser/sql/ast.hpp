#pragma once
// The syntax tree of the SQL parser. Every node has one shape: a kind, a few bits and a small tag
// whose meaning depends on the kind, a text, and an array of children in fixed slots (a slot may
// be null). Sequences that can grow without nesting (set operations, one-precedence operator
// chains, AND and OR chains, lists) are one node with many children, never a deep spine, so
// every walk over a tree is bounded by the statement's real nesting.
//
// Slots per kind are listed in the enum below ("[0] x, [1] y, [2..] z" means the children from
// slot 2 on). Accessor functions for the slots the analyzer reads sit at the end of this file.

#include <nuv_provider_sqlparser/sql/arena.hpp>

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace nuv_provider_sqlparser::sql {

enum class Kind : std::uint8_t {
  // ---- statements
  Query,        // [0] With?, [1] body, [2] OrderBy?, [3] Limit?, [4] Fetch?, [5] Raw? (pipe operators; flags k_pipe)
  Insert,       // [0] Raw: the rest of the statement, read shallowly; text: leading words
  Update,       // as Insert
  Delete,       // as Insert
  Merge,        // as Insert
  CreateTable,  // as Insert (CREATE [OR REPLACE] TABLE ... [AS ...])
  CreateView,   // as Insert
  Statement,    // any other statement, as Insert
  // ---- query parts
  With,           // [0..] Cte; flags k_recursive
  Cte,            // [0] Identifier name, [1] List of Identifier (column names)?, [2] Query; tag 1 MATERIALIZED, 2 NOT MATERIALIZED
  Select,         // see select_slot below
  SetOperation,   // [0..] bodies (two or more); chain_op(i) joins body i and i+1, e.g. "UNION ALL", "EXCEPT DISTINCT BY NAME"
  Values,         // [0..] Row
  Row,            // [0..] expressions of one VALUES row
  Parenthesized,  // [0] Query: a parenthesised query used as a body
  Table,          // [0] ObjectName: TABLE name used as a body
  SelectItem,     // [0] expression, [1..] Identifier aliases (more than one: a multi-alias item)
  Wildcard,       // [0] qualifier (ObjectName, or another expression)?, [1..] wildcard options
  WildcardExclude,  // [0..] ObjectName; flags k_parenthesized
  WildcardExcept,   // [0..] Identifier; flags k_parenthesized
  WildcardReplace,  // [0..] SelectItem (expression AS name)
  WildcardRename,   // [0..] SelectItem (old name AS new name); flags k_parenthesized
  WildcardIlike,    // [0] Value (the pattern)
  Distinct,         // DISTINCT on a SELECT
  DistinctOn,       // [0..] expressions
  Top,              // [0] expression; flags k_percent, k_with_ties, k_parenthesized
  GroupBy,          // [0] List of expressions, [1] List of Raw modifiers (WITH ROLLUP ...)?; flags k_all
  NamedWindow,      // [0] Identifier, [1] WindowSpec or Identifier (a window named after another)
  LateralView,      // [0] expression, [1] ObjectName (view name)?, [2..] Identifier column aliases; flags k_outer
  SelectClause,     // a clause the analyzer does not read (SORT BY, CLUSTER BY, ...): text keyword, [0..] expressions
  OrderBy,          // [0..] OrderByItem; flags k_all (ORDER BY ALL, which then may carry one OrderByItem-less tag)
  OrderByItem,      // [0] expression; flags k_asc, k_desc, k_nulls_first, k_nulls_last
  Limit,            // [0] limit?, [1] offset?, [2] List (LIMIT BY)?; tag 0 LIMIT [OFFSET], 1 LIMIT a, b; flags k_row, k_rows (OFFSET n ROW|ROWS)
  Fetch,            // [0] quantity?; text "FIRST" or "NEXT"; flags k_percent, k_with_ties, k_rows
  // ---- FROM
  TableWithJoins,  // [0] source, [1..] Join
  Join,            // [0] source, [1] On|Using?, [2] MATCH_CONDITION expression?; tag JoinOp; flags k_natural
  On,              // [0] expression
  Using,           // [0..] ObjectName
  TableRef,        // [0] ObjectName, [1] Alias?, [2] FunctionArgs (written with arguments)?, [3] List of Raw (time travel, samples, hints)?; flags k_with_ordinality, k_only
  Alias,           // [0] Identifier, [1..] Identifier column names
  Derived,         // [0] Query, [1] Alias?; flags k_lateral
  NestedJoin,      // [0] TableWithJoins, [1] Alias?
  TableFunction,   // [0] expression, [1] Alias?   (TABLE(expression))
  FunctionSource,  // [0] Function, [1] Alias?; flags k_lateral  (a call in FROM that is no plain named table)
  UnnestSource,    // [0] List of expressions, [1] Alias?, [2] Raw (WITH OFFSET ...)?
  JsonTable,       // [0] Raw (the parenthesised text), [1] Alias?; text the function name as written
  OpenJsonTable,   // as JsonTable
  XmlTable,        // as JsonTable
  SemanticView,    // as JsonTable
  Pivot,           // [0] source, [1] Alias?, [2] Raw (the parenthesised pivot clause)
  Unpivot,         // as Pivot; text holds INCLUDE NULLS / EXCLUDE NULLS when written
  MatchRecognize,  // as Pivot
  // ---- expressions
  Identifier,          // text: the value without quotes (inner quotes undoubled); tag: quote character or 0
  CompoundIdentifier,  // [0..] Identifier (two or more): a dotted column name
  ObjectName,          // [0..] Identifier parts (or Function for IDENTIFIER(...) style parts)
  Value,               // text: the literal exactly as written; tag ValueKind
  TypedString,         // [0] DataType, [1] Value
  Interval,            // [0] value, [1] Raw unit (DAY, DAY TO SECOND ...)?
  BinaryOp,            // [0..] operands; chain_op(i) joins operand i and i+1; all operators of one precedence level
  LiteralChain,        // a long run of literal operands of one BinaryOp level, without child nodes: see chain_size below
  UnaryOp,             // [0] operand; ops prefix operators, outermost first
  Nested,              // [0] expression in parentheses
  Tuple,               // [0..] expressions: (a, b)
  Is,                  // [0] expression, [1] right side?; text "IS NULL", "IS NOT DISTINCT FROM", ...
  Like,                // [0] expression, [1] pattern, [2] escape?; text "LIKE", "NOT ILIKE", "SIMILAR TO", "RLIKE", ...
  Between,             // [0] expression, [1] low, [2] high; flags k_not; text "SYMMETRIC" or "ASYMMETRIC" when written
  InList,              // [0] expression, [1..] items; flags k_not
  InSubquery,          // [0] expression, [1] Query; flags k_not
  InUnnest,            // [0] expression, [1] array expression; flags k_not
  AnyOp,               // [0] Query, or [0..] expressions; text "ANY" or "SOME"
  AllOp,               // as AnyOp; text "ALL"
  Exists,              // [0] Query
  Subquery,            // [0] Query (a scalar subquery)
  Case,                // [0] operand?, [1] ELSE result?, [2..] WHEN condition, THEN result, ...
  Cast,                // [0] expression, [1] DataType, [2] FORMAT expression?; text "CAST", "TRY_CAST", "SAFE_CAST" or "::"
  Extract,             // [0] expression; text: the field as written
  Position,            // [0] needle, [1] haystack
  Substring,           // [0] expression, [1] FROM?, [2] FOR?
  Trim,                // [0] expression, [1] characters?; text BOTH/LEADING/TRAILING or empty; tag 0 FROM form, 1 plain or comma form
  Overlay,             // [0] expression, [1] PLACING, [2] FROM, [3] FOR?
  AtTimeZone,          // [0] expression, [1] zone
  Collate,             // [0] expression, [1] ObjectName collation
  Function,            // see function_slot below
  FunctionArgs,        // [0..] arguments (expressions, NamedArg, Wildcard, Subquery) then clauses (ArgOrderBy, ArgLimit, ArgClause); flags k_distinct, k_all
  NamedArg,            // [0] Identifier, [1] expression; text the operator ("=>", ":=")
  ArgOrderBy,          // [0..] OrderByItem (ORDER BY inside a call)
  ArgLimit,            // [0] expression (LIMIT inside a call)
  ArgClause,           // text: another clause inside a call, as written (SEPARATOR ',' ; IGNORE NULLS ; ...)
  WithinGroup,         // [0..] OrderByItem
  WindowSpec,          // [0] Identifier base window?, [1] List PARTITION BY?, [2] OrderBy?, [3] WindowFrame?
  WindowFrame,         // [0] FrameBound start, [1] FrameBound end? (BETWEEN); text ROWS, RANGE or GROUPS; [2] Raw EXCLUDE?
  FrameBound,          // [0] expression?; text "UNBOUNDED PRECEDING", "CURRENT ROW", "PRECEDING", "FOLLOWING", "UNBOUNDED FOLLOWING"
  Lambda,              // [0] List of Identifier parameters, [1] body; flags k_parenthesized
  Array,               // [0..] elements; flags k_keyword (ARRAY[...] rather than [...])
  Struct,              // [0] DataType?, [1..] fields (expressions or Named)
  Named,               // [0] expression, [1] Identifier: a named field inside STRUCT
  Dictionary,          // [0..] DictEntry: {'k': v}
  DictEntry,           // [0] key, [1] value
  Subscript,           // [0] expression, [1] index?, [2] slice end?; flags k_slice
  FieldAccess,         // [0] expression, [1] Identifier: (expr).field
  JsonAccess,          // [0] expression, [1..] path steps: Identifier (a key) or another expression (an index)
  GroupingSets,        // [0..] expressions (mostly Tuple)
  Cube,                // [0..] expressions
  Rollup,              // [0..] expressions
  DataType,            // text: the type as the printer writes it
  // ---- helpers
  List,  // [0..] items
  Raw,   // text: tokens read without structure, joined with single spaces
};

// The name of a kind as messages show it ("Select", "CrossApply" ...).
[[nodiscard]] std::string_view kind_name(Kind kind);

enum class ValueKind : std::uint16_t { Number, String, Boolean, Null, Placeholder };

// The join operators the parser reads.
enum class JoinOp : std::uint16_t {
  Join,            // JOIN
  Inner,           // INNER JOIN
  Left,            // LEFT JOIN
  LeftOuter,       // LEFT OUTER JOIN
  Right,           // RIGHT JOIN
  RightOuter,      // RIGHT OUTER JOIN
  Full,            // FULL JOIN
  FullOuter,       // FULL OUTER JOIN
  Cross,           // CROSS JOIN
  Semi,            // SEMI JOIN
  LeftSemi,        // LEFT SEMI JOIN
  RightSemi,       // RIGHT SEMI JOIN
  Anti,            // ANTI JOIN
  LeftAnti,        // LEFT ANTI JOIN
  RightAnti,       // RIGHT ANTI JOIN
  StraightJoin,    // STRAIGHT_JOIN
  CrossApply,      // CROSS APPLY
  OuterApply,      // OUTER APPLY
  AsOf,            // ASOF [LEFT] JOIN ... MATCH_CONDITION (...)
  ArrayJoin,       // ARRAY JOIN
  LeftArrayJoin,   // LEFT ARRAY JOIN
  InnerArrayJoin,  // INNER ARRAY JOIN
  Positional,      // POSITIONAL JOIN
};

// "Join", "LeftOuter", "CrossApply", "AsOf" ...: the name of a join operator as messages show it.
[[nodiscard]] std::string_view join_op_name(JoinOp op);
// The operator as written in SQL: "LEFT OUTER JOIN", "CROSS APPLY" ...
[[nodiscard]] std::string_view join_op_sql(JoinOp op);

// Flag bits (per kind; a kind uses only the bits its comment names).
inline constexpr std::uint8_t k_quoted = 1;  // Identifier
inline constexpr std::uint8_t k_recursive = 1;
inline constexpr std::uint8_t k_pipe = 1;
inline constexpr std::uint8_t k_all = 1;
inline constexpr std::uint8_t k_distinct = 2;
inline constexpr std::uint8_t k_not = 1;
inline constexpr std::uint8_t k_outer = 1;
inline constexpr std::uint8_t k_lateral = 1;
inline constexpr std::uint8_t k_natural = 1;
inline constexpr std::uint8_t k_parenthesized = 4;
inline constexpr std::uint8_t k_keyword = 1;
inline constexpr std::uint8_t k_slice = 1;
inline constexpr std::uint8_t k_with_ordinality = 1;
inline constexpr std::uint8_t k_only = 2;  // TableRef: FROM ONLY t
inline constexpr std::uint8_t k_percent = 1;
inline constexpr std::uint8_t k_with_ties = 2;
inline constexpr std::uint8_t k_rows = 8;
inline constexpr std::uint8_t k_row = 16;
inline constexpr std::uint8_t k_asc = 1;
inline constexpr std::uint8_t k_desc = 2;
inline constexpr std::uint8_t k_nulls_first = 4;
inline constexpr std::uint8_t k_nulls_last = 8;

// 16 bytes. A node without children keeps its text in place (`data_`, its length in `bits_`); a
// node with children points at its array of children, and when it has a text, or operators, a
// header (one string_view) sits just before that array. Operators: BinaryOp, SetOperation and
// UnaryOp have them (never a text), the header being the operator when there is one and the
// address and number of them otherwise. A LiteralChain keeps all of this in its ChainLeaves.
// Nodes do not record where they were written: nothing after the parse reads a position.
struct Node {
  Kind kind = Kind::Raw;
  std::uint8_t flags = 0;
  std::uint16_t tag = 0;
  std::uint32_t bits_ = 0;
  const void* data_ = nullptr;

  static constexpr std::uint32_t k_parent = 1u << 31;     // has children; the rest as below
  static constexpr std::uint32_t k_header = 1u << 30;     // a header before the children
  static constexpr std::uint32_t k_many_ops = 1u << 29;   // the header is an array of operators
  static constexpr std::uint32_t k_max_count = (1u << 29) - 1;
  static constexpr std::uint32_t k_max_length = k_parent - 1;  // of the text of a node without children

  [[nodiscard]] std::uint32_t count() const { return (bits_ & k_parent) != 0 ? bits_ & k_max_count : 0; }
  [[nodiscard]] std::string_view text() const;
  [[nodiscard]] Node* const* slots() const { return (bits_ & k_parent) != 0 ? static_cast<Node* const*>(data_) : nullptr; }
  [[nodiscard]] std::span<Node* const> children() const { return {slots(), count()}; }
  // The child in a slot, or null when the slot is empty or beyond the node's children.
  [[nodiscard]] const Node* at(std::size_t slot) const { return slot < count() ? slots()[slot] : nullptr; }
  [[nodiscard]] bool is(Kind other) const { return kind == other; }
  [[nodiscard]] bool quoted() const { return kind == Kind::Identifier && (flags & k_quoted) != 0; }
  // BinaryOp and SetOperation: count-1 operators, or one when they are all the same (read them
  // with chain_op); UnaryOp: the prefix operators; LiteralChain: as BinaryOp. None elsewhere.
  [[nodiscard]] std::uint32_t op_count() const;
  [[nodiscard]] const std::string_view* ops() const;
};
static_assert(sizeof(Node) == 16);

[[nodiscard]] constexpr bool has_operators(Kind kind) {
  return kind == Kind::BinaryOp || kind == Kind::SetOperation || kind == Kind::UnaryOp;
}

// A new node in the arena with `count` empty slots (fill them through writable_slots) and the
// text; `ops` only for the kinds that have operators.
[[nodiscard]] Node* make_node(Arena& arena, Kind kind, std::size_t count, std::string_view text = {});
[[nodiscard]] Node* make_operator_node(Arena& arena, Kind kind, std::size_t count, std::span<const std::string_view> ops);
// A copy of the node in the arena with its own array of children (the same children, text and
// operators), for a caller that replaces some of them.
[[nodiscard]] Node* copy_node(Arena& arena, const Node& node);
[[nodiscard]] inline Node** writable_slots(Node& node) { return const_cast<Node**>(node.slots()); }

// Slots of Select.
// The clauses every SELECT has come first, so a plain one keeps two slots.
enum SelectSlot : std::uint8_t {
  k_select_items = 0,     // List of SelectItem and Wildcard
  k_select_from,          // List of TableWithJoins?
  k_select_distinct,      // Distinct or DistinctOn?
  k_select_top,           // Top?
  k_select_lateral_views, // List of LateralView?
  k_select_prewhere,      // expression?
  k_select_where,         // expression?
  k_select_group_by,      // GroupBy?
  k_select_having,        // expression?
  k_select_qualify,       // expression?
  k_select_window,        // List of NamedWindow?
  k_select_other,         // List of SelectClause? (clauses the analyzer does not read)
  k_select_slot_count,
};
// Select tag: 0, or 1 for SELECT AS STRUCT and 2 for SELECT AS VALUE. Select flags: k_all (SELECT ALL).

// Slots of Function. Function tag: 0, or 1 for IGNORE NULLS and 2 for RESPECT NULLS written after
// the parentheses.
enum FunctionSlot : std::uint8_t {
  k_function_name = 0,    // ObjectName
  k_function_args,        // FunctionArgs? (none when written without parentheses)
  k_function_parameters,  // FunctionArgs? (the first list of a call with two parenthesised lists)
  k_function_filter,      // expression? FILTER (WHERE ...)
  k_function_within,      // WithinGroup?
  k_function_over,        // WindowSpec, or Identifier (a named window)?
  k_function_slot_count,
};

// The statements of one parsed text and the memory that holds them. Moving a tree keeps every
// node where it is; destroying it frees everything at once.
class Tree {
 public:
  Tree() = default;
  Tree(Tree&&) noexcept = default;
  Tree& operator=(Tree&&) noexcept = default;

  [[nodiscard]] const std::vector<const Node*>& statements() const { return statements_; }
  [[nodiscard]] Arena& arena() { return arena_; }
  void add_statement(const Node* statement) { statements_.push_back(statement); }

 private:
  Arena arena_;
  std::vector<const Node*> statements_;
};

// ---- accessors for the slots the analyzer reads

[[nodiscard]] inline const Node* query_with(const Node& query) { return query.at(0); }
[[nodiscard]] inline const Node* query_body(const Node& query) { return query.at(1); }
[[nodiscard]] inline const Node* query_order_by(const Node& query) { return query.at(2); }
[[nodiscard]] inline const Node* query_limit(const Node& query) { return query.at(3); }
[[nodiscard]] inline const Node* query_fetch(const Node& query) { return query.at(4); }
[[nodiscard]] inline bool query_uses_pipes(const Node& query) { return (query.flags & k_pipe) != 0; }

// The operator between operands index and index + 1 of a BinaryOp or SetOperation.
[[nodiscard]] inline std::string_view chain_op(const Node& chain, std::size_t index) {
  return chain.ops()[chain.op_count() == 1 ? 0 : index];
}

// Operator and quantifier of the i-th set operator: "UNION" and "ALL" for "UNION ALL", "" when
// no quantifier is written.
[[nodiscard]] std::string_view set_operator(const Node& set_operation, std::size_t index);
[[nodiscard]] std::string_view set_quantifier(const Node& set_operation, std::size_t index);

[[nodiscard]] inline JoinOp join_op(const Node& join) { return static_cast<JoinOp>(join.tag); }

// A LiteralChain stands for the run `v0 op v1 op v2 ...` of literals (Value nodes as written)
// that a BinaryOp would hold, at a few bytes per literal: its text is the run's text, and each
// literal is a place in it. It has no children; ops holds one operator when all are the same,
// otherwise one per gap. The parser makes one only for runs far longer than written SQL has.
struct ChainLeaf {
  std::uint32_t offset = 0;  // in the chain's text
  std::uint32_t length = 0;
};
// The literals, in chunks of k_chain_chunk (a run grows without moving what it has).
inline constexpr std::size_t k_chain_chunk_bits = 12;
inline constexpr std::size_t k_chain_chunk = std::size_t{1} << k_chain_chunk_bits;
struct ChainLeaves {
  std::size_t size = 0;
  ChainLeaf* const* chunks = nullptr;
  std::string_view text;
  const std::string_view* ops = nullptr;
  std::uint32_t op_count = 0;
};
[[nodiscard]] inline const ChainLeaves& chain_leaves(const Node& chain) { return *static_cast<const ChainLeaves*>(chain.data_); }
// The number of literals.
[[nodiscard]] inline std::size_t chain_size(const Node& chain) { return chain_leaves(chain).size; }
// The literal's text exactly as written.
[[nodiscard]] inline std::string_view chain_literal(const Node& chain, std::size_t index) {
  const ChainLeaf leaf = chain_leaves(chain).chunks[index >> k_chain_chunk_bits][index & (k_chain_chunk - 1)];
  return chain_leaves(chain).text.substr(leaf.offset, leaf.length);
}
// The operator between literals index and index + 1.
[[nodiscard]] inline std::string_view chain_operator(const Node& chain, std::size_t index) {
  const ChainLeaves& leaves = chain_leaves(chain);
  return leaves.ops[leaves.op_count == 1 ? 0 : index];
}

// ---- the node's packed fields

namespace detail {
[[nodiscard]] inline const std::string_view& node_header(const Node& node) {
  return *(reinterpret_cast<const std::string_view*>(node.data_) - 1);
}
}  // namespace detail

inline std::string_view Node::text() const {
  if ((bits_ & k_parent) == 0) {
    if (kind == Kind::LiteralChain) return chain_leaves(*this).text;
    return {static_cast<const char*>(data_), bits_};
  }
  if ((bits_ & k_header) == 0 || has_operators(kind)) return {};
  return detail::node_header(*this);
}

inline std::uint32_t Node::op_count() const {
  if (kind == Kind::LiteralChain) return chain_leaves(*this).op_count;
  if (!has_operators(kind) || (bits_ & k_header) == 0) return 0;
  return (bits_ & k_many_ops) != 0 ? static_cast<std::uint32_t>(detail::node_header(*this).size()) : 1;
}

inline const std::string_view* Node::ops() const {
  if (kind == Kind::LiteralChain) return chain_leaves(*this).ops;
  if (!has_operators(kind) || (bits_ & k_header) == 0) return nullptr;
  const std::string_view& header = detail::node_header(*this);
  return (bits_ & k_many_ops) != 0 ? reinterpret_cast<const std::string_view*>(header.data()) : &header;
}

}  // namespace nuv_provider_sqlparser::sql
