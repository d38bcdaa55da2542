#pragma once
// The one JSON value tree of nuv. Objects keep their members in insertion order and find a
// member by name in constant time; setting a name that is already there keeps the member's
// first position and replaces its value, which is also how the reader treats a repeated name.
// Numbers keep whether they were integers (signed, or unsigned above INT64_MAX) or floats.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace nuv_core::json {

enum class Kind : std::uint8_t { Null, Bool, Int, UInt, Double, String, Array, Object };

// The name of a kind as the readers' messages use it ("null", "boolean", "string", ...).
std::string_view kind_name(Kind kind);

class Value;
struct Member;
using Array = std::vector<Value>;

// Members in insertion order plus a small open-addressing index of positions, built only once
// an object grows past a handful of members (a linear scan is faster below that).
class Object {
 public:
  Object();
  // Takes members in order; a repeated name keeps its first position and its last value.
  explicit Object(std::vector<Member>&& members);
  Object(const Object& other);
  Object(Object&& other) noexcept;
  Object& operator=(const Object& other);
  Object& operator=(Object&& other) noexcept;
  ~Object();

  [[nodiscard]] std::size_t size() const { return members_.size(); }
  [[nodiscard]] bool empty() const { return members_.empty(); }
  void reserve(std::size_t count);

  // The member's value, or nullptr when the object has no member of that name.
  [[nodiscard]] const Value* find(std::string_view key) const;
  [[nodiscard]] Value* find(std::string_view key);
  [[nodiscard]] bool contains(std::string_view key) const { return find(key) != nullptr; }

  // Sets a member: a new name is appended, a known one keeps its position and takes the value.
  Value& insert_or_assign(std::string key, Value value);
  // The member's value, appended as null when missing.
  Value& operator[](std::string_view key);
  // Removes a member, keeping the order of the others; false when it was not there.
  bool erase(std::string_view key);

  [[nodiscard]] const std::vector<Member>& members() const { return members_; }
  [[nodiscard]] std::vector<Member>::const_iterator begin() const;
  [[nodiscard]] std::vector<Member>::const_iterator end() const;
  [[nodiscard]] std::vector<Member>::iterator begin();
  [[nodiscard]] std::vector<Member>::iterator end();

  friend bool operator==(const Object& left, const Object& right);

 private:
  [[nodiscard]] std::optional<std::size_t> position_of(std::string_view key) const;
  void rebuild_index();
  void index_insert(std::size_t position);

  struct Index {
    std::vector<std::uint32_t> slots;  // positions + 1; 0 marks an empty slot
  };

  std::vector<Member> members_;
  std::unique_ptr<Index> index_;  // only for objects past a handful of members
};

class Value {
 public:
  Value() : data_(nullptr) {}
  Value(std::nullptr_t) : data_(nullptr) {}
  Value(bool flag) : data_(flag) {}
  Value(int number) : data_(static_cast<std::int64_t>(number)) {}
  Value(long number) : data_(static_cast<std::int64_t>(number)) {}
  Value(long long number) : data_(static_cast<std::int64_t>(number)) {}
  Value(unsigned number) : data_(static_cast<std::int64_t>(number)) {}
  Value(unsigned long number);
  Value(unsigned long long number);
  Value(double number) : data_(number) {}
  Value(std::string text) : data_(std::move(text)) {}
  Value(std::string_view text) : data_(std::string(text)) {}
  Value(const char* text) : data_(std::string(text)) {}
  Value(Array items) : data_(std::move(items)) {}
  Value(Object members) : data_(std::move(members)) {}

  [[nodiscard]] Kind kind() const { return static_cast<Kind>(data_.index()); }
  [[nodiscard]] bool is_null() const { return kind() == Kind::Null; }
  [[nodiscard]] bool is_bool() const { return kind() == Kind::Bool; }
  [[nodiscard]] bool is_string() const { return kind() == Kind::String; }
  [[nodiscard]] bool is_array() const { return kind() == Kind::Array; }
  [[nodiscard]] bool is_object() const { return kind() == Kind::Object; }
  [[nodiscard]] bool is_number() const;
  [[nodiscard]] bool is_integer() const { return kind() == Kind::Int || kind() == Kind::UInt; }

  // Typed views; nullptr or nullopt when the value is of another kind.
  [[nodiscard]] std::optional<bool> as_bool() const;
  [[nodiscard]] std::optional<std::int64_t> as_int() const;  // Int, or UInt that fits
  [[nodiscard]] std::optional<std::uint64_t> as_uint() const;  // UInt, or Int that is not negative
  [[nodiscard]] std::optional<double> as_double() const;  // any number
  [[nodiscard]] const std::string* as_string() const;
  [[nodiscard]] std::string* as_string();
  [[nodiscard]] const Array* as_array() const;
  [[nodiscard]] Array* as_array();
  [[nodiscard]] const Object* as_object() const;
  [[nodiscard]] Object* as_object();

  // A member of an object value; nullptr when this is no object or has no such member.
  [[nodiscard]] const Value* find(std::string_view key) const;
  // Object access that makes this value an object when it is null.
  Value& operator[](std::string_view key);

  friend bool operator==(const Value& left, const Value& right) { return left.data_ == right.data_; }

 private:
  std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object> data_;
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member& left, const Member& right) = default;
};

}  // namespace nuv_core::json
