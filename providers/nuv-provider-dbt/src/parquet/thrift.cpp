#include "parquet/thrift.hpp"

#include <fmt/format.h>

#include <iterator>
#include <vector>

namespace nuv_provider_dbt::parquet::thrift {
namespace {

constexpr std::size_t k_max_depth = 64;

bool is_known(std::uint8_t type) { return type <= static_cast<std::uint8_t>(Type::Struct); }

std::int64_t unzigzag(std::uint64_t value) {
  return static_cast<std::int64_t>(value >> 1) ^ -static_cast<std::int64_t>(value & 1);
}

}  // namespace

Error malformed(std::string_view what) { return Error{ErrorKind::BadMetadata, fmt::format("malformed Thrift data: {}", what)}; }

void CompactReader::begin_struct() {
  // skip refuses nesting beyond k_max_depth and the decoders of known structs nest only a few
  // levels, so the saved ids always fit; the guard only keeps a mistake from writing past them.
  if (depth_ < std::size(saved_ids_)) saved_ids_[depth_] = last_field_id_;
  ++depth_;
  last_field_id_ = 0;
}

void CompactReader::end_struct() {
  if (depth_ == 0) return;
  --depth_;
  last_field_id_ = depth_ < std::size(saved_ids_) ? saved_ids_[depth_] : 0;
}

std::expected<std::uint8_t, Error> CompactReader::read_byte() {
  if (position_ >= bytes_.size()) return std::unexpected(malformed("cut short"));
  return static_cast<std::uint8_t>(bytes_[position_++]);
}

std::expected<std::uint64_t, Error> CompactReader::read_varint() {
  std::uint64_t value = 0;
  for (unsigned shift = 0; shift < 64; shift += 7) {
    auto byte = read_byte();
    if (!byte) return std::unexpected(byte.error());
    value |= static_cast<std::uint64_t>(*byte & 0x7f) << shift;
    if ((*byte & 0x80) == 0) return value;
  }
  return std::unexpected(malformed("a varint longer than 10 bytes"));
}

std::expected<FieldHeader, Error> CompactReader::read_field_header() {
  auto byte = read_byte();
  if (!byte) return std::unexpected(byte.error());
  std::uint8_t type = *byte & 0x0f;
  if (type == 0) return FieldHeader{};
  if (!is_known(type)) return std::unexpected(malformed(fmt::format("unknown field type {}", type)));
  std::uint8_t delta = *byte >> 4;
  std::int64_t id = 0;
  if (delta != 0) {
    id = static_cast<std::int64_t>(last_field_id_) + delta;
  } else {
    auto raw = read_varint();
    if (!raw) return std::unexpected(raw.error());
    id = unzigzag(*raw);
  }
  if (id < INT16_MIN || id > INT16_MAX) return std::unexpected(malformed("a field id out of range"));
  last_field_id_ = static_cast<std::int16_t>(id);
  return FieldHeader{static_cast<Type>(type), last_field_id_};
}

std::expected<std::int64_t, Error> CompactReader::read_i64() {
  auto raw = read_varint();
  if (!raw) return std::unexpected(raw.error());
  return unzigzag(*raw);
}

std::expected<std::int32_t, Error> CompactReader::read_i32(Type type) {
  if (type != Type::I32 && type != Type::I16 && type != Type::Byte && type != Type::I64)
    return std::unexpected(malformed("an integer field of another type"));
  if (type == Type::Byte) {
    auto byte = read_byte();
    if (!byte) return std::unexpected(byte.error());
    return static_cast<std::int8_t>(*byte);
  }
  auto value = read_i64();
  if (!value) return std::unexpected(value.error());
  if (*value < INT32_MIN || *value > INT32_MAX) return std::unexpected(malformed("a 32-bit integer out of range"));
  return static_cast<std::int32_t>(*value);
}

std::expected<bool, Error> CompactReader::read_bool(Type type) {
  if (type == Type::BoolTrue) return true;
  if (type == Type::BoolFalse) return false;
  return std::unexpected(malformed("a boolean field of another type"));
}

std::expected<std::string_view, Error> CompactReader::read_binary() {
  auto size = read_varint();
  if (!size) return std::unexpected(size.error());
  if (*size > bytes_.size() - position_) return std::unexpected(malformed("a string longer than its data"));
  std::string_view text = bytes_.substr(position_, static_cast<std::size_t>(*size));
  position_ += text.size();
  return text;
}

std::expected<ListHeader, Error> CompactReader::read_list_header() {
  auto byte = read_byte();
  if (!byte) return std::unexpected(byte.error());
  std::uint64_t size = *byte >> 4;
  std::uint8_t type = *byte & 0x0f;
  if (size == 15) {
    auto long_size = read_varint();
    if (!long_size) return std::unexpected(long_size.error());
    size = *long_size;
  }
  if (!is_known(type) || type == 0) return std::unexpected(malformed(fmt::format("unknown list element type {}", type)));
  // Every element takes at least one byte, so a longer list cannot be real.
  if (size > bytes_.size() - position_) return std::unexpected(malformed("a list longer than its data"));
  return ListHeader{static_cast<Type>(type), static_cast<std::size_t>(size)};
}

std::expected<void, Error> CompactReader::skip(Type type) {
  // Each frame is a container still being skipped: a struct (remaining < 0) reads field headers
  // until Stop; a list, set or map counts down its remaining elements (a map's key and value
  // alternate, so it holds twice its size and two element types).
  struct Frame {
    bool is_struct;
    std::size_t remaining;
    Type element_types[2];
  };
  std::vector<Frame> stack;
  auto skip_scalar_or_open = [&](Type value_type, bool in_list) -> std::expected<void, Error> {
    switch (value_type) {
      case Type::BoolTrue:
      case Type::BoolFalse:
        if (in_list) {
          auto byte = read_byte();
          if (!byte) return std::unexpected(byte.error());
        }
        return {};
      case Type::Byte: {
        auto byte = read_byte();
        if (!byte) return std::unexpected(byte.error());
        return {};
      }
      case Type::I16:
      case Type::I32:
      case Type::I64: {
        auto value = read_varint();
        if (!value) return std::unexpected(value.error());
        return {};
      }
      case Type::Double:
        if (bytes_.size() - position_ < 8) return std::unexpected(malformed("cut short"));
        position_ += 8;
        return {};
      case Type::Binary: {
        auto text = read_binary();
        if (!text) return std::unexpected(text.error());
        return {};
      }
      case Type::List:
      case Type::Set: {
        auto header = read_list_header();
        if (!header) return std::unexpected(header.error());
        stack.push_back(Frame{false, header->size, {header->element_type, header->element_type}});
        break;
      }
      case Type::Map: {
        auto size = read_varint();
        if (!size) return std::unexpected(size.error());
        Type types[2] = {Type::Stop, Type::Stop};
        if (*size > 0) {
          auto byte = read_byte();
          if (!byte) return std::unexpected(byte.error());
          std::uint8_t key = *byte >> 4;
          std::uint8_t value = *byte & 0x0f;
          if (!is_known(key) || !is_known(value) || key == 0 || value == 0)
            return std::unexpected(malformed("unknown map element type"));
          types[0] = static_cast<Type>(key);
          types[1] = static_cast<Type>(value);
        }
        if (*size > (bytes_.size() - position_)) return std::unexpected(malformed("a map longer than its data"));
        stack.push_back(Frame{false, static_cast<std::size_t>(*size) * 2, {types[0], types[1]}});
        break;
      }
      case Type::Struct:
        begin_struct();
        stack.push_back(Frame{true, 0, {Type::Stop, Type::Stop}});
        break;
      case Type::Stop:
        return std::unexpected(malformed("a value of type stop"));
    }
    if (stack.size() > k_max_depth) return std::unexpected(malformed("nested too deeply"));
    return {};
  };

  if (auto opened = skip_scalar_or_open(type, false); !opened) return opened;
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.is_struct) {
      auto field = read_field_header();
      if (!field) return std::unexpected(field.error());
      if (field->type == Type::Stop) {
        end_struct();
        stack.pop_back();
        continue;
      }
      if (auto skipped = skip_scalar_or_open(field->type, false); !skipped) return skipped;
      continue;
    }
    if (frame.remaining == 0) {
      stack.pop_back();
      continue;
    }
    --frame.remaining;
    Type element = frame.element_types[frame.remaining % 2 == 0 ? 1 : 0];
    if (auto skipped = skip_scalar_or_open(element, true); !skipped) return skipped;
  }
  return {};
}

}  // namespace nuv_provider_dbt::parquet::thrift
