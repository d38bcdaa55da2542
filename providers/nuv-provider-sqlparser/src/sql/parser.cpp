/*
 * Turns SQL text into a tree of arena nodes by recursive descent over tokens that are scanned on
 * demand. parse_statements runs one Parser over the text: the parse methods read from a shared
 * cursor, gather children on a shared scratch stack and fold them into a node once they are known,
 * while binary operators go through one precedence loop. Some parts, such as statements other than
 * queries, pivots and table samples, are kept as normalized text instead of a tree. A syntax error
 * unwinds as a Failure and leaves as a ParseError. Nesting is bounded during the parse, and the
 * finished tree's depth is measured once more before it is returned.
 */
#include <nuv_provider_sqlparser/sql/parser.hpp>

#include "sql/tokenizer.hpp"

#include <array>
#include <initializer_list>
#include <string>
#include <utility>

namespace nuv_provider_sqlparser::sql {

namespace {

// Internal unwinding only: every public function catches it and returns a ParseError.
struct Failure {
  // The finished text, with the common prefix and the position already in it; the catch sites pass
  // it on unchanged.
  std::string message;
};

// Starts the message of each error this parser reports, whether it comes from scanning, parsing or
// a limit.
constexpr std::string_view k_prefix = "sql parser error: ";

// Words that never start an expression and are never a bare column name.
constexpr std::array<std::string_view, 38> k_reserved{
    "SELECT", "FROM",  "WHERE", "GROUP", "HAVING",  "ORDER",  "LIMIT",  "UNION", "EXCEPT", "INTERSECT",
    "JOIN",   "ON",    "USING", "AND",   "OR",      "IS",     "IN",     "LIKE",  "ILIKE",  "BETWEEN",
    "THEN",   "ELSE",  "END",   "WHEN",  "AS",      "WITH",   "INNER",  "CROSS", "FULL",   "NATURAL",
    "OUTER",  "QUALIFY", "WINDOW", "OFFSET", "FETCH", "INTO", "LEFT", "RIGHT"};

// Words that end a select item or a table factor instead of becoming its alias.
constexpr std::array<std::string_view, 40> k_alias_stops{
    "MINUS",     "LATERAL",  "SEMI",      "ANTI",      "ASOF",        "POSITIONAL", "STRAIGHT_JOIN", "PREWHERE",
    "PIVOT",     "UNPIVOT",  "MATCH_RECOGNIZE", "TABLESAMPLE", "RETURNING", "SIMILAR", "ESCAPE", "RLIKE",
    "REGEXP",    "OVER",     "FILTER",    "FOR",       "COLLATE",     "AT",         "WITHIN",        "DIV",
    "NOT",       "CASE",     "APPLY",     "GLOB",      "LIMIT",       "WINDOW",     "QUALIFY",       "ORDER",
    "MATCH_CONDITION", "SETTINGS", "EXCLUDE", "REPLACE", "RENAME", "ILIKE", "ISNULL", "NOTNULL"};

// Words that begin a statement other than a query; any other word there is a parse error.
constexpr std::array<std::string_view, 79> k_statement_words{
    "INSERT",    "UPDATE",   "DELETE",     "MERGE",      "CREATE",   "ALTER",      "DROP",      "TRUNCATE",
    "GRANT",     "REVOKE",   "SET",        "UNSET",      "USE",      "SHOW",       "DESCRIBE",  "DESC",
    "EXPLAIN",   "COPY",     "CALL",       "EXEC",       "EXECUTE",  "BEGIN",      "COMMIT",    "ROLLBACK",
    "START",     "DECLARE",  "ANALYZE",    "VACUUM",     "OPTIMIZE", "REFRESH",    "COMMENT",   "UNLOAD",
    "PUT",       "GET",      "LIST",       "LS",         "REMOVE",   "RM",         "CACHE",     "UNCACHE",
    "MSCK",      "REPLACE",  "UPSERT",     "LOCK",       "UNLOCK",   "PREPARE",    "DEALLOCATE", "CLUSTER",
    "REINDEX",   "LISTEN",   "NOTIFY",     "DO",         "RESET",    "SAVEPOINT",  "RELEASE",   "END",
    "ABORT",     "RENAME",   "EXPORT",     "IMPORT",     "LOAD",     "INSTALL",    "ATTACH",    "DETACH",
    "PRAGMA",    "CHECKPOINT", "SUMMARIZE", "UNDROP",    "ASSERT",   "RAISE",      "IF",        "WHILE",
    "RETURN",    "FETCH",    "CLOSE",      "OPEN",       "DISCARD",  "PIVOT",      "UNPIVOT"};

// Tested after an INTERVAL value and again after TO. A word outside this list is not taken as the
// unit and stays at the cursor, where it may be an alias.
constexpr std::array<std::string_view, 28> k_interval_units{
    "YEAR",   "YEARS",  "MONTH",  "MONTHS",  "WEEK",        "WEEKS",        "DAY",        "DAYS",         "HOUR",  "HOURS",
    "MINUTE", "MINUTES", "SECOND", "SECONDS", "MILLISECOND", "MILLISECONDS", "MICROSECOND", "MICROSECONDS", "QUARTER",
    "QUARTERS", "DECADE", "CENTURY", "MILLENNIUM", "EPOCH", "NANOSECOND", "NANOSECONDS", "DOW", "DOY"};

// Such a word counts as a type only when a string literal directly follows it, as in `JSON '{}'`;
// anywhere else it is an ordinary name.
constexpr std::array<std::string_view, 15> k_typed_string_types{
    "DATE", "TIME", "TIMESTAMP", "DATETIME", "TIMESTAMPTZ", "TIMESTAMP_LTZ", "TIMESTAMP_NTZ", "TIMESTAMP_TZ",
    "JSON", "NUMERIC", "BIGNUMERIC", "DECIMAL", "UUID", "BYTES", "TIMETZ"};

// A linear scan that matches as keywords do. It runs on words in places where a keyword decides
// what follows, and the largest set has 79 entries.
template <std::size_t N>
bool in_set(std::string_view word, const std::array<std::string_view, N>& set) {
  for (std::string_view entry : set) {
    if (equals_keyword(word, entry)) return true;
  }
  return false;
}

// Changes ASCII letters only, without the locale, so the bytes of UTF-8 names pass through as they
// are.
std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// One Parser reads one text once. A thrown Failure leaves the cursor, the counters and the stacks
// wherever they were, so a parser that has failed must not be used again.
class Parser {
 public:
  Parser(std::string_view text, const DialectSettings& dialect, Arena& arena, TokenStream& tokens, std::size_t limit)
      : text_(text), dialect_(dialect), arena_(arena), stream_(tokens), limit_(limit) {}

  [[gnu::noinline]] void parse_all(Tree& tree) {
    while (true) {
      // Empty statements are skipped: `;;SELECT 1;` gives one statement, and a blank text gives
      // none without being an error.
      while (accept_symbol(";")) {
      }
      if (peek().type == TokenType::End) break;
      tree.add_statement(parse_statement());
      // A statement stops at the first token it cannot use. Anything but a semicolon or the end
      // there is an error, which is how leftovers such as a second WHERE are refused.
      if (peek().type != TokenType::End && !at_symbol(";")) fail_expected("end of statement");
    }
  }

  // Reads in table position, so dashed names are accepted where the dialect has them.
  [[gnu::noinline]] Node* parse_lone_object_name() { return parse_object_name(true); }

 private:
  // ---------------------------------------------------------------- tokens

  [[nodiscard]] const Token& peek(std::size_t ahead = 0) const {
    // The usual case is a token already scanned. The reference returned may die at a later scan,
    // since scanning frees old tokens.
    const std::size_t at = pos_ + ahead;
    const TokenPages& tokens = stream_.tokens();
    if (at < tokens.size()) return tokens[at];
    return scan_to(at);
  }
  // Tokens are scanned as the parser reaches them; a scanning failure is the parse's failure.
  // Tokens more than a few places behind the cursor (and behind every position kept for going
  // back) are freed as the scan moves on: a token held across parsing is held as a copy.
  [[gnu::noinline]] const Token& scan_to(std::size_t at) const {
    // With the cursor at 100 and no Keep alive, tokens before 84 are freed; with a Keep taken at
    // 40 the floor is 40 and only those before 24 go.
    const std::size_t floor = std::min(pos_, keep_);
    if (floor > k_kept_behind) stream_.release_before(floor - k_kept_behind);
    // Asks for at + 1 tokens, because the place is an index and the stream counts.
    if (!stream_.fill(at + 1)) {
      throw Failure{std::string(k_prefix) + stream_.failure().message + position_text(text_, stream_.failure().offset)};
    }
    const TokenPages& tokens = stream_.tokens();
    // If the text ends before the wanted place, the last token stands in for it, so looking far
    // ahead needs no bounds check by the caller.
    return at < tokens.size() ? tokens[at] : tokens.back();
  }
  const Token& next() {
    const Token& token = peek();
    // The cursor does not move past the end token, so calling next() there repeatedly keeps
    // returning it.
    if (token.type != TokenType::End) ++pos_;
    return token;
  }
  [[nodiscard]] bool at_word(std::string_view keyword, std::size_t ahead = 0) const {
    const Token& token = peek(ahead);
    // Only an unquoted word can be a keyword: a quoted "select" has the type QuotedIdent and is a
    // name.
    return token.type == TokenType::Word && equals_keyword(token.text, keyword);
  }
  [[nodiscard]] bool at_symbol(std::string_view symbol, std::size_t ahead = 0) const {
    const Token& token = peek(ahead);
    // Length and first byte first: most symbols are one byte, and most tests fail there.
    return token.type == TokenType::Symbol && token.text.size() == symbol.size() && token.text.front() == symbol.front() &&
           token.text == symbol;
  }
  bool accept_word(std::string_view keyword) {
    if (!at_word(keyword)) return false;
    next();
    return true;
  }
  bool accept_symbol(std::string_view symbol) {
    if (!at_symbol(symbol)) return false;
    next();
    return true;
  }
  [[gnu::noinline]] void expect_word(std::string_view keyword) {
    if (!accept_word(keyword)) fail_expected(keyword);
  }
  [[gnu::noinline]] void expect_symbol(std::string_view symbol) {
    if (!accept_symbol(symbol)) fail_expected(symbol);
  }

  [[noreturn, gnu::noinline, gnu::cold]] void fail_expected(std::string_view what) const {
    // The message names the token at the cursor, so a method must call this before it consumes the
    // token it objects to.
    const Token& token = peek();
    std::string found = token.type == TokenType::End ? std::string("EOF") : std::string(token.text);
    // Long tokens, such as a big string literal, are cut to 60 bytes to keep the message short.
    if (found.size() > 60) found = found.substr(0, 60) + "...";
    throw Failure{std::string(k_prefix) + "Expected: " + std::string(what) + ", found: " + found +
                  position_text(text_, token.offset)};
  }
  [[noreturn, gnu::noinline, gnu::cold]] void fail_nesting() const { throw Failure{std::string(k_prefix) + "recursion limit exceeded"}; }

  // Counts one level of nesting for the scope it lives in. Methods that recurse through a bracket
  // hold one, so deep input ends in an error before it can exhaust the call stack.
  struct Nest {
    explicit Nest(Parser& parser) : parser_(parser) {
      // If this throws, the destructor does not run and depth_ stays raised; the Failure ends the
      // whole parse, so the count is not used again.
      if (++parser_.depth_ > parser_.limit_) parser_.fail_nesting();
    }
    ~Nest() { --parser_.depth_; }
    Nest(const Nest&) = delete;
    Nest& operator=(const Nest&) = delete;
    Parser& parser_;
  };
  // Keeps the tokens from the cursor on while it lives, for a parse that may go back there.
  struct Keep {
    explicit Keep(Parser& parser) : parser_(parser), outer_(parser.keep_) {
      // Takes the lower of the outer position and its own, so an inner Keep cannot release tokens
      // that an outer one still needs.
      parser_.keep_ = std::min(parser_.keep_, parser_.pos_);
    }
    // Keeps end in the reverse order of their creation, so putting back the saved value is enough.
    ~Keep() { parser_.keep_ = outer_; }
    Keep(const Keep&) = delete;
    Keep& operator=(const Keep&) = delete;
    Parser& parser_;
    std::size_t outer_;
  };
  // A loop that wraps the node it built so far (postfix operators, IS, LIKE ...) deepens the tree
  // without recursion; each wrap counts as one level.
  [[gnu::noinline]] void count_wrap(std::size_t& wraps) const {
    // The wraps of one loop are added to the current depth but not stored in it, so siblings do
    // not use up each other's allowance. At depth 10 with a limit of 50, the 41st wrap fails.
    if (++wraps + depth_ > limit_) fail_nesting();
  }

  // ---------------------------------------------------------------- nodes

  // Trailing empty slots are left out (`at` reads them as empty).
  [[gnu::noinline]] Node* make(Kind kind, std::initializer_list<Node*> slots = {}, std::string_view text = {}) {
    // A Query with only a body is given six slots, of which just {null, body} remain: a count of
    // 2. Empty slots in the middle stay, because the position tells what a child is.
    std::size_t count = slots.size();
    while (count > 0 && slots.begin()[count - 1] == nullptr) --count;
    Node* node = make_node(arena_, kind, count, text);
    std::copy(slots.begin(), slots.begin() + count, writable_slots(*node));
    return node;
  }
  // A node whose children are scratch_[mark..]; the scratch stack shrinks back to mark.
  [[gnu::noinline]] Node* make_from(Kind kind, std::size_t mark, std::string_view text = {}) {
    // Unlike make, this keeps empty entries at the end as well. With nothing above the mark the
    // node is a leaf that carries only the text.
    const std::size_t count = scratch_.size() - mark;
    Node* node = make_node(arena_, kind, count, text);
    std::copy(scratch_.begin() + static_cast<std::ptrdiff_t>(mark), scratch_.end(), writable_slots(*node));
    // Shrinking back to the mark is what lets nested methods share one stack: each must leave it
    // exactly as it found it.
    scratch_.resize(mark);
    return node;
  }
  // A BinaryOp, SetOperation or UnaryOp whose children are scratch_[mark..] and operators ops.
  [[gnu::noinline]] Node* make_operator_from(Kind kind, std::size_t mark, std::span<const std::string_view> ops) {
    const std::size_t count = scratch_.size() - mark;
    Node* node = make_operator_node(arena_, kind, count, ops);
    std::copy(scratch_.begin() + static_cast<std::ptrdiff_t>(mark), scratch_.end(), writable_slots(*node));
    scratch_.resize(mark);
    return node;
  }
  // A UnaryOp over the operand with the prefix operators ops[mark..]; ops shrinks back to mark.
  [[gnu::noinline]] Node* make_unary(Node* operand, std::vector<std::string_view>& ops, std::size_t mark) {
    // The operators are copied by make_operator_node, or referenced one by one, so shrinking ops
    // afterwards does not disturb the node.
    Node* node = make_operator_node(arena_, Kind::UnaryOp, 1,
                                    std::span<const std::string_view>(ops.data() + mark, ops.size() - mark));
    writable_slots(*node)[0] = operand;
    ops.resize(mark);
    return node;
  }
  // The operators of one chain while it is read. As long as they are all the same only the first
  // is kept, with a count; the first different one writes them all out to ops_ (from `mark`).
  // A long chain of one operator (`a + b + ...`, `x AND y AND ...`, UNION ALL ...) so holds one.
  struct ChainOps {
    // Refers to the parser's shared operator stack, on which nested chains also write above their
    // own marks.
    std::vector<std::string_view>& ops;
    std::size_t mark;
    std::string_view first;
    std::size_t pending = 0;
    bool written = false;

    // The mark must be taken before any operand of the chain is parsed, while the stack holds only
    // operators of outer chains.
    ChainOps(std::vector<std::string_view>& ops_in) : ops(ops_in), mark(ops_in.size()) {}
    void push(std::string_view op) {
      // For `a + b + c - d` the first two pushes leave first = `+` and pending = 2; the `-` then
      // writes `+`, `+`, `-` to ops and every later operator is appended there.
      if (written) {
        ops.push_back(op);
      } else if (pending == 0 || op == first) {
        if (pending++ == 0) first = op;
      } else {
        // The stack is back at mark here: the operands read so far have already taken their own
        // operators off it.
        ops.insert(ops.end(), pending, first);
        ops.push_back(op);
        written = true;
      }
    }
    [[nodiscard]] std::size_t size() const { return written ? ops.size() - mark : pending; }
    [[nodiscard]] std::string_view at(std::size_t index) const { return written ? ops[mark + index] : first; }
    [[nodiscard]] std::string_view back() const { return written ? ops.back() : first; }
    // Drops the last operators, used when they move into a run of literals. Once written out the
    // chain stays written, even at size 0.
    void truncate(std::size_t count) {
      if (written) ops.resize(mark + count);
      else pending = count;
    }
    // The node's operators (one when they are all the same): the node of scratch[mark..] and them.
    [[gnu::noinline]] Node* finish(Parser& parser, Kind kind, std::size_t scratch_mark) {
      Node* node = nullptr;
      if (written) {
        node = parser.make_operator_from(kind, scratch_mark,
                                         std::span<const std::string_view>(ops.data() + mark, ops.size() - mark));
        ops.resize(mark);
      } else {
        // A uniform chain passes a single operator whatever the number of operands, and none when
        // every operator has gone into a literal run.
        node = parser.make_operator_from(kind, scratch_mark, std::span<const std::string_view>(&first, pending > 0 ? 1 : 0));
      }
      return node;
    }
  };

  // A name written again shortly after (`t.id = u.id`, a joined table named in its condition) is
  // the node made for it the first time: nodes are never changed once made and nothing reads an
  // identifier's offset after the parse, so the repeats cost only their slots.
  [[gnu::noinline]] Node* identifier_from(const Token& token) {
    // The value is the name without its quotes; the quote character survives in tag, so names
    // written with different quotes get different nodes.
    const std::string_view value = token_value(token, arena_);
    const std::uint8_t flags = token.type == TokenType::QuotedIdent ? k_quoted : 0;
    // The tag feeds the hash as well as the comparison, so `a` and "a" are separate entries and
    // neither is returned for the other.
    const auto tag = static_cast<std::uint16_t>(flags != 0 ? static_cast<unsigned char>(token.quote) : 0);
    std::uint32_t hash = 2166136261u ^ tag;
    for (const char c : value) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
    // The table is created at the first name, so a parse without names does not pay for it.
    if (recent_names_.empty()) recent_names_.resize(k_recent_names);
    // Masking with size - 1 picks the slot, which needs k_recent_names to be a power of two. Two
    // names that fall on one slot replace each other; the cost is a repeated node, not a wrong
    // one.
    Node*& recent = recent_names_[hash & (k_recent_names - 1)];
    if (recent != nullptr && recent->flags == flags && recent->tag == tag && recent->text() == value) return recent;
    Node* node = make(Kind::Identifier, {}, value);
    node->flags = flags;
    node->tag = tag;
    recent = node;
    // The node may already stand elsewhere in the tree, or be returned again later: callers must
    // not write to it.
    return node;
  }
  // An identifier written as a string after AS ('x' in dialects where "x" is a string).
  [[gnu::noinline]] Node* identifier_from_string(const Token& token) {
    const char quote = token.text.front();
    std::string value;
    // Cuts off the two quotes; parse_alias_name has checked that both are there.
    const std::string_view inner = token.text.substr(1, token.text.size() - 2);
    for (std::size_t index = 0; index < inner.size(); ++index) {
      value.push_back(inner[index]);
      // A doubled quote stands for one: 'it''s' yields it's, since the second quote of the pair is
      // skipped after the first was copied.
      if (inner[index] == quote && index + 1 < inner.size() && inner[index + 1] == quote) ++index;
    }
    // The value was built in a local string, so the node needs a copy in the arena.
    Node* node = make(Kind::Identifier, {}, arena_.copy(value));
    node->flags = k_quoted;
    node->tag = static_cast<std::uint16_t>(static_cast<unsigned char>(quote));
    return node;
  }
  [[gnu::noinline]] Node* raw(std::string_view text) { return make(Kind::Raw, {}, arena_.copy(text)); }

  // Tokens joined with single spaces, up to (not including) the closing parenthesis that balances
  // the one already consumed; the closing parenthesis is consumed too.
  [[gnu::noinline]] std::string raw_balanced() {
    std::string out;
    // Starts at 1 for the bracket the caller consumed. The three bracket kinds share one count and
    // are not matched against each other.
    int depth = 1;
    while (true) {
      const Token token = peek();
      // The end of the text inside the brackets is reported as a missing parenthesis.
      if (token.type == TokenType::End) fail_expected(")");
      if (token.type == TokenType::Symbol && (token.text == "(" || token.text == "[" || token.text == "{")) ++depth;
      if (token.type == TokenType::Symbol && (token.text == ")" || token.text == "]" || token.text == "}")) {
        // The closing bracket is consumed but not added to the text; callers that want the
        // parentheses write them around the result.
        if (--depth == 0) {
          next();
          return out;
        }
      }
      append_raw(out, token);
      next();
    }
  }
  // Tokens to the end of the statement (a semicolon outside parentheses, or the end).
  [[gnu::noinline]] std::string raw_statement_rest() {
    std::string out;
    int depth = 0;
    while (true) {
      const Token token = peek();
      if (token.type == TokenType::End) break;
      if (token.type == TokenType::Symbol) {
        if (token.text == "(") ++depth;
        if (token.text == ")") {
          // An unmatched closing parenthesis belongs to whatever encloses the statement, such as a
          // CTE, and is left for the caller.
          if (depth == 0) break;
          --depth;
        }
        if (token.text == ";" && depth == 0) break;
      }
      append_raw(out, token);
      // The separating semicolon is not consumed either; parse_all looks for it.
      next();
    }
    return out;
  }

  // Raw text: tokens with single spaces, none inside brackets, before commas or around dots.
  [[gnu::noinline]] static void append_raw(std::string& out, const Token& token) {
    const bool symbol = token.type == TokenType::Symbol;
    const bool tight_before = symbol && (token.text == ")" || token.text == "]" || token.text == "," ||
                                         token.text == "." || token.text == "::");
    // An empty output counts as ending in a space only to have a character to test; no space is
    // written before the first token.
    const char last = out.empty() ? ' ' : out.back();
    const bool tight_after = !out.empty() && (last == '(' || last == '[' || last == '.' ||
                                              (out.size() >= 2 && out.ends_with("::")));
    // The tokens of `f ( a , b . c )` come out as `f (a, b.c)`: an opening parenthesis keeps the
    // space before it, while commas, dots and closing brackets have none.
    if (!out.empty() && !tight_before && !tight_after) out.push_back(' ');
    out.append(token.text);
  }

  // ---------------------------------------------------------------- statements

  [[gnu::noinline]] Node* parse_statement() {
    // A copy, because the look ahead below may scan on and next() moves the cursor.
    const Token first = peek();
    if (at_word("WITH") || at_word("SELECT") || at_word("VALUES") || at_symbol("(") || at_word("TABLE") ||
        ((dialect_.from_first || dialect_.pipe_syntax) && at_word("FROM"))) {
      return parse_query();
    }
    // A query start was ruled out above, so an unknown leading word fails here before any of the
    // statement is consumed.
    if (first.type != TokenType::Word || !in_set(first.text, k_statement_words)) fail_expected("a SQL statement");
    Kind kind = Kind::Statement;
    std::string lead = upper_ascii(first.text);
    if (equals_keyword(first.text, "INSERT")) kind = Kind::Insert;
    else if (equals_keyword(first.text, "UPDATE")) kind = Kind::Update;
    else if (equals_keyword(first.text, "DELETE")) kind = Kind::Delete;
    else if (equals_keyword(first.text, "MERGE")) kind = Kind::Merge;
    else if (equals_keyword(first.text, "CREATE")) {
      // Looks past modifiers for what is created: in `CREATE OR REPLACE VIEW v` VIEW stands at
      // place 3. A token that is no word ends the search, and the kind then stays Statement.
      for (std::size_t ahead = 1; ahead < 6; ++ahead) {
        if (at_word("TABLE", ahead)) {
          kind = Kind::CreateTable;
          break;
        }
        if (at_word("VIEW", ahead)) {
          kind = Kind::CreateView;
          break;
        }
        if (peek(ahead).type != TokenType::Word) break;
      }
    }
    next();
    // The statement is not analyzed further: everything after its first word becomes one text.
    Node* rest = raw(raw_statement_rest());
    // raw_statement_rest stops at an unmatched parenthesis, which at the top level is an error.
    if (at_symbol(")")) fail_expected("end of statement");
    // The node's text is the leading word in upper case; its only child is the rest.
    return make(kind, {rest}, arena_.copy(lead));
  }

  // ---------------------------------------------------------------- queries

  [[gnu::noinline]] Node* parse_query() {
    Node* with = at_word("WITH") ? parse_with() : nullptr;
    Node* body = parse_set_expression();
    Node* order_by = nullptr;
    Node* limit = nullptr;
    Node* fetch = nullptr;
    // Three rounds let ORDER BY, LIMIT and FETCH come in any order, each at most once. A repeated
    // clause finds its slot taken, ends the loop and is left for the caller to refuse.
    for (int round = 0; round < 3; ++round) {
      if (order_by == nullptr && at_word("ORDER") && at_word("BY", 1)) {
        next();
        next();
        order_by = parse_order_by_list(Kind::OrderBy);
        continue;
      }
      if ((at_word("LIMIT") || at_word("OFFSET")) && limit == nullptr) {
        limit = parse_limit();
        continue;
      }
      if (at_word("FETCH") && fetch == nullptr) {
        fetch = parse_fetch();
        continue;
      }
      break;
    }
    Node* pipes = nullptr;
    std::uint8_t flags = 0;
    if (at_symbol("|>")) {
      // Pipe steps are kept as text up to the end of the statement or the parenthesis that closes
      // this query; the flag tells the reader of the tree that the body is not the whole query.
      pipes = raw(raw_statement_rest());
      flags = k_pipe;
    }
    // The slots are fixed: WITH, body, ORDER BY, LIMIT, FETCH, pipe text. Readers address them by
    // position.
    Node* query = make(Kind::Query, {with, body, order_by, limit, fetch, pipes});
    query->flags = flags;
    return query;
  }

  [[gnu::noinline]] Node* parse_with() {
    next();
    std::uint8_t flags = 0;
    // RECURSIVE applies to the whole list, so the flag goes on the With node and not on a single
    // CTE.
    if (accept_word("RECURSIVE")) flags = k_recursive;
    const std::size_t mark = scratch_.size();
    do {
      const Token name_token = peek();
      if (name_token.type != TokenType::Word && name_token.type != TokenType::QuotedIdent) fail_expected("a CTE name");
      next();
      Node* name = identifier_from(name_token);
      Node* columns = nullptr;
      if (at_symbol("(")) columns = parse_identifier_list_in_parens();
      expect_word("AS");
      // The tag is 0 when nothing was said, 1 for MATERIALIZED and 2 for NOT MATERIALIZED.
      std::uint16_t tag = 0;
      if (at_word("NOT") && at_word("MATERIALIZED", 1)) {
        next();
        next();
        tag = 2;
      } else if (accept_word("MATERIALIZED")) {
        tag = 1;
      }
      expect_symbol("(");
      Node* query = nullptr;
      {
        // The level ends with the inner block, before the closing parenthesis, so CTEs standing
        // side by side do not add up.
        Nest nest(*this);
        query = parse_cte_query();
      }
      expect_symbol(")");
      // The column list sits between name and query and may be empty; the query stays at place 2
      // either way.
      Node* cte = make(Kind::Cte, {name, columns, query});
      cte->tag = tag;
      scratch_.push_back(cte);
    } while (accept_symbol(","));
    Node* with = make_from(Kind::With, mark);
    with->flags = flags;
    return with;
  }

  // A CTE's query; INSERT, UPDATE, DELETE and MERGE (with RETURNING) are read shallowly as the
  // query's body, for the walk to refuse.
  [[gnu::noinline]] Node* parse_cte_query() {
    if (at_word("INSERT") || at_word("UPDATE") || at_word("DELETE") || at_word("MERGE")) {
      const Token first = next();
      const Kind kind = equals_keyword(first.text, "INSERT")   ? Kind::Insert
                        : equals_keyword(first.text, "UPDATE") ? Kind::Update
                        : equals_keyword(first.text, "DELETE") ? Kind::Delete
                                                               : Kind::Merge;
      // The raw text stops at the parenthesis that closes the CTE, which parse_with then expects.
      Node* body = make(kind, {raw(raw_statement_rest())}, arena_.copy(upper_ascii(first.text)));
      // Wrapped in a Query so that a CTE's third child has the same kind whatever the CTE
      // contains.
      return make(Kind::Query, {nullptr, body, nullptr, nullptr, nullptr, nullptr});
    }
    return parse_query();
  }

  [[gnu::noinline]] Node* parse_identifier_list_in_parens() {
    // Skips the opening parenthesis, which the caller has only seen, not consumed.
    next();
    Nest nest(*this);
    const std::size_t mark = scratch_.size();
    do {
      const Token token = peek();
      if (token.type != TokenType::Word && token.type != TokenType::QuotedIdent) fail_expected("a column name");
      next();
      // Reserved words pass as column names here, since the test above asks only for a word or a
      // quoted name.
      scratch_.push_back(identifier_from(token));
    } while (accept_symbol(","));
    expect_symbol(")");
    return make_from(Kind::List, mark);
  }

  // Set operations: INTERSECT binds tighter than UNION, EXCEPT and MINUS. Each level is one list.
  [[gnu::noinline]] Node* parse_set_expression() { return parse_set_level(false); }

  [[gnu::noinline]] bool at_set_operator(bool intersect_level) const {
    if (intersect_level) return at_word("INTERSECT");
    // In dialects without MINUS as an operator the word is not one here, and the set expression
    // ends in front of it.
    return at_word("UNION") || at_word("EXCEPT") || (dialect_.minus_set_operator && at_word("MINUS"));
  }

  [[gnu::noinline]] Node* parse_set_level(bool intersect_level) {
    // The outer level takes whole INTERSECT lists as operands: `a UNION b INTERSECT c` becomes
    // UNION over a and the INTERSECT of b and c.
    Node* first = intersect_level ? parse_set_operand() : parse_set_level(true);
    // Without an operator the operand is returned as it is, so a plain SELECT gets no SetOperation
    // around it.
    if (!at_set_operator(intersect_level)) return first;
    const std::size_t mark = scratch_.size();
    ChainOps chain(ops_);
    scratch_.push_back(first);
    while (at_set_operator(intersect_level)) {
      // The operator is held as one text, `UNION ALL BY NAME` for instance, with the operator word
      // first; set_operator and set_quantifier split it at the first space.
      std::string op = upper_ascii(next().text);
      if (accept_word("ALL")) op += " ALL";
      else if (accept_word("DISTINCT")) op += " DISTINCT";
      if (at_word("BY") && at_word("NAME", 1)) {
        next();
        next();
        op += " BY NAME";
      }
      // The text is copied once for a run of the same operator.
      chain.push(chain.size() > 0 && chain.back() == op ? chain.back() : arena_.copy(op));
      scratch_.push_back(intersect_level ? parse_set_operand() : parse_set_level(true));
    }
    return chain.finish(*this, Kind::SetOperation, mark);
  }

  [[gnu::noinline]] Node* parse_set_operand() {
    if (at_symbol("(")) {
      next();
      Node* query = nullptr;
      {
        // parse_query and not parse_set_expression: a parenthesized operand may have its own WITH,
        // ORDER BY and LIMIT.
        Nest nest(*this);
        query = parse_query();
      }
      expect_symbol(")");
      return make(Kind::Parenthesized, {query});
    }
    if (at_word("SELECT")) return parse_select();
    // The same condition as in parse_statement and parenthesis_opens_query; the three must agree
    // on which dialects let a query open with FROM.
    if ((dialect_.from_first || dialect_.pipe_syntax) && at_word("FROM")) return parse_select();
    if (at_word("VALUES")) return parse_values();
    if (at_word("TABLE")) {
      next();
      // `TABLE t` as a query body keeps just the name.
      return make(Kind::Table, {parse_object_name(true)});
    }
    fail_expected("SELECT, VALUES, or a subquery in the query body");
  }

  [[gnu::noinline]] Node* parse_values() {
    next();
    const std::size_t mark = scratch_.size();
    do {
      // The word ROW before a row is optional and leaves no trace in the tree.
      accept_word("ROW");
      expect_symbol("(");
      Nest nest(*this);
      // The rows finished so far lie below this mark, so only the current row's values are folded
      // into its Row. An empty `()` gives a Row without children.
      const std::size_t row_mark = scratch_.size();
      if (!at_symbol(")")) {
        do scratch_.push_back(parse_expression());
        while (accept_symbol(","));
      }
      expect_symbol(")");
      scratch_.push_back(make_from(Kind::Row, row_mark));
    } while (accept_symbol(","));
    return make_from(Kind::Values, mark);
  }

  [[gnu::noinline]] Node* parse_select() {
    std::array<Node*, k_select_slot_count> slots{};
    // A local node serving only as a carrier; its flags and tag are copied to the real node once
    // the number of slots is known.
    Node head;  // flags and tag, while the clauses are read
    if (at_word("FROM")) {
      // FROM t [SELECT ...]: the FROM clause first; without SELECT the items are *.
      next();
      slots[k_select_from] = parse_from_list();
      if (accept_word("SELECT")) {
        parse_select_head(head, slots);
        slots[k_select_items] = parse_select_items();
      } else {
        // `FROM t` alone gets the same shape as `SELECT * FROM t`: an item list holding one plain
        // Wildcard.
        const std::size_t mark = scratch_.size();
        scratch_.push_back(make(Kind::Wildcard));
        slots[k_select_items] = make_from(Kind::List, mark);
      }
    } else {
      expect_word("SELECT");
      parse_select_head(head, slots);
      slots[k_select_items] = parse_select_items();
      if (accept_word("FROM")) slots[k_select_from] = parse_from_list();
    }
    parse_select_clauses(slots);
    // Trailing empty slots are dropped, so a SELECT without a FROM has no slots past its items,
    // and reading a later slot must go through `at`.
    std::size_t count = slots.size();
    while (count > 0 && slots[count - 1] == nullptr) --count;
    Node* select = make_node(arena_, Kind::Select, count);
    select->flags = head.flags;
    select->tag = head.tag;
    std::copy(slots.begin(), slots.begin() + static_cast<std::ptrdiff_t>(count), writable_slots(*select));
    return select;
  }

  // The clauses after FROM, in any order, each at most once.
  [[gnu::noinline]] void parse_select_clauses(std::array<Node*, k_select_slot_count>& slots) {
    std::size_t lateral_mark = scratch_.size();
    // Two lists grow in turn while expressions use scratch_, so both are collected here and moved
    // to scratch_ one after the other.
    std::vector<Node*> laterals;
    std::vector<Node*> others;
    while (true) {
      if (dialect_.lateral_views && at_word("LATERAL") && at_word("VIEW", 1)) {
        laterals.push_back(parse_lateral_view());
      } else if (at_word("PREWHERE") && slots[k_select_prewhere] == nullptr) {
        next();
        slots[k_select_prewhere] = parse_expression();
      } else if (at_word("WHERE") && slots[k_select_where] == nullptr) {
        next();
        slots[k_select_where] = parse_expression();
      } else if (at_word("GROUP") && at_word("BY", 1) && slots[k_select_group_by] == nullptr) {
        slots[k_select_group_by] = parse_group_by();
      } else if (at_word("HAVING") && slots[k_select_having] == nullptr) {
        next();
        slots[k_select_having] = parse_expression();
      } else if (at_word("QUALIFY") && slots[k_select_qualify] == nullptr) {
        next();
        slots[k_select_qualify] = parse_expression();
      } else if (at_word("WINDOW") && slots[k_select_window] == nullptr) {
        slots[k_select_window] = parse_window_clause();
      } else if ((at_word("SORT") || at_word("CLUSTER") || at_word("DISTRIBUTE")) && at_word("BY", 1)) {
        others.push_back(parse_select_clause());
      } else if (at_word("USING") && at_word("SAMPLE", 1)) {
        // The join parser takes USING only when a parenthesis follows, so `USING SAMPLE` gets this
        // far.
        next();
        next();
        others.push_back(make(Kind::SelectClause, {raw(sample_text())}, "USING SAMPLE"));
      } else {
        // An unknown word or a clause already read ends the loop without an error; the caller
        // finds it at the cursor.
        break;
      }
    }
    if (!laterals.empty()) {
      lateral_mark = scratch_.size();
      for (Node* view : laterals) scratch_.push_back(view);
      slots[k_select_lateral_views] = make_from(Kind::List, lateral_mark);
    }
    if (!others.empty()) {
      const std::size_t mark = scratch_.size();
      for (Node* clause : others) scratch_.push_back(clause);
      slots[k_select_other] = make_from(Kind::List, mark);
    }
  }

  [[gnu::noinline]] Node* parse_select_clause() {
    const std::string_view word = next().text;
    // The three keywords are constants, so the node can refer to them without a copy in the arena.
    const std::string_view keyword = equals_keyword(word, "SORT")      ? "SORT BY"
                                     : equals_keyword(word, "CLUSTER") ? "CLUSTER BY"
                                                                       : "DISTRIBUTE BY";
    // Skips BY, which the caller saw one place ahead.
    next();
    const std::size_t mark = scratch_.size();
    do scratch_.push_back(parse_order_by_item());
    while (accept_symbol(","));
    return make_from(Kind::SelectClause, mark, keyword);
  }

  [[gnu::noinline]] void parse_select_head(Node& select, std::array<Node*, k_select_slot_count>& slots) {
    if (accept_word("ALL")) {
      select.flags |= k_all;
    } else if (at_word("DISTINCT")) {
      next();
      // DISTINCT ON needs the parenthesis: without it ON is not consumed and DISTINCT stands
      // alone.
      if (at_word("ON") && at_symbol("(", 1)) {
        next();
        next();
        Nest nest(*this);
        const std::size_t mark = scratch_.size();
        do scratch_.push_back(parse_expression());
        while (accept_symbol(","));
        expect_symbol(")");
        slots[k_select_distinct] = make_from(Kind::DistinctOn, mark);
      } else {
        // A childless node marks plain DISTINCT, so the slot being filled already says that
        // duplicates go.
        slots[k_select_distinct] = make(Kind::Distinct);
      }
    }
    if (at_word("TOP")) {
      next();
      std::uint8_t flags = 0;
      Node* count = nullptr;
      if (accept_symbol("(")) {
        Nest nest(*this);
        count = parse_expression();
        expect_symbol(")");
        flags |= k_parenthesized;
      } else {
        // Only a primary is read, since in `SELECT TOP 10 * FROM t` a whole expression would take
        // the star for a multiplication.
        count = parse_primary();
      }
      if (accept_word("PERCENT")) flags |= k_percent;
      if (at_word("WITH") && at_word("TIES", 1)) {
        next();
        next();
        flags |= k_with_ties;
      }
      Node* top = make(Kind::Top, {count});
      top->flags = flags;
      slots[k_select_top] = top;
    }
    if (at_word("AS") && (at_word("STRUCT", 1) || at_word("VALUE", 1))) {
      next();
      // 1 stands for SELECT AS STRUCT and 2 for SELECT AS VALUE; the tag stays as it was without
      // either.
      select.tag = equals_keyword(next().text, "STRUCT") ? 1 : 2;
    }
  }

  [[gnu::noinline]] Node* parse_select_items() {
    const std::size_t mark = scratch_.size();
    do {
      // Passes compact, so an item without an alias is the bare expression; readers of the list
      // must expect both shapes.
      scratch_.push_back(parse_select_item(true));
    } while (accept_symbol(",") && !at_select_list_end());
    return make_from(Kind::List, mark);
  }

  // A trailing comma may end a select list.
  [[gnu::noinline]] bool at_select_list_end() const {
    const Token token = peek();
    // Called after a comma. In `SELECT a, b, FROM t` the comma after b is accepted and FROM then
    // ends the list instead of failing as an expression.
    return token.type == TokenType::End || at_symbol(";") || at_symbol(")") || at_word("FROM") || at_word("WHERE") ||
           at_word("GROUP") || at_word("ORDER") || at_word("LIMIT") || at_word("UNION") || at_word("EXCEPT") ||
           at_word("INTERSECT") || at_word("HAVING") || at_word("QUALIFY") || at_word("WINDOW");
  }

  [[gnu::noinline]] bool can_be_alias(std::size_t ahead) const {
    const Token token = peek(ahead);
    // A quoted name is an alias whatever word it holds.
    if (token.type == TokenType::QuotedIdent) return true;
    if (token.type != TokenType::Word) return false;
    // These words would otherwise be swallowed: in `FROM t WHERE x` WHERE must not become the
    // alias of t.
    if (in_set(token.text, k_reserved) || in_set(token.text, k_alias_stops)) return false;
    // These four are refused only before BY: `SELECT a sort` has an alias, `FROM t SORT BY a` has
    // a clause.
    if ((equals_keyword(token.text, "SORT") || equals_keyword(token.text, "CLUSTER") ||
         equals_keyword(token.text, "DISTRIBUTE") || equals_keyword(token.text, "CONNECT")) &&
        at_word("BY", ahead + 1)) {
      return false;
    }
    // START is likewise an ordinary alias unless WITH follows it.
    if (equals_keyword(token.text, "START") && at_word("WITH", ahead + 1)) return false;
    if (dialect_.minus_set_operator && equals_keyword(token.text, "MINUS")) return false;
    return true;
  }

  // An item of a select list without an alias is its expression alone (`compact`): a list of a
  // million columns so holds a million names, not as many SelectItems around them.
  [[gnu::noinline]] Node* parse_select_item(bool compact = false) {
    Node* expression = parse_expression();
    // A star takes options such as EXCLUDE instead of an alias.
    if (expression->kind == Kind::Wildcard) return parse_wildcard_options(expression);
    // Without compact, as for REPLACE and RENAME entries, the result is wrapped in a SelectItem
    // even when no alias follows.
    if (compact && !at_word("AS") && !can_be_alias(0)) return expression;
    const std::size_t mark = scratch_.size();
    scratch_.push_back(expression);
    if (accept_word("AS")) {
      if (at_symbol("(")) {
        next();
        Nest nest(*this);
        // `expr AS (a, b)` names several output columns; the aliases follow the expression as
        // children 1 and up.
        do scratch_.push_back(parse_alias_name());
        while (accept_symbol(","));
        expect_symbol(")");
        Node* item = make_from(Kind::SelectItem, mark);
        // The flag keeps `AS (a)` apart from `AS a`, which have the same children.
        item->flags = k_parenthesized;
        return item;
      }
      scratch_.push_back(parse_alias_name());
    } else if (can_be_alias(0)) {
      scratch_.push_back(identifier_from(next()));
    }
    return make_from(Kind::SelectItem, mark);
  }

  [[gnu::noinline]] Node* parse_alias_name() {
    const Token token = peek();
    // After an explicit AS every word is accepted, reserved ones too; can_be_alias guards only the
    // form without AS.
    if (token.type == TokenType::Word || token.type == TokenType::QuotedIdent) {
      next();
      return identifier_from(token);
    }
    // The text must begin and end with the same quote, so a string with a prefix letter is not
    // taken as a name.
    if (token.type == TokenType::String && (token.text.front() == '\'' || token.text.front() == '"') &&
        token.text.size() >= 2 && token.text.back() == token.text.front()) {
      next();
      return identifier_from_string(token);
    }
    fail_expected("an alias");
  }

  [[gnu::noinline]] Node* parse_wildcard_options(Node* wildcard) {
    const std::size_t mark = scratch_.size();
    for (Node* child : wildcard->children()) scratch_.push_back(child);
    // Child 0 is reserved for the qualifier of `t.*`; a bare star gets an empty entry so that
    // options start at 1 in both cases.
    if (scratch_.size() == mark) scratch_.push_back(nullptr);
    while (true) {
      if (at_word("EXCLUDE")) {
        next();
        const std::size_t option_mark = scratch_.size();
        std::uint8_t flags = 0;
        if (accept_symbol("(")) {
          flags = k_parenthesized;
          // Object names and not plain identifiers, so `EXCLUDE (t.a)` is read too.
          do scratch_.push_back(parse_object_name(false));
          while (accept_symbol(","));
          expect_symbol(")");
        } else {
          scratch_.push_back(parse_object_name(false));
        }
        Node* option = make_from(Kind::WildcardExclude, option_mark);
        option->flags = flags;
        scratch_.push_back(option);
      } else if (at_word("EXCEPT") && at_symbol("(", 1)) {
        // Reached only with a parenthesis after EXCEPT. Otherwise the word stays at the cursor,
        // where the set operators look for it.
        next();
        Node* list = parse_identifier_list_in_parens();
        // The fresh List is relabelled instead of rebuilt. That touches this node alone, not the
        // identifiers in it, which other places may share.
        list->kind = Kind::WildcardExcept;
        list->flags = k_parenthesized;
        scratch_.push_back(list);
      } else if (at_word("REPLACE") && at_symbol("(", 1)) {
        next();
        next();
        const std::size_t option_mark = scratch_.size();
        // Each entry has the form `expression AS name`, the same as a select item.
        do scratch_.push_back(parse_select_item());
        while (accept_symbol(","));
        expect_symbol(")");
        scratch_.push_back(make_from(Kind::WildcardReplace, option_mark));
      } else if (at_word("RENAME")) {
        next();
        const std::size_t option_mark = scratch_.size();
        std::uint8_t flags = 0;
        if (accept_symbol("(")) {
          flags = k_parenthesized;
          do scratch_.push_back(parse_select_item());
          while (accept_symbol(","));
          expect_symbol(")");
        } else {
          scratch_.push_back(parse_select_item());
        }
        Node* option = make_from(Kind::WildcardRename, option_mark);
        option->flags = flags;
        scratch_.push_back(option);
      } else if (at_word("ILIKE") && peek(1).type == TokenType::String) {
        next();
        const Token pattern = next();
        // The pattern keeps its quotes, since it is the token's text and not its value.
        Node* value = make(Kind::Value, {}, pattern.text);
        value->tag = static_cast<std::uint16_t>(ValueKind::String);
        scratch_.push_back(make(Kind::WildcardIlike, {value}));
      } else {
        break;
      }
    }
    // No qualifier and no option: the node already made is returned and the placeholder is taken
    // back off the stack.
    if (scratch_.size() == mark + 1 && scratch_[mark] == nullptr) {
      scratch_.resize(mark);
      return wildcard;
    }
    Node* node = make_from(Kind::Wildcard, mark);
    return node;
  }

  [[gnu::noinline]] Node* parse_lateral_view() {
    // The two calls skip LATERAL and VIEW, seen by the caller.
    next();
    next();
    std::uint8_t flags = 0;
    if (accept_word("OUTER")) flags = k_outer;
    const std::size_t mark = scratch_.size();
    scratch_.push_back(parse_expression());
    Node* name = nullptr;
    // The table name may be missing, as in `LATERAL VIEW explode(xs) AS x`; AS right after the
    // call introduces the columns.
    if (can_be_alias(0) && !at_word("AS")) name = parse_object_name(false);
    // Pushed even when empty, so that the column names start at child 2.
    scratch_.push_back(name);
    if (accept_word("AS") || (peek().type == TokenType::Word && can_be_alias(0))) {
      do scratch_.push_back(parse_alias_name());
      while (accept_symbol(","));
    }
    Node* view = make_from(Kind::LateralView, mark);
    view->flags = flags;
    return view;
  }

  [[gnu::noinline]] Node* parse_group_by() {
    next();
    next();
    std::uint8_t flags = 0;
    const std::size_t mark = scratch_.size();
    // `GROUP BY ALL` groups by every plain column and has no list; before a parenthesis ALL is
    // read as the name of a call instead.
    if (at_word("ALL") && !at_symbol("(", 1)) {
      next();
      flags = k_all;
    } else {
      do scratch_.push_back(parse_grouping_element());
      while (accept_symbol(","));
    }
    // For GROUP BY ALL the list is an empty node, not a missing one; k_all tells it from a list
    // that was written out.
    Node* list = make_from(Kind::List, mark);
    Node* modifiers = nullptr;
    const std::size_t modifier_mark = scratch_.size();
    // TOTALS, CUBE and ROLLUP after WITH are modifiers and may repeat; any other word after WITH
    // leaves it at the cursor.
    while (at_word("WITH") && (at_word("ROLLUP", 1) || at_word("CUBE", 1) || at_word("TOTALS", 1))) {
      next();
      const std::string text = "WITH " + upper_ascii(next().text);
      scratch_.push_back(raw(text));
    }
    if (scratch_.size() > modifier_mark) modifiers = make_from(Kind::List, modifier_mark);
    Node* group = make(Kind::GroupBy, {list, modifiers});
    group->flags = flags;
    return group;
  }

  // `()`, the empty grouping set (all rows in one group), as an empty tuple; else an expression.
  [[gnu::noinline]] Node* parse_grouping_item() {
    if (at_symbol("(") && at_symbol(")", 1)) {
      next();
      next();
      // A Tuple without children cannot come from the ordinary expression path, which needs an
      // expression after the parenthesis.
      return make(Kind::Tuple);
    }
    return parse_expression();
  }

  [[gnu::noinline]] Node* parse_grouping_element() {
    // Raw serves as the mark for `none of the three`; it does not reach a node.
    Kind kind = Kind::Raw;
    if (at_word("GROUPING") && at_word("SETS", 1) && at_symbol("(", 2)) {
      next();
      kind = Kind::GroupingSets;
    } else if (at_word("CUBE") && at_symbol("(", 1)) {
      kind = Kind::Cube;
    } else if (at_word("ROLLUP") && at_symbol("(", 1)) {
      kind = Kind::Rollup;
    }
    if (kind == Kind::Raw) return parse_grouping_item();
    // For GROUPING SETS the first word was consumed above, so these two calls take SETS and the
    // parenthesis; for CUBE and ROLLUP, the word and the parenthesis.
    next();
    next();
    Nest nest(*this);
    const std::size_t mark = scratch_.size();
    if (!at_symbol(")")) {
      do scratch_.push_back(parse_grouping_item());
      while (accept_symbol(","));
    }
    expect_symbol(")");
    return make_from(kind, mark);
  }

  [[gnu::noinline]] Node* parse_window_clause() {
    next();
    const std::size_t mark = scratch_.size();
    do {
      // Held as a copy, because parsing the definition may free the tokens behind the cursor
      // before the name is turned into a node.
      const Token name = peek();
      if (name.type != TokenType::Word && name.type != TokenType::QuotedIdent) fail_expected("a window name");
      next();
      expect_word("AS");
      Node* spec = nullptr;
      if (at_symbol("(")) {
        spec = parse_window_spec();
      } else {
        const Token base = peek();
        if (base.type != TokenType::Word && base.type != TokenType::QuotedIdent) fail_expected("a window name or definition");
        next();
        // `WINDOW w AS base` stores an Identifier where a definition would be a WindowSpec;
        // readers must check the kind.
        spec = identifier_from(base);
      }
      scratch_.push_back(make(Kind::NamedWindow, {identifier_from(name), spec}));
    } while (accept_symbol(","));
    return make_from(Kind::List, mark);
  }

  [[gnu::noinline]] Node* parse_order_by_list(Kind kind) {
    const std::size_t mark = scratch_.size();
    std::uint8_t flags = 0;
    // ALL followed by a parenthesis or a dot is a call or a qualified column, and in the ORDER BY
    // inside a call it is an ordinary expression.
    if (kind == Kind::OrderBy && at_word("ALL") && !at_symbol("(", 1) && !at_symbol(".", 1)) {
      next();
      flags = k_all;
      Node* item = make(Kind::OrderByItem);
      item->flags = parse_ordering();
      // `ORDER BY ALL` has no children; `ORDER BY ALL DESC` has one item without an expression
      // that only carries the ordering.
      if (item->flags != 0) scratch_.push_back(item);
    } else {
      do scratch_.push_back(parse_order_by_item());
      while (accept_symbol(","));
    }
    Node* node = make_from(kind, mark);
    // A fresh node, so setting the flags here changes no shared one.
    node->flags = flags;
    return node;
  }

  [[gnu::noinline]] std::uint8_t parse_ordering() {
    std::uint8_t flags = 0;
    if (accept_word("ASC")) flags |= k_asc;
    else if (accept_word("DESC")) flags |= k_desc;
    // Unlike ASC and DESC, NULLS needs a second word, and anything but FIRST or LAST after it is
    // an error.
    if (at_word("NULLS")) {
      if (at_word("FIRST", 1)) flags |= k_nulls_first;
      else if (at_word("LAST", 1)) flags |= k_nulls_last;
      else fail_expected("FIRST or LAST after NULLS");
      next();
      next();
    }
    return flags;
  }

  [[gnu::noinline]] Node* parse_order_by_item() {
    Node* expression = parse_expression();
    Node* item = make(Kind::OrderByItem, {expression});
    item->flags = parse_ordering();
    return item;
  }

  [[gnu::noinline]] Node* parse_limit() {
    Node* limit = nullptr;
    Node* offset_value = nullptr;
    Node* limit_by = nullptr;
    std::uint16_t tag = 0;
    std::uint8_t flags = 0;
    // Two rounds allow `LIMIT 5 OFFSET 10` as well as `OFFSET 10 LIMIT 5`.
    for (int round = 0; round < 2; ++round) {
      if (limit == nullptr && accept_word("LIMIT")) {
        if (at_word("ALL")) {
          next();
          // LIMIT ALL is kept as text, so a reader can tell it from a missing limit and from a
          // column called ALL.
          limit = raw("ALL");
        } else {
          limit = parse_expression();
        }
        // In `LIMIT 5, 10` the first number is the offset: 5 moves to offset_value and 10 becomes
        // the limit. Tag 1 records this spelling.
        if (accept_symbol(",")) {
          // LIMIT offset, count
          offset_value = limit;
          limit = parse_expression();
          tag = 1;
          break;
        }
        if (at_word("BY")) {
          next();
          const std::size_t mark = scratch_.size();
          do scratch_.push_back(parse_expression());
          while (accept_symbol(","));
          // `LIMIT n BY a, b` limits rows per group; the list takes the third slot.
          limit_by = make_from(Kind::List, mark);
        }
        continue;
      }
      if (offset_value == nullptr && accept_word("OFFSET")) {
        offset_value = parse_expression();
        // ROWS or ROW is optional after the offset, and the flag records which one was written.
        if (accept_word("ROWS")) flags |= k_rows;
        else if (accept_word("ROW")) flags |= k_row;
        continue;
      }
      break;
    }
    Node* node = make(Kind::Limit, {limit, offset_value, limit_by});
    node->tag = tag;
    node->flags = flags;
    return node;
  }

  [[gnu::noinline]] Node* parse_fetch() {
    next();
    std::string_view which;
    if (at_word("FIRST")) which = "FIRST";
    else if (at_word("NEXT")) which = "NEXT";
    else fail_expected("FIRST or NEXT");
    next();
    Node* quantity = nullptr;
    std::uint8_t flags = 0;
    // `FETCH FIRST ROW ONLY` has no quantity; the slot stays empty and the node keeps its text
    // alone.
    if (!at_word("ROW") && !at_word("ROWS")) {
      // Read at the additive level, so the quantity may be a sum but not a comparison or a
      // condition.
      quantity = parse_additive();
      if (accept_word("PERCENT")) flags |= k_percent;
    }
    if (accept_word("ROWS")) flags |= k_rows;
    else expect_word("ROW");
    // Nothing is recorded for ONLY; the missing k_with_ties says it.
    if (accept_word("ONLY")) {
    } else if (at_word("WITH") && at_word("TIES", 1)) {
      next();
      next();
      flags |= k_with_ties;
    } else {
      fail_expected("ONLY or WITH TIES");
    }
    Node* node = make(Kind::Fetch, {quantity}, which);
    node->flags = flags;
    return node;
  }

  // ---------------------------------------------------------------- FROM

  [[gnu::noinline]] Node* parse_from_list() {
    const std::size_t mark = scratch_.size();
    do scratch_.push_back(parse_table_with_joins());
    while (accept_symbol(","));
    return make_from(Kind::List, mark);
  }

  [[gnu::noinline]] Node* parse_table_with_joins() {
    const std::size_t mark = scratch_.size();
    // The first child is the leftmost source and each further one a Join. The list is flat: a Join
    // applies to everything before it.
    scratch_.push_back(parse_table_factor());
    while (true) {
      bool natural = false;
      if (at_word("NATURAL")) {
        next();
        natural = true;
      }
      JoinOp op{};
      if (!parse_join_operator(op)) {
        // NATURAL has been consumed by now, so a missing join cannot be left to the caller and is
        // an error.
        if (natural) fail_expected("a join after NATURAL");
        break;
      }
      Node* source = parse_table_factor();
      Node* constraint = nullptr;
      Node* match_condition = nullptr;
      // The condition of an ASOF join comes before ON or USING and gets its own slot.
      if (at_word("MATCH_CONDITION")) {
        next();
        expect_symbol("(");
        Nest nest(*this);
        match_condition = parse_expression();
        expect_symbol(")");
      }
      if (at_word("ON")) {
        next();
        // Joins without a constraint leave the slot empty; whether the join type needs one is not
        // checked here.
        constraint = make(Kind::On, {parse_expression()});
      } else if (at_word("USING") && at_symbol("(", 1)) {
        next();
        next();
        Nest nest(*this);
        const std::size_t using_mark = scratch_.size();
        // Names may be qualified here; each is an ObjectName and not a bare Identifier.
        do scratch_.push_back(parse_object_name(false));
        while (accept_symbol(","));
        expect_symbol(")");
        constraint = make_from(Kind::Using, using_mark);
      }
      Node* join = make(Kind::Join, {source, constraint, match_condition});
      join->tag = static_cast<std::uint16_t>(op);
      if (natural) join->flags = k_natural;
      scratch_.push_back(join);
    }
    return make_from(Kind::TableWithJoins, mark);
  }

  [[gnu::noinline]] bool parse_join_operator(JoinOp& op) {
    // Consumes words only after the complete operator was seen ahead. A false return therefore
    // leaves the cursor untouched, and the word can still start something else.
    auto take = [&](std::size_t words, JoinOp found) {
      for (std::size_t index = 0; index < words; ++index) next();
      op = found;
      return true;
    };
    if (at_word("JOIN")) return take(1, JoinOp::Join);
    if (at_word("STRAIGHT_JOIN")) return take(1, JoinOp::StraightJoin);
    if (at_word("INNER")) {
      if (at_word("JOIN", 1)) return take(2, JoinOp::Inner);
      if (at_word("ARRAY", 1) && at_word("JOIN", 2)) return take(3, JoinOp::InnerArrayJoin);
    }
    if (at_word("LEFT") || at_word("RIGHT")) {
      // Remembered before take moves the cursor, since it selects between the paired operators.
      const bool left = at_word("LEFT");
      if (at_word("JOIN", 1)) return take(2, left ? JoinOp::Left : JoinOp::Right);
      if (at_word("OUTER", 1) && at_word("JOIN", 2)) return take(3, left ? JoinOp::LeftOuter : JoinOp::RightOuter);
      if (at_word("SEMI", 1) && at_word("JOIN", 2)) return take(3, left ? JoinOp::LeftSemi : JoinOp::RightSemi);
      if (at_word("ANTI", 1) && at_word("JOIN", 2)) return take(3, left ? JoinOp::LeftAnti : JoinOp::RightAnti);
      if (left && at_word("ARRAY", 1) && at_word("JOIN", 2)) return take(3, JoinOp::LeftArrayJoin);
    }
    if (at_word("FULL")) {
      if (at_word("JOIN", 1)) return take(2, JoinOp::Full);
      if (at_word("OUTER", 1) && at_word("JOIN", 2)) return take(3, JoinOp::FullOuter);
    }
    if (at_word("CROSS")) {
      if (at_word("JOIN", 1)) return take(2, JoinOp::Cross);
      if (at_word("APPLY", 1)) return take(2, JoinOp::CrossApply);
    }
    if (at_word("OUTER") && at_word("APPLY", 1)) return take(2, JoinOp::OuterApply);
    if (at_word("SEMI") && at_word("JOIN", 1)) return take(2, JoinOp::Semi);
    if (at_word("ANTI") && at_word("JOIN", 1)) return take(2, JoinOp::Anti);
    if (at_word("ASOF")) {
      if (at_word("JOIN", 1)) return take(2, JoinOp::AsOf);
      // `ASOF LEFT JOIN` yields the same AsOf as `ASOF JOIN`: the word LEFT is not kept in the
      // tree.
      if (at_word("LEFT", 1) && at_word("JOIN", 2)) return take(3, JoinOp::AsOf);
    }
    if (at_word("POSITIONAL") && at_word("JOIN", 1)) return take(2, JoinOp::Positional);
    if (at_word("ARRAY") && at_word("JOIN", 1)) return take(2, JoinOp::ArrayJoin);
    return false;
  }

  // Whether the parenthesis at the cursor opens a query (rather than a parenthesised join).
  [[gnu::noinline]] bool parenthesis_opens_query() const {
    std::size_t ahead = 0;
    // A run longer than the nesting left is refused when it is parsed: no need to read past it.
    while (at_symbol("(", ahead)) {
      // Returning false here sends the text down the join path, whose own nesting then reaches the
      // limit and reports it.
      if (++ahead + depth_ > limit_) return false;
    }
    // Decides by the first word after the whole run, so `((SELECT 1) UNION SELECT 2)` counts as a
    // query.
    return at_word("SELECT", ahead) || at_word("WITH", ahead) || at_word("VALUES", ahead) ||
           ((dialect_.from_first || dialect_.pipe_syntax) && at_word("FROM", ahead));
  }

  [[gnu::noinline]] Node* parse_table_factor() {
    Node* source = nullptr;
    // Must come before the plain LATERAL case below, which expects a function call and not a
    // subquery.
    if (at_word("LATERAL") && at_symbol("(", 1)) {
      next();
      source = parse_derived(true);
    } else if (at_symbol("(")) {
      if (parenthesis_opens_query()) {
        source = parse_derived(false);
      } else {
        next();
        Node* inner = nullptr;
        {
          // Ends before the closing parenthesis and the alias, which belong to the outer level.
          Nest nest(*this);
          inner = parse_table_with_joins();
        }
        expect_symbol(")");
        source = make(Kind::NestedJoin, {inner, parse_table_alias()});
      }
    } else if (at_word("LATERAL")) {
      next();
      Node* call = parse_expression();
      // A general expression is parsed and its kind checked afterwards, so `LATERAL f(x)` passes
      // and `LATERAL x` fails.
      if (call->kind != Kind::Function) fail_expected("a function call after LATERAL");
      source = make(Kind::FunctionSource, {call, parse_table_alias()});
      source->flags = k_lateral;
    } else if (at_word("TABLE") && at_symbol("(", 1)) {
      // `TABLE(expr)` takes any expression, not just a call.
      next();
      next();
      Node* expression = nullptr;
      {
        Nest nest(*this);
        expression = parse_expression();
      }
      expect_symbol(")");
      source = make(Kind::TableFunction, {expression, parse_table_alias()});
    } else if (at_word("UNNEST") && at_symbol("(", 1)) {
      source = parse_unnest_source();
    } else if ((at_word("JSON_TABLE") || at_word("XMLTABLE") || at_word("OPENJSON") || at_word("SEMANTIC_VIEW")) &&
               at_symbol("(", 1)) {
      source = parse_shallow_source();
    } else {
      source = parse_named_table();
    }
    // All source forms meet here, so each of them can be followed by PIVOT, UNPIVOT or
    // MATCH_RECOGNIZE.
    return parse_pivots(source);
  }

  // PIVOT, UNPIVOT and MATCH_RECOGNIZE wrap the source they follow.
  [[gnu::noinline]] Node* parse_pivots(Node* source) {
    std::size_t wraps = 0;
    while ((at_word("PIVOT") || at_word("UNPIVOT") || at_word("MATCH_RECOGNIZE")) &&
           (at_symbol("(", 1) || (at_word("UNPIVOT") && (at_word("INCLUDE", 1) || at_word("EXCLUDE", 1))))) {
      // `t PIVOT (...) PIVOT (...)` nests the first pivot inside the second without recursion, so
      // each one is counted.
      count_wrap(wraps);
      const Token keyword = next();
      const Kind kind = equals_keyword(keyword.text, "PIVOT")     ? Kind::Pivot
                        : equals_keyword(keyword.text, "UNPIVOT") ? Kind::Unpivot
                                                                  : Kind::MatchRecognize;
      std::string_view nulls;
      if (kind == Kind::Unpivot && (at_word("INCLUDE") || at_word("EXCLUDE"))) {
        nulls = equals_keyword(next().text, "INCLUDE") ? "INCLUDE NULLS" : "EXCLUDE NULLS";
        // The constant above already includes NULLS; the word itself is checked and skipped here.
        expect_word("NULLS");
      }
      expect_symbol("(");
      // The specification is kept as text, and only the wrapped source stays a tree.
      Node* spec = raw(raw_balanced());
      Node* alias = parse_table_alias();
      source = make(kind, {source, alias, spec}, nulls);
    }
    return source;
  }

  [[gnu::noinline]] Node* parse_unnest_source() {
    Node* source = nullptr;
      next();
      next();
      Node* list = nullptr;
      {
        Nest nest(*this);
        const std::size_t mark = scratch_.size();
        do scratch_.push_back(parse_expression());
        while (accept_symbol(","));
        // Several arrays may be unnested side by side, hence a list even for one.
        list = make_from(Kind::List, mark);
      }
      expect_symbol(")");
      std::string extra;
      // The form that stands before the alias; a WITH followed by another word is left alone.
      if (at_word("WITH") && (at_word("ORDINALITY", 1) || at_word("OFFSET", 1))) {
        next();
        extra = "WITH " + upper_ascii(next().text);
      }
      Node* alias = parse_table_alias();
      // The form after the alias: `UNNEST(xs) AS x WITH OFFSET AS pos` keeps the text `WITH OFFSET
      // AS pos`, with or without the AS.
      if (at_word("WITH") && at_word("OFFSET", 1)) {
        next();
        next();
        extra = "WITH OFFSET";
        if (accept_word("AS")) {
          extra += " AS ";
          extra += next().text;
        } else if (can_be_alias(0)) {
          extra += " AS ";
          extra += next().text;
        }
      }
      // The alias has its own slot, while the WITH part is only text, including the name it gives
      // to the offset.
      source = make(Kind::UnnestSource, {list, alias, extra.empty() ? nullptr : raw(extra)});
    return source;
  }

  [[gnu::noinline]] Node* parse_shallow_source() {
    Node* source = nullptr;
      const Kind kind = at_word("JSON_TABLE") ? Kind::JsonTable
                        : at_word("XMLTABLE") ? Kind::XmlTable
                        : at_word("OPENJSON")  ? Kind::OpenJsonTable
                                               : Kind::SemanticView;
      const Token name = next();
      // Skips the parenthesis, as raw_balanced expects it to be consumed.
      next();
      Node* body = raw(raw_balanced());
      // The name is kept as written, not in upper case.
      source = make(kind, {body, parse_table_alias()}, name.text);
    return source;
  }

  [[gnu::noinline]] Node* parse_derived(bool lateral) {
    next();
    Node* query = nullptr;
    {
      Nest nest(*this);
      // The caller has made sure that a query may start here or that LATERAL stood before;
      // anything else fails inside parse_query.
      query = parse_query();
    }
    expect_symbol(")");
    Node* derived = make(Kind::Derived, {query, parse_table_alias()});
    if (lateral) derived->flags = k_lateral;
    return derived;
  }

  [[gnu::noinline]] Node* parse_named_table() {
    std::uint8_t flags = 0;
    const bool parenthesized_only = at_word("ONLY") && at_symbol("(", 1);
    // ONLY is the modifier when a possible table name or a parenthesis follows. In `FROM only
    // WHERE a` it is the table's own name.
    if (dialect_.only_modifier && at_word("ONLY") && (can_be_alias(1) || parenthesized_only)) {
      next();
      flags = k_only;
    }
    // Dialects with reserved_names accept such words as table names. The others fail here with a
    // clearer message than the name parser would give.
    if (peek().type == TokenType::Word && !dialect_.reserved_names && in_set(peek().text, k_reserved)) {
      fail_expected("a table name");
    }
    const bool only_parens = flags == k_only && accept_symbol("(");
    Node* name = parse_object_name(true);
    if (only_parens) expect_symbol(")");
    Node* args = nullptr;
    if (at_symbol("(")) {
      next();
      Nest nest(*this);
      // A call gets a FunctionArgs node even without arguments, so the third slot being filled
      // tells a table function from a table.
      args = parse_function_arguments(nullptr);
    }
    const std::size_t extras_mark = scratch_.size();
    // Read on both sides of the alias, since dialects differ in where they put samples and time
    // travel. The texts of both calls gather above the same mark; the alias parser takes off only
    // what it pushed itself.
    parse_table_extras();
    Node* alias = parse_table_alias();
    parse_table_extras();
    if (at_word("WITH") && at_word("ORDINALITY", 1)) {
      next();
      next();
      flags = k_with_ordinality;
    }
    Node* extras = scratch_.size() > extras_mark ? make_from(Kind::List, extras_mark) : nullptr;
    // Slots: name, alias, arguments, extras. With a plain `t` only the name remains.
    Node* table = make(Kind::TableRef, {name, alias, args, extras});
    table->flags = flags;
    return table;
  }

  // Time travel, samples and hints after a table name: kept as text, never read.
  [[gnu::noinline]] void parse_table_extras() {
    while (true) {
      std::string text;
      if (at_word("FOR") && (at_word("SYSTEM_TIME", 1) || at_word("SYSTEM_VERSION", 1) || at_word("TIMESTAMP", 1) ||
                             at_word("VERSION", 1))) {
        next();
        text = "FOR " + upper_ascii(next().text);
        expect_word("AS");
        expect_word("OF");
        // The expression is parsed to find where it ends and then printed, so its text is
        // normalized.
        text += " AS OF " + expression_text();
      } else if ((at_word("VERSION") || at_word("TIMESTAMP")) && at_word("AS", 1) && at_word("OF", 2)) {
        text = upper_ascii(next().text);
        next();
        next();
        text += " AS OF " + expression_text();
      } else if ((at_word("AT") || at_word("BEFORE") || at_word("CHANGES")) && at_symbol("(", 1)) {
        text = upper_ascii(next().text);
        next();
        text += " (" + raw_balanced() + ")";
      } else if ((at_word("TABLESAMPLE") || at_word("SAMPLE")) &&
                 (at_symbol("(", 1) || peek(1).type == TokenType::Word || peek(1).type == TokenType::Number)) {
        // The sample keyword and the method words after it are joined in upper case: `tablesample
        // bernoulli (10)` becomes `TABLESAMPLE BERNOULLI (10)`.
        text = upper_ascii(next().text);
        while (peek().type == TokenType::Word && !at_symbol("(") && !can_be_alias_break()) text += " " + upper_ascii(next().text);
        if (accept_symbol("(")) {
          text += " (" + raw_balanced() + ")";
        } else if (peek().type == TokenType::Number) {
          text += " " + std::string(next().text);
          if (accept_symbol("%")) text += "%";
          else if (at_word("PERCENT") || at_word("ROWS")) text += " " + upper_ascii(next().text);
          if (accept_symbol("(")) text += " (" + raw_balanced() + ")";
        }
        // The seed belongs to the sample just read and goes into the same text.
        if (at_word("REPEATABLE") || at_word("SEED")) {
          text += " " + upper_ascii(next().text);
          expect_symbol("(");
          text += " (" + raw_balanced() + ")";
        }
      } else if (dialect_.version_suffix && at_symbol("@") && !peek().space_before &&
                 (peek(1).type == TokenType::Word || peek(1).type == TokenType::Number) && !peek(1).space_before) {
        next();
        // `t@v1` without spaces names a version; with a space on either side of the sign it is not
        // read as one.
        text = "@" + std::string(next().text);
      } else if ((at_word("WITH") || at_word("PARTITION")) && at_symbol("(", 1)) {
        text = upper_ascii(next().text);
        next();
        text += " (" + raw_balanced() + ")";
      } else {
        return;
      }
      // Pushed for the caller to collect, one entry for each extra.
      scratch_.push_back(raw(text));
    }
  }
  // The sample of USING SAMPLE: `10%`, `10 PERCENT`, `5 ROWS`, `reservoir(50 ROWS)`, then an
  // optional method in parentheses and REPEATABLE (seed); kept as text.
  [[gnu::noinline]] std::string sample_text() {
    std::string text;
    if (peek().type == TokenType::Number) {
      text = next().text;
      if (accept_symbol("%")) text += "%";
      else if (at_word("PERCENT") || at_word("ROWS")) text += " " + upper_ascii(next().text);
    } else if (peek().type == TokenType::Word && at_symbol("(", 1)) {
      // A method that stands first, as in `reservoir(50 ROWS)`, is written without a space before
      // its parenthesis.
      text = next().text;
      next();
      text += "(" + raw_balanced() + ")";
    } else {
      fail_expected("a sample size");
    }
    if (accept_symbol("(")) text += " (" + raw_balanced() + ")";
    if (at_word("REPEATABLE")) {
      next();
      expect_symbol("(");
      text += " REPEATABLE (" + raw_balanced() + ")";
    }
    return text;
  }
  [[gnu::noinline]] bool can_be_alias_break() const {
    // True ends the run of method words in parse_table_extras. Any word that is not one of the six
    // listed ends it, so an alias after the sample is not swallowed.
    return at_word("AS") || at_word("REPEATABLE") || at_word("SEED") || !can_be_alias(0) ||
           !(at_word("BERNOULLI") || at_word("SYSTEM") || at_word("ROW") || at_word("BLOCK") || at_word("ROWS") ||
             at_word("PERCENT"));
  }
  // The text of one expression as the printer writes it (for clauses kept as text).
  [[gnu::noinline]] std::string expression_text();

  [[gnu::noinline]] Node* parse_table_alias() {
    if (accept_word("AS")) {
      // falls through to the name
    } else if (!can_be_alias(0)) {
      // The usual case of no alias, where a clause keyword, a comma or the end follows the table.
      return nullptr;
    } else if ((at_word("AT") || at_word("BEFORE") || at_word("CHANGES") || at_word("SAMPLE")) && at_symbol("(", 1)) {
      // `t SAMPLE (10)` is a sample; without this test SAMPLE would be an alias with a column
      // list.
      return nullptr;
    } else if ((at_word("VERSION") || at_word("TIMESTAMP")) && at_word("AS", 1)) {
      // In `t VERSION AS OF 3` the word begins time travel. It is left for the second call of
      // parse_table_extras or for the caller.
      return nullptr;
    } else if (at_word("SAMPLE") && (peek(1).type == TokenType::Word || peek(1).type == TokenType::Number)) {
      return nullptr;
    }
    const std::size_t mark = scratch_.size();
    // Child 0 is the alias and the others are column names, as in `t(a, b)`.
    scratch_.push_back(parse_alias_name());
    if (at_symbol("(")) {
      next();
      Nest nest(*this);
      do scratch_.push_back(parse_alias_name());
      while (accept_symbol(","));
      expect_symbol(")");
    }
    return make_from(Kind::Alias, mark);
  }

  // A dotted name. In table position BigQuery names may hold dashes (my-project.dataset.t) and a
  // backquoted path splits at its dots.
  [[gnu::noinline]] Node* parse_object_name(bool table_position) {
    const std::size_t mark = scratch_.size();
    do {
      // One part of the text may push several entries, since a backquoted path is split; the
      // node's child count is therefore not the number of dots plus one.
      push_name_part(table_position);
    } while (accept_symbol("."));
    return make_from(Kind::ObjectName, mark);
  }

  [[gnu::noinline]] void push_name_part(bool table_position) {
    const Token token = peek();
    if (token.type == TokenType::QuotedIdent) {
      next();
      push_quoted_parts(token);
      return;
    }
    // Any word passes, reserved or not; callers that care must check before they call.
    if (token.type != TokenType::Word) fail_expected("an identifier");
    next();
    if (table_position && dialect_.dashed_names && at_symbol("-") && !peek().space_before &&
        (peek(1).type == TokenType::Word || peek(1).type == TokenType::Number) && !peek(1).space_before) {
      std::string joined(token.text);
      // Each dash must touch both neighbours: `my-project` is joined, while `a - b` stays a
      // subtraction. The loop takes further dashes as well, as in `my-new-project`.
      while (at_symbol("-") && !peek().space_before &&
             (peek(1).type == TokenType::Word || peek(1).type == TokenType::Number) && !peek(1).space_before) {
        next();
        joined += "-";
        joined += next().text;
      }
      // Built directly, since identifier_from works from a single token.
      scratch_.push_back(make(Kind::Identifier, {}, arena_.copy(joined)));
      return;
    }
    scratch_.push_back(identifier_from(token));
  }

  [[gnu::noinline]] void push_quoted_parts(const Token& token) {
    const std::string_view value = token_value(token, arena_);
    // This applies to every name read through push_name_part, columns too, and not just to tables.
    if (dialect_.split_quoted_paths && token.quote == '`' && value.find('.') != std::string_view::npos) {
      std::string_view rest = value;
      while (true) {
        const std::size_t dot = rest.find('.');
        // For `a.b.c` the parts are a, b and c; at the last one find returns npos, substr takes
        // the rest and the loop ends. Each part is marked as quoted, because the quotes covered
        // all of them.
        Node* part = make(Kind::Identifier, {}, rest.substr(0, dot));
        part->flags = k_quoted;
        part->tag = '`';
        scratch_.push_back(part);
        if (dot == std::string_view::npos) break;
        rest = rest.substr(dot + 1);
      }
      return;
    }
    scratch_.push_back(identifier_from(token));
  }

  // ---------------------------------------------------------------- expressions

 public:
  // Starts at the weakest level, so it takes everything up to a comma, a closing bracket or a word
  // that is no operator.
  Node* parse_expression() { return parse_binary(k_or); }

 private:
  // Binding strength, weakest first. Operators of one level form one BinaryOp list; IS, the
  // predicates (BETWEEN, IN, LIKE ...), AT TIME ZONE and COLLATE wrap what stands before them.
  enum Level : int {
    // Starts at 1 because peek_operator uses 0 for `no operator`. The order of the enumerators is
    // the precedence, so inserting one in the wrong place changes how expressions group.
    k_or = 1,
    k_and,
    k_not,
    k_is,
    k_comparison,
    k_predicate,
    k_other,
    k_additive,
    k_multiplicative,
    k_exponent,
    k_at_time_zone,
    k_collate,
    k_unary,
  };

  // The operator at the cursor and its level, without consuming it; 0 when none.
  [[gnu::noinline]] int peek_operator(std::string_view& op) const {
    const Token& token = peek();
    if (token.type == TokenType::Word) {
      if (equals_keyword(token.text, "OR")) { op = "OR"; return k_or; }
      if (equals_keyword(token.text, "AND")) { op = "AND"; return k_and; }
      if (equals_keyword(token.text, "IS") || equals_keyword(token.text, "ISNULL") || equals_keyword(token.text, "NOTNULL")) {
        // For levels handled by a suffix method, op is left as it was; that method looks at the
        // words itself.
        return k_is;
      }
      // NOT after an operand counts only when a predicate follows it, as in `a NOT IN (1)`.
      // Otherwise the expression ends before it.
      if (equals_keyword(token.text, "NOT") && (at_word("BETWEEN", 1) || at_word("IN", 1) || at_like_operator(1))) {
        return k_predicate;
      }
      if (equals_keyword(token.text, "BETWEEN") || equals_keyword(token.text, "IN") || at_like_operator(0)) return k_predicate;
      if (equals_keyword(token.text, "DIV")) { op = "DIV"; return k_multiplicative; }
      if (equals_keyword(token.text, "AT") && at_word("TIME", 1) && at_word("ZONE", 2)) return k_at_time_zone;
      if (equals_keyword(token.text, "COLLATE")) return k_collate;
      return 0;
    }
    if (token.type != TokenType::Symbol) return 0;
    // Punctuation that is never an operator (commas, parentheses, dots) is passed over at once.
    static constexpr std::string_view k_operator_starts = "=<>!|-#@&~?^+*/%";
    if (k_operator_starts.find(token.text.front()) == std::string_view::npos) return 0;
    static constexpr std::array<std::string_view, 9> k_comparisons{"=", "==", "<>", "!=", "<", ">", "<=", ">=", "<=>"};
    // Whole tokens are compared, so `<=` cannot match as `<` and the order of the entries does not
    // matter.
    for (std::string_view candidate : k_comparisons) {
      if (token.text == candidate) { op = candidate; return k_comparison; }
    }
    static constexpr std::array<std::string_view, 26> k_others{"||", "->", "->>", "#>", "#>>", "@>", "<@", "&&", "|", "&",
                                                              "#",  "<<", ">>",  "~",  "~*",  "!~", "!~*", "~~", "!~~", "?",
                                                              "?|", "?&", "@@",  "-|-", "^@", "#-"};
    for (std::string_view candidate : k_others) {
      if (token.text == candidate) { op = candidate; return k_other; }
    }
    // These operators are views of the token's text, which outlives the token itself.
    if (token.text == "+" || token.text == "-") { op = token.text; return k_additive; }
    if (token.text == "*" || token.text == "/" || token.text == "%" || token.text == "//") { op = token.text; return k_multiplicative; }
    if (token.text == "^" || token.text == "**") { op = token.text; return k_exponent; }
    // A symbol such as `|>` passes the first-byte test but is in no list, so it ends the
    // expression.
    return 0;
  }

  // Precedence climbing: one frame per change of level, not one per level, so each real nesting
  // level costs a few frames only.
  [[gnu::noinline]] Node* parse_binary(int min_level) {
    // Reads the first operand together with its prefix operators. NOT is accepted only where
    // min_level is weak enough.
    Node* left = parse_prefix(min_level);
    std::size_t wraps = 0;
    std::string_view op;
    int level = 0;
    // A weaker operator ends the loop and is left to a frame further out. For `a * b + c` one
    // frame suffices: it builds `a * b` and then goes round again with the result as the left
    // operand of `+`.
    while ((level = peek_operator(op)) != 0 && level >= min_level) {
      switch (level) {
        case k_is:
          // IS and the predicates wrap what has been read, so `a IS NULL IS NULL` nests one level
          // per suffix.
          count_wrap(wraps);
          left = parse_is_suffix(left);
          continue;
        case k_predicate:
          count_wrap(wraps);
          left = parse_predicate_suffix(left);
          continue;
        case k_at_time_zone:
          count_wrap(wraps);
          next();
          next();
          next();
          // The right side is read one level tighter, so a second AT TIME ZONE wraps the first
          // instead of landing in its operand.
          left = make(Kind::AtTimeZone, {left, parse_binary(k_collate)});
          continue;
        case k_collate:
          count_wrap(wraps);
          next();
          left = make(Kind::Collate, {left, parse_object_name(false)});
          continue;
        default: break;
      }
      // A list of every operator of this level.
      const std::size_t mark = scratch_.size();
      ChainOps chain(ops_);
      LiteralRun run;
      // The operand already read opens the chain. It has no operator before it, hence false.
      chain_operand(run, chain, left, false);
      const int chain_level = level;
      std::string_view next_op = op;
      do {
        next();
        // The operator goes in before its operand, because chain_operand may move it from the
        // chain into the literal run.
        chain.push(next_op);
        // Operands are read one level tighter, so equal operators come back here and the list
        // stays flat: `a + b * c - d` becomes one node over a, `b * c` and d with the operators
        // `+` and `-`.
        chain_operand(run, chain, chain_level == k_comparison ? parse_comparison_right() : parse_binary(chain_level + 1), true);
      } while (peek_operator(next_op) == chain_level);
      end_literal_run(run);
      // The whole chain was one packed run, so the LiteralChain already stands for the operation
      // and needs no BinaryOp around it.
      if (scratch_.size() == mark + 1 && scratch_.back()->kind == Kind::LiteralChain) {
        left = scratch_.back();
        scratch_.resize(mark);
        chain.truncate(0);
        continue;
      }
      // The result becomes the left operand of whatever weaker operator comes next.
      left = chain.finish(*this, Kind::BinaryOp, mark);
    }
    return left;
  }

  // A run of literal operands in one operator chain. Its first k_literal_run operands are nodes as
  // usual; from then on the run is kept as places in the text (chunks of ChainLeaf) and becomes one
  // LiteralChain operand, and each literal's node is given back as soon as it is made.
  static constexpr std::size_t k_literal_run = 64;
  struct LiteralRun {
    // The largest value means that no run is open.
    std::size_t slot = static_cast<std::size_t>(-1);  // its place in scratch_
    std::size_t length = 0;
    bool packed = false;
    std::size_t leaves = 0;     // literals written to its chunks
    std::size_t chunk_mark = 0; // its chunks in chunks_ from here
    std::size_t op_mark = 0;    // its operators in run_ops_ from here, when they differ
    std::string_view first_op;
    // While this holds, first_op stands for all operators and run_ops_ is not used, as in
    // ChainOps.
    bool uniform = true;
  };

  // Whether the text is a piece of the statement's own text (not a copy in the arena).
  [[nodiscard]] bool in_statement_text(std::string_view text) const {
    // Compares addresses as integers, since the text may come from an unrelated block. The size is
    // compared with what is left after the offset, so the test cannot overflow.
    const auto at = reinterpret_cast<std::uintptr_t>(text.data());
    const auto start = reinterpret_cast<std::uintptr_t>(text_.data());
    return at >= start && at - start <= text_.size() && text.size() <= text_.size() - (at - start);
  }

  [[nodiscard]] bool is_literal_operand(const Node& node) const {
    // A packed literal is stored as an offset into the statement, so one whose text was copied to
    // the arena cannot join a run.
    return node.kind == Kind::Value && node.count() == 0 && in_statement_text(node.text());
  }

  void add_run_op(LiteralRun& run, std::string_view op) {
    // Counts with the current operand included: the operator met at length 2 is the first of the
    // run.
    if (run.length == 2) {
      run.first_op = op;
    } else if (run.uniform && op != run.first_op) {
      run.uniform = false;
      // At length n there are n - 2 earlier operators, all equal to first_op; they are written out
      // before the one that differs. For `1+2+3-4` the length is 4 and two `+` go in first.
      run_ops_.insert(run_ops_.end(), run.length - 2, run.first_op);
    }
    if (!run.uniform) run_ops_.push_back(op);
  }

  // Leaves are written at their offset in the text; the chain makes them relative to its start.
  void add_leaf(LiteralRun& run, const Node& literal) {
    // The place within the current chunk. The mask needs k_chain_chunk to be a power of two; 0
    // means that the last chunk is full or none exists yet.
    const std::size_t at = run.leaves & (k_chain_chunk - 1);
    if (at == 0) chunks_.push_back(arena_.array<ChainLeaf>(k_chain_chunk));
    const std::string_view text = literal.text();
    chunks_.back()[at] = ChainLeaf{static_cast<std::uint32_t>(text.data() - text_.data()), static_cast<std::uint32_t>(text.size())};
    ++run.leaves;
  }

  // Adds one operand of a chain (after its operator, when has_op) to scratch_ or to the run.
  [[gnu::noinline]] void chain_operand(LiteralRun& run, ChainOps& chain, Node* operand, bool has_op) {
    // Any operand that is no literal closes the run, so one chain may hold several runs with other
    // operands between them.
    if (operand == nullptr || !is_literal_operand(*operand)) {
      end_literal_run(run);
      scratch_.push_back(operand);
      return;
    }
    if (run.slot == static_cast<std::size_t>(-1)) {
      run = LiteralRun{};
      // A new run starts at the top of each shared stack. Operands parsed meanwhile restore those
      // stacks, so the marks stay valid.
      run.slot = scratch_.size();
      run.chunk_mark = chunks_.size();
      run.op_mark = run_ops_.size();
    }
    if (!run.packed) {
      scratch_.push_back(operand);
      // Up to the 63rd literal the operands lie in scratch_ like any others; the 64th starts the
      // packing.
      if (++run.length < k_literal_run) return;
      // Long enough: its literals and operators move out of scratch_ and ops_.
      const std::size_t ops_in_run = run.length - 1;
      for (std::size_t index = run.slot; index < scratch_.size(); ++index) {
        add_leaf(run, *scratch_[index]);
      }
      // n literals have n - 1 operators between them. The one before the first literal joins the
      // run to the rest of the chain and stays there.
      const std::size_t op_start = chain.size() - ops_in_run;
      for (std::size_t index = 0; index < ops_in_run; ++index) {
        const std::size_t length = run.length;
        // add_run_op reads its position from the length, so the length is set to what it would
        // have been at that operator: 2 for the first, 3 for the next.
        run.length = index + 2;
        add_run_op(run, chain.at(op_start + index));
        run.length = length;
      }
      chain.truncate(op_start);
      scratch_.resize(run.slot);
      // Holds the run's place among the operands until end_literal_run puts the LiteralChain
      // there.
      scratch_.push_back(nullptr);
      run.packed = true;
      return;
    }
    ++run.length;
    if (has_op) {
      add_run_op(run, chain.back());
      // The operator was pushed just before this call. It now belongs to the run and must leave
      // the chain, or the node would have an operator too many.
      chain.truncate(chain.size() - 1);
    }
    add_leaf(run, *operand);
    // Nothing refers to the node any more, as the leaf has stored only where its text is.
    arena_.release_last(operand, sizeof(Node));
  }

  // Ends the run: a packed one becomes its LiteralChain in scratch_.
  [[gnu::noinline]] void end_literal_run(LiteralRun& run) {
    // Called for every operand that is no literal and at the end of each chain, mostly with no run
    // open.
    if (run.slot == static_cast<std::size_t>(-1)) return;
    if (run.packed) {
      const std::size_t chunk_count = chunks_.size() - run.chunk_mark;
      ChainLeaf** chunks = arena_.array<ChainLeaf*>(chunk_count);
      std::copy(chunks_.begin() + static_cast<std::ptrdiff_t>(run.chunk_mark), chunks_.end(), chunks);
      chunks_.resize(run.chunk_mark);
      // The first leaf has the lowest offset, because the literals were read from left to right.
      const std::uint32_t start = chunks[0][0].offset;
      const std::size_t last_index = run.leaves - 1;
      const ChainLeaf last = chunks[last_index >> k_chain_chunk_bits][last_index & (k_chain_chunk - 1)];
      // From here on offsets count from the run's own text, so the node does not need the start of
      // the statement to find its literals.
      for (std::size_t index = 0; index < run.leaves; ++index) {
        chunks[index >> k_chain_chunk_bits][index & (k_chain_chunk - 1)].offset -= start;
      }
      ChainLeaves* leaves = arena_.make<ChainLeaves>();
      leaves->size = run.leaves;
      leaves->chunks = chunks;
      // The stretch from the first literal to the end of the last, including operators and spaces
      // between them.
      leaves->text = text_.substr(start, last.offset + last.length - start);
      if (run.uniform) {
        std::string_view* ops = arena_.array<std::string_view>(1);
        ops[0] = run.first_op;
        leaves->ops = ops;
        // One stored operator stands for all of them, as in operator nodes.
        leaves->op_count = 1;
      } else {
        const std::size_t count = run_ops_.size() - run.op_mark;
        std::string_view* ops = arena_.array<std::string_view>(count);
        std::copy(run_ops_.begin() + static_cast<std::ptrdiff_t>(run.op_mark), run_ops_.end(), ops);
        // Gives the shared stack back to an outer run that may still have operators below this
        // mark.
        run_ops_.resize(run.op_mark);
        leaves->ops = ops;
        leaves->op_count = static_cast<std::uint32_t>(count);
      }
      Node* chain = make(Kind::LiteralChain);
      chain->data_ = leaves;
      scratch_[run.slot] = chain;
    }
    // A run too short to pack only has its state cleared; its literals already are operands in
    // scratch_.
    run = LiteralRun{};
  }

  [[gnu::noinline]] Node* parse_prefix(int min_level) {
    // The level test keeps NOT out of operands of tighter operators, where it would take in more
    // than it should.
    if (!(at_word("NOT") && !at_word("NULL", 1) && min_level <= k_not)) return parse_unary();
    return parse_not_chain();
  }

  [[gnu::noinline]] Node* parse_not_chain() {
    {
      const std::size_t op_mark = ops_.size();
      // `NOT NOT a` becomes one UnaryOp with two operators, so a long row of them needs no
      // recursion.
      while (at_word("NOT") && !at_word("NULL", 1)) {
        next();
        ops_.push_back("NOT");
      }
      // Reads from IS upward, so `NOT a = b AND c` negates `a = b` and leaves AND to the caller.
      Node* operand = parse_binary(k_is);
      return make_unary(operand, ops_, op_mark);
    }
  }

  [[gnu::noinline]] Node* parse_comparison_right() {
    // Without the parenthesis ANY, SOME and ALL are read as ordinary operands.
    if ((at_word("ANY") || at_word("SOME") || at_word("ALL")) && at_symbol("(", 1)) return parse_any_all();
    return parse_binary(k_comparison + 1);
  }
  [[gnu::noinline]] Node* parse_comparison_operand_other() {
    if ((at_word("ANY") || at_word("SOME") || at_word("ALL")) && at_symbol("(", 1)) return parse_any_all();
    return parse_other();
  }
  Node* parse_other() { return parse_binary(k_other); }
  Node* parse_additive() { return parse_binary(k_additive); }

  [[gnu::noinline]] Node* parse_is_suffix(Node* node) {
    if (at_word("ISNULL") || at_word("NOTNULL")) {
      const bool is_null = at_word("ISNULL");
      next();
      // The short spellings get the same text as IS NULL and IS NOT NULL, so readers have one form
      // to handle.
      return make(Kind::Is, {node}, is_null ? "IS NULL" : "IS NOT NULL");
    }
    next();
    const bool negated = accept_word("NOT");
    if (at_word("NULL") || at_word("TRUE") || at_word("FALSE") || at_word("UNKNOWN")) {
      // For IS the negation is part of the text, not a flag.
      const std::string text = std::string(negated ? "IS NOT " : "IS ") + upper_ascii(next().text);
      return make(Kind::Is, {node}, arena_.copy(text));
    }
    if (at_word("DISTINCT") && at_word("FROM", 1)) {
      next();
      next();
      // IS DISTINCT FROM is the one form with a second child, and its right side may itself be a
      // comparison.
      Node* right = parse_binary(k_comparison);
      return make(Kind::Is, {node, right}, negated ? "IS NOT DISTINCT FROM" : "IS DISTINCT FROM");
    }
    fail_expected("NULL, TRUE, FALSE, UNKNOWN or DISTINCT FROM after IS");
  }

  [[gnu::noinline]] Node* parse_predicate_suffix(Node* node) {
    const bool negated = accept_word("NOT");
    if (accept_word("BETWEEN")) {
      std::string_view symmetry;
      if (at_word("SYMMETRIC") || at_word("ASYMMETRIC")) symmetry = equals_keyword(next().text, "SYMMETRIC") ? "SYMMETRIC" : "ASYMMETRIC";
      // Both bounds are read above the level of AND, so in `x BETWEEN 1 AND 2 AND y` the first AND
      // separates the bounds and the second is left to the outer chain.
      Node* low = parse_other();
      expect_word("AND");
      Node* high = parse_other();
      node = make(Kind::Between, {node, low, high}, symmetry);
    } else if (accept_word("IN")) {
      node = parse_in(node);
    } else {
      std::string op = upper_ascii(next().text);
      if (op == "SIMILAR") {
        // Skips TO, which at_like_operator has already seen.
        next();
        op = "SIMILAR TO";
      }
      if (negated) op = "NOT " + op;
      Node* pattern = parse_comparison_operand_other();
      Node* escape = nullptr;
      if (accept_word("ESCAPE")) escape = parse_other();
      // Returns from here because NOT is already in the operator's text; ESCAPE takes the optional
      // third slot.
      return make(Kind::Like, {node, pattern, escape}, arena_.copy(op));
    }
    if (negated) node->flags = k_not;
    return node;
  }

  [[gnu::noinline]] Node* parse_any_all() {
    const Token word = next();
    const bool all = equals_keyword(word.text, "ALL");
    next();
    Nest nest(*this);
    const std::size_t mark = scratch_.size();
    // A query is kept as a Query child; otherwise the children are the listed expressions.
    if (at_word("SELECT") || at_word("WITH")) {
      scratch_.push_back(parse_query());
    } else {
      do scratch_.push_back(parse_expression());
      while (accept_symbol(","));
    }
    expect_symbol(")");
    // The texts are constants, so no arena copy is needed, and SOME stays apart from ANY though
    // both share a kind.
    return make_from(all ? Kind::AllOp : Kind::AnyOp, mark, all ? "ALL" : upper_keyword(word.text));
  }
  std::string_view upper_keyword(std::string_view word) { return equals_keyword(word, "SOME") ? "SOME" : "ANY"; }

  [[gnu::noinline]] bool at_like_operator(std::size_t ahead) const {
    return at_word("LIKE", ahead) || at_word("ILIKE", ahead) || at_word("RLIKE", ahead) || at_word("REGEXP", ahead) ||
           at_word("GLOB", ahead) || (at_word("SIMILAR", ahead) && at_word("TO", ahead + 1));
  }

  [[gnu::noinline]] Node* parse_in(Node* value) {
    // `x IN UNNEST(xs)` has no parentheses around its right side and so is tested first.
    if (at_word("UNNEST") && at_symbol("(", 1)) {
      next();
      next();
      Nest nest(*this);
      Node* array = parse_expression();
      expect_symbol(")");
      return make(Kind::InUnnest, {value, array});
    }
    expect_symbol("(");
    Nest nest(*this);
    // Extra parentheses are looked through, so `IN ((SELECT 1))` is a subquery and not a list of
    // one.
    if (at_word("SELECT") || at_word("WITH") || (at_symbol("(") && parenthesis_opens_query())) {
      Node* query = parse_query();
      expect_symbol(")");
      return make(Kind::InSubquery, {value, query});
    }
    const std::size_t mark = scratch_.size();
    // The tested value is child 0 and the list starts at 1. An empty list is accepted and leaves
    // the value alone.
    scratch_.push_back(value);
    if (!at_symbol(")")) {
      do scratch_.push_back(parse_expression());
      while (accept_symbol(","));
    }
    expect_symbol(")");
    return make_from(Kind::InList, mark);
  }

  [[gnu::noinline]] Node* parse_unary() {
    if (!at_unary_operator()) return parse_postfix();
    return parse_unary_chain();
  }
  bool at_unary_operator() const {
    if (peek().type != TokenType::Symbol) return false;
    // In dialects with at_variables an `@` is not read as an operator in front of an operand.
    return at_symbol("-") || at_symbol("+") || at_symbol("~") || (at_symbol("@") && !dialect_.at_variables) ||
           at_symbol("|/") || at_symbol("||/");
  }
  [[gnu::noinline]] Node* parse_unary_chain() {
    std::size_t count = 0;
    const std::size_t op_mark = ops_.size();
    while (at_symbol("-") || at_symbol("+") || at_symbol("~") || (at_symbol("@") && !dialect_.at_variables) ||
           at_symbol("|/") || at_symbol("||/")) {
      // Signs gather in written order into one node, so a long row of them costs no recursion.
      ops_.push_back(next().text);
      ++count;
    }
    // Postfix operators bind tighter than signs: `-a::int` is the minus of a cast.
    Node* operand = parse_postfix();
    if (count == 0) return operand;
    return make_unary(operand, ops_, op_mark);
  }

  [[gnu::noinline]] bool can_take_colon_path(const Node& base) const {
    // The counter is above zero while a slice bound or a dictionary key is read, where a colon has
    // another meaning.
    if (!dialect_.colon_path || no_colon_path_ > 0 || !at_symbol(":")) return false;
    const Token key = peek(1);
    if (key.type != TokenType::Word && key.type != TokenType::QuotedIdent) return false;
    // After a literal or any other kind of node the colon is left for the surrounding syntax.
    return base.kind == Kind::Identifier || base.kind == Kind::CompoundIdentifier || base.kind == Kind::Function ||
           base.kind == Kind::Subscript || base.kind == Kind::Nested || base.kind == Kind::FieldAccess;
  }

  [[gnu::noinline]] Node* parse_postfix() {
    Node* node = parse_primary();
    // A quick test for the common operand without a suffix, which saves the frame of the loop.
    if (!at_symbol("::") && !at_symbol("[") && !at_symbol(".") && !at_symbol(":")) return node;
    return parse_postfix_operators(node);
  }

  [[gnu::noinline]] Node* parse_postfix_operators(Node* node) {
    std::size_t wraps = 0;
    while (true) {
      if (dialect_.double_colon_cast && at_symbol("::")) {
        count_wrap(wraps);
        next();
        // Same kind as CAST(...), told apart by the text `::`.
        node = make(Kind::Cast, {node, parse_data_type()}, "::");
      } else if (at_symbol("[")) {
        count_wrap(wraps);
        node = parse_subscript(node);
      } else if (at_symbol(".") && (peek(1).type == TokenType::Word || peek(1).type == TokenType::QuotedIdent)) {
        count_wrap(wraps);
        next();
        // Plain dotted names were already joined by parse_name_expression, so this handles a field
        // of something else, as in `f(x).a` or `a[1].b`.
        node = make(Kind::FieldAccess, {node, identifier_from(next())});
      } else if (at_symbol(".") && at_symbol("*", 1) && node->kind == Kind::Nested) {
        // (composite).*: every field of an expression, which ends the postfix chain.
        next();
        next();
        // Here the child is the parenthesized expression itself, whereas `t.*` has an ObjectName.
        return make(Kind::Wildcard, {node});
      } else if (can_take_colon_path(*node)) {
        count_wrap(wraps);
        node = parse_json_path(node);
      } else {
        break;
      }
    }
    return node;
  }

  [[gnu::noinline]] Node* parse_subscript(Node* base) {
    next();
    Nest nest(*this);
    // A counter and not a switch, so that subscripts inside subscripts restore the outer state.
    ++no_colon_path_;
    Node* index = nullptr;
    Node* end = nullptr;
    std::uint8_t flags = 0;
    // Either bound may be missing: `a[:2]` has an empty index, `a[1:]` an empty end, and k_slice
    // tells `a[1:]` from `a[1]`.
    if (!at_symbol(":")) index = parse_expression();
    if (accept_symbol(":")) {
      flags = k_slice;
      if (!at_symbol("]")) end = parse_expression();
    }
    --no_colon_path_;
    expect_symbol("]");
    Node* node = make(Kind::Subscript, {base, index, end});
    node->flags = flags;
    return node;
  }

  [[gnu::noinline]] Node* parse_json_path(Node* base) {
    const std::size_t mark = scratch_.size();
    // The whole path becomes one flat node: `v:a.b[0]` has the children v, a, b and 0.
    scratch_.push_back(base);
    next();
    scratch_.push_back(identifier_from(next()));
    while (true) {
      if (at_symbol(".") && (peek(1).type == TokenType::Word || peek(1).type == TokenType::QuotedIdent)) {
        next();
        scratch_.push_back(identifier_from(next()));
      } else if (at_symbol("[")) {
        next();
        Nest nest(*this);
        // An index is an expression where a key is an Identifier; that is how the two are told
        // apart.
        scratch_.push_back(parse_expression());
        expect_symbol("]");
      } else {
        break;
      }
    }
    return make_from(Kind::JsonAccess, mark);
  }

  [[gnu::noinline]] Node* parse_data_type() {
    std::string text;
    append_type(text);
    // A type is text and not a tree, with spacing normalized and the case of its words kept.
    return make(Kind::DataType, {}, arena_.copy(text));
  }

  // One type: words (double precision, timestamp with time zone), a dotted name, parameters in
  // parentheses, generic arguments in angle brackets and array suffixes.
  [[gnu::noinline]] void append_type(std::string& text) {
    const Token first = peek();
    if (first.type != TokenType::Word && first.type != TokenType::QuotedIdent) fail_expected("a data type");
    text.append(next().text);
    while (at_symbol(".") && (peek(1).type == TokenType::Word || peek(1).type == TokenType::QuotedIdent)) {
      next();
      text += ".";
      text.append(next().text);
    }
    static constexpr std::array<std::string_view, 9> k_continuations{"PRECISION", "VARYING", "WITH", "WITHOUT", "TIME",
                                                                     "ZONE", "LOCAL", "UNSIGNED", "VARCHAR"};
    auto continue_words = [&] {
      while (peek().type == TokenType::Word && in_set(peek().text, k_continuations)) {
        // WITH continues a type only before TIME or LOCAL. Otherwise it belongs to a later clause
        // and must stay at the cursor.
        if (at_word("WITH") && !at_word("TIME", 1) && !at_word("LOCAL", 1)) break;
        text += " ";
        text.append(next().text);
      }
    };
    continue_words();
    if (at_symbol("(")) {
      next();
      Nest nest(*this);
      text += "(";
      // Parameters come out with one space after each comma: `decimal( 10 ,2 )` gives `decimal(10,
      // 2)`.
      bool first_param = true;
      while (!at_symbol(")")) {
        if (!first_param) {
          expect_symbol(",");
          text += ", ";
        }
        first_param = false;
        // A word directly before a comma or the closing parenthesis stands alone, as in
        // `VARCHAR(MAX)`; a word followed by anything else is a field with its type.
        if (peek().type == TokenType::Number || (peek().type == TokenType::Word && at_symbol(",", 1)) ||
            (peek().type == TokenType::Word && at_symbol(")", 1))) {
          text.append(next().text);
        } else if (peek().type == TokenType::Word || peek().type == TokenType::QuotedIdent) {
          // a field: name type, or a nested type
          text.append(next().text);
          if (!at_symbol(",") && !at_symbol(")")) {
            text += " ";
            append_type(text);
          }
        } else if (peek().type == TokenType::String) {
          text.append(next().text);
        } else {
          fail_expected("a type parameter");
        }
      }
      next();
      text += ")";
      // Words may continue after the parameters: `timestamp(3) with time zone`.
      continue_words();
    }
    if (at_symbol("<")) {
      next();
      Nest nest(*this);
      text += "<";
      bool first_arg = true;
      while (true) {
        // An inner type has already consumed the `>>` that also closes this one, so the list ends
        // without looking at the next token.
        if (pending_close_angle_ > 0) break;
        if (at_symbol(">") || at_symbol(">>")) break;
        if (!first_arg) {
          expect_symbol(",");
          text += ", ";
        }
        first_arg = false;
        // STRUCT<name type> or STRUCT<name: type>
        if ((peek().type == TokenType::Word || peek().type == TokenType::QuotedIdent) &&
            (peek(1).type == TokenType::Word || at_symbol(":", 1))) {
          // Remembered before the field name is consumed, as the colon then moves up by one place.
          const bool colon = at_symbol(":", 1);
          text.append(next().text);
          if (colon) {
            next();
            text += ":";
          }
          text += " ";
        }
        append_type(text);
      }
      if (pending_close_angle_ > 0) {
        // Uses up the half left over by the inner type; no token is consumed.
        --pending_close_angle_;
      } else if (at_symbol(">>")) {
        next();
        // In `ARRAY<STRUCT<a INT64>>` the end is one `>>` token. The inner type consumes it and
        // records one closing bracket for the outer, and both still add their own `>` to the text.
        pending_close_angle_ = 1;
      } else {
        expect_symbol(">");
      }
      text += ">";
    }
    // Takes `[]` and `[3]` only when the bracket closes right after, so a subscript on a cast, as
    // in `x::t[i]`, is left alone.
    while (at_symbol("[") && (at_symbol("]", 1) || (peek(1).type == TokenType::Number && at_symbol("]", 2)))) {
      next();
      text += "[";
      if (peek().type == TokenType::Number) text.append(next().text);
      next();
      text += "]";
    }
  }

  [[gnu::noinline]] Node* parse_primary() {
    // Literals keep the token's text, quotes included, and tag tells their kind; nothing is
    // converted or decoded here.
    const Token token = peek();
    switch (token.type) {
      case TokenType::Number: {
        next();
        Node* node = make(Kind::Value, {}, token.text);
        node->tag = static_cast<std::uint16_t>(ValueKind::Number);
        return node;
      }
      case TokenType::String: {
        next();
        Node* node = make(Kind::Value, {}, token.text);
        node->tag = static_cast<std::uint16_t>(ValueKind::String);
        return node;
      }
      case TokenType::Placeholder: {
        next();
        Node* node = make(Kind::Value, {}, token.text);
        node->tag = static_cast<std::uint16_t>(ValueKind::Placeholder);
        return node;
      }
      case TokenType::QuotedIdent: return parse_name_expression();
      case TokenType::Word: return parse_word_expression();
      case TokenType::Symbol: break;
      case TokenType::End: fail_expected("an expression");
    }
    if (token.text == "(") return parse_parenthesized_expression();
    if (token.text == "*") {
      next();
      // A star where an operand is expected. The methods for select items and arguments add the
      // options that may follow.
      return make(Kind::Wildcard);
    }
    if (token.text == "?") {
      next();
      Node* node = make(Kind::Value, {}, token.text);
      // `?` can also arrive as a symbol, since it is an operator too; in operand position it is a
      // placeholder.
      node->tag = static_cast<std::uint16_t>(ValueKind::Placeholder);
      return node;
    }
    if (token.text == "[" && dialect_.bracket_arrays) {
      next();
      return parse_array_elements(0, "]");
    }
    if (token.text == "{" && dialect_.brace_structs) return parse_dictionary();
    fail_expected("an expression");
  }

  [[gnu::noinline]] Node* parse_array_elements(std::uint8_t flags, std::string_view close) {
    Nest nest(*this);
    const std::size_t mark = scratch_.size();
    if (!at_symbol(close)) {
      // A comma before the closing bracket is accepted, so `[1, 2,]` has two elements.
      do scratch_.push_back(parse_expression());
      while (accept_symbol(",") && !at_symbol(close));
    }
    expect_symbol(close);
    Node* node = make_from(Kind::Array, mark);
    // k_keyword marks the spelling `ARRAY[...]`, and no flag the bare brackets.
    node->flags = flags;
    return node;
  }

  [[gnu::noinline]] Node* parse_dictionary() {
    next();
    Nest nest(*this);
    const std::size_t mark = scratch_.size();
    if (!at_symbol("}")) {
      do {
        // Only the key is protected: in `{a: b}` the colon must separate key and value, while the
        // value may hold a path of its own.
        ++no_colon_path_;
        Node* key = parse_expression();
        --no_colon_path_;
        expect_symbol(":");
        Node* value = parse_expression();
        scratch_.push_back(make(Kind::DictEntry, {key, value}));
      } while (accept_symbol(",") && !at_symbol("}"));
    }
    expect_symbol("}");
    return make_from(Kind::Dictionary, mark);
  }

  [[gnu::noinline]] bool lambda_ahead() const {
    if (!dialect_.lambdas) return false;
    // As a call argument a name before `->` is a parameter in these dialects. Elsewhere in an
    // expression the same symbol is an operator.
    if ((peek().type == TokenType::Word || peek().type == TokenType::QuotedIdent) && at_symbol("->", 1)) return true;
    if (!at_symbol("(")) return false;
    std::size_t ahead = 1;
    while (true) {
      // Only unquoted words, separated by commas, count as a parameter list; the first other token
      // means that this is an ordinary parenthesis.
      if (peek(ahead).type != TokenType::Word) return false;
      ++ahead;
      if (at_symbol(")", ahead)) return at_symbol("->", ahead + 1);
      if (!at_symbol(",", ahead)) return false;
      ++ahead;
    }
  }

  [[gnu::noinline]] Node* parse_lambda() {
    const std::size_t mark = scratch_.size();
    std::uint8_t flags = 0;
    if (accept_symbol("(")) {
      flags = k_parenthesized;
      do scratch_.push_back(identifier_from(next()));
      while (accept_symbol(","));
      expect_symbol(")");
    } else {
      scratch_.push_back(identifier_from(next()));
    }
    // The parameters always form a list, also for `x -> ...`; the flag records whether parentheses
    // were written.
    Node* params = make_from(Kind::List, mark);
    expect_symbol("->");
    Node* body = parse_expression();
    Node* node = make(Kind::Lambda, {params, body});
    node->flags = flags;
    return node;
  }

  [[gnu::noinline]] Node* parse_parenthesized_expression() {
    next();
    Nest nest(*this);
    // The cursor is already inside the first parenthesis. A further one needs both tests:
    // `((SELECT 1) + 1)` also opens with a query but is an expression.
    if (at_word("SELECT") || at_word("WITH") || (at_symbol("(") && parenthesis_opens_query() && query_in_parens_ahead())) {
      Node* query = parse_query();
      expect_symbol(")");
      return make(Kind::Subquery, {query});
    }
    Node* first = parse_expression();
    if (at_symbol(")")) {
      next();
      // Parentheses around one expression are kept as a node, which `(x).*` and colon paths rely
      // on.
      return make(Kind::Nested, {first});
    }
    const std::size_t mark = scratch_.size();
    scratch_.push_back(first);
    while (accept_symbol(",")) {
      // A comma before the closing parenthesis is accepted, so `(a,)` is a Tuple with one child
      // and not a Nested.
      if (at_symbol(")")) break;
      scratch_.push_back(parse_expression());
    }
    expect_symbol(")");
    return make_from(Kind::Tuple, mark);
  }
  // ((SELECT ...) UNION ...) : a parenthesis run that opens a query which is followed by a set
  // operator is a query; a plain ((SELECT 1)) stays nested subqueries either way.
  [[gnu::noinline]] bool query_in_parens_ahead() const {
    // Walks ahead to the parenthesis that matches the one at the cursor, without consuming
    // anything.
    std::size_t depth = 0;
    std::size_t ahead = 0;
    while (true) {
      const Token token = peek(ahead);
      if (token.type == TokenType::End) return false;
      if (token.type == TokenType::Symbol && token.text == "(") ++depth;
      if (token.type == TokenType::Symbol && token.text == ")") {
        if (depth == 0) return false;
        if (--depth == 0) break;
      }
      ++ahead;
    }
    // ahead stands on the matching parenthesis, so the deciding word is one place further.
    return at_word("UNION", ahead + 1) || at_word("EXCEPT", ahead + 1) || at_word("INTERSECT", ahead + 1) ||
           at_word("MINUS", ahead + 1) || at_word("ORDER", ahead + 1) || at_word("LIMIT", ahead + 1);
  }

  // A name or a call: a.b.c, a.b.*, schema.fn(...).
  [[gnu::noinline]] Node* parse_name_expression() {
    const std::size_t mark = scratch_.size();
    push_name_part(false);
    while (at_symbol(".")) {
      const Token after = peek(1);
      if (after.type == TokenType::Word || after.type == TokenType::QuotedIdent) {
        next();
        push_name_part(false);
      } else if (after.type == TokenType::Placeholder && after.text.starts_with("$")) {
        // t.$1: a positional column of a staged file
        next();
        // The text keeps its dollar sign and the part is marked as unquoted.
        scratch_.push_back(make(Kind::Identifier, {}, next().text));
      } else if (after.type == TokenType::Symbol && after.text == "*") {
        next();
        next();
        // Everything before the star is the qualifier: `a.b.*` gives a Wildcard over the name a.b.
        Node* qualifier = make_from(Kind::ObjectName, mark);
        return make(Kind::Wildcard, {qualifier});
      } else {
        break;
      }
    }
    if (at_symbol("(")) {
      // The parts collected so far are the function's name, which may be qualified by a schema.
      Node* name = make_from(Kind::ObjectName, mark);
      return parse_function(name);
    }
    // A lone name is returned without a node around it, and the stack entry is taken back by hand.
    if (scratch_.size() - mark == 1) {
      Node* identifier = scratch_.back();
      scratch_.resize(mark);
      return identifier;
    }
    return make_from(Kind::CompoundIdentifier, mark);
  }

  [[gnu::noinline]] Node* parse_word_expression() {
    const Token token = peek();
    const std::string_view word = token.text;
    // Many of the words below have a special form only as a call and are plain names otherwise, so
    // a column called `position` still works.
    const bool call = at_symbol("(", 1);
    if (equals_keyword(word, "CASE")) return parse_case();
    if (call && (equals_keyword(word, "CAST") || equals_keyword(word, "TRY_CAST") || equals_keyword(word, "SAFE_CAST"))) {
      return parse_cast();
    }
    if (call && equals_keyword(word, "EXISTS")) {
      next();
      next();
      Nest nest(*this);
      Node* query = parse_query();
      expect_symbol(")");
      return make(Kind::Exists, {query});
    }
    if (equals_keyword(word, "NULL") || equals_keyword(word, "TRUE") || equals_keyword(word, "FALSE")) {
      // With a dot or a parenthesis behind it the word is a name, as a column of a table called
      // `true` would be.
      if (!at_symbol(".", 1) && !call) {
        next();
        Node* node = make(Kind::Value, {}, token.text);
        node->tag = static_cast<std::uint16_t>(equals_keyword(word, "NULL") ? ValueKind::Null : ValueKind::Boolean);
        return node;
      }
    }
    if (equals_keyword(word, "INTERVAL")) {
      const Token after = peek(1);
      // INTERVAL is also a possible column name, so it starts an interval only if a value follows.
      // In `SELECT interval FROM t` the next word is reserved and the name path is taken.
      const bool word_value = after.type == TokenType::Word && !in_set(after.text, k_reserved) &&
                              !in_set(after.text, k_alias_stops);
      if (after.type == TokenType::String || after.type == TokenType::Number || word_value ||
          (after.type == TokenType::Symbol && (after.text == "-" || after.text == "+" || after.text == "("))) {
        return parse_interval();
      }
    }
    // Needs the string right after the word: `JSON '{}'` is a typed literal, `json` alone a
    // column.
    if (peek(1).type == TokenType::String && in_set(word, k_typed_string_types)) {
      next();
      Node* type = make(Kind::DataType, {}, token.text);
      const Token literal = next();
      Node* value = make(Kind::Value, {}, literal.text);
      value->tag = static_cast<std::uint16_t>(ValueKind::String);
      return make(Kind::TypedString, {type, value});
    }
    if (equals_keyword(word, "ARRAY") && at_symbol("[", 1)) {
      next();
      next();
      return parse_array_elements(k_keyword, "]");
    }
    // STRUCT is a constructor only in dialects that have it; in the others `struct(...)` goes on
    // as a plain call.
    if (dialect_.struct_literals && equals_keyword(word, "STRUCT") && (call || at_symbol("<", 1))) return parse_struct();
    if (call) {
      // Places ahead: 1 is the parenthesis, 2 the field, 3 FROM. Any other shape falls through to
      // an ordinary function call.
      if (equals_keyword(word, "EXTRACT") && (peek(2).type == TokenType::Word || peek(2).type == TokenType::String) &&
          at_word("FROM", 3)) {
        next();
        next();
        Nest nest(*this);
        const Token field = next();
        // Skips FROM, which was checked three places ahead above.
        next();
        Node* value = parse_expression();
        expect_symbol(")");
        return make(Kind::Extract, {value}, field.text);
      }
      // BigQuery's week that starts on a given day: EXTRACT(WEEK(MONDAY) FROM d).
      if (equals_keyword(word, "EXTRACT") && peek(2).type == TokenType::Word && at_symbol("(", 3) &&
          peek(4).type == TokenType::Word && at_symbol(")", 5) && at_word("FROM", 6)) {
        next();
        next();
        Nest nest(*this);
        const Token part = next();
        next();
        const Token day = next();
        next();
        next();
        // The field is joined from two tokens, `WEEK(MONDAY)`, so it needs its own text in the
        // arena.
        const std::string_view field = arena_.copy(std::string(part.text) + "(" + std::string(day.text) + ")");
        Node* value = parse_expression();
        expect_symbol(")");
        return make(Kind::Extract, {value}, field);
      }
      if (equals_keyword(word, "POSITION")) return parse_position();
      if (equals_keyword(word, "SUBSTRING") || equals_keyword(word, "SUBSTR")) return parse_substring();
      if (equals_keyword(word, "TRIM")) return parse_trim();
      if (equals_keyword(word, "OVERLAY")) return parse_overlay();
    }
    // Before a parenthesis a reserved word may be a function, as in `LEFT(s, 2)`, and before a dot
    // a qualifier; alone it cannot be an operand.
    if (!call && in_set(word, k_reserved) && !at_symbol(".", 1)) fail_expected("an expression");
    return parse_name_expression();
  }

  [[gnu::noinline]] Node* parse_case() {
    next();
    Nest nest(*this);
    const std::size_t mark = scratch_.size();
    Node* operand = at_word("WHEN") ? nullptr : parse_expression();
    // Children are the operand, the ELSE value and then WHEN and THEN in pairs: `CASE WHEN a THEN
    // b ELSE c END` gives {null, c, a, b}.
    scratch_.push_back(operand);
    // ELSE is read last but stored second, so its place is kept free here. It stays empty without
    // an ELSE.
    scratch_.push_back(nullptr);
    if (!at_word("WHEN")) fail_expected("WHEN");
    while (accept_word("WHEN")) {
      scratch_.push_back(parse_expression());
      expect_word("THEN");
      scratch_.push_back(parse_expression());
    }
    // The entry is found by index after the value is read, since scratch_ may have grown and moved
    // by then.
    if (accept_word("ELSE")) scratch_[mark + 1] = parse_expression();
    expect_word("END");
    return make_from(Kind::Case, mark);
  }

  [[gnu::noinline]] Node* parse_cast() {
    const Token word = next();
    next();
    Nest nest(*this);
    Node* value = parse_expression();
    expect_word("AS");
    Node* type = parse_data_type();
    Node* format = nullptr;
    // The format is a third slot that stays empty for a plain cast.
    if (accept_word("FORMAT")) format = parse_expression();
    expect_symbol(")");
    // The three spellings share one kind; the text keeps which one it was.
    std::string_view text = equals_keyword(word.text, "CAST") ? "CAST" : equals_keyword(word.text, "TRY_CAST") ? "TRY_CAST" : "SAFE_CAST";
    return make(Kind::Cast, {value, type, format}, text);
  }

  [[gnu::noinline]] Node* parse_interval() {
    next();
    Node* value = nullptr;
    const Token token = peek();
    // A literal is taken alone here, so the word behind it stays free to be the unit.
    if (token.type == TokenType::String || token.type == TokenType::Number) {
      next();
      value = make(Kind::Value, {}, token.text);
      value->tag = static_cast<std::uint16_t>(token.type == TokenType::String ? ValueKind::String : ValueKind::Number);
    } else {
      // Covers `INTERVAL -1 DAY`, a name and a parenthesized expression. A unary operand does not
      // reach over the unit word.
      value = parse_unary();
    }
    // `INTERVAL '1 day'` carries the unit inside the string and leaves this empty.
    Node* unit = nullptr;
    if (peek().type == TokenType::Word && in_set(peek().text, k_interval_units)) {
      std::string text = upper_ascii(next().text);
      if (accept_symbol("(")) text += "(" + raw_balanced() + ")";
      // Reads ranges such as `DAY TO SECOND(3)`; TO is consumed only if a unit follows it.
      if (at_word("TO") && peek(1).type == TokenType::Word && in_set(peek(1).text, k_interval_units)) {
        next();
        text += " TO " + upper_ascii(next().text);
        if (accept_symbol("(")) text += "(" + raw_balanced() + ")";
      }
      unit = raw(text);
    }
    return make(Kind::Interval, {value, unit});
  }

  [[gnu::noinline]] Node* parse_struct() {
    next();
    Node* type = nullptr;
    if (at_symbol("<")) {
      // STRUCT<a INT64, b STRING>(...): the type text is kept beside the fields.
      std::string text = "STRUCT";
      // Steps back onto STRUCT so that append_type reads the whole type, name included. The token
      // is still there because tokens just behind the cursor are kept.
      pos_ -= 1;
      text.clear();
      append_type(text);
      type = make(Kind::DataType, {}, arena_.copy(text));
    }
    expect_symbol("(");
    Nest nest(*this);
    const std::size_t mark = scratch_.size();
    // Child 0 is the type and may be empty, so the fields start at 1.
    scratch_.push_back(type);
    if (!at_symbol(")")) {
      do {
        Node* value = parse_expression();
        if (accept_word("AS")) {
          // Only fields with AS are wrapped; the others are bare expressions.
          scratch_.push_back(make(Kind::Named, {value, parse_alias_name()}));
        } else {
          scratch_.push_back(value);
        }
      } while (accept_symbol(","));
    }
    expect_symbol(")");
    return make_from(Kind::Struct, mark);
  }

  [[gnu::noinline]] Node* parse_position() {
    // The position and the Keep allow a second reading: whether this is the keyword form shows
    // only after the first argument.
    const std::size_t saved = pos_;
    Keep keep(*this);
    next();
    next();
    Nest nest(*this);
    // Read above the level of IN, or `POSITION('a' IN s)` would become a predicate before the test
    // below sees the word.
    Node* needle = parse_other();
    if (accept_word("IN")) {
      Node* haystack = parse_expression();
      expect_symbol(")");
      return make(Kind::Position, {needle, haystack});
    }
    // With a comma instead of IN the text is read again from the start as a normal call.
    pos_ = saved;
    return parse_name_expression();
  }

  [[gnu::noinline]] Node* parse_substring() {
    const Token word = peek();
    const std::size_t saved = pos_;
    Keep keep(*this);
    next();
    next();
    Nest nest(*this);
    Node* value = parse_expression();
    // `SUBSTRING(s, 1, 2)` has neither word after the value, so it is read again as an ordinary
    // call.
    if (!at_word("FROM") && !at_word("FOR")) {
      pos_ = saved;
      return parse_name_expression();
    }
    // Either part may be missing: `SUBSTRING(s FOR 3)` leaves the start empty and keeps the length
    // in its own slot.
    Node* from = nullptr;
    Node* length = nullptr;
    if (accept_word("FROM")) from = parse_expression();
    if (accept_word("FOR")) length = parse_expression();
    expect_symbol(")");
    return make(Kind::Substring, {value, from, length}, equals_keyword(word.text, "SUBSTR") ? "SUBSTR" : "SUBSTRING");
  }

  [[gnu::noinline]] Node* parse_trim() {
    next();
    next();
    Nest nest(*this);
    std::string_view where;
    if (at_word("BOTH")) where = "BOTH";
    else if (at_word("LEADING")) where = "LEADING";
    else if (at_word("TRAILING")) where = "TRAILING";
    if (!where.empty()) next();
    // `TRIM(BOTH FROM s)` names no characters, so the value is the only child.
    if (!where.empty() && accept_word("FROM")) {
      Node* value = parse_expression();
      expect_symbol(")");
      return make(Kind::Trim, {value}, where);
    }
    Node* first = parse_expression();
    if (accept_word("FROM")) {
      Node* value = parse_expression();
      expect_symbol(")");
      // The trimmed value comes first and the characters second, the reverse of the order in the
      // text.
      return make(Kind::Trim, {value, first}, where);
    }
    // After BOTH, LEADING or TRAILING the form with a comma does not exist, so FROM is required.
    if (!where.empty()) fail_expected("FROM");
    Node* characters = nullptr;
    if (accept_symbol(",")) characters = parse_expression();
    expect_symbol(")");
    Node* node = make(Kind::Trim, {first, characters});
    // Tag 1 marks the call form, `TRIM(s)` or `TRIM(s, 'x')`, as opposed to the one with FROM.
    node->tag = 1;
    return node;
  }

  [[gnu::noinline]] Node* parse_overlay() {
    const std::size_t saved = pos_;
    Keep keep(*this);
    next();
    next();
    Nest nest(*this);
    Node* value = parse_expression();
    // Without PLACING this is a normal call; the Keep above makes the return to the start
    // possible.
    if (!accept_word("PLACING")) {
      pos_ = saved;
      return parse_name_expression();
    }
    Node* placing = parse_expression();
    expect_word("FROM");
    Node* from = parse_expression();
    Node* length = nullptr;
    if (accept_word("FOR")) length = parse_expression();
    expect_symbol(")");
    return make(Kind::Overlay, {value, placing, from, length});
  }

 public:
  [[gnu::noinline]] Node* parse_function(Node* name) {
    std::array<Node*, k_function_slot_count> slots{};
    slots[k_function_name] = name;
    {
      next();
      Nest nest(*this);
      // The argument node exists even for `f()`, so the slot is filled for every call read here.
      slots[k_function_args] = parse_function_arguments(nullptr);
    }
    std::uint16_t tag = 0;
    // The clauses after the arguments are tried once each in this order; one that stands out of
    // order is left at the cursor.
    if (at_word("WITHIN") && at_word("GROUP", 1)) {
      next();
      next();
      expect_symbol("(");
      Nest nest(*this);
      expect_word("ORDER");
      expect_word("BY");
      Node* order = parse_order_by_list(Kind::WithinGroup);
      expect_symbol(")");
      slots[k_function_within] = order;
    }
    if (at_word("FILTER") && at_symbol("(", 1)) {
      next();
      next();
      Nest nest(*this);
      expect_word("WHERE");
      slots[k_function_filter] = parse_expression();
      expect_symbol(")");
    }
    if ((at_word("IGNORE") || at_word("RESPECT")) && at_word("NULLS", 1)) {
      // 1 stands for IGNORE NULLS and 2 for RESPECT NULLS behind the call; inside the parentheses
      // they become an ArgClause instead.
      tag = at_word("IGNORE") ? 1 : 2;
      next();
      next();
    }
    if (at_word("OVER")) {
      next();
      if (at_symbol("(")) {
        // The slot holds a WindowSpec for `OVER (...)` and an Identifier for the name of a window.
        slots[k_function_over] = parse_window_spec();
      } else {
        const Token window = peek();
        if (window.type != TokenType::Word && window.type != TokenType::QuotedIdent) fail_expected("a window");
        next();
        slots[k_function_over] = identifier_from(window);
      }
    }
    // A plain call ends after its arguments, so most calls do not pay for the window slots.
    std::size_t count = slots.size();
    while (count > 0 && slots[count - 1] == nullptr) --count;
    Node* node = make_node(arena_, Kind::Function, count);
    node->tag = tag;
    std::copy(slots.begin(), slots.begin() + static_cast<std::ptrdiff_t>(count), writable_slots(*node));
    return node;
  }

 private:
  // After the opening parenthesis; consumes the closing one.
  [[gnu::noinline]] Node* parse_function_arguments(Node* first) {
    const std::size_t mark = scratch_.size();
    std::uint8_t flags = 0;
    if (first == nullptr) {
      if (accept_word("DISTINCT")) flags = k_distinct;
      else if (at_word("ALL") && !at_symbol(")", 1) && !at_symbol(",", 1) && !at_symbol("(", 1)) {
        next();
        flags = k_all;
      }
    } else {
      scratch_.push_back(first);
    }
    // A query may stand as the only argument without its own parentheses, as in `ARRAY(SELECT x
    // FROM t)`. It is wrapped like a parenthesized one, so readers see one shape.
    if (scratch_.size() == mark && (at_word("SELECT") || at_word("WITH"))) {
      Node* query = parse_query();
      scratch_.push_back(make(Kind::Subquery, {query}));
    } else if (scratch_.size() > mark || !at_symbol(")")) {
      if (scratch_.size() == mark) scratch_.push_back(parse_function_argument());
      while (accept_symbol(",")) scratch_.push_back(parse_function_argument());
    }
    // The clauses are pushed behind the arguments and become children of the same node, told apart
    // by their kind.
    parse_argument_clauses();
    expect_symbol(")");
    Node* args = make_from(Kind::FunctionArgs, mark);
    args->flags = flags;
    return args;
  }

  // Clauses inside a call's parentheses, after its arguments.
  [[gnu::noinline]] void parse_argument_clauses() {
    while (true) {
      // Clauses may come in any order, and the loop ends at the first word that starts none.
      if (at_word("ORDER") && at_word("BY", 1)) {
        next();
        next();
        Node* order = parse_order_by_list(Kind::ArgOrderBy);
        scratch_.push_back(order);
      } else if (at_word("LIMIT")) {
        next();
        scratch_.push_back(make(Kind::ArgLimit, {parse_expression()}));
      } else if ((at_word("IGNORE") || at_word("RESPECT")) && at_word("NULLS", 1)) {
        const std::string text = upper_ascii(next().text) + " NULLS";
        next();
        scratch_.push_back(make(Kind::ArgClause, {}, arena_.copy(text)));
      } else if (at_word("SEPARATOR")) {
        next();
        const Token separator = next();
        scratch_.push_back(make(Kind::ArgClause, {}, arena_.copy("SEPARATOR " + std::string(separator.text))));
      } else if (at_word("ON") && at_word("OVERFLOW", 1)) {
        std::string text = "ON OVERFLOW";
        next();
        next();
        // Takes the words as they come up to the closing parenthesis, which the caller consumes.
        // At the end of the text the loop stops too, and the caller reports the missing
        // parenthesis.
        while (!at_symbol(")") && peek().type != TokenType::End) {
          text += " ";
          text.append(next().text);
        }
        scratch_.push_back(make(Kind::ArgClause, {}, arena_.copy(text)));
      } else if (at_word("HAVING") && (at_word("MIN", 1) || at_word("MAX", 1))) {
        next();
        // For `any_value(x HAVING MAX y)` the text is `HAVING MAX y`, with the expression as the
        // printer writes it.
        std::string text = "HAVING " + upper_ascii(next().text) + " " + expression_text();
        scratch_.push_back(make(Kind::ArgClause, {}, arena_.copy(text)));
      } else if (at_word("NULL") && at_word("ON", 1) && at_word("NULL", 2)) {
        next(), next(), next();
        scratch_.push_back(make(Kind::ArgClause, {}, "NULL ON NULL"));
      } else if (at_word("ABSENT") && at_word("ON", 1) && at_word("NULL", 2)) {
        next(), next(), next();
        scratch_.push_back(make(Kind::ArgClause, {}, "ABSENT ON NULL"));
      } else {
        break;
      }
    }
  }

  [[gnu::noinline]] Node* parse_function_argument() {
    // Tested first, since the expression parser would read `x -> x + 1` as an operator.
    if (lambda_ahead()) return parse_lambda();
    const Token token = peek();
    if ((token.type == TokenType::Word || token.type == TokenType::QuotedIdent) && (at_symbol("=>", 1) || at_symbol(":=", 1))) {
      next();
      // A copy of the operator token; its text is kept because `=>` and `:=` both lead here.
      const Token op = next();
      Node* name = identifier_from(token);
      Node* value = parse_expression();
      return make(Kind::NamedArg, {name, value}, op.text);
    }
    // DuckDB's COLUMNS(* EXCLUDE (a)) takes a star with its options.
    Node* argument = parse_expression();
    if (argument->kind == Kind::Wildcard) return parse_wildcard_options(argument);
    return argument;
  }

  [[gnu::noinline]] Node* parse_window_spec() {
    next();
    Nest nest(*this);
    Node* base = nullptr;
    // A first word that opens none of the window's clauses is the name of a window to build on, as
    // in `(w ORDER BY x)`.
    if ((peek().type == TokenType::Word || peek().type == TokenType::QuotedIdent) && !at_word("PARTITION") &&
        !at_word("ORDER") && !at_word("ROWS") && !at_word("RANGE") && !at_word("GROUPS")) {
      base = identifier_from(next());
    }
    Node* partition = nullptr;
    if (at_word("PARTITION") && at_word("BY", 1)) {
      next();
      next();
      const std::size_t mark = scratch_.size();
      do scratch_.push_back(parse_expression());
      while (accept_symbol(","));
      partition = make_from(Kind::List, mark);
    }
    Node* order = nullptr;
    if (at_word("ORDER") && at_word("BY", 1)) {
      next();
      next();
      order = parse_order_by_list(Kind::OrderBy);
    }
    Node* frame = nullptr;
    if (at_word("ROWS") || at_word("RANGE") || at_word("GROUPS")) {
      const Token units = next();
      const std::string_view unit_text = equals_keyword(units.text, "ROWS") ? "ROWS" : equals_keyword(units.text, "RANGE") ? "RANGE" : "GROUPS";
      Node* start = nullptr;
      // Stays empty for a frame with a single bound, such as `ROWS 5 PRECEDING`.
      Node* end = nullptr;
      if (accept_word("BETWEEN")) {
        start = parse_frame_bound();
        // The bounds are read at the additive level, so this AND is still at the cursor.
        expect_word("AND");
        end = parse_frame_bound();
      } else {
        start = parse_frame_bound();
      }
      Node* exclude = nullptr;
      if (at_word("EXCLUDE")) {
        next();
        // Collects the known words in whatever order they stand; their combination is not checked.
        std::string text = "EXCLUDE";
        while (peek().type == TokenType::Word && (at_word("CURRENT") || at_word("ROW") || at_word("GROUP") || at_word("TIES") ||
                                                  at_word("NO") || at_word("OTHERS"))) {
          text += " " + upper_ascii(next().text);
        }
        exclude = raw(text);
      }
      frame = make(Kind::WindowFrame, {start, end, exclude}, unit_text);
    }
    expect_symbol(")");
    // An empty `OVER ()` gives a WindowSpec without children.
    return make(Kind::WindowSpec, {base, partition, order, frame});
  }

  [[gnu::noinline]] Node* parse_frame_bound() {
    if (at_word("UNBOUNDED")) {
      next();
      // Bounds without a value have only a text, and those with one have it as their child.
      if (accept_word("PRECEDING")) return make(Kind::FrameBound, {}, "UNBOUNDED PRECEDING");
      expect_word("FOLLOWING");
      return make(Kind::FrameBound, {}, "UNBOUNDED FOLLOWING");
    }
    if (at_word("CURRENT") && at_word("ROW", 1)) {
      next();
      next();
      return make(Kind::FrameBound, {}, "CURRENT ROW");
    }
    Node* value = parse_additive();
    if (accept_word("PRECEDING")) return make(Kind::FrameBound, {value}, "PRECEDING");
    expect_word("FOLLOWING");
    return make(Kind::FrameBound, {value}, "FOLLOWING");
  }

  // Token texts and literal offsets point into this, so it must not move while the parser or the
  // tree is in use.
  std::string_view text_;
  const DialectSettings& dialect_;
  Arena& arena_;
  TokenStream& stream_;
  // An index into the token stream, not into the text.
  std::size_t pos_ = 0;
  std::size_t keep_ = static_cast<std::size_t>(-1);  // the lowest position a Keep may return to
  static constexpr std::size_t k_kept_behind = 16;   // tokens before the cursor that stay (pos_ -= 1)
  // Raised and lowered by Nest only.
  std::size_t depth_ = 0;
  std::size_t limit_;
  // Above zero while a colon belongs to a slice or a dictionary.
  int no_colon_path_ = 0;
  // Closing angle brackets already consumed as part of `>>` but not yet matched by their type.
  int pending_close_angle_ = 0;
  // Children waiting for their node. Every method works above the mark it took on entry, so
  // unfinished lists of outer methods lie safely below.
  std::vector<Node*> scratch_;
  static constexpr std::size_t k_recent_names = 4096;
  std::vector<Node*> recent_names_;  // by a hash of the name: the identifiers made last
  // Shared in the same way by open operator chains and by rows of prefix operators.
  std::vector<std::string_view> ops_;
  std::vector<ChainLeaf*> chunks_;          // literal chunks of the LiteralRuns being read
  std::vector<std::string_view> run_ops_;   // their operators, for runs whose operators differ
};

}  // namespace

// Declared in the named namespace, after the class: Parser::expression_text needs it, so its body
// follows below.
std::string print_sql(const Node& node);

namespace {

// Parses one expression for its extent and prints it. The nodes stay in the arena but are not
// linked into the tree.
std::string Parser::expression_text() { return print_sql(*parse_expression()); }

// Real nesting is bounded while parsing; this bound on the finished tree's depth is a second
// guard for every recursive walk over it. Iterative, so it cannot overflow itself.
// Depth first with one frame per level, so a node of a million children costs one frame.
bool tree_depth_within(const Node& root, std::size_t bound) {
  // A node and the place of the child to visit next, so a node is returned to after each child
  // without listing its children on the stack.
  struct Frame {
    const Node* node;
    std::uint32_t next;
  };
  if (bound == 0) return false;
  std::vector<Frame> stack{{&root, 0}};
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.node->count()) {
      stack.pop_back();
      continue;
    }
    // The place is advanced before the child is pushed. The push may move the frames, so top must
    // not be used after it.
    const Node* child = top.node->at(top.next++);
    if (child == nullptr) continue;
    // The stack's size is the depth of the current node. With a bound of 2, the root and its
    // children pass and a grandchild fails.
    if (stack.size() == bound) return false;
    stack.push_back({child, 0});
  }
  return true;
}

// Applies to the finished tree whatever nesting_limit the caller chose.
constexpr std::size_t k_tree_depth_bound = 2000;

}  // namespace

std::expected<Tree, ParseError> parse_statements(std::string_view sql, ParserDialect dialect, ParseOptions options) {
  Tree tree;
  // Nodes point into the text, so a borrowed one must outlive the returned tree; otherwise the
  // tree holds its own copy.
  const std::string_view text = options.borrow_text ? sql : tree.arena().copy(sql);
  const DialectSettings& settings_of = settings(dialect);
  try {
    // The stream and the parser end with this block, while nodes and copied texts belong to the
    // tree's arena and stay.
    TokenStream tokens(text, settings_of, tree.arena());
    Parser parser(text, settings_of, tree.arena(), tokens, options.nesting_limit);
    parser.parse_all(tree);
  } catch (const Failure& parse_failure) {
    return std::unexpected(ParseError{parse_failure.message});
  } catch (const std::bad_alloc&) {
    // Running out of memory is reported as a parse error like any other, so callers have one way
    // to handle failure.
    return std::unexpected(ParseError{std::string(k_prefix) + "out of memory"});
  }
  // Levels added without a Nest or a counted wrap show up here, before any recursive walk sees the
  // tree.
  for (const Node* statement : tree.statements()) {
    if (!tree_depth_within(*statement, k_tree_depth_bound)) {
      return std::unexpected(ParseError{std::string(k_prefix) + "recursion limit exceeded"});
    }
  }
  return tree;
}

std::expected<Tree, ParseError> parse_object_name(std::string_view text_in, ParserDialect dialect) {
  Tree tree;
  // Always copied, so the name may come from a short-lived string.
  const std::string_view text = tree.arena().copy(text_in);
  const DialectSettings& settings_of = settings(dialect);
  // The whole name is scanned first: a text that does not tokenize is no name, whatever follows it.
  {
    // A separate pass whose tokens are thrown away; the parser below scans the text again on
    // demand.
    std::vector<Token> all;
    TokenizeFailure failure;
    if (!tokenize(text, settings_of, tree.arena(), all, failure)) {
      return std::unexpected(ParseError{std::string(k_prefix) + failure.message + position_text(text, failure.offset)});
    }
  }
  try {
    TokenStream tokens(text, settings_of, tree.arena());
    Parser parser(text, settings_of, tree.arena(), tokens, k_default_nesting_limit);
    // The tree holds one statement, the ObjectName itself.
    tree.add_statement(parser.parse_lone_object_name());
  } catch (const Failure& parse_failure) {
    return std::unexpected(ParseError{parse_failure.message});
  }
  return tree;
}

std::expected<void, ParseError> check_tokens(std::string_view sql, ParserDialect dialect) {
  // Tokens and arena are dropped on return: only whether the text can be split into tokens is of
  // interest, not whether it parses.
  Arena arena;
  std::vector<Token> tokens;
  TokenizeFailure failure;
  if (!tokenize(sql, settings(dialect), arena, tokens, failure)) {
    return std::unexpected(ParseError{std::string(k_prefix) + failure.message + position_text(sql, failure.offset)});
  }
  return {};
}

}  // namespace nuv_provider_sqlparser::sql
