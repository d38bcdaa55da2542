/*
 * Stores JSON text, arrays, objects and scalars in small tagged byte buffers whose contents sit
 * either inline or behind one pointer. Array and object contents are single malloc blocks, a
 * header followed by the elements, and a null block pointer stands for empty. Growing or erasing
 * moves elements by copying their bytes, so the old copies are dropped without running
 * destructors. Object lookups scan small objects and otherwise use a hash index that is built on
 * demand, extended by insertion and discarded when positions or capacity change. Destruction walks
 * the tree by tag and frees each block after its contents.
 */
#include <nuv_core/json/value.hpp>

#include "json/key_hash.hpp"

#include <chrono>
#include <cstdlib>
#include <limits>
#include <new>
#include <ostream>
#include <stdexcept>

namespace nuv_core::json {

namespace detail {

// The seed mixes the steady clock's count with the address of a local, so it can differ from run
// to run. Nothing that outlives the process should depend on it.
std::uint64_t key_hash_seed() noexcept {
  std::uint64_t seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  seed ^= reinterpret_cast<std::uintptr_t>(&seed);
  return fold_multiply(seed, 0x9E3779B97F4A7C15ULL);
}

// Holds a number as its source text beside a double. Value::literal stores its text here too, so
// the text is kept as given and is not checked to be digits.
struct BigInteger {
  std::string digits;
  // Supplied by the caller, not computed from the text. Value::as_double returns it, while
  // equality ignores it.
  double nearest = 0.0;
};

}  // namespace detail

namespace {

// Objects up to this size are searched linearly; larger ones get a position index.
constexpr std::size_t k_index_threshold = 8;

// Memory from here must go back through std::free, not delete. Failure is reported by an
// exception, so callers use the result without testing it.
void* allocate(std::size_t bytes) {
  void* memory = std::malloc(bytes);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

// Doubling keeps repeated appends cheap, with a floor of four: 0 gives 4, 4 gives 8, 5 gives 10. A
// larger `wanted` wins over the doubled figure.
std::size_t grown_capacity(std::size_t current, std::size_t wanted) {
  std::size_t capacity = current < 4 ? 4 : current * 2;
  return capacity < wanted ? wanted : capacity;
}

// Freeing a tree: a walk that only reads what it frees, so a large tree going away does not first
// write to every value in it. It reads the values' bytes as this file lays them out: the tag in the
// last byte and, for what owns memory, the address in the first eight.
void free_array_block(Array::Block* block) noexcept;
// Declared ahead because free_contents and the two block functions call each other, going one
// level deeper for each level of nesting.
void free_object_block(Object::Block* block) noexcept;

// Takes the address of a String or a Value, since both keep the tag at the same offset. The bytes
// are left as they were, still holding the freed address, so the caller must discard that storage
// straight afterwards.
void free_contents(const void* value) noexcept {
  const auto* bytes = static_cast<const unsigned char*>(value);
  const auto tag = static_cast<detail::Tag>(bytes[detail::k_tag_at]);
  // This relies on the order of the tags: every tag that owns memory must compare at or above
  // LongText. An owning tag placed below it would leak here.
  if (tag < detail::Tag::LongText) return;
  void* owned = nullptr;
  std::memcpy(&owned, bytes, sizeof owned);
  switch (tag) {
    case detail::Tag::LongText: std::free(owned); return;
    case detail::Tag::Array: free_array_block(static_cast<Array::Block*>(owned)); return;
    case detail::Tag::Object: free_object_block(static_cast<Object::Block*>(owned)); return;
    // The one owned thing made with new rather than malloc, and its std::string needs its
    // destructor run.
    case detail::Tag::BigInteger: delete static_cast<detail::BigInteger*>(owned); return;
    default: return;
  }
}

}  // namespace

// ---- String -------------------------------------------------------------------------------------

void String::assign_new(std::string_view text) {
  // Short text lives in the buffer itself. An empty view may carry a null pointer, which must not
  // reach memcpy, hence the separate test.
  if (text.size() <= k_short_capacity) {
    if (!text.empty()) std::memcpy(bytes_, text.data(), text.size());
    set_short_size(text.size());
    return;
  }
  // One extra byte holds the terminating zero, which is not counted in the stored size.
  auto* copy = static_cast<char*>(allocate(text.size() + 1));
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  const std::uint64_t size = text.size();
  std::memcpy(bytes_, &copy, sizeof copy);
  // Only seven bytes of the size are written, filling offsets 8 to 14 between the pointer and the
  // tag. On a little-endian machine these are the low seven, enough for any size below 2^56.
  std::memcpy(bytes_ + 8, &size, 7);
  bytes_[detail::k_tag_at] = static_cast<std::uint8_t>(detail::Tag::LongText);
}

void String::assign(std::string_view text) {
  // `text` may point into this string: copy first, release after.
  String copy(text);
  // By now the copy is complete, so a failed allocation would have left the old text in place.
  release();
  std::memcpy(bytes_, copy.bytes_, sizeof bytes_);
  // The buffer now belongs to this string. Resetting the copy to short and empty keeps its
  // destructor from freeing it.
  copy.set_short_size(0);
}

// Ends as an empty short string, so a second call finds nothing to free.
void String::release() noexcept {
  if (is_long()) std::free(const_cast<char*>(long_pointer()));
  set_short_size(0);
}

std::ostream& operator<<(std::ostream& out, const String& text) { return out << text.view(); }

// ---- Array --------------------------------------------------------------------------------------

struct Array::Block {
  // Counts the constructed items. Slots from here up to `capacity` are raw memory and must be
  // neither read nor destroyed.
  std::size_t size;
  std::size_t capacity;
  // The items begin directly behind the header, in the same allocation, so freeing the block frees
  // their slots too.
  [[nodiscard]] Value* items() { return reinterpret_cast<Value*>(this + 1); }
};

namespace {

Array::Block* new_array_block(std::size_t capacity) {
  auto* block = static_cast<Array::Block*>(allocate(sizeof(Array::Block) + capacity * sizeof(Value)));
  block->size = 0;
  block->capacity = capacity;
  return block;
}

}  // namespace

// Reserving first means no push_back in the loop has to grow. The items of an initializer list are
// const, so they are copied.
Array::Array(std::initializer_list<Value> items) {
  reserve(items.size());
  for (const Value& item : items) push_back(item);
}

Array::Array(const Array& other) {
  reserve(other.size());
  for (const Value& item : other) push_back(item);
}

// The full copy is made before anything is released. If it throws, this array is unchanged, and
// `other` may even be nested inside this array.
Array& Array::operator=(const Array& other) {
  if (this != &other) {
    Array copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Array& Array::operator=(Array&& other) noexcept {
  if (this != &other) {
    clear();
    std::free(block_);
    block_ = std::exchange(other.block_, nullptr);
  }
  return *this;
}

namespace {

// Items are not reset or destroyed one by one. Only what they own is freed, then the block holding
// them goes as a whole.
void free_array_block(Array::Block* block) noexcept {
  if (block == nullptr) return;
  const Value* items = block->items();
  for (std::size_t index = 0; index < block->size; ++index) free_contents(items + index);
  std::free(block);
}

}  // namespace

Array::~Array() { free_array_block(block_); }

std::size_t Array::size() const noexcept { return block_ == nullptr ? 0 : block_->size; }
std::size_t Array::capacity() const noexcept { return block_ == nullptr ? 0 : block_->capacity; }
Value* Array::data() noexcept { return block_ == nullptr ? nullptr : block_->items(); }
const Value* Array::data() const noexcept { return block_ == nullptr ? nullptr : block_->items(); }

// Allocates exactly `count` slots and never shrinks. A failed allocation throws before the old
// block is touched. Pointers and iterators into the array are invalid once it has moved.
void Array::reserve(std::size_t count) {
  if (count <= capacity()) return;
  Block* grown = new_array_block(count);
  if (block_ != nullptr) {
    // Values own their contents through pointers only, so moving one is copying its bytes.
    std::memcpy(static_cast<void*>(grown->items()), static_cast<const void*>(block_->items()), block_->size * sizeof(Value));
    grown->size = block_->size;
    // No destructors run on the old items: the new block now holds the same pointers, and
    // destroying the old copies would free their contents twice.
    std::free(block_);
  }
  block_ = grown;
}

// Keeps the block and its capacity, so refilling up to the old size needs no allocation.
void Array::clear() noexcept {
  if (block_ == nullptr) return;
  Value* items = block_->items();
  for (std::size_t index = 0; index < block_->size; ++index) items[index].~Value();
  block_->size = 0;
}

// Returns raw memory that is already counted in `size`, so the caller must construct a Value there
// at once. With 4 of 4 slots used, the block grows to 8 and slot 4 is returned.
Value* Array::grow_for_one() {
  const std::size_t count = size();
  if (count == capacity()) reserve(grown_capacity(count, count + 1));
  Value* slot = block_->items() + count;
  ++block_->size;
  return slot;
}

void Array::push_back(const Value& item) {
  // Only a full array moves its items. Growing frees the old block, so a reference into it has to
  // be copied out beforehand.
  if (size() == capacity()) {
    Value copy(item);  // `item` may be one of the items
    new (grow_for_one()) Value(std::move(copy));
    return;
  }
  new (grow_for_one()) Value(item);
}

void Array::push_back(Value&& item) {
  if (size() == capacity()) {
    // Taken out before growth for the same reason: the source may sit in the block about to be
    // freed.
    Value moved(std::move(item));
    new (grow_for_one()) Value(std::move(moved));
    return;
  }
  new (grow_for_one()) Value(std::move(item));
}

// The array must not be empty; neither a null block nor a zero size is checked.
void Array::pop_back() noexcept {
  block_->items()[block_->size - 1].~Value();
  --block_->size;
}

// `position` must point at an existing item, not at the end. Later items move down by one: erasing
// index 1 of 4 moves 4 - 1 - 1 = 2 values. The result points at the item that followed, or at the
// end.
Array::iterator Array::erase(const_iterator position) {
  Value* items = block_->items();
  const auto at = static_cast<std::size_t>(position - items);
  items[at].~Value();
  std::memmove(static_cast<void*>(items + at), static_cast<const void*>(items + at + 1),
               (block_->size - at - 1) * sizeof(Value));
  // The vacated last slot is not destroyed, because its bytes now live one place lower.
  --block_->size;
  return items + at;
}

bool operator==(const Array& left, const Array& right) {
  if (left.size() != right.size()) return false;
  for (std::size_t index = 0; index < left.size(); ++index) {
    if (!(left[index] == right[index])) return false;
  }
  return true;
}

// ---- Object -------------------------------------------------------------------------------------

struct Object::Index {
  std::size_t mask;  // slot count - 1, a power of two at least twice the member capacity
  [[nodiscard]] std::uint32_t* slots() { return reinterpret_cast<std::uint32_t*>(this + 1); }  // position + 1; 0 is empty
  [[nodiscard]] const std::uint32_t* slots() const { return reinterpret_cast<const std::uint32_t*>(this + 1); }
};

struct Object::Block {
  std::uint32_t size;
  std::uint32_t capacity;
  // Built on the first lookup; a const lookup may race another, so it is published atomically.
  std::atomic<Index*> index;
  [[nodiscard]] Member* members() { return reinterpret_cast<Member*>(this + 1); }
};
// Members start right after this header, so its size decides their offset and alignment.
static_assert(sizeof(Object::Block) == 16);

namespace {

// The limit leaves room for the index to store position + 1 in 32 bits without wrapping to 0,
// which means empty.
Object::Block* new_object_block(std::size_t capacity) {
  // Positions are counted in 32 bits, as the index stores them: four billion members is 128 GB.
  if (capacity > std::numeric_limits<std::uint32_t>::max() - 1) throw std::length_error("JSON object too large");
  auto* block = static_cast<Object::Block*>(allocate(sizeof(Object::Block) + capacity * sizeof(Member)));
  block->size = 0;
  block->capacity = static_cast<std::uint32_t>(capacity);
  // The block is raw memory, so the atomic has to be constructed before anything loads from it.
  new (&block->index) std::atomic<Object::Index*>(nullptr);
  return block;
}

// Uses open addressing with linear probing. Capacity 9 asks for 18 slots, so 16 doubles to 32 and
// the mask is 31. With at least half the slots free, every probe reaches an empty one. Sizing by
// capacity lets later insertions reuse the index until the block grows.
Object::Index* build_index(Member* members, std::size_t size, std::size_t capacity) {
  std::size_t slot_count = 16;
  while (slot_count < capacity * 2) slot_count *= 2;
  auto* index = static_cast<Object::Index*>(allocate(sizeof(Object::Index) + slot_count * sizeof(std::uint32_t)));
  index->mask = slot_count - 1;
  std::uint32_t* slots = index->slots();
  std::memset(slots, 0, slot_count * sizeof(std::uint32_t));
  for (std::size_t position = 0; position < size; ++position) {
    // The mask keeps the low bits of the hash, and it also wraps the probe: after slot 31 of 32
    // comes (31 + 1) & 31 = 0.
    std::size_t slot = detail::key_hash(members[position].key.view()) & index->mask;
    while (slots[slot] != 0) slot = (slot + 1) & index->mask;
    slots[slot] = static_cast<std::uint32_t>(position + 1);
  }
  return index;
}

}  // namespace

// Repeated keys collapse: the last value wins at the first key's position, so a:1, b:2, a:3
// becomes a:3, b:2. The source vector ends up empty.
Object::Object(std::vector<Member>&& members) {
  reserve(members.size());
  for (Member& member : members) insert_or_assign(std::move(member.key), std::move(member.value));
  members.clear();
}

Object::Object(std::initializer_list<Member> members) {
  reserve(members.size());
  for (const Member& member : members) insert_or_assign(member.key, member.value);
}

// The caller must ensure the keys differ, as nothing here checks. The block is allocated before
// any member moves, so a failure leaves the input untouched.
Object Object::from_distinct(Member* members, std::size_t count) {
  Object object;
  if (count == 0) return object;
  object.block_ = new_object_block(count);
  // Members own their contents through pointers only, so moving them is copying their bytes.
  std::memcpy(static_cast<void*>(object.block_->members()), static_cast<const void*>(members), count * sizeof(Member));
  object.block_->size = static_cast<std::uint32_t>(count);
  // Overwrites the old bytes with fresh members without destroying them. The caller can then
  // destroy its array without freeing what the object now owns.
  for (std::size_t position = 0; position < count; ++position) new (members + position) Member();
  return object;
}

// Keeps the member order but not the index; the copy builds its own when a lookup needs one.
Object::Object(const Object& other) {
  reserve(other.size());
  if (block_ == nullptr) return;
  Member* into = block_->members();
  for (const Member& member : other) {
    new (into + block_->size) Member(member);
    ++block_->size;  // only once the member stands, so a failed copy leaves nothing half made
  }
}

Object& Object::operator=(const Object& other) {
  if (this != &other) {
    Object copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Object& Object::operator=(Object&& other) noexcept {
  if (this != &other) {
    destroy();
    block_ = std::exchange(other.block_, nullptr);
  }
  return *this;
}

namespace {

// Keys and values can both own memory, so each member needs two calls. An index that was never
// built is null, which std::free accepts.
void free_object_block(Object::Block* block) noexcept {
  if (block == nullptr) return;
  const Member* members = block->members();
  for (std::size_t position = 0; position < block->size; ++position) {
    free_contents(&members[position].key);
    free_contents(&members[position].value);
  }
  std::free(block->index.load(std::memory_order_acquire));
  std::free(block);
}

}  // namespace

Object::~Object() { free_object_block(block_); }

// Unlike the destructor, this leaves a null block behind, so the object can be used again as an
// empty one.
void Object::destroy() noexcept {
  free_object_block(block_);
  block_ = nullptr;
}

std::size_t Object::size() const noexcept { return block_ == nullptr ? 0 : block_->size; }

// Must follow any change of member positions. The exchange takes the pointer out before it is
// freed, and the next lookup that needs an index builds a new one.
void Object::drop_index() noexcept {
  if (block_ == nullptr) return;
  std::free(block_->index.exchange(nullptr, std::memory_order_acq_rel));
}

// `capacity` must be at least the current size. The index is sized for the old capacity, so it is
// dropped rather than carried over. Pointers to members become invalid.
void Object::grow(std::size_t capacity) {
  Block* grown = new_object_block(capacity);
  if (block_ != nullptr) {
    std::memcpy(static_cast<void*>(grown->members()), static_cast<const void*>(block_->members()),
                block_->size * sizeof(Member));
    grown->size = block_->size;
    drop_index();
    std::free(block_);
  }
  block_ = grown;
}

void Object::reserve(std::size_t count) {
  if (count > (block_ == nullptr ? 0 : block_->capacity)) grow(count);
}

std::span<const Member> Object::members() const noexcept {
  return block_ == nullptr ? std::span<const Member>() : std::span<const Member>(block_->members(), block_->size);
}
const Member* Object::begin() const noexcept { return block_ == nullptr ? nullptr : block_->members(); }
const Member* Object::end() const noexcept { return block_ == nullptr ? nullptr : block_->members() + block_->size; }
Member* Object::begin() noexcept { return block_ == nullptr ? nullptr : block_->members(); }
Member* Object::end() noexcept { return block_ == nullptr ? nullptr : block_->members() + block_->size; }

// Walks both objects in stored order, comparing members at equal positions, so the order of
// members counts.
bool operator==(const Object& left, const Object& right) {
  if (left.size() != right.size()) return false;
  const Member* other = right.begin();
  for (const Member& member : left) {
    if (!(member == *other)) return false;
    ++other;
  }
  return true;
}

// Requires a non-null block. Several threads may build an index at once, but a single one is
// published and the others free theirs.
const Object::Index* Object::index() const {
  Index* index = block_->index.load(std::memory_order_acquire);
  if (index != nullptr) return index;
  Index* built = build_index(block_->members(), block_->size, block_->capacity);
  // On failure the exchange loads the winning pointer into `index`, which is what gets returned
  // below.
  if (block_->index.compare_exchange_strong(index, built, std::memory_order_acq_rel, std::memory_order_acquire)) {
    return built;
  }
  std::free(built);  // another thread published its index first
  return index;
}

// Small objects are compared key by key, which allocates nothing. Past the threshold the call may
// build the index, so even a const lookup can throw std::bad_alloc.
std::optional<std::size_t> Object::position_of(std::string_view key) const {
  if (block_ == nullptr) return std::nullopt;
  const Member* members = block_->members();
  if (block_->size <= k_index_threshold) {
    for (std::size_t position = 0; position < block_->size; ++position) {
      if (members[position].key.view() == key) return position;
    }
    return std::nullopt;
  }
  const Index* found = index();
  const std::uint32_t* slots = found->slots();
  // An empty slot ends the probe, because insertion would have used it for this key. Occupied
  // slots need a full key comparison, since different keys can land in the same run.
  for (std::size_t slot = detail::key_hash(key) & found->mask;; slot = (slot + 1) & found->mask) {
    const std::uint32_t entry = slots[slot];
    if (entry == 0) return std::nullopt;
    if (members[entry - 1].key.view() == key) return entry - 1;
  }
}

// The pointer stays valid until the object grows, erases a member or is destroyed.
const Value* Object::find(std::string_view key) const {
  const std::optional<std::size_t> position = position_of(key);
  return position ? &block_->members()[*position].value : nullptr;
}

Value* Object::find(std::string_view key) {
  const std::optional<std::size_t> position = position_of(key);
  return position ? &block_->members()[*position].value : nullptr;
}

// Key and value are taken by value, so they do not dangle when growth frees a block they came
// from.
Value& Object::insert_or_assign(String key, Value value) {
  if (const std::optional<std::size_t> position = position_of(key.view())) {
    Value& slot = block_->members()[*position].value;
    // A key already present keeps its position and its stored key; only the value changes.
    slot = std::move(value);
    return slot;
  }
  const std::size_t count = size();
  if (count == (block_ == nullptr ? 0 : block_->capacity)) grow(grown_capacity(count, count + 1));
  Member* slot = new (block_->members() + count) Member{std::move(key), std::move(value)};
  ++block_->size;
  // The index is sized for the capacity, so it stays at most half full until the next growth.
  if (Index* index = block_->index.load(std::memory_order_relaxed)) {
    // Extends an existing index but does not create one. Going from 8 to 9 members grows the
    // capacity to 16 and leaves no index; adding the tenth makes position_of build one with 32
    // slots, and 10 is then stored here for position 9.
    std::uint32_t* slots = index->slots();
    std::size_t at = detail::key_hash(slot->key.view()) & index->mask;
    while (slots[at] != 0) at = (at + 1) & index->mask;
    slots[at] = static_cast<std::uint32_t>(count + 1);
  }
  return slot->value;
}

// A missing key is added with a default Value, so reading through this operator can change the
// object. The reference is invalid after growth or erasure.
Value& Object::operator[](std::string_view key) {
  if (Value* found = find(key)) return *found;
  return insert_or_assign(String(key), Value());
}

// Keeps the order of the remaining members at the cost of moving all later ones: erasing position
// 2 of 5 moves 5 - 2 - 1 = 2.
bool Object::erase(std::string_view key) {
  const std::optional<std::size_t> position = position_of(key);
  if (!position) return false;
  Member* members = block_->members();
  members[*position].~Member();
  std::memmove(static_cast<void*>(members + *position), static_cast<const void*>(members + *position + 1),
               (block_->size - *position - 1) * sizeof(Member));
  --block_->size;
  // Every later member moved down by one, so the positions stored in the index no longer match.
  drop_index();
  return true;
}

// ---- Value --------------------------------------------------------------------------------------

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return "boolean";
    case Kind::Int:
    // Signed and unsigned differ in storage only, so both go by the same name.
    case Kind::UInt: return "integer";
    case Kind::Double: return "floating point";
    case Kind::String: return "string";
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "value";
}

// Gives every whole number one form: 9223372036854775807 becomes Int and 9223372036854775808
// becomes UInt. Equality and as_int depend on this, since they do not convert between the two
// tags.
Value::Value(unsigned long number) noexcept : Value() {
  if (number <= static_cast<unsigned long>(std::numeric_limits<std::int64_t>::max())) {
    const auto signed_number = static_cast<std::int64_t>(number);
    std::memcpy(bytes_, &signed_number, sizeof signed_number);
    set_tag(detail::Tag::Int);
  } else {
    const auto unsigned_number = static_cast<std::uint64_t>(number);
    std::memcpy(bytes_, &unsigned_number, sizeof unsigned_number);
    set_tag(detail::Tag::UInt);
  }
}

Value::Value(unsigned long long number) noexcept : Value(static_cast<unsigned long>(number)) {}

Value Value::big_integer(std::string_view digits, double nearest) {
  Value value;
  auto* big = new detail::BigInteger{std::string(digits), nearest};
  std::memcpy(value.bytes_, &big, sizeof big);
  // The tag is set once the pointer is in place. If the allocation throws, `value` still has its
  // default state and frees nothing.
  value.set_tag(detail::Tag::BigInteger);
  return value;
}

Value Value::literal(std::string_view text, double nearest) { return big_integer(text, nearest); }

// Valid only under the BigInteger tag, which the callers check first; otherwise the bytes are not
// a pointer.
const detail::BigInteger* Value::big() const noexcept {
  const detail::BigInteger* big = nullptr;
  std::memcpy(&big, bytes_, sizeof big);
  return big;
}

// The pointer refers to text owned by this value and dies with it.
const std::string* Value::big_integer_text() const noexcept {
  return tag() == detail::Tag::BigInteger ? &big()->digits : nullptr;
}

Value::Value(const Value& other) {
  switch (other.tag()) {
    case detail::Tag::ShortText:
    // No set_tag is needed here: a String writes its own tag into the last byte of the shared
    // layout.
    case detail::Tag::LongText: new (bytes_) String(*other.as_string()); return;
    case detail::Tag::Array:
      // An Array does not write the tag byte itself, so the bytes are cleared first and the tag is
      // set only after the copy has succeeded.
      clear_bytes();
      new (bytes_) Array(*other.as_array());
      set_tag(detail::Tag::Array);
      return;
    case detail::Tag::Object:
      clear_bytes();
      new (bytes_) Object(*other.as_object());
      set_tag(detail::Tag::Object);
      return;
    case detail::Tag::BigInteger: {
      Value copy = big_integer(other.big()->digits, other.big()->nearest);
      std::memcpy(bytes_, copy.bytes_, sizeof bytes_);
      // The pointer has changed hands. Clearing the temporary keeps its destructor from deleting
      // the number this value now owns.
      copy.clear_bytes();
      return;
    }
    // The remaining kinds hold everything inline, so copying the bytes copies the value.
    default: std::memcpy(bytes_, other.bytes_, sizeof bytes_); return;
  }
}

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    Value copy(other);  // `other` may live inside this value
    *this = std::move(copy);
  }
  return *this;
}

// Clearing the bytes at the end removes the stale pointer and tag, so releasing again does
// nothing.
void Value::release() noexcept {
  switch (tag()) {
    case detail::Tag::LongText: as_string()->~String(); break;
    case detail::Tag::Array: as_array()->~Array(); break;
    case detail::Tag::Object: as_object()->~Object(); break;
    case detail::Tag::BigInteger: delete big(); break;
    default: break;
  }
  clear_bytes();
}

bool Value::is_number() const noexcept {
  const Kind current = kind();
  return current == Kind::Int || current == Kind::UInt || current == Kind::Double;
}

std::optional<bool> Value::as_bool() const noexcept {
  if (tag() == detail::Tag::Bool) return bytes_[0] != 0;
  return std::nullopt;
}

std::optional<std::int64_t> Value::as_int() const noexcept {
  if (tag() != detail::Tag::Int) return std::nullopt;  // a UInt is always above INT64_MAX
  std::int64_t number = 0;
  std::memcpy(&number, bytes_, sizeof number);
  return number;
}

// Accepts a non-negative Int as well, since small unsigned numbers are stored that way: 5 is
// returned, while -1 gives no value.
std::optional<std::uint64_t> Value::as_uint() const noexcept {
  if (tag() == detail::Tag::UInt) {
    std::uint64_t number = 0;
    std::memcpy(&number, bytes_, sizeof number);
    return number;
  }
  if (auto number = as_int(); number && *number >= 0) return static_cast<std::uint64_t>(*number);
  return std::nullopt;
}

// Conversion may round: the Int 9007199254740993 comes back as 9007199254740992, because a double
// has 53 bits of precision.
std::optional<double> Value::as_double() const noexcept {
  switch (tag()) {
    case detail::Tag::Double: {
      double number = 0;
      std::memcpy(&number, bytes_, sizeof number);
      return number;
    }
    case detail::Tag::Int: return static_cast<double>(*as_int());
    case detail::Tag::UInt: return static_cast<double>(*as_uint());
    case detail::Tag::BigInteger: return big()->nearest;
    default: return std::nullopt;
  }
}

// A value that is not an object gives null, just as a missing key does.
const Value* Value::find(std::string_view key) const {
  const Object* members = as_object();
  return members ? members->find(key) : nullptr;
}

// A null value turns into an empty object first, so nested members can be created by chaining. Any
// other kind must already be an object, as the pointer is used unchecked.
Value& Value::operator[](std::string_view key) {
  if (is_null()) *this = Value(Object());
  return (*as_object())[key];
}

// Numbers of different tags are unequal even when they match numerically: Int 1 is not Double 1.0.
bool operator==(const Value& left, const Value& right) {
  if (left.tag() != right.tag()) {
    // A text's storage says nothing of its value.
    return left.is_string() && right.is_string() && *left.as_string() == *right.as_string();
  }
  switch (left.tag()) {
    case detail::Tag::Null: return true;
    case detail::Tag::Bool: return *left.as_bool() == *right.as_bool();
    case detail::Tag::Int: return *left.as_int() == *right.as_int();
    case detail::Tag::UInt: return *left.as_uint() == *right.as_uint();
    // Follows floating-point rules: 0.0 equals -0.0, and a NaN is not equal even to itself.
    case detail::Tag::Double: return *left.as_double() == *right.as_double();
    case detail::Tag::ShortText:
    case detail::Tag::LongText: return *left.as_string() == *right.as_string();
    case detail::Tag::Array: return *left.as_array() == *right.as_array();
    case detail::Tag::Object: return *left.as_object() == *right.as_object();
    // Compares the text, so two different numbers that round to the same double stay distinct, and
    // so do two spellings of one number.
    case detail::Tag::BigInteger: return left.big()->digits == right.big()->digits;
  }
  return false;
}

}  // namespace nuv_core::json
