#include <nuv_provider_sqlparser/sql/printer.hpp>

#include <string_view>

namespace nuv_provider_sqlparser::sql {

namespace {

class Printer {
 public:
  explicit Printer(std::string& out) : out_(out) {}

  void node(const Node* node) {
    if (node == nullptr) return;
    print(*node);
  }

 private:
  [[gnu::noinline]] void put(std::string_view text) { out_.append(text); }
  [[gnu::noinline]] void put(char c) { out_.push_back(c); }

  [[gnu::noinline]] void list(std::span<Node* const> items, std::string_view separator = ", ") {
    bool first = true;
    for (const Node* item : items) {
      if (item == nullptr) continue;
      if (!first) put(separator);
      first = false;
      print(*item);
    }
  }
  [[gnu::noinline]] void children_from(const Node& parent, std::size_t from, std::string_view separator = ", ") {
    if (from >= parent.count) return;
    list(parent.children().subspan(from), separator);
  }

  [[gnu::noinline]] void identifier(const Node& node) {
    if (!node.quoted()) {
      put(node.text);
      return;
    }
    const char open = static_cast<char>(node.tag);
    const char close = open == '[' ? ']' : open;
    put(open);
    for (char c : node.text) {
      put(c);
      if (c == close) put(c);
    }
    put(close);
  }

  [[gnu::noinline]] void alias(const Node* alias_node) {
    if (alias_node == nullptr) return;
    put(" AS ");
    identifier(*alias_node->slots[0]);
    if (alias_node->count > 1) {
      put('(');
      children_from(*alias_node, 1);
      put(')');
    }
  }

  [[gnu::noinline]] void ordering(std::uint8_t flags) {
    if (flags & k_asc) put(" ASC");
    if (flags & k_desc) put(" DESC");
    if (flags & k_nulls_first) put(" NULLS FIRST");
    if (flags & k_nulls_last) put(" NULLS LAST");
  }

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
      put(pipes->text);
    }
  }
  void node_of(const Node* child) {
    if (child != nullptr) print(*child);
  }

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
    print(*node.slots[k_function_name]);
    if (const Node* parameters = node.at(k_function_parameters)) {
      put('(');
      print(*parameters);
      put(')');
    }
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

  [[gnu::noinline]] void function_args(const Node& node) {
    if (node.flags & k_distinct) put("DISTINCT ");
    if (node.flags & k_all) put("ALL ");
    bool first = true;
    for (const Node* arg : node.children()) {
      const bool clause = arg->kind == Kind::ArgOrderBy || arg->kind == Kind::ArgLimit || arg->kind == Kind::ArgClause;
      if (!first) put(clause ? " " : ", ");
      first = false;
      print(*arg);
    }
  }

  [[gnu::noinline]] void unary(const Node& node) {
    for (std::size_t index = 0; index < node.op_count; ++index) {
      const std::string_view op = node.ops[index];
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
    const Node* operand = node.slots[0];
    if (node.op_count > 0 && operand->kind == Kind::Value && !operand->text.empty() && operand->text[0] == '-') put(' ');
    print(*operand);
  }

  [[gnu::noinline]] void window_spec(const Node& node) {
    put('(');
    bool space = false;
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
        put(node.text);
        if (const Node* rest = node.at(0); rest != nullptr && !rest->text.empty()) {
          put(' ');
          put(rest->text);
        }
        return;
      case Kind::With:
        put(node.flags & k_recursive ? "WITH RECURSIVE " : "WITH ");
        list(node.children());
        return;
      case Kind::Cte:
        identifier(*node.slots[0]);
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
      case Kind::SetOperation:
        for (std::size_t index = 0; index < node.count; ++index) {
          if (index > 0) {
            put(' ');
            put(node.ops[index - 1]);
            put(' ');
          }
          print(*node.slots[index]);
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
        print(*node.slots[0]);
        if (node.count == 2 && !(node.flags & k_parenthesized)) {
          put(" AS ");
          identifier(*node.slots[1]);
        } else if (node.count >= 2) {
          put(" AS (");
          children_from(node, 1);
          put(')');
        }
        return;
      case Kind::Wildcard:
        if (const Node* qualifier = node.at(0)) {
          print(*qualifier);
          put(".*");
        } else {
          put('*');
        }
        for (std::size_t index = 1; index < node.count; ++index) {
          put(' ');
          print(*node.slots[index]);
        }
        return;
      case Kind::WildcardExclude:
      case Kind::WildcardExcept:
      case Kind::WildcardRename: {
        put(node.kind == Kind::WildcardExclude ? "EXCLUDE " : node.kind == Kind::WildcardExcept ? "EXCEPT " : "RENAME ");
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
        if (const Node* items = node.at(0); items != nullptr && items->count > 0) {
          put(' ');
          print(*items);
        }
        if (const Node* modifiers = node.at(1)) {
          put(' ');
          list(modifiers->children(), " ");
        }
        return;
      case Kind::NamedWindow:
        identifier(*node.slots[0]);
        put(" AS ");
        print(*node.slots[1]);
        return;
      case Kind::LateralView:
        put(node.flags & k_outer ? "LATERAL VIEW OUTER " : "LATERAL VIEW ");
        print(*node.slots[0]);
        if (const Node* name = node.at(1)) {
          put(' ');
          print(*name);
        }
        if (node.count > 2) {
          put(" AS ");
          children_from(node, 2);
        }
        return;
      case Kind::SelectClause:
        put(node.text);
        put(' ');
        list(node.children());
        return;
      case Kind::OrderBy:
        if (node.flags & k_all) {
          put("ALL");
          if (node.count > 0) ordering(node.slots[0]->flags);
          return;
        }
        list(node.children());
        return;
      case Kind::OrderByItem:
        node_of(node.at(0));
        ordering(node.flags);
        return;
      case Kind::Limit:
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
          if (node.at(0) != nullptr) put(' ');
          put("OFFSET ");
          print(*offset);
          if (node.flags & k_rows) put(" ROWS");
          if (node.flags & k_row) put(" ROW");
        }
        return;
      case Kind::Fetch:
        put("FETCH ");
        put(node.text);
        if (const Node* quantity = node.at(0)) {
          put(' ');
          print(*quantity);
          if (node.flags & k_percent) put(" PERCENT");
        }
        put(node.flags & k_rows ? " ROWS" : " ROW");
        put(node.flags & k_with_ties ? " WITH TIES" : " ONLY");
        return;
      default: return;
    }
  }

  [[gnu::noinline]] void print_from_part(const Node& node) {
    switch (node.kind) {
      case Kind::TableWithJoins:
        print(*node.slots[0]);
        for (std::size_t index = 1; index < node.count; ++index) {
          put(' ');
          print(*node.slots[index]);
        }
        return;
      case Kind::Join:
        if (node.flags & k_natural) put("NATURAL ");
        put(join_op_sql(join_op(node)));
        put(' ');
        print(*node.slots[0]);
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
        print(*node.slots[0]);
        if (const Node* args = node.at(2)) {
          put('(');
          print(*args);
          put(')');
        }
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
        const bool ordinality = extra != nullptr && extra->text == "WITH ORDINALITY";
        if (ordinality) {
          put(' ');
          put(extra->text);
        }
        alias(node.at(1));
        if (extra != nullptr && !ordinality) {
          put(' ');
          put(extra->text);
        }
        return;
      }
      case Kind::JsonTable:
      case Kind::OpenJsonTable:
      case Kind::XmlTable:
      case Kind::SemanticView:
        put(node.text);
        put('(');
        if (const Node* body = node.at(0)) put(body->text);
        put(')');
        alias(node.at(1));
        return;
      case Kind::Pivot:
      case Kind::Unpivot:
      case Kind::MatchRecognize:
        node_of(node.at(0));
        put(node.kind == Kind::Pivot ? " PIVOT " : node.kind == Kind::Unpivot ? " UNPIVOT " : " MATCH_RECOGNIZE ");
        if (!node.text.empty()) {
          put(node.text);
          put(' ');
        }
        put('(');
        if (const Node* spec = node.at(2)) put(spec->text);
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
      case Kind::Nested:
        put('(');
        node_of(node.at(0));
        put(')');
        return;
      case Kind::CompoundIdentifier:
      case Kind::ObjectName: list(node.children(), "."); return;
      case Kind::Value: put(node.text); return;
      case Kind::TypedString:
        node_of(node.at(0));
        put(' ');
        node_of(node.at(1));
        return;
      case Kind::Interval:
        put("INTERVAL ");
        node_of(node.at(0));
        if (const Node* unit = node.at(1)) {
          put(' ');
          put(unit->text);
        }
        return;
      case Kind::BinaryOp:
        for (std::size_t index = 0; index < node.count; ++index) {
          if (index > 0) {
            put(' ');
            put(node.ops[index - 1]);
            put(' ');
          }
          print(*node.slots[index]);
        }
        return;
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
        print(*node.slots[0]);
        put(' ');
        put(node.text);
        if (const Node* right = node.at(1)) {
          put(' ');
          print(*right);
        }
        return;
      case Kind::Like:
        print(*node.slots[0]);
        put(' ');
        put(node.text);
        put(' ');
        print(*node.slots[1]);
        if (const Node* escape = node.at(2)) {
          put(" ESCAPE ");
          print(*escape);
        }
        return;
      case Kind::Between:
        print(*node.slots[0]);
        put(node.flags & k_not ? " NOT BETWEEN " : " BETWEEN ");
        if (!node.text.empty()) {
          put(node.text);
          put(' ');
        }
        print(*node.slots[1]);
        put(" AND ");
        print(*node.slots[2]);
        return;
      case Kind::InList:
        print(*node.slots[0]);
        put(node.flags & k_not ? " NOT IN (" : " IN (");
        children_from(node, 1);
        put(')');
        return;
      case Kind::InSubquery:
        print(*node.slots[0]);
        put(node.flags & k_not ? " NOT IN (" : " IN (");
        print(*node.slots[1]);
        put(')');
        return;
      case Kind::InUnnest:
        print(*node.slots[0]);
        put(node.flags & k_not ? " NOT IN UNNEST(" : " IN UNNEST(");
        print(*node.slots[1]);
        put(')');
        return;
      case Kind::AnyOp:
      case Kind::AllOp:
        put(node.text);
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
          print(*operand);
        }
        for (std::size_t index = 2; index + 1 < node.count; index += 2) {
          put(" WHEN ");
          print(*node.slots[index]);
          put(" THEN ");
          print(*node.slots[index + 1]);
        }
        if (const Node* otherwise = node.at(1)) {
          put(" ELSE ");
          print(*otherwise);
        }
        put(" END");
        return;
      case Kind::Cast:
        if (node.text == "::") {
          print(*node.slots[0]);
          put("::");
          print(*node.slots[1]);
          return;
        }
        put(node.text);
        put('(');
        print(*node.slots[0]);
        put(" AS ");
        print(*node.slots[1]);
        if (const Node* format = node.at(2)) {
          put(" FORMAT ");
          print(*format);
        }
        put(')');
        return;
      case Kind::Extract:
        put("EXTRACT(");
        put(node.text);
        put(" FROM ");
        node_of(node.at(0));
        put(')');
        return;
      case Kind::Position:
        put("POSITION(");
        print(*node.slots[0]);
        put(" IN ");
        print(*node.slots[1]);
        put(')');
        return;
      case Kind::Substring:
        put(node.text);
        put('(');
        print(*node.slots[0]);
        if (const Node* from = node.at(1)) {
          put(" FROM ");
          print(*from);
        }
        if (const Node* length = node.at(2)) {
          put(" FOR ");
          print(*length);
        }
        put(')');
        return;
      case Kind::Trim:
        put("TRIM(");
        if (node.tag == 1) {
          print(*node.slots[0]);
          if (const Node* characters = node.at(1)) {
            put(", ");
            print(*characters);
          }
          put(')');
          return;
        }
        if (!node.text.empty()) {
          put(node.text);
          put(' ');
        }
        if (const Node* characters = node.at(1)) {
          print(*characters);
          put(' ');
        }
        put("FROM ");
        print(*node.slots[0]);
        put(')');
        return;
      case Kind::Overlay:
        put("OVERLAY(");
        print(*node.slots[0]);
        put(" PLACING ");
        print(*node.slots[1]);
        put(" FROM ");
        print(*node.slots[2]);
        if (const Node* length = node.at(3)) {
          put(" FOR ");
          print(*length);
        }
        put(')');
        return;
      case Kind::AtTimeZone:
        print(*node.slots[0]);
        put(" AT TIME ZONE ");
        print(*node.slots[1]);
        return;
      case Kind::Collate:
        print(*node.slots[0]);
        put(" COLLATE ");
        print(*node.slots[1]);
        return;
      default: return;
    }
  }

  [[gnu::noinline]] void print_call_part(const Node& node) {
    switch (node.kind) {
      case Kind::Function: function(node); return;
      case Kind::FunctionArgs: function_args(node); return;
      case Kind::NamedArg:
        print(*node.slots[0]);
        put(' ');
        put(node.text);
        put(' ');
        print(*node.slots[1]);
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
        put(node.text);
        if (node.at(1) != nullptr) {
          put(" BETWEEN ");
          print(*node.slots[0]);
          put(" AND ");
          print(*node.slots[1]);
        } else {
          put(' ');
          node_of(node.at(0));
        }
        if (const Node* exclude = node.at(2)) {
          put(' ');
          put(exclude->text);
        }
        return;
      case Kind::FrameBound:
        if (const Node* value = node.at(0)) {
          print(*value);
          put(' ');
        }
        put(node.text);
        return;
      case Kind::Lambda: {
        const Node& params = *node.slots[0];
        const bool parens = (node.flags & k_parenthesized) != 0;
        if (parens) put('(');
        list(params.children());
        if (parens) put(')');
        put(" -> ");
        print(*node.slots[1]);
        return;
      }
      case Kind::Array:
        put(node.flags & k_keyword ? "ARRAY[" : "[");
        list(node.children());
        put(']');
        return;
      case Kind::Struct:
        if (const Node* type = node.at(0)) print(*type);
        else put("STRUCT");
        put('(');
        children_from(node, 1);
        put(')');
        return;
      case Kind::Named:
        print(*node.slots[0]);
        put(" AS ");
        identifier(*node.slots[1]);
        return;
      case Kind::Dictionary:
        put('{');
        list(node.children());
        put('}');
        return;
      case Kind::DictEntry:
        print(*node.slots[0]);
        put(": ");
        print(*node.slots[1]);
        return;
      case Kind::Subscript:
        print(*node.slots[0]);
        put('[');
        node_of(node.at(1));
        if (node.flags & k_slice) {
          put(':');
          node_of(node.at(2));
        }
        put(']');
        return;
      case Kind::FieldAccess:
        print(*node.slots[0]);
        put('.');
        print(*node.slots[1]);
        return;
      case Kind::JsonAccess:
        print(*node.slots[0]);
        for (std::size_t index = 1; index < node.count; ++index) {
          const Node& step = *node.slots[index];
          if (step.kind == Kind::Identifier) {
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
      case Kind::DataType:
      case Kind::Raw:
      case Kind::ArgClause: put(node.text); return;
      default: return;
    }
  }

  std::string& out_;
};

}  // namespace

void append_sql(std::string& out, const Node& node) { Printer(out).node(&node); }

std::string print_sql(const Node& node) {
  std::string out;
  append_sql(out, node);
  return out;
}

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
