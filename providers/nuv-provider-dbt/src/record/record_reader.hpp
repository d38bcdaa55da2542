#pragma once
// The typed record reader behind every dbt artifact reader. A record type declares its fields
// once, in a `RecordFields<R>` specialization (key, member, presence class), and the templates
// below read it from JSON text in one pass, straight into the record:
//   - an object is matched member by member through a small hash table of the keys built at
//     compile time; unknown members are skipped by the cursor without building anything and
//     without a depth count; a known member given twice fails, naming the field;
//   - an array fills the fields by position;
//   - every record, list, map and raw JSON value opens one nesting level, at most
//     `nuv_core::json::k_max_depth` counted from the document root.
// The defaults of defaulted fields are the members' own default initializers. Field kinds are
// the member types: std::string (text), std::int64_t (integer), double (float), bool,
// json::Value (raw JSON value), std::vector<K> (list), SortedMap<K> (map), std::optional<K>,
// json::Object (a raw value that must be an object), another record, or a type with its own
// `read_kind` overload (ResourceType).
//
// The same declarations also read a record from an in-memory JSON tree (`read_from_tree`), for
// values that are kept raw first and read as records later, such as a node's config.

#include <nuv_provider_dbt/util/sorted_map.hpp>

#include <nuv_core/json/reader.hpp>
#include <nuv_core/json/value.hpp>

#include <fmt/format.h>

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace nuv_provider_dbt::record {

using nuv_core::json::Cursor;
using nuv_core::json::ErrorKind;
using nuv_core::json::ParseError;
using nuv_core::json::Token;
using nuv_core::json::Value;

using Read = std::expected<void, ParseError>;
// A failure while reading from a tree: the kind and a message, without a position.
struct TreeError {
  ErrorKind kind = ErrorKind::InvalidType;
  std::string message;
};
using TreeRead = std::expected<void, TreeError>;

enum class Presence : std::uint8_t { Required, Defaulted, Optional };

// How many levels are open above a value. Between the elements of lists and maps the reader tells
// the cursor it has passed them, which gives their text back when the cursor was asked to
// (`Cursor::give_back_passed_text`).
struct Nesting {
  std::size_t open = 0;
  [[nodiscard]] Nesting deeper() const { return Nesting{open + 1}; }
  void passed(Cursor& in) const { in.passed(); }
};

template <class R>
struct Field {
  std::string_view key;
  Presence presence = Presence::Defaulted;
  Read (*read)(Cursor&, R&, Nesting depth) = nullptr;
  TreeRead (*read_tree)(const Value&, R&) = nullptr;
};

// Specialize with: static constexpr std::string_view name; static constexpr std::array fields.
template <class R>
struct RecordFields {};

template <class R>
concept Record = requires {
  { RecordFields<R>::name } -> std::convertible_to<std::string_view>;
  RecordFields<R>::fields;
};

// ---- descriptions for messages ----------------------------------------------------------------

// One line: a found string is cut and its line breaks escaped, so a message stays one line.
std::string one_line(std::string description);
std::string describe_tree(const Value& value);
ParseError invalid_type(Cursor& in, std::string_view expected);
TreeError invalid_type_tree(const Value& value, std::string_view expected);

// ---- kinds: reading from text -------------------------------------------------------------------

Read read_kind(Cursor& in, std::string& out, Nesting depth);
Read read_kind(Cursor& in, std::int64_t& out, Nesting depth);
Read read_kind(Cursor& in, double& out, Nesting depth);
Read read_kind(Cursor& in, bool& out, Nesting depth);
Read read_kind(Cursor& in, Value& out, Nesting depth);
Read read_kind(Cursor& in, nuv_core::json::Object& out, Nesting depth);
TreeRead read_tree_kind(const Value& in, std::string& out);
TreeRead read_tree_kind(const Value& in, std::int64_t& out);
TreeRead read_tree_kind(const Value& in, double& out);
TreeRead read_tree_kind(const Value& in, bool& out);
TreeRead read_tree_kind(const Value& in, Value& out);
TreeRead read_tree_kind(const Value& in, nuv_core::json::Object& out);

// Fails unless one more level may be opened at `depth` levels already open.
Read check_depth(Cursor& in, Nesting depth);

template <class T>
Read read_kind(Cursor& in, std::optional<T>& out, Nesting depth);
template <class T>
Read read_kind(Cursor& in, std::vector<T>& out, Nesting depth);
template <class T>
Read read_kind(Cursor& in, SortedMap<T>& out, Nesting depth);
template <Record R>
Read read_kind(Cursor& in, R& out, Nesting depth);
template <class T>
TreeRead read_tree_kind(const Value& in, std::optional<T>& out);
template <class T>
TreeRead read_tree_kind(const Value& in, std::vector<T>& out);
template <class T>
TreeRead read_tree_kind(const Value& in, SortedMap<T>& out);
template <Record R>
TreeRead read_tree_kind(const Value& in, R& out);

template <class T>
Read read_kind(Cursor& in, std::optional<T>& out, Nesting depth) {
  auto token = in.peek();
  if (!token) return std::unexpected(token.error());
  if (*token == Token::Null) {
    out.reset();
    return in.read_null();
  }
  out.emplace();
  return read_kind(in, *out, depth);
}

template <class T>
Read read_kind(Cursor& in, std::vector<T>& out, Nesting depth) {
  auto token = in.peek();
  if (!token) return std::unexpected(token.error());
  if (*token != Token::ArrayBegin) return std::unexpected(invalid_type(in, "a sequence"));
  if (auto room = check_depth(in, depth); !room) return room;
  if (auto opened = in.begin_array(); !opened) return opened;
  out.clear();
  while (true) {
    auto more = in.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
    out.emplace_back();
    if (auto item = read_kind(in, out.back(), depth.deeper()); !item) return item;
    depth.passed(in);
  }
}

template <class T>
Read read_kind(Cursor& in, SortedMap<T>& out, Nesting depth) {
  auto token = in.peek();
  if (!token) return std::unexpected(token.error());
  if (*token != Token::ObjectBegin) return std::unexpected(invalid_type(in, "a map"));
  if (auto room = check_depth(in, depth); !room) return room;
  if (auto opened = in.begin_object(); !opened) return opened;
  // Large entries (whole nodes) gather in a deque, so none is moved while the map grows.
  using Entry = typename SortedMap<T>::Entry;
  std::conditional_t<(sizeof(Entry) > 256), std::deque<Entry>, std::vector<Entry>> pairs;
  while (true) {
    auto key = in.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    // Room for a node's columns at the first entry, so the list does not grow by moving them.
    if constexpr (sizeof(Entry) <= 256) {
      if (pairs.empty()) pairs.reserve(16);
    }
    pairs.emplace_back(std::piecewise_construct, std::forward_as_tuple(**key), std::forward_as_tuple());
    if (auto item = read_kind(in, pairs.back().second, depth.deeper()); !item) return item;
    depth.passed(in);
  }
  out = SortedMap<T>::from_pairs(std::move(pairs));
  return {};
}

// ---- records ---------------------------------------------------------------------------------

// Keys hashed into a table of twice the next power of two above the field count; a probe is one
// hash of the length and two bytes, then one comparison in the common case.
constexpr std::size_t key_hash(std::string_view key) {
  if (key.empty()) return 0;
  return key.size() * 131u + static_cast<unsigned char>(key.front()) * 31u +
         static_cast<unsigned char>(key.back()) * 7u + static_cast<unsigned char>(key[key.size() / 2]);
}

template <std::size_t FieldCount>
struct KeyTable {
  static constexpr std::size_t slot_count = [] {
    std::size_t slots = 8;
    while (slots < FieldCount * 2) slots *= 2;
    return slots * 2;
  }();
  std::array<std::int8_t, slot_count> slots{};  // field index + 1; 0 marks an empty slot
};

template <Record R>
constexpr auto build_key_table() {
  constexpr auto& fields = RecordFields<R>::fields;
  KeyTable<fields.size()> table{};
  for (std::size_t index = 0; index < fields.size(); ++index) {
    std::size_t slot = key_hash(fields[index].key) & (table.slot_count - 1);
    while (table.slots[slot] != 0) slot = (slot + 1) & (table.slot_count - 1);
    table.slots[slot] = static_cast<std::int8_t>(index + 1);
  }
  return table;
}

template <Record R>
inline constexpr auto k_key_table = build_key_table<R>();

// Whether `key` is the key of field `index`: each field's key is compared at its own length, known
// when this is compiled, so the comparison is a few loads rather than a call.
template <Record R, std::size_t... Index>
bool is_field_key(std::size_t index, std::string_view key, std::index_sequence<Index...> /*fields*/) {
  constexpr auto& fields = RecordFields<R>::fields;
  bool same = false;
  (void)((index == Index &&
          (same = key.size() == fields[Index].key.size() &&
                  std::memcmp(key.data(), fields[Index].key.data(), fields[Index].key.size()) == 0, true)) ||
         ...);
  return same;
}

// The index of the field with this key, or -1.
template <Record R>
int field_index(std::string_view key) {
  constexpr auto& fields = RecordFields<R>::fields;
  constexpr auto& table = k_key_table<R>;
  std::size_t slot = key_hash(key) & (table.slot_count - 1);
  while (true) {
    const int entry = table.slots[slot];
    if (entry == 0) return -1;
    if (is_field_key<R>(static_cast<std::size_t>(entry - 1), key, std::make_index_sequence<fields.size()>{})) {
      return entry - 1;
    }
    slot = (slot + 1) & (table.slot_count - 1);
  }
}

template <Record R>
Read read_kind(Cursor& in, R& out, Nesting depth) {
  constexpr auto& fields = RecordFields<R>::fields;
  static_assert(fields.size() <= 64, "a record has at most 64 fields");
  auto token = in.peek();
  if (!token) return std::unexpected(token.error());
  if (*token == Token::ObjectBegin) {
    if (auto room = check_depth(in, depth); !room) return room;
    if (auto opened = in.begin_object(); !opened) return opened;
    std::uint64_t seen = 0;
    while (true) {
      auto key = in.next_key();
      if (!key) return std::unexpected(key.error());
      if (!*key) break;
      const int index = field_index<R>(**key);
      if (index < 0) {
        if (auto skipped = in.skip_value(); !skipped) return skipped;
        continue;
      }
      const std::uint64_t bit = std::uint64_t{1} << index;
      if ((seen & bit) != 0) {
        return std::unexpected(
            in.error_after(ErrorKind::DuplicateField, fmt::format("duplicate field `{}`", fields[index].key)));
      }
      seen |= bit;
      if (auto value = fields[index].read(in, out, depth.deeper()); !value) return value;
    }
    for (std::size_t index = 0; index < fields.size(); ++index) {
      if (fields[index].presence == Presence::Required && (seen & (std::uint64_t{1} << index)) == 0) {
        return std::unexpected(
            in.error_after(ErrorKind::MissingField, fmt::format("missing field `{}`", fields[index].key)));
      }
    }
    return {};
  }
  if (*token == Token::ArrayBegin) {
    if (auto room = check_depth(in, depth); !room) return room;
    if (auto opened = in.begin_array(); !opened) return opened;
    std::size_t count = 0;
    while (true) {
      auto more = in.next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      if (count == fields.size()) return std::unexpected(in.error_here(ErrorKind::Syntax, "trailing characters"));
      if (auto value = fields[count].read(in, out, depth.deeper()); !value) return value;
      ++count;
    }
    for (std::size_t index = count; index < fields.size(); ++index) {
      if (fields[index].presence == Presence::Required) {
        return std::unexpected(in.error_after(
            ErrorKind::InvalidLength, fmt::format("invalid length {}, expected struct {} with {} elements", count,
                                                  RecordFields<R>::name, fields.size())));
      }
    }
    return {};
  }
  return std::unexpected(invalid_type(in, fmt::format("struct {}", RecordFields<R>::name)));
}

// ---- kinds: reading from a tree -------------------------------------------------------------------

template <class T>
TreeRead read_tree_kind(const Value& in, std::optional<T>& out) {
  if (in.is_null()) {
    out.reset();
    return {};
  }
  out.emplace();
  return read_tree_kind(in, *out);
}

template <class T>
TreeRead read_tree_kind(const Value& in, std::vector<T>& out) {
  const auto* items = in.as_array();
  if (items == nullptr) return std::unexpected(invalid_type_tree(in, "a sequence"));
  out.clear();
  out.reserve(items->size());
  for (const Value& item : *items) {
    out.emplace_back();
    if (auto read = read_tree_kind(item, out.back()); !read) return read;
  }
  return {};
}

template <class T>
TreeRead read_tree_kind(const Value& in, SortedMap<T>& out) {
  const auto* members = in.as_object();
  if (members == nullptr) return std::unexpected(invalid_type_tree(in, "a map"));
  std::vector<typename SortedMap<T>::Entry> pairs;
  pairs.reserve(members->size());
  for (const auto& member : *members) {
    pairs.emplace_back(member.key, T{});
    if (auto read = read_tree_kind(member.value, pairs.back().second); !read) return read;
  }
  out = SortedMap<T>::from_pairs(std::move(pairs));
  return {};
}

template <Record R>
TreeRead read_tree_kind(const Value& in, R& out) {
  constexpr auto& fields = RecordFields<R>::fields;
  if (const auto* members = in.as_object()) {
    // A tree object holds each name once already (the last value of a repeated name).
    std::uint64_t seen = 0;
    for (const auto& member : *members) {
      const int index = field_index<R>(member.key);
      if (index < 0) continue;
      seen |= std::uint64_t{1} << index;
      if (auto read = fields[index].read_tree(member.value, out); !read) return read;
    }
    for (std::size_t index = 0; index < fields.size(); ++index) {
      if (fields[index].presence == Presence::Required && (seen & (std::uint64_t{1} << index)) == 0) {
        return std::unexpected(TreeError{ErrorKind::MissingField, fmt::format("missing field `{}`", fields[index].key)});
      }
    }
    return {};
  }
  if (const auto* items = in.as_array()) {
    if (items->size() > fields.size()) {
      return std::unexpected(TreeError{
          ErrorKind::InvalidLength, fmt::format("invalid length {}, expected struct {} with {} elements",
                                                items->size(), RecordFields<R>::name, fields.size())});
    }
    for (std::size_t index = 0; index < items->size(); ++index) {
      if (auto read = fields[index].read_tree((*items)[index], out); !read) return read;
    }
    for (std::size_t index = items->size(); index < fields.size(); ++index) {
      if (fields[index].presence == Presence::Required) {
        return std::unexpected(TreeError{
            ErrorKind::InvalidLength, fmt::format("invalid length {}, expected struct {} with {} elements",
                                                  items->size(), RecordFields<R>::name, fields.size())});
      }
    }
    return {};
  }
  return std::unexpected(invalid_type_tree(in, fmt::format("struct {}", RecordFields<R>::name)));
}

// ---- field declarations --------------------------------------------------------------------------

template <class M>
struct MemberOf;
template <class R, class T>
struct MemberOf<T R::*> {
  using record = R;
  using type = T;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// One field: `field<&RawNode::unique_id, Presence::Required>("unique_id")`. Without a presence
// class the field is defaulted to its member's default initializer.
template <auto Member, Presence P = Presence::Defaulted>
constexpr Field<typename MemberOf<decltype(Member)>::record> field(std::string_view key) {
  using R = typename MemberOf<decltype(Member)>::record;
  using T = typename MemberOf<decltype(Member)>::type;
  static_assert((P == Presence::Optional) == IsOptional<T>::value, "optional fields are exactly the std::optional ones");
  return Field<R>{
      key,
      P,
      [](Cursor& in, R& out, Nesting depth) -> Read { return read_kind(in, out.*Member, depth); },
      [](const Value& in, R& out) -> TreeRead { return read_tree_kind(in, out.*Member); },
  };
}

// ---- whole documents ---------------------------------------------------------------------------

// Reads the root of one document as T from the cursor; only whitespace may follow it.
template <class T>
std::expected<T, ParseError> read_root(Cursor& in) {
  T out{};
  if (auto read = read_kind(in, out, Nesting{0}); !read) return std::unexpected(read.error());
  if (auto done = in.finish(); !done) return std::unexpected(done.error());
  return out;
}

template <class T>
std::expected<T, ParseError> read_document(std::string_view text) {
  Cursor in(text);
  return read_root<T>(in);
}

// The same, giving the text's pages back as they are passed, so the text and the records are not
// held in full together: `text` must be writable memory of its own (not a mapped file) that the
// caller drops after the read. A failure still names its line and column exactly.
template <class T>
std::expected<T, ParseError> read_document_consuming(std::string& text) {
  Cursor in(text);
  in.give_back_passed_text();
  return read_root<T>(in);
}

// The same for a text read as the reader goes (a large file): what the reader passed is handed
// back to the source for the text still to come.
template <class T>
std::expected<T, ParseError> read_document_streamed(nuv_core::json::TextSource& source) {
  Cursor in(source);
  in.give_back_passed_text();
  return read_root<T>(in);
}

template <class T>
std::expected<T, TreeError> read_from_tree(const Value& tree) {
  T out{};
  if (auto read = read_tree_kind(tree, out); !read) return std::unexpected(read.error());
  return out;
}

}  // namespace nuv_provider_dbt::record
