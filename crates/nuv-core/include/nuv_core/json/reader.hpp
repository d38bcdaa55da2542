#pragma once
// The strict JSON reader (RFC 8259) of nuv. `Cursor` is a pull reader over one document's text:
// typed readers walk it straight into their records, `parse` builds a `Value` tree with it.
// Every failure carries its kind and the line (from 1) and column (bytes within the line) where
// it was found. A byte-order mark is no whitespace and fails; invalid UTF-8 fails; skipping a
// value is iterative and has no depth limit, while building values counts nesting levels.

#include <nuv_core/json/text_source.hpp>
#include <nuv_core/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuv_core::json {

enum class ErrorKind : std::uint8_t {
  Syntax,
  InvalidType,
  InvalidValue,
  InvalidLength,
  MissingField,
  DuplicateField,
  RecursionLimit,
};

struct ParseError {
  ErrorKind kind = ErrorKind::Syntax;
  std::string message;  // one line, no position
  std::size_t line = 1;
  std::size_t column = 0;
};

// "{message} at line {line} column {column}".
std::string to_string(const ParseError& error);

// What comes next in the text, decided by its first byte.
enum class Token : std::uint8_t { ObjectBegin, ObjectEnd, ArrayBegin, ArrayEnd, String, Number, True, False, Null, End };

struct Number {
  enum class Type : std::uint8_t { Int, UInt, Double } type = Type::Int;
  std::int64_t int_value = 0;
  std::uint64_t uint_value = 0;
  double double_value = 0.0;
  bool integer_literal = false;  // written without fraction or exponent (also when too big for 64 bits)
};

// Levels a built value may open, counted from the document root; the 128th fails.
inline constexpr std::size_t k_max_depth = 127;

namespace detail {
// The token a byte starts, for the bytes that start one; `k_no_token` for white space and the rest.
inline constexpr std::uint8_t k_no_token = 0xFF;
inline constexpr auto k_token_of = [] {
  struct Table {
    std::uint8_t tokens[256];
  } table{};
  for (std::uint8_t& token : table.tokens) token = k_no_token;
  table.tokens[static_cast<unsigned char>('{')] = static_cast<std::uint8_t>(Token::ObjectBegin);
  table.tokens[static_cast<unsigned char>('}')] = static_cast<std::uint8_t>(Token::ObjectEnd);
  table.tokens[static_cast<unsigned char>('[')] = static_cast<std::uint8_t>(Token::ArrayBegin);
  table.tokens[static_cast<unsigned char>(']')] = static_cast<std::uint8_t>(Token::ArrayEnd);
  table.tokens[static_cast<unsigned char>('"')] = static_cast<std::uint8_t>(Token::String);
  table.tokens[static_cast<unsigned char>('t')] = static_cast<std::uint8_t>(Token::True);
  table.tokens[static_cast<unsigned char>('f')] = static_cast<std::uint8_t>(Token::False);
  table.tokens[static_cast<unsigned char>('n')] = static_cast<std::uint8_t>(Token::Null);
  table.tokens[static_cast<unsigned char>('-')] = static_cast<std::uint8_t>(Token::Number);
  for (char digit = '0'; digit <= '9'; ++digit) {
    table.tokens[static_cast<unsigned char>(digit)] = static_cast<std::uint8_t>(Token::Number);
  }
  return table;
}();
}  // namespace detail

class Cursor {
 public:
  // The text must outlive the cursor and every view it hands out.
  explicit Cursor(std::string_view text);
  // A text read as the cursor goes: the source must outlive the cursor and every view it hands
  // out. What is ready reaches well past each token the cursor starts on, so only a very long
  // string or number asks the source for more from within.
  explicit Cursor(TextSource& source);

  // The next token after whitespace, without consuming it. Fails at a byte that starts no token.
  // Typed readers ask before every value: when a token starts at the cursor or one space after
  // it, well inside what is ready, it is told here without a call.
  [[nodiscard]] std::expected<Token, ParseError> peek() {
    const std::size_t at = after_one_space();
    if (at < top_up_at_ && at < text_.size()) {
      const std::uint8_t token = detail::k_token_of.tokens[static_cast<unsigned char>(text_[at])];
      if (token != detail::k_no_token) {
        pos_ = at;
        return static_cast<Token>(token);
      }
    }
    return peek_after_white_space();
  }

  // Objects: begin_object consumes "{"; next_key returns the next member's name (valid until the
  // cursor moves on) and consumes the ":", or nullopt after consuming "}".
  [[nodiscard]] std::expected<void, ParseError> begin_object();
  [[nodiscard]] std::expected<std::optional<std::string_view>, ParseError> next_key();
  // Arrays: begin_array consumes "["; next_element is true when an element follows, false after "]".
  [[nodiscard]] std::expected<void, ParseError> begin_array();
  [[nodiscard]] std::expected<bool, ParseError> next_element();

  // Scalars. A string view is valid until the cursor reads the next string.
  [[nodiscard]] std::expected<std::string_view, ParseError> read_string_view() {
    const std::size_t at = after_one_space();
    if (at < top_up_at_ && at < text_.size() && text_[at] == '"') {
      pos_ = at;
      return scan_string();
    }
    return read_string_view_after_white_space();
  }
  [[nodiscard]] std::expected<std::string, ParseError> read_string();
  [[nodiscard]] std::expected<Number, ParseError> read_number();
  [[nodiscard]] std::expected<bool, ParseError> read_bool();
  [[nodiscard]] std::expected<void, ParseError> read_null();

  // Consumes one whole value, checking its syntax but building nothing; no depth limit.
  [[nodiscard]] std::expected<void, ParseError> skip_value();
  // Builds one value; `depth` is the number of levels already open above it.
  [[nodiscard]] std::expected<Value, ParseError> read_value(std::size_t depth = 0, std::size_t max_depth = k_max_depth);
  // After the root value: only whitespace may follow.
  [[nodiscard]] std::expected<void, ParseError> finish();

  // A failure at the next unread byte (or at the end), for typed readers' own checks.
  [[nodiscard]] ParseError error_here(ErrorKind kind, std::string message);
  // A failure just after the last consumed token, where a value that was read is judged.
  [[nodiscard]] ParseError error_after(ErrorKind kind, std::string message) const;
  // Describes the next value for an invalid-type message by its kind alone: "null", "string",
  // "integer", "floating point", "boolean `true`", "map", "sequence".
  [[nodiscard]] std::string describe_next();

  // From now on, gives the memory pages of the text back to the system once the cursor is well
  // past them, so a large document and what is read from it are not held in memory together.
  // Only for a text in writable memory of the caller's own (not a mapped file) that is read once,
  // front to back, and dropped afterwards: its bytes are gone. Failures still name their line and
  // column exactly. Pages go back when `passed` is called, which readers do between the elements
  // of a list or a map, when no view into the text is held. A source is handed the passed bytes
  // instead, to read what comes next into.
  void give_back_passed_text();
  void passed() {
    if (pos_ >= release_next_) release_passed();
  }

  [[nodiscard]] std::size_t offset() const { return pos_; }
  // The text ready so far: all of it unless the cursor reads from a source.
  [[nodiscard]] std::string_view text() const { return text_; }
  // The size the whole text is expected to have: the text's, or what its source expects.
  [[nodiscard]] std::size_t expected_size() const { return source_ != nullptr ? source_->expected_size() : text_.size(); }

 private:
  void skip_whitespace();
  // The cursor's offset, past one space if one stands there (as after most `:` and `,`).
  [[nodiscard]] std::size_t after_one_space() const {
    return pos_ < text_.size() && text_[pos_] == ' ' ? pos_ + 1 : pos_;
  }
  [[nodiscard]] std::expected<Token, ParseError> peek_after_white_space();
  [[nodiscard]] std::expected<std::string_view, ParseError> read_string_view_after_white_space();
  void top_up();
  [[nodiscard]] bool grow(std::size_t wanted);
  void set_text(std::string_view text);
  void ready_number();
  [[nodiscard]] ParseError error_at(std::size_t consumed, ErrorKind kind, std::string message) const;
  [[nodiscard]] ParseError error_at(std::size_t consumed, ErrorKind kind, const char* message) const;
  [[nodiscard]] bool take_plain_string(std::string_view& text);
  [[nodiscard]] std::expected<std::string_view, ParseError> scan_string_slow(std::size_t start);
  [[nodiscard]] std::expected<std::string_view, ParseError> scan_string();
  [[nodiscard]] std::expected<void, ParseError> expect_literal(std::string_view literal);
  [[nodiscard]] std::expected<void, ParseError> skip_any_value();
  [[nodiscard]] std::expected<void, ParseError> next_item(bool& first, bool& more, char close);
  [[nodiscard]] std::expected<std::string_view, ParseError> member_name();
  void release_passed();

  // The value builder behind read_value: false with `failure_` set when the text is not valid.
  [[nodiscard]] bool build(Value& out, std::size_t depth, std::size_t max_depth);
  [[nodiscard]] bool build_array(Value& out, std::size_t depth, std::size_t max_depth);
  [[nodiscard]] bool build_object(Value& out, std::size_t depth, std::size_t max_depth);
  [[nodiscard]] bool build_number(Value& out);
  [[nodiscard]] bool fail(ParseError error);
  [[nodiscard]] bool has_repeated_name(const Member* members, std::size_t count);

  std::string_view text_;
  // Where the text comes from, null for a text given whole; `ended_` once it has all come.
  TextSource* source_ = nullptr;
  bool ended_ = true;
  // Whether the innermost open container's first element or member is still to come: only the
  // innermost can be waiting for its first, since a container opens only as a value of its parent.
  bool first_pending_ = false;
  std::size_t pos_ = 0;
  // From this offset on, what is ready is short of the look-ahead: more is asked of the source
  // (never, for a text given whole or once the source has ended).
  std::size_t top_up_at_ = static_cast<std::size_t>(-1);
  std::size_t last_end_ = 0;  // offset just after the last consumed token
  std::string scratch_;      // decoded strings that held escapes
  // Per nesting level of read_value: members and items gathered before the container is sized exactly.
  std::vector<std::vector<Member>> member_scratch_;
  std::vector<std::vector<Value>> item_scratch_;
  std::vector<std::uint32_t> name_slots_;  // the check for repeated names in large objects
  std::optional<ParseError> failure_;
  // Pages given back: the text below `released_` is gone; `lines_released_` line feeds stood
  // there, the last one ending at `line_start_released_`.
  std::size_t release_next_ = static_cast<std::size_t>(-1);
  std::size_t released_ = 0;
  std::size_t lines_released_ = 0;
  std::size_t line_start_released_ = 0;
};

// Reads an array of strings at the cursor.
[[nodiscard]] std::expected<std::vector<std::string>, ParseError> read_string_array(Cursor& cursor);

// Reads a whole document into a value tree (at most `max_depth` levels).
[[nodiscard]] std::expected<Value, ParseError> parse(std::string_view text, std::size_t max_depth = k_max_depth);
// The same for a large text the caller drops afterwards: its pages are given back as the tree
// grows (see `Cursor::give_back_passed_text`), so `text` holds garbage afterwards.
[[nodiscard]] std::expected<Value, ParseError> parse_consuming(std::string& text, std::size_t max_depth = k_max_depth);

}  // namespace nuv_core::json
