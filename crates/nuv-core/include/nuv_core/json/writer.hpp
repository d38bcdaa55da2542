#pragma once
// The one JSON writer of nuv. Compact form: no spaces. Pretty form: two-space indents, ": "
// between a name and its value, empty containers as [] and {}. Strings escape '"', '\' and the
// control characters below U+0020 (\b \t \n \f \r, else \u00xx in lower case); text that is not
// valid UTF-8 is written with U+FFFD in place of each bad sequence. Integers are written exactly
// (also those beyond 64 bits, as read); other numbers in the shortest form that reads back to the
// same double, always with a fraction or an exponent (1.0, 0.25, 1e20); non-finite numbers as null.
//
// That is the canonical form: stored documents and the texts behind digests are written so, byte
// for byte. JSON the program prints for people and tools to read is written with `Escape::Output`,
// which also escapes DEL and the C1 control characters (U+007F to U+009F) as \u00xx: the same
// value, but no terminal acts on them.

#include <nuv_core/json/value.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nuv_core::json {

enum class Escape : std::uint8_t { Canonical, Output };

[[nodiscard]] std::string to_compact(const Value& value, Escape escape = Escape::Canonical);
// Pretty form without a final newline.
[[nodiscard]] std::string to_pretty(const Value& value, Escape escape = Escape::Canonical);

// Appends one escaped, quoted string.
void append_string(std::string& out, std::string_view text, Escape escape = Escape::Canonical);
// Appends a number as the writer writes it.
void append_double(std::string& out, double number);
void append_value(std::string& out, const Value& value, bool pretty, Escape escape = Escape::Canonical);

// Where a writer hands its text over as it goes (see `Writer::hand_over`).
class TextSink {
 public:
  virtual ~TextSink() = default;
  virtual void take(std::string_view text) = 0;
};

// Writes a document piece by piece, for records that write themselves without a tree. Members and
// elements are separated and indented automatically; the caller keeps begin/end balanced.
class Writer {
 public:
  explicit Writer(bool pretty = false, Escape escape = Escape::Canonical) : pretty_(pretty), escape_(escape) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view name);  // inside an object, before each value

  Writer& null();
  Writer& boolean(bool flag);
  Writer& integer(std::int64_t number);
  Writer& unsigned_integer(std::uint64_t number);
  Writer& number(double number);
  Writer& string(std::string_view text);
  Writer& value(const Value& tree);
  // A value already written as compact JSON text by this writer's rules (pasted as it is, but for
  // the escapes of `Escape::Output`).
  Writer& raw(std::string_view json_text);
  // An array of the texts in the range's order.
  template <class Texts>
  Writer& string_array(const Texts& texts) {
    begin_array();
    for (const auto& text : texts) string(text);
    return end_array();
  }

  // Room for this many bytes of output, for a caller that knows roughly how long it will be.
  void reserve(std::size_t bytes) { out_.reserve(bytes); }
  [[nodiscard]] const std::string& text() const { return out_; }
  [[nodiscard]] std::string take() { return std::move(out_); }
  // Forgets the text written so far, which the caller has taken from `text()`, and goes on where
  // it was: a long document handed on in pieces as it is written.
  void drop_text() { out_.clear(); }
  // From now on gives the text written to `sink` whenever at least `bytes` of it are waiting, at
  // the start of a value or a member, so a long document is never held whole and its buffer is
  // used again; `text()` and `take()` then give only what has not been handed over. The sink
  // must outlive the writer's use.
  void hand_over(TextSink& sink, std::size_t bytes) {
    sink_ = &sink;
    hand_over_bytes_ = bytes > 0 ? bytes : 1;  // never an empty piece
  }

 private:
  void before_value();
  void newline_indent();

  bool pretty_;
  Escape escape_;
  bool after_key_ = false;
  std::vector<bool> has_items_;  // per open container
  std::string out_;
  TextSink* sink_ = nullptr;
  std::size_t hand_over_bytes_ = 0;
};

}  // namespace nuv_core::json
