#pragma once
// The one JSON value tree of nuv. Objects keep their members in insertion order and find a
// member by name in constant time; setting a name that is already there keeps the member's
// first position and replaces its value, which is also how the reader treats a repeated name.
// Numbers keep whether they were integers (signed, or unsigned above INT64_MAX) or floats; an
// integer too big for 64 bits reads as a float but keeps its exact decimal text, which is what
// the writer writes back.
//
// The tree is laid out for documents of hundreds of megabytes: a value is 16 bytes, a member 32;
// texts of up to 14 bytes live inside the value, longer ones in one heap block each; an array or
// an object is one heap block (none while it is empty), and an object's index of names is built
// only when a name is first looked up in an object past a handful of members. Values move by
// copying their bytes, never by walking their contents.

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iosfwd>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nuv_core::json {

enum class Kind : std::uint8_t { Null, Bool, Int, UInt, Double, String, Array, Object };

// The name of a kind as the readers' messages use it ("null", "boolean", "string", ...).
std::string_view kind_name(Kind kind);

class Value;
struct Member;

namespace detail {
// The last byte of every value says what it holds. Shared by `String`, which is a value's bytes.
enum class Tag : std::uint8_t { Null, Bool, Int, UInt, Double, ShortText, LongText, Array, Object, BigInteger };
inline constexpr std::size_t k_tag_at = 15;
struct BigInteger;  // an integer beyond 64 bits, or a number or string kept as written: its text and the nearest double
}  // namespace detail

// The text of a JSON string or member name: bytes owned by the value, normally UTF-8. Reads like
// a `std::string_view` and converts to `std::string` where one is wanted.
class String {
 public:
  String() noexcept { set_short_size(0); }
  String(std::string_view text) { assign_new(text); }
  String(const std::string& text) : String(std::string_view(text)) {}
  String(const char* text) : String(std::string_view(text)) {}
  String(const String& other) : String(other.view()) {}
  String(String&& other) noexcept {
    std::memcpy(bytes_, other.bytes_, sizeof bytes_);
    other.set_short_size(0);
  }
  String& operator=(const String& other) {
    if (this != &other) assign(other.view());
    return *this;
  }
  String& operator=(String&& other) noexcept {
    if (this != &other) {
      release();
      std::memcpy(bytes_, other.bytes_, sizeof bytes_);
      other.set_short_size(0);
    }
    return *this;
  }
  String& operator=(std::string_view text) {
    assign(text);
    return *this;
  }
  String& operator=(const std::string& text) { return *this = std::string_view(text); }
  String& operator=(const char* text) { return *this = std::string_view(text); }
  ~String() { release(); }

  [[nodiscard]] const char* data() const noexcept {
    return is_long() ? long_pointer() : reinterpret_cast<const char*>(bytes_);
  }
  [[nodiscard]] const char* c_str() const noexcept { return data(); }
  [[nodiscard]] std::size_t size() const noexcept {
    return is_long() ? long_size() : k_short_capacity - bytes_[k_short_capacity];
  }
  [[nodiscard]] std::size_t length() const noexcept { return size(); }
  [[nodiscard]] bool empty() const noexcept { return size() == 0; }
  [[nodiscard]] std::string_view view() const noexcept { return {data(), size()}; }
  [[nodiscard]] const char* begin() const noexcept { return data(); }
  [[nodiscard]] const char* end() const noexcept { return data() + size(); }
  [[nodiscard]] char front() const noexcept { return *data(); }
  [[nodiscard]] char back() const noexcept { return data()[size() - 1]; }
  [[nodiscard]] char operator[](std::size_t index) const noexcept { return data()[index]; }
  [[nodiscard]] bool starts_with(std::string_view prefix) const noexcept { return view().starts_with(prefix); }
  [[nodiscard]] bool ends_with(std::string_view suffix) const noexcept { return view().ends_with(suffix); }
  [[nodiscard]] std::size_t find(std::string_view part, std::size_t from = 0) const noexcept {
    return view().find(part, from);
  }
  [[nodiscard]] std::string str() const { return std::string(view()); }

  operator std::string_view() const noexcept { return view(); }
  operator std::string() const { return str(); }

  friend bool operator==(const String& left, const String& right) noexcept { return left.view() == right.view(); }
  friend bool operator==(const String& left, std::string_view right) noexcept { return left.view() == right; }
  friend bool operator==(const String& left, const std::string& right) noexcept { return left.view() == right; }
  friend bool operator==(const String& left, const char* right) noexcept { return left.view() == right; }
  friend std::strong_ordering operator<=>(const String& left, const String& right) noexcept {
    return left.view() <=> right.view();
  }
  friend std::strong_ordering operator<=>(const String& left, std::string_view right) noexcept {
    return left.view() <=> right;
  }
  friend std::strong_ordering operator<=>(const String& left, const std::string& right) noexcept {
    return left.view() <=> std::string_view(right);
  }
  friend std::strong_ordering operator<=>(const String& left, const char* right) noexcept {
    return left.view() <=> std::string_view(right);
  }
  friend std::ostream& operator<<(std::ostream& out, const String& text);
  // Joined with other text into a std::string, as a std::string would be.
  friend std::string operator+(const String& left, std::string_view right) { return concatenate(left.view(), right); }
  friend std::string operator+(std::string_view left, const String& right) { return concatenate(left, right.view()); }
  friend std::string operator+(const String& left, const String& right) { return concatenate(left.view(), right.view()); }
  friend std::string operator+(const String& left, const std::string& right) { return concatenate(left.view(), right); }
  friend std::string operator+(const std::string& left, const String& right) { return concatenate(left, right.view()); }
  friend std::string operator+(const String& left, const char* right) { return concatenate(left.view(), right); }
  friend std::string operator+(const char* left, const String& right) { return concatenate(left, right.view()); }
  friend std::string operator+(const String& left, char right) { return concatenate(left.view(), std::string_view(&right, 1)); }
  friend std::string operator+(char left, const String& right) { return concatenate(std::string_view(&left, 1), right.view()); }

 private:
  friend class Value;
  static std::string concatenate(std::string_view left, std::string_view right) {
    std::string joined;
    joined.reserve(left.size() + right.size());
    joined.append(left).append(right);
    return joined;
  }
  // Short: up to 14 bytes, then (14 - size), which is also the terminating zero of a full one.
  // Long: a pointer to a zero-terminated heap copy, then the size in seven bytes.
  static constexpr std::size_t k_short_capacity = 14;

  [[nodiscard]] bool is_long() const noexcept { return bytes_[detail::k_tag_at] == static_cast<std::uint8_t>(detail::Tag::LongText); }
  [[nodiscard]] const char* long_pointer() const noexcept {
    const char* pointer = nullptr;
    std::memcpy(&pointer, bytes_, sizeof pointer);
    return pointer;
  }
  [[nodiscard]] std::size_t long_size() const noexcept {
    std::uint64_t size = 0;
    std::memcpy(&size, bytes_ + 8, 7);
    return static_cast<std::size_t>(size);
  }
  void set_short_size(std::size_t size) noexcept {
    bytes_[size] = 0;
    bytes_[k_short_capacity] = static_cast<std::uint8_t>(k_short_capacity - size);
    bytes_[detail::k_tag_at] = static_cast<std::uint8_t>(detail::Tag::ShortText);
  }
  void assign_new(std::string_view text);
  void assign(std::string_view text);
  void release() noexcept;

  alignas(8) std::uint8_t bytes_[16];
};

// The items of a JSON array, in order; used like a `std::vector<Value>`.
class Array {
 public:
  using value_type = Value;
  using size_type = std::size_t;
  using iterator = Value*;
  using const_iterator = const Value*;
  using reference = Value&;
  using const_reference = const Value&;

  Array() noexcept = default;
  Array(std::initializer_list<Value> items);
  Array(const Array& other);
  Array(Array&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  Array& operator=(const Array& other);
  Array& operator=(Array&& other) noexcept;
  ~Array();

  [[nodiscard]] std::size_t size() const noexcept;
  [[nodiscard]] bool empty() const noexcept { return size() == 0; }
  [[nodiscard]] std::size_t capacity() const noexcept;
  void reserve(std::size_t count);
  void clear() noexcept;

  [[nodiscard]] Value* data() noexcept;
  [[nodiscard]] const Value* data() const noexcept;
  [[nodiscard]] iterator begin() noexcept;
  [[nodiscard]] iterator end() noexcept;
  [[nodiscard]] const_iterator begin() const noexcept;
  [[nodiscard]] const_iterator end() const noexcept;
  [[nodiscard]] Value& operator[](std::size_t index) noexcept;
  [[nodiscard]] const Value& operator[](std::size_t index) const noexcept;
  [[nodiscard]] Value& front() noexcept;
  [[nodiscard]] const Value& front() const noexcept;
  [[nodiscard]] Value& back() noexcept;
  [[nodiscard]] const Value& back() const noexcept;

  void push_back(const Value& item);
  void push_back(Value&& item);
  template <class... Args>
  Value& emplace_back(Args&&... args);
  void pop_back() noexcept;
  // Removes one item, keeping the order of the others; returns the position after it.
  iterator erase(const_iterator position);

  friend bool operator==(const Array& left, const Array& right);

  struct Block;  // laid out in value.cpp

 private:
  friend class Value;
  Value* grow_for_one();

  Block* block_ = nullptr;  // none while empty and never reserved
};

// Members in insertion order plus an open-addressing index of positions, built on the first
// lookup in an object past a handful of members (a linear scan is faster below that).
class Object {
 public:
  Object() noexcept = default;
  // Takes members in order; a repeated name keeps its first position and its last value.
  explicit Object(std::vector<Member>&& members);
  Object(std::initializer_list<Member> members);
  Object(const Object& other);
  Object(Object&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  Object& operator=(const Object& other);
  Object& operator=(Object&& other) noexcept;
  ~Object();

  [[nodiscard]] std::size_t size() const noexcept;
  [[nodiscard]] bool empty() const noexcept { return size() == 0; }
  void reserve(std::size_t count);

  // The member's value, or nullptr when the object has no member of that name. Safe to call from
  // several threads at once on an object no thread changes.
  [[nodiscard]] const Value* find(std::string_view key) const;
  [[nodiscard]] Value* find(std::string_view key);
  [[nodiscard]] bool contains(std::string_view key) const { return find(key) != nullptr; }

  // Sets a member: a new name is appended, a known one keeps its position and takes the value.
  Value& insert_or_assign(String key, Value value);
  // The member's value, appended as null when missing.
  Value& operator[](std::string_view key);
  // Removes a member, keeping the order of the others; false when it was not there.
  bool erase(std::string_view key);

  [[nodiscard]] std::span<const Member> members() const noexcept;
  [[nodiscard]] const Member* begin() const noexcept;
  [[nodiscard]] const Member* end() const noexcept;
  [[nodiscard]] Member* begin() noexcept;
  [[nodiscard]] Member* end() noexcept;

  friend bool operator==(const Object& left, const Object& right);

  struct Block;  // laid out in value.cpp
  struct Index;

 private:
  friend class Value;
  friend class Cursor;
  // Takes `count` members whose names are known to differ, moving them out of `members`.
  static Object from_distinct(Member* members, std::size_t count);
  [[nodiscard]] std::optional<std::size_t> position_of(std::string_view key) const;
  const Index* index() const;
  void drop_index() noexcept;
  void grow(std::size_t capacity);
  void destroy() noexcept;

  Block* block_ = nullptr;  // none while empty and never reserved
};

class Value {
 public:
  Value() noexcept { clear_bytes(); }
  Value(std::nullptr_t) noexcept : Value() {}
  Value(bool flag) noexcept : Value() {
    bytes_[0] = flag ? 1 : 0;
    set_tag(detail::Tag::Bool);
  }
  Value(int number) noexcept : Value(static_cast<std::int64_t>(number), detail::Tag::Int) {}
  Value(long number) noexcept : Value(static_cast<std::int64_t>(number), detail::Tag::Int) {}
  Value(long long number) noexcept : Value(static_cast<std::int64_t>(number), detail::Tag::Int) {}
  Value(unsigned number) noexcept : Value(static_cast<std::int64_t>(number), detail::Tag::Int) {}
  Value(unsigned long number) noexcept;
  Value(unsigned long long number) noexcept;
  Value(double number) noexcept : Value() {
    std::memcpy(bytes_, &number, sizeof number);
    set_tag(detail::Tag::Double);
  }
  Value(String text) noexcept { new (bytes_) String(std::move(text)); }
  Value(std::string_view text) { new (bytes_) String(text); }
  Value(const std::string& text) : Value(std::string_view(text)) {}
  Value(const char* text) : Value(std::string_view(text)) {}
  Value(Array items) noexcept : Value() {
    new (bytes_) Array(std::move(items));
    set_tag(detail::Tag::Array);
  }
  Value(Object members) noexcept : Value() {
    new (bytes_) Object(std::move(members));
    set_tag(detail::Tag::Object);
  }
  Value(const Value& other);
  Value(Value&& other) noexcept {
    std::memcpy(bytes_, other.bytes_, sizeof bytes_);
    other.clear_bytes();
  }
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept {
    if (this != &other) {
      release();
      std::memcpy(bytes_, other.bytes_, sizeof bytes_);
      other.clear_bytes();
    }
    return *this;
  }
  ~Value() { release(); }

  // An integer written with more digits than 64 bits hold: kind Double (the nearest double), but
  // written back as `digits` exactly. `digits` must be a JSON integer literal.
  [[nodiscard]] static Value big_integer(std::string_view digits, double nearest);
  // A value written back exactly as `text`, the JSON text of a number or a string as it was
  // read ("1e3", "-0", "1.50", "\"\\u00e9\""), for a value that must leave as it came. It is of
  // kind Double with `nearest` as its value (a string's is NaN): a value to be written, not read.
  [[nodiscard]] static Value literal(std::string_view text, double nearest);
  // The exact text of such an integer or literal; nullptr for every other value.
  [[nodiscard]] const std::string* big_integer_text() const noexcept;

  [[nodiscard]] Kind kind() const noexcept {
    constexpr Kind k_kinds[] = {Kind::Null,   Kind::Bool,   Kind::Int,   Kind::UInt,   Kind::Double,
                                Kind::String, Kind::String, Kind::Array, Kind::Object, Kind::Double};
    return k_kinds[bytes_[detail::k_tag_at]];
  }
  [[nodiscard]] bool is_null() const noexcept { return tag() == detail::Tag::Null; }
  [[nodiscard]] bool is_bool() const noexcept { return tag() == detail::Tag::Bool; }
  [[nodiscard]] bool is_string() const noexcept { return kind() == Kind::String; }
  [[nodiscard]] bool is_array() const noexcept { return tag() == detail::Tag::Array; }
  [[nodiscard]] bool is_object() const noexcept { return tag() == detail::Tag::Object; }
  [[nodiscard]] bool is_number() const noexcept;
  [[nodiscard]] bool is_integer() const noexcept { return kind() == Kind::Int || kind() == Kind::UInt; }

  // Typed views; nullptr or nullopt when the value is of another kind.
  [[nodiscard]] std::optional<bool> as_bool() const noexcept;
  [[nodiscard]] std::optional<std::int64_t> as_int() const noexcept;    // Int, or UInt that fits
  [[nodiscard]] std::optional<std::uint64_t> as_uint() const noexcept;  // UInt, or Int that is not negative
  [[nodiscard]] std::optional<double> as_double() const noexcept;       // any number
  [[nodiscard]] const String* as_string() const noexcept {
    return is_string() ? std::launder(reinterpret_cast<const String*>(bytes_)) : nullptr;
  }
  [[nodiscard]] String* as_string() noexcept {
    return is_string() ? std::launder(reinterpret_cast<String*>(bytes_)) : nullptr;
  }
  [[nodiscard]] const Array* as_array() const noexcept {
    return is_array() ? std::launder(reinterpret_cast<const Array*>(bytes_)) : nullptr;
  }
  [[nodiscard]] Array* as_array() noexcept {
    return is_array() ? std::launder(reinterpret_cast<Array*>(bytes_)) : nullptr;
  }
  [[nodiscard]] const Object* as_object() const noexcept {
    return is_object() ? std::launder(reinterpret_cast<const Object*>(bytes_)) : nullptr;
  }
  [[nodiscard]] Object* as_object() noexcept {
    return is_object() ? std::launder(reinterpret_cast<Object*>(bytes_)) : nullptr;
  }

  // A member of an object value; nullptr when this is no object or has no such member.
  [[nodiscard]] const Value* find(std::string_view key) const;
  // Object access that makes this value an object when it is null.
  Value& operator[](std::string_view key);

  friend bool operator==(const Value& left, const Value& right);

 private:
  Value(std::int64_t number, detail::Tag tag) noexcept : Value() {
    std::memcpy(bytes_, &number, sizeof number);
    set_tag(tag);
  }
  [[nodiscard]] detail::Tag tag() const noexcept { return static_cast<detail::Tag>(bytes_[detail::k_tag_at]); }
  void set_tag(detail::Tag tag) noexcept { bytes_[detail::k_tag_at] = static_cast<std::uint8_t>(tag); }
  void clear_bytes() noexcept { std::memset(bytes_, 0, sizeof bytes_); }
  [[nodiscard]] const detail::BigInteger* big() const noexcept;
  void release() noexcept;

  // A String, an Array or an Object handle, or a scalar, in the first bytes; the tag in the last.
  alignas(8) std::uint8_t bytes_[16];
};

struct Member {
  String key;
  Value value;
  friend bool operator==(const Member& left, const Member& right) = default;
};

static_assert(sizeof(String) == 16 && sizeof(Value) == 16 && sizeof(Member) == 32);

inline Array::iterator Array::begin() noexcept { return data(); }
inline Array::iterator Array::end() noexcept { return data() + size(); }
inline Array::const_iterator Array::begin() const noexcept { return data(); }
inline Array::const_iterator Array::end() const noexcept { return data() + size(); }
inline Value& Array::operator[](std::size_t index) noexcept { return data()[index]; }
inline const Value& Array::operator[](std::size_t index) const noexcept { return data()[index]; }
inline Value& Array::front() noexcept { return data()[0]; }
inline const Value& Array::front() const noexcept { return data()[0]; }
inline Value& Array::back() noexcept { return data()[size() - 1]; }
inline const Value& Array::back() const noexcept { return data()[size() - 1]; }

template <class... Args>
Value& Array::emplace_back(Args&&... args) {
  Value* slot = grow_for_one();
  return *new (slot) Value(std::forward<Args>(args)...);
}

}  // namespace nuv_core::json
