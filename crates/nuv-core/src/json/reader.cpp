#include <nuv_core/json/reader.hpp>

#include "json/key_hash.hpp"
#include "json/scan.hpp"

#include <nuv_core/text/utf8.hpp>

#include <fmt/format.h>

#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>

#include <sys/mman.h>
#include <unistd.h>

namespace nuv_core::json {

namespace {

constexpr bool is_digit(char byte) { return byte >= '0' && byte <= '9'; }

int hex_value(char byte) {
  if (byte >= '0' && byte <= '9') return byte - '0';
  if (byte >= 'a' && byte <= 'f') return byte - 'a' + 10;
  if (byte >= 'A' && byte <= 'F') return byte - 'A' + 10;
  return -1;
}

// Objects up to this size are checked for a repeated name pair by pair; larger ones by hashing.
constexpr std::size_t k_pairwise_names = 8;

// Pages go back in whole steps of this many bytes, aligned to it: one huge page, so what is read
// next can soon take the pages the text held instead of fresh ones, which cost far more where a
// page fault is dear.
constexpr std::size_t k_release_step = std::size_t{2} << 20;

// A cursor reading from a source keeps at least this much text ready past the start of each token,
// so that every token but a string or number this long lies wholly in what is ready.
constexpr std::size_t k_look_ahead = std::size_t{64} << 10;

constexpr bool is_number_byte(char byte) {
  return is_digit(byte) || byte == '-' || byte == '+' || byte == '.' || byte == 'e' || byte == 'E';
}

const char k_control_character[] = "control character (\\u0000-\\u001F) found while parsing a string";

// The length of the number `text` starts with when it is an integer or a decimal fraction short
// enough that it can only be read (never out of range), followed by a byte that is no part of a
// number; 0 for anything else, which the number reader judges.
std::size_t plain_number_length(std::string_view text) {
  constexpr std::size_t k_most = 300;
  std::size_t at = text.starts_with('-') ? 1 : 0;
  const std::size_t first_digit = at;
  while (at < text.size() && at <= k_most && is_digit(text[at])) ++at;
  const std::size_t digits = at - first_digit;
  if (digits == 0 || (digits > 1 && text[first_digit] == '0')) return 0;
  if (at < text.size() && text[at] == '.') {
    const std::size_t fraction = ++at;
    while (at < text.size() && at <= k_most && is_digit(text[at])) ++at;
    if (at == fraction) return 0;
  }
  if (at >= text.size() || at > k_most || is_number_byte(text[at])) return 0;
  return at;
}

}  // namespace

std::string to_string(const ParseError& error) {
  return fmt::format("{} at line {} column {}", error.message, error.line, error.column);
}

Cursor::Cursor(std::string_view text) : text_(text) {}

Cursor::Cursor(TextSource& source) : source_(&source), ended_(false) { set_text(source.more(0)); }

void Cursor::set_text(std::string_view text) {
  text_ = text;
  if (ended_) {
    top_up_at_ = static_cast<std::size_t>(-1);
  } else {
    top_up_at_ = text.size() >= k_look_ahead ? text.size() - k_look_ahead + 1 : 0;
  }
}

// Inlined: it runs before every token.
[[gnu::always_inline]] inline void Cursor::skip_whitespace() {
  pos_ = static_cast<std::size_t>(detail::skip_white_space(text_.data() + pos_, text_.data() + text_.size()) -
                                  text_.data());
  if (pos_ >= top_up_at_) [[unlikely]] top_up();
}

// Near the end of what is ready: more of a source's text, so the next token lies in what is ready.
[[gnu::noinline]] void Cursor::top_up() {
  while (text_.size() - pos_ < k_look_ahead && grow(k_look_ahead)) {
    pos_ = static_cast<std::size_t>(detail::skip_white_space(text_.data() + pos_, text_.data() + text_.size()) -
                                    text_.data());
  }
}

// Makes at least `wanted` more bytes of a source's text ready; false when none came (the text has
// ended, or was given whole). The text keeps its first byte, so every view stays valid.
bool Cursor::grow(std::size_t wanted) {
  if (ended_) return false;
  const std::size_t had = text_.size();
  const std::string_view ready = source_->more(wanted);
  if (ready.size() <= had) ended_ = true;
  set_text(ready);
  return !ended_;
}

// Before a number is read from a source: the text is ready past its last byte.
void Cursor::ready_number() {
  std::size_t at = pos_;
  while (true) {
    while (at < text_.size() && is_number_byte(text_[at])) ++at;
    if (at < text_.size() || !grow(at - pos_ + 1)) return;
  }
}

// Out of the way of the paths that read valid text.
[[gnu::cold, gnu::noinline]] ParseError Cursor::error_at(std::size_t consumed, ErrorKind kind,
                                                         const char* message) const {
  return error_at(consumed, kind, std::string(message));
}

[[gnu::cold]] ParseError Cursor::error_at(std::size_t consumed, ErrorKind kind, std::string message) const {
  if (consumed > text_.size()) consumed = text_.size();
  // Line feeds in the text given back were counted before it went.
  const bool after_released = consumed >= released_;
  std::size_t line = 1 + (after_released ? lines_released_ : 0);
  std::size_t line_start = after_released ? line_start_released_ : 0;
  const char* begin = text_.data();
  const char* cursor = begin + (after_released ? released_ : 0);
  const char* end = begin + consumed;
  while (cursor < end) {
    const void* found = std::memchr(cursor, '\n', static_cast<std::size_t>(end - cursor));
    if (found == nullptr) break;
    const char* newline = static_cast<const char*>(found);
    ++line;
    line_start = static_cast<std::size_t>(newline - begin) + 1;
    cursor = newline + 1;
  }
  return ParseError{kind, std::move(message), line, consumed - line_start};
}

ParseError Cursor::error_here(ErrorKind kind, std::string message) {
  skip_whitespace();
  return error_at(pos_ < text_.size() ? pos_ + 1 : pos_, kind, std::move(message));
}

ParseError Cursor::error_after(ErrorKind kind, std::string message) const {
  return error_at(last_end_, kind, std::move(message));
}

void Cursor::give_back_passed_text() { release_next_ = released_ + k_release_step; }

void Cursor::release_passed() {
  // Keep a page of margin behind the cursor, and count the line feeds before they go. What goes
  // ends at a step boundary, so each release after the first starts at one as well: giving back
  // part of a huge page splits it, and its small pages could not be taken again as a huge page.
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t unit = page > k_release_step ? page : k_release_step;
  const auto base = reinterpret_cast<std::uintptr_t>(text_.data());
  const std::uintptr_t from = (base + released_ + page - 1) / page * page;
  const std::uintptr_t to = (base + (pos_ > page ? pos_ - page : 0)) / unit * unit;
  release_next_ = pos_ + k_release_step;
  if (to <= from) return;
  const std::size_t new_released = static_cast<std::size_t>(to - base);
  const detail::LineFeeds feeds = detail::count_line_feeds(text_.data() + released_, text_.data() + new_released);
  if (feeds.count > 0) {
    lines_released_ += feeds.count;
    line_start_released_ = released_ + feeds.after_last;
  }
  if (source_ != nullptr) {
    source_->passed(static_cast<std::size_t>(from - base), new_released);
  } else {
    ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
  }
  released_ = new_released;
}

std::expected<Token, ParseError> Cursor::peek_after_white_space() {
  skip_whitespace();
  if (pos_ >= text_.size()) return Token::End;
  switch (text_[pos_]) {
    case '{': return Token::ObjectBegin;
    case '}': return Token::ObjectEnd;
    case '[': return Token::ArrayBegin;
    case ']': return Token::ArrayEnd;
    case '"': return Token::String;
    case 't': return Token::True;
    case 'f': return Token::False;
    case 'n': return Token::Null;
    default:
      if (text_[pos_] == '-' || is_digit(text_[pos_])) return Token::Number;
      return std::unexpected(error_at(pos_ + 1, ErrorKind::Syntax, "expected value"));
  }
}

std::expected<void, ParseError> Cursor::begin_object() {
  skip_whitespace();
  if (pos_ >= text_.size()) return std::unexpected(error_at(pos_, ErrorKind::Syntax, "EOF while parsing a value"));
  if (text_[pos_] != '{') return std::unexpected(error_at(pos_ + 1, ErrorKind::InvalidType, "expected an object"));
  ++pos_;
  last_end_ = pos_;
  first_pending_ = true;
  return {};
}

std::expected<void, ParseError> Cursor::begin_array() {
  skip_whitespace();
  if (pos_ >= text_.size()) return std::unexpected(error_at(pos_, ErrorKind::Syntax, "EOF while parsing a value"));
  if (text_[pos_] != '[') return std::unexpected(error_at(pos_ + 1, ErrorKind::InvalidType, "expected an array"));
  ++pos_;
  last_end_ = pos_;
  first_pending_ = true;
  return {};
}

// Before the next item of an open container: consumes the separator before it, or the closing
// bracket. `more` is true when an item follows; `first` says whether none has been read yet.
[[gnu::always_inline]] inline std::expected<void, ParseError> Cursor::next_item(bool& first, bool& more, char close) {
  const bool is_object = close == '}';
  skip_whitespace();
  if (pos_ >= text_.size()) {
    return std::unexpected(
        error_at(pos_, ErrorKind::Syntax, is_object ? "EOF while parsing an object" : "EOF while parsing a list"));
  }
  if (text_[pos_] == close) {
    ++pos_;
    last_end_ = pos_;
    more = false;
    return {};
  }
  if (first) {
    first = false;
  } else {
    if (text_[pos_] != ',') {
      return std::unexpected(
          error_at(pos_ + 1, ErrorKind::Syntax, is_object ? "expected `,` or `}`" : "expected `,` or `]`"));
    }
    ++pos_;
    skip_whitespace();
    if (pos_ >= text_.size()) {
      return std::unexpected(
          error_at(pos_, ErrorKind::Syntax, is_object ? "EOF while parsing an object" : "EOF while parsing a list"));
    }
    if (text_[pos_] == '}' || text_[pos_] == ']') {
      return std::unexpected(error_at(pos_ + 1, ErrorKind::Syntax, "trailing comma"));
    }
  }
  more = true;
  return {};
}

// At a string's opening quote: most strings are plain text that ends in what is ready, which is
// taken here (true, `text` set); anything else is left as it was for `scan_string_slow`.
[[gnu::always_inline]] inline bool Cursor::take_plain_string(std::string_view& text) {
  const std::size_t start = pos_ + 1;
  const char* const data = text_.data();
  const char* const end = data + text_.size();
  const char* const stop = detail::find_string_stop(data + start, end);
  if (stop >= end || *stop != '"') return false;
  text = std::string_view(data + start, static_cast<std::size_t>(stop - data) - start);
  pos_ = static_cast<std::size_t>(stop - data) + 1;
  last_end_ = pos_;
  return true;
}

// A member's name and the ":" after it; the name is valid until the cursor reads the next string.
[[gnu::always_inline]] inline std::expected<std::string_view, ParseError> Cursor::member_name() {
  if (text_[pos_] != '"') return std::unexpected(error_at(pos_ + 1, ErrorKind::Syntax, "key must be a string"));
  std::string_view key;
  if (!take_plain_string(key)) {
    auto escaped = scan_string_slow(pos_ + 1);
    if (!escaped) return std::unexpected(std::move(escaped.error()));
    key = *escaped;
  }
  skip_whitespace();
  if (pos_ >= text_.size()) return std::unexpected(error_at(pos_, ErrorKind::Syntax, "EOF while parsing an object"));
  if (text_[pos_] != ':') return std::unexpected(error_at(pos_ + 1, ErrorKind::Syntax, "expected `:`"));
  ++pos_;
  return key;
}

// next_key and next_element take the steps of next_item, written out for their one container
// kind: they run between all the members and elements that typed readers read.
std::expected<std::optional<std::string_view>, ParseError> Cursor::next_key() {
  skip_whitespace();
  if (pos_ >= text_.size()) return std::unexpected(error_at(pos_, ErrorKind::Syntax, "EOF while parsing an object"));
  if (text_[pos_] == '}') {
    ++pos_;
    last_end_ = pos_;
    first_pending_ = false;
    return std::optional<std::string_view>{};
  }
  if (first_pending_) {
    first_pending_ = false;
  } else {
    if (text_[pos_] != ',') return std::unexpected(error_at(pos_ + 1, ErrorKind::Syntax, "expected `,` or `}`"));
    ++pos_;
    skip_whitespace();
    if (pos_ >= text_.size()) return std::unexpected(error_at(pos_, ErrorKind::Syntax, "EOF while parsing an object"));
    if (text_[pos_] == '}' || text_[pos_] == ']') {
      return std::unexpected(error_at(pos_ + 1, ErrorKind::Syntax, "trailing comma"));
    }
  }
  auto key = member_name();
  if (!key) return std::unexpected(std::move(key.error()));
  // Made in place: a temporary optional copied into the result costs a stall on its flag.
  return std::expected<std::optional<std::string_view>, ParseError>(std::in_place, std::in_place, key->data(),
                                                                    key->size());
}

std::expected<bool, ParseError> Cursor::next_element() {
  skip_whitespace();
  if (pos_ >= text_.size()) return std::unexpected(error_at(pos_, ErrorKind::Syntax, "EOF while parsing a list"));
  if (text_[pos_] == ']') {
    ++pos_;
    last_end_ = pos_;
    first_pending_ = false;
    return false;
  }
  if (first_pending_) {
    first_pending_ = false;
    return true;
  }
  if (text_[pos_] != ',') return std::unexpected(error_at(pos_ + 1, ErrorKind::Syntax, "expected `,` or `]`"));
  ++pos_;
  skip_whitespace();
  if (pos_ >= text_.size()) return std::unexpected(error_at(pos_, ErrorKind::Syntax, "EOF while parsing a list"));
  if (text_[pos_] == '}' || text_[pos_] == ']') {
    return std::unexpected(error_at(pos_ + 1, ErrorKind::Syntax, "trailing comma"));
  }
  return true;
}

std::expected<std::string_view, ParseError> Cursor::scan_string() {
  std::string_view text;
  if (take_plain_string(text)) [[likely]] return text;
  return scan_string_slow(pos_ + 1);
}

// A string with escapes or bytes from 0x80, or one that reaches past what is ready; `start` is just
// after its opening quote.
std::expected<std::string_view, ParseError> Cursor::scan_string_slow(std::size_t start) {
  pos_ = start;
  // A source's text may grow while the string is scanned; its first byte stays where it is.
  const char* data = text_.data();
  std::size_t size = text_.size();
  // Bytes that must be ready at `pos_` before a byte sequence is judged there, when they exist.
  const auto need = [&](std::size_t bytes) {
    if (size - pos_ < bytes && grow(bytes)) size = text_.size();
  };
  bool has_escapes = false;
  while (true) {
    pos_ = static_cast<std::size_t>(detail::find_string_stop(data + pos_, data + size) - data);
    if (pos_ >= size) {
      if (grow(k_look_ahead)) {
        size = text_.size();
        continue;
      }
      return std::unexpected(error_at(size, ErrorKind::Syntax, "EOF while parsing a string"));
    }
    const unsigned char byte = static_cast<unsigned char>(data[pos_]);
    if (byte == '"') break;
    if (byte == '\\') {
      has_escapes = true;
      break;
    }
    if (byte < 0x20) return std::unexpected(error_at(pos_ + 1, ErrorKind::Syntax, k_control_character));
    need(4);
    const std::size_t length = text::valid_sequence_length(text_.substr(pos_));
    if (length == 0) return std::unexpected(error_at(pos_ + 1, ErrorKind::Syntax, "invalid UTF-8 in string"));
    pos_ += length;
  }
  if (!has_escapes) {
    const std::string_view view = text_.substr(start, pos_ - start);
    ++pos_;
    last_end_ = pos_;
    return view;
  }
  // Slow path: decode escapes into the scratch buffer.
  scratch_.assign(data + start, pos_ - start);
  while (true) {
    need(12);  // the longest escape: a surrogate pair
    if (pos_ >= size) return std::unexpected(error_at(size, ErrorKind::Syntax, "EOF while parsing a string"));
    const unsigned char byte = static_cast<unsigned char>(data[pos_]);
    if (byte == '"') {
      ++pos_;
      break;
    }
    if (byte == '\\') {
      if (pos_ + 1 >= size) return std::unexpected(error_at(size, ErrorKind::Syntax, "EOF while parsing a string"));
      const char escape = data[pos_ + 1];
      pos_ += 2;
      switch (escape) {
        case '"': scratch_.push_back('"'); break;
        case '\\': scratch_.push_back('\\'); break;
        case '/': scratch_.push_back('/'); break;
        case 'b': scratch_.push_back('\b'); break;
        case 'f': scratch_.push_back('\f'); break;
        case 'n': scratch_.push_back('\n'); break;
        case 'r': scratch_.push_back('\r'); break;
        case 't': scratch_.push_back('\t'); break;
        case 'u': {
          const auto read_hex4 = [&](std::size_t at) -> int {
            if (at + 4 > size) return -2;
            int code = 0;
            for (std::size_t offset = 0; offset < 4; ++offset) {
              const int digit = hex_value(data[at + offset]);
              if (digit < 0) return -1;
              code = code * 16 + digit;
            }
            return code;
          };
          const int first = read_hex4(pos_);
          if (first == -2) return std::unexpected(error_at(size, ErrorKind::Syntax, "EOF while parsing a string"));
          if (first < 0) return std::unexpected(error_at(pos_ + 1, ErrorKind::Syntax, "invalid escape"));
          pos_ += 4;
          char32_t code_point = static_cast<char32_t>(first);
          if (first >= 0xDC00 && first <= 0xDFFF) {
            return std::unexpected(error_at(pos_, ErrorKind::Syntax, "lone trailing surrogate in hex escape"));
          }
          if (first >= 0xD800 && first <= 0xDBFF) {
            if (pos_ + 2 > size || data[pos_] != '\\' || data[pos_ + 1] != 'u') {
              return std::unexpected(error_at(pos_, ErrorKind::Syntax, "lone leading surrogate in hex escape"));
            }
            const int second = read_hex4(pos_ + 2);
            if (second == -2) return std::unexpected(error_at(size, ErrorKind::Syntax, "EOF while parsing a string"));
            if (second < 0xDC00 || second > 0xDFFF) {
              return std::unexpected(error_at(pos_ + 2, ErrorKind::Syntax, "lone leading surrogate in hex escape"));
            }
            pos_ += 6;
            code_point = 0x10000 + ((static_cast<char32_t>(first) - 0xD800) << 10) +
                         (static_cast<char32_t>(second) - 0xDC00);
          }
          text::append_code_point(scratch_, code_point);
          break;
        }
        default: return std::unexpected(error_at(pos_, ErrorKind::Syntax, "invalid escape"));
      }
      continue;
    }
    if (byte < 0x20) return std::unexpected(error_at(pos_ + 1, ErrorKind::Syntax, k_control_character));
    if (byte < 0x80) {
      // Copy the plain run up to the next byte that needs a look.
      const char* stop = detail::find_string_stop(data + pos_ + 1, data + size);
      scratch_.append(data + pos_, stop);
      pos_ = static_cast<std::size_t>(stop - data);
      continue;
    }
    const std::size_t length = text::valid_sequence_length(text_.substr(pos_));
    if (length == 0) return std::unexpected(error_at(pos_ + 1, ErrorKind::Syntax, "invalid UTF-8 in string"));
    scratch_.append(data + pos_, length);
    pos_ += length;
  }
  last_end_ = pos_;
  return std::string_view(scratch_);
}

std::expected<std::string_view, ParseError> Cursor::read_string_view_after_white_space() {
  skip_whitespace();
  if (pos_ >= text_.size()) return std::unexpected(error_at(pos_, ErrorKind::Syntax, "EOF while parsing a value"));
  if (text_[pos_] != '"') return std::unexpected(error_at(pos_ + 1, ErrorKind::InvalidType, "expected a string"));
  return scan_string();
}

std::expected<std::string, ParseError> Cursor::read_string() {
  auto view = read_string_view();
  if (!view) return std::unexpected(view.error());
  return std::string(*view);
}

std::expected<Number, ParseError> Cursor::read_number() {
  skip_whitespace();
  if (!ended_) ready_number();
  const std::size_t size = text_.size();
  if (pos_ >= size) return std::unexpected(error_at(pos_, ErrorKind::Syntax, "EOF while parsing a value"));
  const std::size_t start = pos_;
  const char* data = text_.data();
  bool negative = false;
  if (data[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  if (pos_ >= size) return std::unexpected(error_at(pos_, ErrorKind::Syntax, "EOF while parsing a value"));
  if (!is_digit(data[pos_])) {
    const ErrorKind kind = negative ? ErrorKind::Syntax : ErrorKind::InvalidType;
    return std::unexpected(error_at(pos_ + 1, kind, negative ? "invalid number" : "expected a number"));
  }
  std::uint64_t magnitude = 0;
  bool overflow = false;
  if (data[pos_] == '0') {
    ++pos_;
    if (pos_ < size && is_digit(data[pos_])) {
      return std::unexpected(error_at(pos_ + 1, ErrorKind::Syntax, "invalid number"));
    }
  } else {
    while (pos_ < size && is_digit(data[pos_])) {
      const std::uint64_t digit = static_cast<std::uint64_t>(data[pos_] - '0');
      if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
      if (!overflow) magnitude = magnitude * 10 + digit;
      ++pos_;
    }
  }
  bool is_float = false;
  if (pos_ < size && data[pos_] == '.') {
    is_float = true;
    ++pos_;
    if (pos_ >= size) return std::unexpected(error_at(pos_, ErrorKind::Syntax, "EOF while parsing a value"));
    if (!is_digit(data[pos_])) return std::unexpected(error_at(pos_ + 1, ErrorKind::Syntax, "invalid number"));
    while (pos_ < size && is_digit(data[pos_])) ++pos_;
  }
  if (pos_ < size && (data[pos_] == 'e' || data[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    if (pos_ < size && (data[pos_] == '+' || data[pos_] == '-')) ++pos_;
    if (pos_ >= size) return std::unexpected(error_at(pos_, ErrorKind::Syntax, "EOF while parsing a value"));
    if (!is_digit(data[pos_])) return std::unexpected(error_at(pos_ + 1, ErrorKind::Syntax, "invalid number"));
    while (pos_ < size && is_digit(data[pos_])) ++pos_;
  }
  last_end_ = pos_;
  Number number;
  number.integer_literal = !is_float;
  if (!is_float && !overflow) {
    if (!negative) {
      if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        number.type = Number::Type::Int;
        number.int_value = static_cast<std::int64_t>(magnitude);
      } else {
        number.type = Number::Type::UInt;
        number.uint_value = magnitude;
      }
      return number;
    }
    if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
      number.type = Number::Type::Int;
      number.int_value = magnitude == static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1
                             ? std::numeric_limits<std::int64_t>::min()
                             : -static_cast<std::int64_t>(magnitude);
      return number;
    }
  }
  double value = 0.0;
  const auto [end, error] = std::from_chars(data + start, data + pos_, value);
  if (error == std::errc::result_out_of_range) {
    return std::unexpected(error_at(pos_, ErrorKind::Syntax, "number out of range"));
  }
  if (error != std::errc() || end != data + pos_) {
    return std::unexpected(error_at(pos_, ErrorKind::Syntax, "invalid number"));
  }
  number.type = Number::Type::Double;
  number.double_value = value;
  return number;
}

std::expected<void, ParseError> Cursor::expect_literal(std::string_view literal) {
  if (text_.substr(pos_).starts_with(literal)) [[likely]] {
    pos_ += literal.size();
    last_end_ = pos_;
    return {};
  }
  for (std::size_t index = 0; index < literal.size(); ++index) {
    if (pos_ + index >= text_.size()) {
      return std::unexpected(error_at(text_.size(), ErrorKind::Syntax, "EOF while parsing a value"));
    }
    if (text_[pos_ + index] != literal[index]) {
      return std::unexpected(error_at(pos_ + index + 1, ErrorKind::Syntax, "expected ident"));
    }
  }
  pos_ += literal.size();
  last_end_ = pos_;
  return {};
}

std::expected<bool, ParseError> Cursor::read_bool() {
  skip_whitespace();
  if (pos_ >= text_.size()) return std::unexpected(error_at(pos_, ErrorKind::Syntax, "EOF while parsing a value"));
  if (text_[pos_] == 't') {
    if (auto done = expect_literal("true"); !done) return std::unexpected(done.error());
    return true;
  }
  if (text_[pos_] == 'f') {
    if (auto done = expect_literal("false"); !done) return std::unexpected(done.error());
    return false;
  }
  return std::unexpected(error_at(pos_ + 1, ErrorKind::InvalidType, "expected a boolean"));
}

std::expected<void, ParseError> Cursor::read_null() {
  skip_whitespace();
  if (pos_ >= text_.size()) return std::unexpected(error_at(pos_, ErrorKind::Syntax, "EOF while parsing a value"));
  if (text_[pos_] != 'n') return std::unexpected(error_at(pos_ + 1, ErrorKind::InvalidType, "expected null"));
  return expect_literal("null");
}

std::expected<void, ParseError> Cursor::skip_value() {
  // Most values skipped are a literal, a plain string or an empty container: taken whole here when
  // they are, and left to the steps below with nothing consumed when they are not.
  skip_whitespace();
  if (pos_ < text_.size()) {
    const std::string_view rest = text_.substr(pos_);
    std::size_t length = 0;
    switch (rest.front()) {
      case 'n': length = rest.starts_with("null") ? 4 : 0; break;
      case 't': length = rest.starts_with("true") ? 4 : 0; break;
      case 'f': length = rest.starts_with("false") ? 5 : 0; break;
      case '{': length = rest.starts_with("{}") ? 2 : 0; break;
      case '[': length = rest.starts_with("[]") ? 2 : 0; break;
      case '"': {
        auto skipped = scan_string();
        if (!skipped) return std::unexpected(std::move(skipped.error()));
        return {};
      }
      default: length = plain_number_length(rest); break;
    }
    if (length > 0) {
      pos_ += length;
      last_end_ = pos_;
      return {};
    }
  }
  return skip_any_value();
}

// skip_value's steps for any value: kept apart, so that the short paths above set up nothing.
std::expected<void, ParseError> Cursor::skip_any_value() {
  // Open containers as '{' or '['; a plain vector, so depth is bounded only by memory.
  std::string open;
  while (true) {
    // A value is expected here.
    auto token = peek();
    if (!token) return std::unexpected(token.error());
    bool value_done = true;
    switch (*token) {
      case Token::End: return std::unexpected(error_at(pos_, ErrorKind::Syntax, "EOF while parsing a value"));
      case Token::ObjectEnd:
      case Token::ArrayEnd: return std::unexpected(error_at(pos_ + 1, ErrorKind::Syntax, "expected value"));
      case Token::ObjectBegin: {
        ++pos_;
        skip_whitespace();
        if (pos_ < text_.size() && text_[pos_] == '}') {
          ++pos_;
          break;
        }
        open.push_back('{');
        if (pos_ >= text_.size()) return std::unexpected(error_at(pos_, ErrorKind::Syntax, "EOF while parsing an object"));
        if (text_[pos_] != '"') return std::unexpected(error_at(pos_ + 1, ErrorKind::Syntax, "key must be a string"));
        if (auto key = scan_string(); !key) return std::unexpected(key.error());
        skip_whitespace();
        if (pos_ >= text_.size()) return std::unexpected(error_at(pos_, ErrorKind::Syntax, "EOF while parsing an object"));
        if (text_[pos_] != ':') return std::unexpected(error_at(pos_ + 1, ErrorKind::Syntax, "expected `:`"));
        ++pos_;
        value_done = false;
        break;
      }
      case Token::ArrayBegin: {
        ++pos_;
        skip_whitespace();
        if (pos_ < text_.size() && text_[pos_] == ']') {
          ++pos_;
          break;
        }
        open.push_back('[');
        value_done = false;
        break;
      }
      case Token::String:
        if (auto skipped = scan_string(); !skipped) return std::unexpected(skipped.error());
        break;
      case Token::Number:
        if (auto skipped = read_number(); !skipped) return std::unexpected(skipped.error());
        break;
      case Token::True:
        if (auto skipped = expect_literal("true"); !skipped) return std::unexpected(skipped.error());
        break;
      case Token::False:
        if (auto skipped = expect_literal("false"); !skipped) return std::unexpected(skipped.error());
        break;
      case Token::Null:
        if (auto skipped = expect_literal("null"); !skipped) return std::unexpected(skipped.error());
        break;
    }
    if (!value_done) continue;
    // After a complete value: close containers or move to the next item.
    while (true) {
      if (open.empty()) {
        last_end_ = pos_;
        return {};
      }
      const bool in_object = open.back() == '{';
      skip_whitespace();
      if (pos_ >= text_.size()) {
        return std::unexpected(
            error_at(pos_, ErrorKind::Syntax, in_object ? "EOF while parsing an object" : "EOF while parsing a list"));
      }
      const char next = text_[pos_];
      if (next == (in_object ? '}' : ']')) {
        ++pos_;
        open.pop_back();
        continue;
      }
      if (next != ',') {
        return std::unexpected(
            error_at(pos_ + 1, ErrorKind::Syntax, in_object ? "expected `,` or `}`" : "expected `,` or `]`"));
      }
      ++pos_;
      skip_whitespace();
      if (pos_ < text_.size() && (text_[pos_] == '}' || text_[pos_] == ']')) {
        return std::unexpected(error_at(pos_ + 1, ErrorKind::Syntax, "trailing comma"));
      }
      if (in_object) {
        if (pos_ >= text_.size()) return std::unexpected(error_at(pos_, ErrorKind::Syntax, "EOF while parsing an object"));
        if (text_[pos_] != '"') return std::unexpected(error_at(pos_ + 1, ErrorKind::Syntax, "key must be a string"));
        if (auto key = scan_string(); !key) return std::unexpected(key.error());
        skip_whitespace();
        if (pos_ >= text_.size()) return std::unexpected(error_at(pos_, ErrorKind::Syntax, "EOF while parsing an object"));
        if (text_[pos_] != ':') return std::unexpected(error_at(pos_ + 1, ErrorKind::Syntax, "expected `:`"));
        ++pos_;
      }
      break;
    }
  }
}

// ---- building values ------------------------------------------------------------------------
//
// The builder reads the same grammar as the pull methods above, with the same steps between items,
// and reports a failure through `failure_` instead of carrying it up through every level.

bool Cursor::fail(ParseError error) {
  failure_ = std::move(error);
  return false;
}

bool Cursor::build(Value& out, std::size_t depth, std::size_t max_depth) {
  skip_whitespace();
  if (pos_ >= text_.size()) return fail(error_at(pos_, ErrorKind::Syntax, "EOF while parsing a value"));
  switch (text_[pos_]) {
    case '"': {
      auto text = scan_string();
      if (!text) return fail(std::move(text.error()));
      out = Value(String(*text));
      return true;
    }
    case '{': return build_object(out, depth, max_depth);
    case '[': return build_array(out, depth, max_depth);
    case 't':
      if (auto done = expect_literal("true"); !done) return fail(std::move(done.error()));
      out = Value(true);
      return true;
    case 'f':
      if (auto done = expect_literal("false"); !done) return fail(std::move(done.error()));
      out = Value(false);
      return true;
    case 'n':
      if (auto done = expect_literal("null"); !done) return fail(std::move(done.error()));
      out = Value();
      return true;
    default:
      if (text_[pos_] == '-' || is_digit(text_[pos_])) return build_number(out);
      return fail(error_at(pos_ + 1, ErrorKind::Syntax, "expected value"));
  }
}

bool Cursor::build_number(Value& out) {
  const std::size_t start = pos_;
  auto number = read_number();
  if (!number) return fail(std::move(number.error()));
  switch (number->type) {
    case Number::Type::Int: out = Value(number->int_value); return true;
    case Number::Type::UInt: out = Value(number->uint_value); return true;
    case Number::Type::Double:
      // An integer beyond 64 bits keeps its digits, so writing it back changes nothing.
      out = number->integer_literal ? Value::big_integer(text_.substr(start, pos_ - start), number->double_value)
                                    : Value(number->double_value);
      return true;
  }
  return true;
}

bool Cursor::build_array(Value& out, std::size_t depth, std::size_t max_depth) {
  if (depth + 1 > max_depth) return fail(error_at(pos_ + 1, ErrorKind::RecursionLimit, "recursion limit exceeded"));
  ++pos_;
  last_end_ = pos_;
  if (item_scratch_.size() <= depth) item_scratch_.resize(depth + 1);
  bool first = true;
  while (true) {
    bool more = false;
    if (auto step = next_item(first, more, ']'); !step) return fail(std::move(step.error()));
    if (!more) break;
    // Built in place; a deeper level may grow the list of levels, so the level is found again.
    Value& item = item_scratch_[depth].emplace_back();
    if (!build(item, depth + 1, max_depth)) {
      item_scratch_[depth].clear();
      return false;
    }
    passed();
  }
  std::vector<Value>& gathered = item_scratch_[depth];
  Array items;
  if (!gathered.empty()) {
    items.reserve(gathered.size());
    for (Value& item : gathered) items.push_back(std::move(item));
    gathered.clear();
  }
  out = Value(std::move(items));
  return true;
}

bool Cursor::has_repeated_name(const Member* members, std::size_t count) {
  if (count <= k_pairwise_names) {
    // Names are told apart by their size and first seven bytes before they are compared whole.
    std::uint64_t prefixes[k_pairwise_names];
    for (std::size_t position = 0; position < count; ++position) {
      const std::string_view name = members[position].key.view();
      std::uint64_t prefix = 0;
      std::memcpy(&prefix, name.data(), name.size() < 7 ? name.size() : 7);
      prefixes[position] = prefix ^ (static_cast<std::uint64_t>(name.size()) << 56);
    }
    for (std::size_t later = 1; later < count; ++later) {
      for (std::size_t earlier = 0; earlier < later; ++earlier) {
        if (prefixes[earlier] == prefixes[later] && members[earlier].key == members[later].key) return true;
      }
    }
    return false;
  }
  std::size_t slot_count = 32;
  while (slot_count < count * 2) slot_count *= 2;
  name_slots_.assign(slot_count, 0);
  const std::size_t mask = slot_count - 1;
  for (std::size_t position = 0; position < count; ++position) {
    const std::string_view name = members[position].key.view();
    std::size_t slot = detail::key_hash(name) & mask;
    while (name_slots_[slot] != 0) {
      if (members[name_slots_[slot] - 1].key.view() == name) return true;
      slot = (slot + 1) & mask;
    }
    name_slots_[slot] = static_cast<std::uint32_t>(position + 1);
  }
  return false;
}

bool Cursor::build_object(Value& out, std::size_t depth, std::size_t max_depth) {
  if (depth + 1 > max_depth) return fail(error_at(pos_ + 1, ErrorKind::RecursionLimit, "recursion limit exceeded"));
  ++pos_;
  last_end_ = pos_;
  if (member_scratch_.size() <= depth) member_scratch_.resize(depth + 1);
  bool first = true;
  while (true) {
    bool more = false;
    if (auto step = next_item(first, more, '}'); !step) return fail(std::move(step.error()));
    if (!more) break;
    auto key = member_name();
    if (!key) return fail(std::move(key.error()));
    // The name may stand in the scratch buffer, which the value's own strings reuse: copy it first.
    // The value is built in place; a deeper level may grow the list of levels, so the level is
    // found again.
    Member& member = member_scratch_[depth].emplace_back(Member{String(*key), Value()});
    if (!build(member.value, depth + 1, max_depth)) {
      member_scratch_[depth].clear();
      return false;
    }
    passed();
  }
  std::vector<Member>& gathered = member_scratch_[depth];
  if (!has_repeated_name(gathered.data(), gathered.size())) {
    out = Value(Object::from_distinct(gathered.data(), gathered.size()));
  } else {
    // Rare: a repeated name. Merge one member at a time.
    Object merged;
    for (Member& member : gathered) merged.insert_or_assign(std::move(member.key), std::move(member.value));
    out = Value(std::move(merged));
  }
  gathered.clear();
  return true;
}

std::expected<Value, ParseError> Cursor::read_value(std::size_t depth, std::size_t max_depth) {
  Value out;
  if (!build(out, depth, max_depth)) return std::unexpected(std::move(*failure_));
  return out;
}

std::expected<void, ParseError> Cursor::finish() {
  skip_whitespace();
  if (pos_ < text_.size()) return std::unexpected(error_at(pos_ + 1, ErrorKind::Syntax, "trailing characters"));
  return {};
}

std::string Cursor::describe_next() {
  const std::size_t saved_pos = pos_;
  const std::size_t saved_end = last_end_;
  std::string description = "value";
  auto token = peek();
  if (token) {
    switch (*token) {
      case Token::Null: description = "null"; break;
      case Token::True: description = "boolean `true`"; break;
      case Token::False: description = "boolean `false`"; break;
      case Token::ObjectBegin: description = "map"; break;
      case Token::ArrayBegin: description = "sequence"; break;
      // A string's text and a number's digits are the document's own bytes, which a message
      // never quotes: the document may be any file its reader was pointed at.
      case Token::String: description = "string"; break;
      case Token::Number: {
        auto number = read_number();
        if (number) {
          description = number->type == Number::Type::Double ? "floating point" : "integer";
        } else {
          description = "number";
        }
        break;
      }
      default: break;
    }
  }
  pos_ = saved_pos;
  last_end_ = saved_end;
  return description;
}

std::expected<std::vector<std::string>, ParseError> read_string_array(Cursor& cursor) {
  if (auto opened = cursor.begin_array(); !opened) return std::unexpected(opened.error());
  std::vector<std::string> items;
  while (true) {
    auto more = cursor.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) return items;
    auto item = cursor.read_string();
    if (!item) return std::unexpected(item.error());
    items.push_back(std::move(*item));
  }
}

std::expected<Value, ParseError> parse(std::string_view text, std::size_t max_depth) {
  Cursor cursor(text);
  auto value = cursor.read_value(0, max_depth);
  if (!value) return std::unexpected(value.error());
  if (auto done = cursor.finish(); !done) return std::unexpected(done.error());
  return value;
}

std::expected<Value, ParseError> parse_consuming(std::string& text, std::size_t max_depth) {
  Cursor cursor(text);
  cursor.give_back_passed_text();
  auto value = cursor.read_value(0, max_depth);
  if (!value) return std::unexpected(value.error());
  if (auto done = cursor.finish(); !done) return std::unexpected(done.error());
  return value;
}

}  // namespace nuv_core::json
