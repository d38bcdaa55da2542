/*
 * Turns a parsed SQL tree back into text, either as a plain rendering or in a canonical form that
 * drops redundant parentheses and lowercases unquoted function names, types and date parts. Both
 * forms share one recursive walk that appends to a caller's string: `print` picks a handler by
 * node kind, and the handler writes its keywords and calls back into `print` for its children. In
 * the canonical form a parent records what surrounds the next child in `place_` just before
 * printing it, and a parenthesized child uses that to decide whether its parentheses stay.
 * Literals, keywords kept as text and raw fragments are copied from the nodes as they are.
 */
#include <nuv_provider_sqlparser/sql/printer.hpp>

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

namespace nuv_provider_sqlparser::sql {

namespace {

// How tightly each operator binds, weakest first, as the parser groups them: an operand of an
// operator of one level is always of a higher level, unless written in parentheses.
enum Binding : int {
  k_binds_or = 1,
  k_binds_and,
  k_binds_not,
  k_binds_is,
  k_binds_comparison,
  k_binds_predicate,
  k_binds_other,
  k_binds_additive,
  k_binds_multiplicative,
  k_binds_exponent,
  k_binds_at_time_zone,
  k_binds_collate,
  k_binds_unary,
  // The gap keeps anything that isn't an operator above every operator level. The values are only
  // compared with each other, so a new level can go between two others without touching the rest.
  k_binds_primary = 100,
};

// Looks at the first character only, which is enough to tell `NOT` from `-` or `~`. An empty
// operator counts as a symbol.
bool is_word_operator(std::string_view op) {
  return !op.empty() && ((op[0] >= 'A' && op[0] <= 'Z') || (op[0] >= 'a' && op[0] <= 'z'));
}

// Matching is exact, so keyword operators are expected in upper case. Whatever isn't listed, `||`
// for example, lands in k_binds_other, between the predicates and addition.
int operator_binding(std::string_view op) {
  if (op == "OR") return k_binds_or;
  if (op == "AND") return k_binds_and;
  static constexpr std::array<std::string_view, 9> k_comparisons{"=", "==", "<>", "!=", "<", ">", "<=", ">=", "<=>"};
  if (std::find(k_comparisons.begin(), k_comparisons.end(), op) != k_comparisons.end()) return k_binds_comparison;
  if (op == "+" || op == "-") return k_binds_additive;
  if (op == "*" || op == "/" || op == "%" || op == "//" || op == "DIV") return k_binds_multiplicative;
  if (op == "^" || op == "**") return k_binds_exponent;
  return k_binds_other;
}

// The level at which a node would compete with the operator around it, compared in `nested` with
// the level of that operator. A node kind that prints as an operator expression needs a case here,
// since the default treats it as a unit that binds tighter than any operator.
int binding_of(const Node& node) {
  switch (node.kind) {
    // One BinaryOp holds a whole chain such as `a - b + c`, and its first operator speaks for all
    // of them. This holds only while the operators of one chain share a level.
    case Kind::BinaryOp: return node.op_count() == 0 ? k_binds_primary : operator_binding(node.ops()[0]);
    // A word operator reaches far to its right and so binds weakly, while a sign binds tightly:
    // `(NOT a) = b` keeps its parentheses because 3 is below 5, but `(-a) * b` becomes `-a * b`.
    case Kind::UnaryOp: return node.op_count() > 0 && is_word_operator(node.ops()[0]) ? k_binds_not : k_binds_unary;
    case Kind::Is: return k_binds_is;
    case Kind::Like:
    case Kind::Between:
    case Kind::InList:
    case Kind::InSubquery:
    case Kind::InUnnest: return k_binds_predicate;
    case Kind::AtTimeZone: return k_binds_at_time_zone;
    case Kind::Collate: return k_binds_collate;
    default: return k_binds_primary;
  }
}

// What stands around an expression about to be printed, for the canonical form's choice of
// parentheses. `Free`: delimited by commas, parentheses or keywords that no operator continues;
// `Tight`: next to a postfix or a keyword of the construct (`::`, `[`, BETWEEN's AND, a frame
// bound's PRECEDING ...), where only forms that can't be misread go without their parentheses;
// `Operand`: an operand of an operator of the given binding.
struct Place {
  enum Kind : std::uint8_t { Free, Tight, Operand } kind = Free;
  int binding = 0;         // the operator's level, for an operand
  bool first = false;      // the leftmost operand: left-associative chains flatten into it
  bool associative = false;  // AND and OR chains flatten on either side
};

// Decides which parentheses may go in a Tight place: `(x)::int` becomes `x::int`, while `(a +
// b)::int` keeps its pair. Kinds left out simply keep the parentheses they were written with, so
// leaving one out costs only a less compact text.
bool self_contained(const Node& node) {
  switch (node.kind) {
    case Kind::Identifier:
    case Kind::Value:
    case Kind::Function:
    case Kind::Case:
    case Kind::Exists:
    case Kind::Subquery: return true;
    // `CAST(x AS int)` brings its own delimiters, but the `::` form is open at both ends, so
    // `(x::int)::text` stays as written.
    case Kind::Cast: return node.text() != "::";
    default: return false;
  }
}

// Only ASCII letters change, whatever the locale, so the bytes of multibyte UTF-8 characters pass
// through untouched.
void append_lower(std::string& out, std::string_view text) {
  for (char c : text) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
}

// Lower case outside quoted parts: type names such as `VARCHAR(10)` or `"MyType"`.
void append_lower_unquoted(std::string& out, std::string_view text) {
  char quote = 0;
  for (char c : text) {
    if (quote != 0) {
      // A doubled quote inside a quoted name needs no special case: in `"A""B"` the second quote
      // ends the quoted part and the third starts it again at once, so no letter between them is
      // folded.
      if (c == quote) quote = 0;
      out.push_back(c);
    } else if (c == '"' || c == '`' || c == '\'') {
      quote = c;
      out.push_back(c);
    } else {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
  }
}

// Writes one tree into a string owned by the caller, which must outlive the printer. Handlers read
// their children by fixed slot, and a null optional slot means that the clause is absent.
// Parentheses around expressions come only from Nested nodes, never from comparing levels
// elsewhere, so a tree built by hand has to contain Nested nodes wherever grouping matters.
class Printer {
 public:
  Printer(std::string& out, bool canonical) : out_(out), canonical_(canonical) {}

  void node(const Node* node) {
    if (node == nullptr) return;
    place_ = Place{Place::Free};
    print(*node);
  }

 private:
  // This and the two functions below describe the surroundings of the next node to be printed. The
  // very next `print` consumes the description, so the call belongs right before it, and again
  // before each further child. In the plain form they do nothing, as parentheses are then printed
  // as they stand in the tree.
  void free_next() {
    if (canonical_) place_ = Place{Place::Free};
  }
  void tight_next() {
    if (canonical_) place_ = Place{Place::Tight};
  }
  void operand_next(int binding, bool first, bool associative = false) {
    if (canonical_) place_ = Place{Place::Operand, binding, first, associative};
  }

  // The canonical form keeps a pair of parentheses only where the tree needs it.
  [[gnu::noinline]] void nested(const Node& node, Place place) {
    const Node* inner = node.at(0);
    while (inner != nullptr && inner->kind == Kind::Nested) inner = inner->at(0);
    // Parentheses with nothing inside are kept, since dropping them would leave a hole in the
    // text.
    if (inner == nullptr) {
      put("()");
      return;
    }
    bool needed = false;
    if (place.kind == Place::Tight) {
      needed = !self_contained(*inner);
    } else if (place.kind == Place::Operand) {
      const int binding = binding_of(*inner);
      needed = binding < place.binding ||
               (binding == place.binding && !place.associative && !(place.first && inner->kind == Kind::BinaryOp));
    }
    if (needed) put('(');
    place_ = needed ? Place{Place::Free} : place;
    print(*inner);
    if (needed) put(')');
  }

  // A case-insensitive word (a date part, a type) in the canonical form's one case.
  void put_word(std::string_view text) {
    if (canonical_) append_lower_unquoted(out_, text);
    else put(text);
  }

  [[gnu::noinline]] void put(std::string_view text) { out_.append(text); }
  [[gnu::noinline]] void put(char c) { out_.push_back(c); }

  // Null items are skipped together with their separator, so a gap in the children doesn't leave a
  // stray comma. Each item starts in a Free place, because the separator delimits it.
  [[gnu::noinline]] void list(std::span<Node* const> items, std::string_view separator = ", ") {
    bool first = true;
    for (const Node* item : items) {
      if (item == nullptr) continue;
      if (!first) put(separator);
      first = false;
      free_next();
      print(*item);
    }
  }
  [[gnu::noinline]] void children_from(const Node& parent, std::size_t from, std::string_view separator = ", ") {
    // A `from` past the end would be undefined behaviour in `subspan`, so nodes without the
    // optional tail return here and print nothing.
    if (from >= parent.count()) return;
    list(parent.children().subspan(from), separator);
  }

  // For a quoted name the tag holds the opening quote character and the text holds the name
  // without its escapes. Quoted names are never folded, whatever `fold_names_` says, because their
  // case is significant.
  [[gnu::noinline]] void identifier(const Node& node) {
    if (!node.quoted()) {
      if (fold_names_) append_lower(out_, node.text());
      else put(node.text());
      return;
    }
    const char open = static_cast<char>(node.tag);
    const char close = open == '[' ? ']' : open;
    put(open);
    // Runs between closing quotes in one piece; each inner closing quote doubled.
    std::string_view rest = node.text();
    // For the name `a"b` the first pass writes `a"` and one more quote, and the rest `b` follows
    // after the loop, giving `"a""b"`. With brackets only the closing one is doubled, so `a]b`
    // becomes `[a]]b]`.
    for (std::size_t at = rest.find(close); at != std::string_view::npos; at = rest.find(close)) {
      put(rest.substr(0, at + 1));
      put(close);
      rest.remove_prefix(at + 1);
    }
    put(rest);
    put(close);
  }

  // Writes its own leading space, so callers must not add one, and a null alias leaves no trace.
  // Child 0 is the name and the children after it are column names, as in ` AS t(a, b)`.
  [[gnu::noinline]] void alias(const Node* alias_node) {
    if (alias_node == nullptr) return;
    put(" AS ");
    identifier(*alias_node->at(0));
    if (alias_node->count() > 1) {
      put('(');
      children_from(*alias_node, 1);
      put(')');
    }
  }

  // Each word brings its own leading space, so an item without flags prints nothing extra.
  // `print_ordering` spells out the same flags in the same order, and a new flag has to be added
  // to both.
  [[gnu::noinline]] void ordering(std::uint8_t flags) {
    if (flags & k_asc) put(" ASC");
    if (flags & k_desc) put(" DESC");
    if (flags & k_nulls_first) put(" NULLS FIRST");
    if (flags & k_nulls_last) put(" NULLS LAST");
  }

  // The slots follow the order of the text: WITH, body, ORDER BY, LIMIT, FETCH, then the pipe
  // part, which is copied as text. The ORDER BY keywords are written here because the OrderBy node
  // prints only its items.
  [[gnu::noinline]] void query(const Node& node) {
    if (const Node* with = node.at(0)) {
      print(*with);
      put(' ');
    }
    node_of(node.at(1));
    if (const Node* order_by = node.at(2)) {
      put(" ORDER BY ");
      print(*order_by);
    }
    if (const Node* limit = node.at(3)) {
      put(' ');
      print(*limit);
    }
    if (const Node* fetch = node.at(4)) {
      put(' ');
      print(*fetch);
    }
    if (const Node* pipes = node.at(5)) {
      put(' ');
      put(pipes->text());
    }
  }
  // Unlike `node`, this leaves `place_` alone, so a hint given just before the call still reaches
  // the child.
  void node_of(const Node* child) {
    if (child != nullptr) print(*child);
  }

  // The order of these blocks is the clause order of the output, so a new clause must be put where
  // the grammar expects it. Some children print their own keyword (DISTINCT, TOP, GROUP BY), while
  // for others, such as WHERE and HAVING, it is written here. Conditions print in a Free place, so
  // the canonical form turns `WHERE (a = 1)` into `WHERE a = 1`.
  [[gnu::noinline]] void select(const Node& node) {
    put("SELECT");
    if (node.flags & k_all) put(" ALL");
    if (const Node* distinct = node.at(k_select_distinct)) {
      put(' ');
      print(*distinct);
    }
    if (const Node* top = node.at(k_select_top)) {
      put(' ');
      print(*top);
    }
    if (node.tag == 1) put(" AS STRUCT");
    if (node.tag == 2) put(" AS VALUE");
    put(' ');
    node_of(node.at(k_select_items));
    if (const Node* from = node.at(k_select_from)) {
      put(" FROM ");
      print(*from);
    }
    if (const Node* views = node.at(k_select_lateral_views)) {
      put(' ');
      list(views->children(), " ");
    }
    if (const Node* prewhere = node.at(k_select_prewhere)) {
      put(" PREWHERE ");
      print(*prewhere);
    }
    if (const Node* where = node.at(k_select_where)) {
      put(" WHERE ");
      print(*where);
    }
    if (const Node* group = node.at(k_select_group_by)) {
      put(' ');
      print(*group);
    }
    if (const Node* having = node.at(k_select_having)) {
      put(" HAVING ");
      print(*having);
    }
    if (const Node* window = node.at(k_select_window)) {
      put(" WINDOW ");
      print(*window);
    }
    if (const Node* qualify = node.at(k_select_qualify)) {
      put(" QUALIFY ");
      print(*qualify);
    }
    if (const Node* other = node.at(k_select_other)) {
      put(' ');
      list(other->children(), " ");
    }
  }

  [[gnu::noinline]] void function(const Node& node) {
    // Function names are case-insensitive unless quoted.
    fold_names_ = canonical_;
    print(*node.at(k_function_name));
    fold_names_ = false;
    if (const Node* parameters = node.at(k_function_parameters)) {
      put('(');
      print(*parameters);
      put(')');
    }
    // A missing argument node and an empty one differ: without the node a call prints as a bare
    // name, like `CURRENT_DATE`, while an empty FunctionArgs still gives `now()`.
    if (const Node* args = node.at(k_function_args)) {
      put('(');
      print(*args);
      put(')');
    }
    if (const Node* within = node.at(k_function_within)) {
      put(' ');
      print(*within);
    }
    if (const Node* filter = node.at(k_function_filter)) {
      put(" FILTER (WHERE ");
      print(*filter);
      put(')');
    }
    if (node.tag == 1) put(" IGNORE NULLS");
    if (node.tag == 2) put(" RESPECT NULLS");
    if (const Node* over = node.at(k_function_over)) {
      put(" OVER ");
      print(*over);
    }
  }

  // Plain arguments are joined by commas, but a trailing clause follows after a space: for the
  // children `x`, `','` and an ORDER BY clause the result is `x, ',' ORDER BY y`. The children
  // must not be null here, unlike in `list`.
  [[gnu::noinline]] void function_args(const Node& node) {
    if (node.flags & k_distinct) put("DISTINCT ");
    if (node.flags & k_all) put("ALL ");
    bool first = true;
    for (const Node* arg : node.children()) {
      const bool clause = arg->kind == Kind::ArgOrderBy || arg->kind == Kind::ArgLimit || arg->kind == Kind::ArgClause;
      if (!first) put(clause ? " " : ", ");
      first = false;
      free_next();
      print(*arg);
    }
  }

  [[gnu::noinline]] void unary(const Node& node) {
    for (std::size_t index = 0; index < node.op_count(); ++index) {
      const std::string_view op = node.ops()[index];
      const bool word = !op.empty() && ((op[0] >= 'A' && op[0] <= 'Z') || (op[0] >= 'a' && op[0] <= 'z'));
      if (word) {
        put(op);
        put(' ');
      } else {
        // "- -x", never "--x", which would read as a comment
        if (!out_.empty() && (out_.back() == '-' || out_.back() == '+' || out_.back() == '~' || out_.back() == '@' ||
                              out_.back() == '/') &&
            index > 0) {
          put(' ');
        }
        put(op);
      }
    }
    const Node* operand = node.at(0);
    if (node.op_count() > 0 && operand->kind == Kind::Value && !operand->text().empty() && operand->text()[0] == '-') put(' ');
    // The operator nearest the operand decides what the operand may be. After NOT a comparison can
    // lose its parentheses, `NOT (a = b)` becoming `NOT a = b`, whereas `NOT (a AND b)` keeps
    // them. Other word operators get the stricter unary level, which keeps more parentheses.
    const bool word = node.op_count() > 0 && is_word_operator(node.ops()[node.op_count() - 1]);
    operand_next(word && node.ops()[node.op_count() - 1] == "NOT" ? k_binds_not : k_binds_unary, false);
    print(*operand);
  }

  [[gnu::noinline]] void window_spec(const Node& node) {
    put('(');
    bool space = false;
    // Every part is optional, so the space goes in front of each part but the first: an empty
    // specification gives `()`, and a base window with an order gives `(w ORDER BY a)`.
    auto gap = [&] {
      if (space) put(' ');
      space = true;
    };
    if (const Node* base = node.at(0)) {
      gap();
      identifier(*base);
    }
    if (const Node* partition = node.at(1)) {
      gap();
      put("PARTITION BY ");
      print(*partition);
    }
    if (const Node* order = node.at(2)) {
      gap();
      put("ORDER BY ");
      print(*order);
    }
    if (const Node* frame = node.at(3)) {
      gap();
      print(*frame);
    }
    put(')');
  }

  [[gnu::noinline]] void print(const Node& node) {
    // Taking the place and resetting it in one step makes a hint apply to this node alone.
    // Otherwise, a Tight hint meant for a subscripted expression would leak into that expression's
    // own children.
    const Place place = std::exchange(place_, Place{});
    if (canonical_ && node.kind == Kind::Nested) {
      nested(node, place);
      return;
    }
    // The dispatch relies on the declaration order of `Kind`: the four ranges start at the first
    // kind, TableWithJoins, Identifier and Function. A new kind must be declared inside the range
    // whose function handles it, or it falls into a `default` and prints nothing without any
    // error.
    if (node.kind < Kind::TableWithJoins) print_query_part(node);
    else if (node.kind < Kind::Identifier) print_from_part(node);
    else if (node.kind < Kind::Function) print_expression_part(node);
    else print_call_part(node);
  }

  [[gnu::noinline]] void print_query_part(const Node& node) {
    switch (node.kind) {
      case Kind::Query: query(node); return;
      case Kind::Insert:
      case Kind::Update:
      case Kind::Delete:
      case Kind::Merge:
      case Kind::CreateTable:
      case Kind::CreateView:
      case Kind::Statement:
        // These statements are held as text, a leading part and a remainder, so the canonical form
        // changes nothing in them.
        put(node.text());
        if (const Node* rest = node.at(0); rest != nullptr && !rest->text().empty()) {
          put(' ');
          put(rest->text());
        }
        return;
      case Kind::With:
        put(node.flags & k_recursive ? "WITH RECURSIVE " : "WITH ");
        list(node.children());
        return;
      case Kind::Cte:
        identifier(*node.at(0));
        if (const Node* columns = node.at(1)) {
          put(" (");
          print(*columns);
          put(')');
        }
        put(" AS ");
        if (node.tag == 1) put("MATERIALIZED ");
        if (node.tag == 2) put("NOT MATERIALIZED ");
        put('(');
        node_of(node.at(2));
        put(')');
        return;
      case Kind::Select: select(node); return;
      // Operands and operators alternate, the operator before operand `index` being number `index
      // - 1`, so one node can print `a UNION b EXCEPT c`.
      case Kind::SetOperation:
        for (std::size_t index = 0; index < node.count(); ++index) {
          if (index > 0) {
            put(' ');
            put(chain_op(node, index - 1));
            put(' ');
          }
          print(*node.at(index));
        }
        return;
      case Kind::Values:
        put("VALUES ");
        list(node.children());
        return;
      case Kind::Row:
        put('(');
        list(node.children());
        put(')');
        return;
      // Parentheses around a query, as opposed to Nested ones around an expression. They are
      // printed in both forms, since they can decide how set operations group or what an ORDER BY
      // applies to.
      case Kind::Parenthesized:
        put('(');
        node_of(node.at(0));
        put(')');
        return;
      case Kind::Table:
        put("TABLE ");
        node_of(node.at(0));
        return;
      case Kind::SelectItem:
        print(*node.at(0));
        // With a single name the flag tells `AS a` from `AS (a)`. Several names always take the
        // parenthesized form.
        if (node.count() == 2 && !(node.flags & k_parenthesized)) {
          put(" AS ");
          identifier(*node.at(1));
        } else if (node.count() >= 2) {
          put(" AS (");
          children_from(node, 1);
          put(')');
        }
        return;
      case Kind::Wildcard:
        // Slot 0 is reserved for the qualifier even when there is none, so the modifiers start at
        // slot 1: `t.* EXCLUDE a` or `* EXCLUDE a`.
        if (const Node* qualifier = node.at(0)) {
          print(*qualifier);
          put(".*");
        } else {
          put('*');
        }
        for (std::size_t index = 1; index < node.count(); ++index) {
          put(' ');
          print(*node.at(index));
        }
        return;
      case Kind::WildcardExclude:
      case Kind::WildcardExcept:
      case Kind::WildcardRename: {
        put(node.kind == Kind::WildcardExclude ? "EXCLUDE " : node.kind == Kind::WildcardExcept ? "EXCEPT " : "RENAME ");
        // The flag decides in both forms, so `EXCLUDE (a)` and `EXCLUDE a` remain different texts
        // even in the canonical one.
        const bool parens = (node.flags & k_parenthesized) != 0;
        if (parens) put('(');
        list(node.children());
        if (parens) put(')');
        return;
      }
      case Kind::WildcardReplace:
        put("REPLACE (");
        list(node.children());
        put(')');
        return;
      case Kind::WildcardIlike:
        put("ILIKE ");
        node_of(node.at(0));
        return;
      case Kind::Distinct: put("DISTINCT"); return;
      case Kind::DistinctOn:
        put("DISTINCT ON (");
        list(node.children());
        put(')');
        return;
      case Kind::Top:
        put("TOP ");
        if (node.flags & k_parenthesized) put('(');
        node_of(node.at(0));
        if (node.flags & k_parenthesized) put(')');
        if (node.flags & k_percent) put(" PERCENT");
        if (node.flags & k_with_ties) put(" WITH TIES");
        return;
      case Kind::GroupBy:
        put("GROUP BY");
        if (node.flags & k_all) put(" ALL");
        // The list can be absent or empty, as in `GROUP BY ALL`. Checking the count as well avoids
        // a dangling space before the modifiers.
        if (const Node* items = node.at(0); items != nullptr && items->count() > 0) {
          put(' ');
          print(*items);
        }
        if (const Node* modifiers = node.at(1)) {
          put(' ');
          list(modifiers->children(), " ");
        }
        return;
      case Kind::NamedWindow:
        identifier(*node.at(0));
        put(" AS ");
        print(*node.at(1));
        return;
      case Kind::LateralView:
        put(node.flags & k_outer ? "LATERAL VIEW OUTER " : "LATERAL VIEW ");
        print(*node.at(0));
        if (const Node* name = node.at(1)) {
          put(' ');
          print(*name);
        }
        if (node.count() > 2) {
          put(" AS ");
          children_from(node, 2);
        }
        return;
      case Kind::SelectClause:
        put(node.text());
        put(' ');
        list(node.children());
        return;
      case Kind::OrderBy:
        // For ORDER BY ALL the first child, when there is one, only carries the direction flags.
        // Its expression isn't printed.
        if (node.flags & k_all) {
          put("ALL");
          if (node.count() > 0) ordering(node.at(0)->flags);
          return;
        }
        list(node.children());
        return;
      case Kind::OrderByItem:
        node_of(node.at(0));
        ordering(node.flags);
        return;
      case Kind::Limit:
        // The comma form puts the offset first although the slots keep the count first: count 10
        // in slot 0 and offset 5 in slot 1 print as `LIMIT 5, 10`. The canonical form doesn't
        // merge this with `LIMIT 10 OFFSET 5`.
        if (node.tag == 1) {
          put("LIMIT ");
          node_of(node.at(1));
          put(", ");
          node_of(node.at(0));
          return;
        }
        if (const Node* limit = node.at(0)) {
          put("LIMIT ");
          print(*limit);
          if (const Node* by = node.at(2)) {
            put(" BY ");
            print(*by);
          }
        }
        if (const Node* offset = node.at(1)) {
          // OFFSET can stand without LIMIT, and the space is needed only when LIMIT came before
          // it.
          if (node.at(0) != nullptr) put(' ');
          put("OFFSET ");
          print(*offset);
          if (node.flags & k_rows) put(" ROWS");
          if (node.flags & k_row) put(" ROW");
        }
        return;
      case Kind::Fetch:
        put("FETCH ");
        put(node.text());
        if (const Node* quantity = node.at(0)) {
          put(' ');
          print(*quantity);
          if (node.flags & k_percent) put(" PERCENT");
        }
        // One of ROWS or ROW and one of WITH TIES or ONLY is always written, with ROW and ONLY as
        // the fallbacks: `FETCH FIRST 5 ROWS ONLY` needs just the k_rows flag.
        put(node.flags & k_rows ? " ROWS" : " ROW");
        put(node.flags & k_with_ties ? " WITH TIES" : " ONLY");
        return;
      default: return;
    }
  }

  [[gnu::noinline]] void print_from_part(const Node& node) {
    switch (node.kind) {
      case Kind::TableWithJoins:
        print(*node.at(0));
        for (std::size_t index = 1; index < node.count(); ++index) {
          put(' ');
          print(*node.at(index));
        }
        return;
      case Kind::Join:
        if (node.flags & k_natural) put("NATURAL ");
        put(join_op_sql(join_op(node)));
        put(' ');
        print(*node.at(0));
        // The match condition sits in the last slot but has to be printed ahead of the ON or USING
        // constraint.
        if (const Node* match = node.at(2)) {
          put(" MATCH_CONDITION (");
          print(*match);
          put(')');
        }
        if (const Node* constraint = node.at(1)) {
          put(' ');
          print(*constraint);
        }
        return;
      case Kind::On:
        put("ON ");
        node_of(node.at(0));
        return;
      case Kind::Using:
        put("USING (");
        list(node.children());
        put(')');
        return;
      case Kind::TableRef:
        if (node.flags & k_only) put("ONLY ");
        print(*node.at(0));
        if (const Node* args = node.at(2)) {
          put('(');
          print(*args);
          put(')');
        }
        // The extras are separated by spaces and come between the table's arguments and its alias,
        // although their slot is after the alias.
        if (const Node* extras = node.at(3)) {
          put(' ');
          list(extras->children(), " ");
        }
        alias(node.at(1));
        if (node.flags & k_with_ordinality) put(" WITH ORDINALITY");
        return;
      case Kind::Alias: alias(&node); return;
      case Kind::Derived:
        if (node.flags & k_lateral) put("LATERAL ");
        put('(');
        node_of(node.at(0));
        put(')');
        alias(node.at(1));
        return;
      case Kind::NestedJoin:
        put('(');
        node_of(node.at(0));
        put(')');
        alias(node.at(1));
        return;
      case Kind::TableFunction:
        put("TABLE(");
        node_of(node.at(0));
        put(')');
        alias(node.at(1));
        return;
      case Kind::FunctionSource:
        if (node.flags & k_lateral) put("LATERAL ");
        node_of(node.at(0));
        alias(node.at(1));
        return;
      case Kind::UnnestSource: {
        put("UNNEST(");
        node_of(node.at(0));
        put(')');
        const Node* extra = node.at(2);
        // The one extra slot is printed in one of two positions: `UNNEST(a) WITH ORDINALITY AS t`
        // has it before the alias, and any other text goes after the alias.
        const bool ordinality = extra != nullptr && extra->text() == "WITH ORDINALITY";
        if (ordinality) {
          put(' ');
          put(extra->text());
        }
        alias(node.at(1));
        if (extra != nullptr && !ordinality) {
          put(' ');
          put(extra->text());
        }
        return;
      }
      case Kind::JsonTable:
      case Kind::OpenJsonTable:
      case Kind::XmlTable:
      case Kind::SemanticView:
        put(node.text());
        put('(');
        // The body is copied as text, so only the alias is printed from the tree and the canonical
        // form leaves the body alone.
        if (const Node* body = node.at(0)) put(body->text());
        put(')');
        alias(node.at(1));
        return;
      case Kind::Pivot:
      case Kind::Unpivot:
      case Kind::MatchRecognize:
        // The source relation comes first, since these are suffixes applied to it. The part in
        // parentheses is copied as text from slot 2, while the alias is in slot 1.
        node_of(node.at(0));
        put(node.kind == Kind::Pivot ? " PIVOT " : node.kind == Kind::Unpivot ? " UNPIVOT " : " MATCH_RECOGNIZE ");
        if (!node.text().empty()) {
          put(node.text());
          put(' ');
        }
        put('(');
        if (const Node* spec = node.at(2)) put(spec->text());
        put(')');
        alias(node.at(1));
        return;
      default: return;
    }
  }

  [[gnu::noinline]] void print_expression_part(const Node& node) {
    switch (node.kind) {
      case Kind::Identifier: identifier(node); return;
      case Kind::Tuple:
        put('(');
        list(node.children());
        put(')');
        return;
      // Reached only in the plain form. In the canonical form `print` hands these nodes to
      // `nested` first.
      case Kind::Nested:
        put('(');
        node_of(node.at(0));
        put(')');
        return;
      case Kind::CompoundIdentifier:
      case Kind::ObjectName: list(node.children(), "."); return;
      case Kind::Value: put(node.text()); return;
      case Kind::TypedString:
        node_of(node.at(0));
        put(' ');
        node_of(node.at(1));
        return;
      case Kind::Interval:
        put("INTERVAL ");
        // The unit follows the value without any delimiter, so `INTERVAL (a + b) DAY` keeps its
        // parentheses.
        tight_next();
        node_of(node.at(0));
        if (const Node* unit = node.at(1)) {
          put(' ');
          put_word(unit->text());
        }
        return;
      case Kind::BinaryOp: {
        const int binding = binding_of(node);
        for (std::size_t index = 0; index < node.count(); ++index) {
          if (index > 0) {
            put(' ');
            put(chain_op(node, index - 1));
            put(' ');
          }
          // Only the operand at index 0 may flatten under a left-associative operator. For AND and
          // OR the position doesn't matter, so `a OR (b OR c)` and `(a OR b) OR c` both become `a
          // OR b OR c`.
          operand_next(binding, index == 0, binding == k_binds_and || binding == k_binds_or);
          print(*node.at(index));
        }
        return;
      }
      // The literals are read by index through the chain helpers rather than as child nodes, so
      // nothing here goes through `print` and no place has to be set.
      case Kind::LiteralChain:
        for (std::size_t index = 0; index < sql::chain_size(node); ++index) {
          if (index > 0) {
            put(' ');
            put(sql::chain_operator(node, index - 1));
            put(' ');
          }
          put(sql::chain_literal(node, index));
        }
        return;
      case Kind::UnaryOp: unary(node); return;
      case Kind::Is:
        operand_next(k_binds_is, true);
        print(*node.at(0));
        put(' ');
        put(node.text());
        if (const Node* right = node.at(1)) {
          put(' ');
          print(*right);
        }
        return;
      case Kind::Like:
        operand_next(k_binds_predicate, true);
        print(*node.at(0));
        put(' ');
        put(node.text());
        put(' ');
        tight_next();
        print(*node.at(1));
        if (const Node* escape = node.at(2)) {
          put(" ESCAPE ");
          tight_next();
          print(*escape);
        }
        return;
      case Kind::Between:
        operand_next(k_binds_predicate, true);
        print(*node.at(0));
        put(node.flags & k_not ? " NOT BETWEEN " : " BETWEEN ");
        if (!node.text().empty()) {
          put(node.text());
          put(' ');
        }
        // The bounds are Tight because of the AND between them: dropping the pair in `x BETWEEN (a
        // AND b) AND c` would move the end of the lower bound.
        tight_next();
        print(*node.at(1));
        put(" AND ");
        tight_next();
        print(*node.at(2));
        return;
      case Kind::InList:
        operand_next(k_binds_predicate, true);
        print(*node.at(0));
        put(node.flags & k_not ? " NOT IN (" : " IN (");
        children_from(node, 1);
        put(')');
        return;
      case Kind::InSubquery:
        operand_next(k_binds_predicate, true);
        print(*node.at(0));
        put(node.flags & k_not ? " NOT IN (" : " IN (");
        print(*node.at(1));
        put(')');
        return;
      case Kind::InUnnest:
        operand_next(k_binds_predicate, true);
        print(*node.at(0));
        put(node.flags & k_not ? " NOT IN UNNEST(" : " IN UNNEST(");
        print(*node.at(1));
        put(')');
        return;
      case Kind::AnyOp:
      case Kind::AllOp:
        put(node.text());
        put('(');
        list(node.children());
        put(')');
        return;
      case Kind::Exists:
        put("EXISTS (");
        node_of(node.at(0));
        put(')');
        return;
      case Kind::Subquery:
        put('(');
        node_of(node.at(0));
        put(')');
        return;
      case Kind::Case:
        put("CASE");
        if (const Node* operand = node.at(0)) {
          put(' ');
          free_next();
          print(*operand);
        }
        // Slot 0 is the operand and slot 1 the ELSE value, so the WHEN and THEN pairs start at
        // slot 2: `CASE WHEN a THEN 1 ELSE 2 END` is stored as null, 2, a, 1. The bound `index +
        // 1` keeps the THEN access in range.
        for (std::size_t index = 2; index + 1 < node.count(); index += 2) {
          put(" WHEN ");
          free_next();
          print(*node.at(index));
          put(" THEN ");
          free_next();
          print(*node.at(index + 1));
        }
        if (const Node* otherwise = node.at(1)) {
          put(" ELSE ");
          free_next();
          print(*otherwise);
        }
        put(" END");
        return;
      case Kind::Cast:
        // The text tells the postfix form from the call form, where it is the keyword itself. The
        // two spellings stay distinct in the canonical form: `x::int` isn't rewritten as `CAST(x
        // AS int)`.
        if (node.text() == "::") {
          tight_next();
          print(*node.at(0));
          put("::");
          print(*node.at(1));
          return;
        }
        put(node.text());
        put('(');
        free_next();
        print(*node.at(0));
        put(" AS ");
        print(*node.at(1));
        if (const Node* format = node.at(2)) {
          put(" FORMAT ");
          print(*format);
        }
        put(')');
        return;
      case Kind::Extract:
        put("EXTRACT(");
        put_word(node.text());
        put(" FROM ");
        node_of(node.at(0));
        put(')');
        return;
      case Kind::Position:
        put("POSITION(");
        // Both sides are Tight because the IN here belongs to POSITION. An operand that lost its
        // parentheses could otherwise be read as the left side of an IN predicate.
        tight_next();
        print(*node.at(0));
        put(" IN ");
        tight_next();
        print(*node.at(1));
        put(')');
        return;
      case Kind::Substring:
        put(node.text());
        put('(');
        tight_next();
        print(*node.at(0));
        if (const Node* from = node.at(1)) {
          put(" FROM ");
          tight_next();
          print(*from);
        }
        if (const Node* length = node.at(2)) {
          put(" FOR ");
          tight_next();
          print(*length);
        }
        put(')');
        return;
      case Kind::Trim:
        put("TRIM(");
        // The comma form prints the source first and the characters second, as `TRIM(x, 'a')`. The
        // keyword form below reverses the slots, as `TRIM(BOTH 'a' FROM x)`, and needs Tight
        // places because only keywords and spaces separate the parts.
        if (node.tag == 1) {
          print(*node.at(0));
          if (const Node* characters = node.at(1)) {
            put(", ");
            print(*characters);
          }
          put(')');
          return;
        }
        if (!node.text().empty()) {
          put(node.text());
          put(' ');
        }
        if (const Node* characters = node.at(1)) {
          tight_next();
          print(*characters);
          put(' ');
        }
        put("FROM ");
        tight_next();
        print(*node.at(0));
        put(')');
        return;
      case Kind::Overlay:
        put("OVERLAY(");
        tight_next();
        print(*node.at(0));
        put(" PLACING ");
        tight_next();
        print(*node.at(1));
        put(" FROM ");
        tight_next();
        print(*node.at(2));
        if (const Node* length = node.at(3)) {
          put(" FOR ");
          tight_next();
          print(*length);
        }
        put(')');
        return;
      case Kind::AtTimeZone:
        operand_next(k_binds_at_time_zone, true);
        print(*node.at(0));
        put(" AT TIME ZONE ");
        tight_next();
        print(*node.at(1));
        return;
      case Kind::Collate:
        operand_next(k_binds_collate, true);
        print(*node.at(0));
        put(" COLLATE ");
        tight_next();
        print(*node.at(1));
        return;
      default: return;
    }
  }

  [[gnu::noinline]] void print_call_part(const Node& node) {
    switch (node.kind) {
      case Kind::Function: function(node); return;
      case Kind::FunctionArgs: function_args(node); return;
      case Kind::NamedArg:
        print(*node.at(0));
        put(' ');
        put(node.text());
        put(' ');
        print(*node.at(1));
        return;
      case Kind::ArgOrderBy:
        put("ORDER BY ");
        list(node.children());
        return;
      case Kind::ArgLimit:
        put("LIMIT ");
        node_of(node.at(0));
        return;
      case Kind::WithinGroup:
        put("WITHIN GROUP (ORDER BY ");
        list(node.children());
        put(')');
        return;
      case Kind::WindowSpec: window_spec(node); return;
      case Kind::WindowFrame:
        put(node.text());
        // The second bound decides the form: with it the frame is `ROWS BETWEEN 1 PRECEDING AND
        // CURRENT ROW`, without it `ROWS 1 PRECEDING`.
        if (node.at(1) != nullptr) {
          put(" BETWEEN ");
          print(*node.at(0));
          put(" AND ");
          print(*node.at(1));
        } else {
          put(' ');
          node_of(node.at(0));
        }
        if (const Node* exclude = node.at(2)) {
          put(' ');
          put(exclude->text());
        }
        return;
      case Kind::FrameBound:
        // Only bounds with an offset have a value. `CURRENT ROW` is all text and prints without a
        // leading space.
        if (const Node* value = node.at(0)) {
          tight_next();
          print(*value);
          put(' ');
        }
        put(node.text());
        return;
      case Kind::Lambda: {
        const Node& params = *node.at(0);
        // The flag keeps `(x) -> x` apart from `x -> x`, and a lambda with several parameters
        // relies on it for its parentheses.
        const bool parens = (node.flags & k_parenthesized) != 0;
        if (parens) put('(');
        list(params.children());
        if (parens) put(')');
        put(" -> ");
        print(*node.at(1));
        return;
      }
      case Kind::Array:
        put(node.flags & k_keyword ? "ARRAY[" : "[");
        list(node.children());
        put(']');
        return;
      case Kind::Struct:
        // Slot 0 is reserved for a written-out type, which replaces the bare STRUCT keyword, so
        // the values start at slot 1 in either case.
        if (const Node* type = node.at(0)) print(*type);
        else put("STRUCT");
        put('(');
        children_from(node, 1);
        put(')');
        return;
      case Kind::Named:
        print(*node.at(0));
        put(" AS ");
        identifier(*node.at(1));
        return;
      case Kind::Dictionary:
        put('{');
        list(node.children());
        put('}');
        return;
      case Kind::DictEntry:
        print(*node.at(0));
        put(": ");
        print(*node.at(1));
        return;
      case Kind::Subscript:
        tight_next();
        print(*node.at(0));
        put('[');
        node_of(node.at(1));
        // The flag, not the presence of an upper bound, decides on the colon, so open slices such
        // as `a[1:]`, `a[:2]` and `a[:]` keep their meaning.
        if (node.flags & k_slice) {
          put(':');
          node_of(node.at(2));
        }
        put(']');
        return;
      case Kind::FieldAccess:
        tight_next();
        print(*node.at(0));
        put('.');
        print(*node.at(1));
        return;
      case Kind::JsonAccess:
        tight_next();
        print(*node.at(0));
        for (std::size_t index = 1; index < node.count(); ++index) {
          const Node& step = *node.at(index);
          if (step.kind == Kind::Identifier) {
            // Only a name right after the base takes the colon and later names take a dot, while
            // other steps go in brackets: `col:a.b[0]`.
            put(index == 1 ? ':' : '.');
            identifier(step);
          } else {
            put('[');
            print(step);
            put(']');
          }
        }
        return;
      case Kind::GroupingSets:
      case Kind::Cube:
      case Kind::Rollup:
        put(node.kind == Kind::GroupingSets ? "GROUPING SETS (" : node.kind == Kind::Cube ? "CUBE (" : "ROLLUP (");
        list(node.children());
        put(')');
        return;
      case Kind::List: list(node.children()); return;
      case Kind::DataType: put_word(node.text()); return;
      case Kind::Raw:
      case Kind::ArgClause: put(node.text()); return;
      default: return;
    }
  }

  std::string& out_;
  const bool canonical_;
  // True only while a function name is being printed, and only in the canonical form.
  bool fold_names_ = false;
  Place place_;
};

}  // namespace

// Adds to whatever `out` already holds, so several trees can be collected in one string.
void append_sql(std::string& out, const Node& node) { Printer(out, false).node(&node); }

std::string print_sql(const Node& node) {
  std::string out;
  append_sql(out, node);
  return out;
}

// Trees that differ only in redundant parentheses, or in the case of unquoted function names,
// types and date parts, come out as the same text. Column and table names keep their case, so `A`
// and `a` remain different.
std::string print_canonical_sql(const Node& node) {
  std::string out;
  Printer(out, true).node(&node);
  return out;
}

// Gives only the direction words of an item, without its expression and without a leading space:
// `DESC NULLS LAST`, or an empty string when no flag is set.
std::string print_ordering(const Node& order_by_item) {
  std::string out;
  const std::uint8_t flags = order_by_item.flags;
  auto add = [&](std::string_view word) {
    if (!out.empty()) out.push_back(' ');
    out.append(word);
  };
  if (flags & k_asc) add("ASC");
  if (flags & k_desc) add("DESC");
  if (flags & k_nulls_first) add("NULLS FIRST");
  if (flags & k_nulls_last) add("NULLS LAST");
  return out;
}

}  // namespace nuv_provider_sqlparser::sql
