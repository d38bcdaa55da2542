#include <nuv_core/json/value.hpp>

#include <functional>
#include <limits>

namespace nuv_core::json {

namespace {

// Objects up to this size are searched linearly; larger ones get a position index.
constexpr std::size_t k_index_threshold = 8;

std::size_t hash_key(std::string_view key) { return std::hash<std::string_view>{}(key); }

}  // namespace

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return "boolean";
    case Kind::Int:
    case Kind::UInt: return "integer";
    case Kind::Double: return "floating point";
    case Kind::String: return "string";
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "value";
}

Object::Object() = default;
Object::Object(std::vector<Member>&& members) : members_(std::move(members)) {
  bool distinct = true;
  if (members_.size() <= k_index_threshold) {
    for (std::size_t later = 1; later < members_.size() && distinct; ++later) {
      for (std::size_t earlier = 0; earlier < later; ++earlier) {
        if (members_[earlier].key == members_[later].key) {
          distinct = false;
          break;
        }
      }
    }
  } else {
    std::size_t capacity = 16;
    while (capacity < members_.size() * 2) capacity *= 2;
    index_ = std::make_unique<Index>();
    index_->slots.assign(capacity, 0);
    const std::size_t mask = capacity - 1;
    for (std::size_t position = 0; position < members_.size() && distinct; ++position) {
      std::size_t slot = hash_key(members_[position].key) & mask;
      while (index_->slots[slot] != 0) {
        if (members_[index_->slots[slot] - 1].key == members_[position].key) {
          distinct = false;
          break;
        }
        slot = (slot + 1) & mask;
      }
      index_->slots[slot] = static_cast<std::uint32_t>(position + 1);
    }
  }
  if (distinct) return;
  // Rare: a repeated name. Merge one member at a time.
  std::vector<Member> given = std::move(members_);
  members_.clear();
  index_.reset();
  for (Member& member : given) insert_or_assign(std::move(member.key), std::move(member.value));
}
Object::Object(const Object& other) : members_(other.members_) { rebuild_index(); }
Object::Object(Object&& other) noexcept = default;
Object& Object::operator=(const Object& other) {
  if (this != &other) {
    members_ = other.members_;
    rebuild_index();
  }
  return *this;
}
Object& Object::operator=(Object&& other) noexcept = default;
Object::~Object() = default;

void Object::reserve(std::size_t count) { members_.reserve(count); }

std::vector<Member>::const_iterator Object::begin() const { return members_.begin(); }
std::vector<Member>::const_iterator Object::end() const { return members_.end(); }
std::vector<Member>::iterator Object::begin() { return members_.begin(); }
std::vector<Member>::iterator Object::end() { return members_.end(); }

bool operator==(const Object& left, const Object& right) { return left.members_ == right.members_; }

std::optional<std::size_t> Object::position_of(std::string_view key) const {
  if (!index_) {
    for (std::size_t position = 0; position < members_.size(); ++position) {
      if (members_[position].key == key) return position;
    }
    return std::nullopt;
  }
  const std::vector<std::uint32_t>& slots = index_->slots;
  const std::size_t mask = slots.size() - 1;
  for (std::size_t slot = hash_key(key) & mask;; slot = (slot + 1) & mask) {
    const std::uint32_t entry = slots[slot];
    if (entry == 0) return std::nullopt;
    if (members_[entry - 1].key == key) return entry - 1;
  }
}

void Object::index_insert(std::size_t position) {
  std::vector<std::uint32_t>& slots = index_->slots;
  const std::size_t mask = slots.size() - 1;
  std::size_t slot = hash_key(members_[position].key) & mask;
  while (slots[slot] != 0) slot = (slot + 1) & mask;
  slots[slot] = static_cast<std::uint32_t>(position + 1);
}

void Object::rebuild_index() {
  if (members_.size() <= k_index_threshold) {
    index_.reset();
    return;
  }
  std::size_t capacity = 16;
  while (capacity < members_.size() * 2) capacity *= 2;
  if (!index_) index_ = std::make_unique<Index>();
  index_->slots.assign(capacity, 0);
  for (std::size_t position = 0; position < members_.size(); ++position) index_insert(position);
}

const Value* Object::find(std::string_view key) const {
  const std::optional<std::size_t> position = position_of(key);
  return position ? &members_[*position].value : nullptr;
}

Value* Object::find(std::string_view key) {
  const std::optional<std::size_t> position = position_of(key);
  return position ? &members_[*position].value : nullptr;
}

Value& Object::insert_or_assign(std::string key, Value value) {
  if (const std::optional<std::size_t> position = position_of(key)) {
    members_[*position].value = std::move(value);
    return members_[*position].value;
  }
  members_.push_back(Member{std::move(key), std::move(value)});
  if (members_.size() > k_index_threshold) {
    // Keep the load factor at or below one half; growing doubles, so rebuilding stays linear overall.
    if (!index_ || index_->slots.size() < members_.size() * 2) {
      rebuild_index();
    } else {
      index_insert(members_.size() - 1);
    }
  }
  return members_.back().value;
}

Value& Object::operator[](std::string_view key) {
  if (Value* found = find(key)) return *found;
  return insert_or_assign(std::string(key), Value());
}

bool Object::erase(std::string_view key) {
  const std::optional<std::size_t> position = position_of(key);
  if (!position) return false;
  members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(*position));
  rebuild_index();
  return true;
}

Value::Value(unsigned long number) {
  if (number <= static_cast<unsigned long>(std::numeric_limits<std::int64_t>::max())) {
    data_ = static_cast<std::int64_t>(number);
  } else {
    data_ = static_cast<std::uint64_t>(number);
  }
}

Value::Value(unsigned long long number) {
  if (number <= static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max())) {
    data_ = static_cast<std::int64_t>(number);
  } else {
    data_ = static_cast<std::uint64_t>(number);
  }
}

bool Value::is_number() const {
  const Kind current = kind();
  return current == Kind::Int || current == Kind::UInt || current == Kind::Double;
}

std::optional<bool> Value::as_bool() const {
  if (const bool* flag = std::get_if<bool>(&data_)) return *flag;
  return std::nullopt;
}

std::optional<std::int64_t> Value::as_int() const {
  if (const std::int64_t* number = std::get_if<std::int64_t>(&data_)) return *number;
  return std::nullopt;  // a UInt is always above INT64_MAX
}

std::optional<std::uint64_t> Value::as_uint() const {
  if (const std::uint64_t* number = std::get_if<std::uint64_t>(&data_)) return *number;
  if (const std::int64_t* number = std::get_if<std::int64_t>(&data_); number && *number >= 0) {
    return static_cast<std::uint64_t>(*number);
  }
  return std::nullopt;
}

std::optional<double> Value::as_double() const {
  if (const double* number = std::get_if<double>(&data_)) return *number;
  if (const std::int64_t* number = std::get_if<std::int64_t>(&data_)) return static_cast<double>(*number);
  if (const std::uint64_t* number = std::get_if<std::uint64_t>(&data_)) return static_cast<double>(*number);
  return std::nullopt;
}

const std::string* Value::as_string() const { return std::get_if<std::string>(&data_); }
std::string* Value::as_string() { return std::get_if<std::string>(&data_); }
const Array* Value::as_array() const { return std::get_if<Array>(&data_); }
Array* Value::as_array() { return std::get_if<Array>(&data_); }
const Object* Value::as_object() const { return std::get_if<Object>(&data_); }
Object* Value::as_object() { return std::get_if<Object>(&data_); }

const Value* Value::find(std::string_view key) const {
  const Object* members = as_object();
  return members ? members->find(key) : nullptr;
}

Value& Value::operator[](std::string_view key) {
  if (is_null()) data_ = Object();
  return std::get<Object>(data_)[key];
}

}  // namespace nuv_core::json
