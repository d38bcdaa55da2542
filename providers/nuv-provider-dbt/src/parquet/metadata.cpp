/*
 * Decodes the footer and the page headers from Thrift's compact protocol into the plain structs of
 * the header. Every struct goes through `read_struct`, which loops over the fields and hands each
 * header to a callback that picks by field id. All the nested readers advance one shared
 * CompactReader, so a callback must either consume its field's value completely and return true,
 * or leave it untouched and return false. An error ends the decoding at every level on the way
 * out. Values that would become enums are range-checked here, whereas consistency between
 * elements, such as child counts, is left to `build_layout`.
 */
#include "parquet/metadata.hpp"

#include "parquet/thrift.hpp"

#include <fmt/format.h>

namespace nuv_provider_dbt::parquet {
namespace {

using thrift::CompactReader;
using thrift::FieldHeader;
using thrift::Type;

// Walks the fields of one struct, calling `on_field(header)` for each; the callback reads the
// field's value or returns false to have it skipped.
template <typename OnField>
std::expected<void, Error> read_struct(CompactReader& reader, OnField&& on_field) {
  // The compact protocol may write a field id as a step from the previous id in the same struct,
  // so each nested struct has to be bracketed by its own begin and end calls.
  reader.begin_struct();
  while (true) {
    auto field = reader.read_field_header();
    if (!field) return std::unexpected(field.error());
    if (field->type == Type::Stop) break;
    std::expected<bool, Error> handled = on_field(*field);
    if (!handled) return std::unexpected(handled.error());
    // False means the value is still unread. It has to be skipped by its wire type, or the next
    // header would be read from the middle of it.
    if (!*handled) {
      if (auto skipped = reader.skip(field->type); !skipped) return skipped;
    }
  }
  // Reached only after the Stop field. The error returns leave the struct open, so the reader must
  // not be used after a failure; the callers here pass the error straight up.
  reader.end_struct();
  return {};
}

// Adapts a read result to what `read_struct` expects from a callback: true, for consumed, on
// success. On failure the target keeps its old value.
template <typename T>
std::expected<bool, Error> assign(std::expected<T, Error> value, T& target) {
  if (!value) return std::unexpected(value.error());
  target = *value;
  return true;
}

std::expected<bool, Error> read_i32_into(CompactReader& reader, const FieldHeader& field, std::int32_t& target) {
  return assign(reader.read_i32(field.type), target);
}

// The compact protocol writes 16, 32 and 64-bit integers alike, as zigzag varints, so one read
// serves all three. `read_i64` is not told the wire type, hence the check before it.
std::expected<bool, Error> read_i64_into(CompactReader& reader, const FieldHeader& field, std::int64_t& target) {
  if (field.type != Type::I64 && field.type != Type::I32 && field.type != Type::I16)
    return std::unexpected(thrift::malformed("an integer field of another type"));
  return assign(reader.read_i64(), target);
}

// The Thrift union arrives as a struct whose field id tells the kind. An empty union leaves the
// kind at None, so the ConvertedType still gets its say in `type_leaf`.
std::expected<LogicalType, Error> read_logical_type(CompactReader& reader) {
  LogicalType logical;
  auto done = read_struct(reader, [&](const FieldHeader& field) -> std::expected<bool, Error> {
    if (field.type != Type::Struct) return false;
    switch (field.id) {
      // The id alone settles this kind. Returning false after storing it makes `read_struct` skip
      // the nested struct; the same goes for the other cases without a body of their own.
      case 1: logical.kind = LogicalKind::String; return false;
      case 3: logical.kind = LogicalKind::List; return false;
      case 4: logical.kind = LogicalKind::Enum; return false;
      case 6: logical.kind = LogicalKind::Date; return false;
      case 12: logical.kind = LogicalKind::Json; return false;
      case 8: {
        logical.kind = LogicalKind::Timestamp;
        auto read = read_struct(reader, [&](const FieldHeader& inner) -> std::expected<bool, Error> {
          if (inner.id == 1) return assign(reader.read_bool(inner.type), logical.is_adjusted_to_utc);
          if (inner.id == 2 && inner.type == Type::Struct) {
            auto unit = read_struct(reader, [&](const FieldHeader& which) -> std::expected<bool, Error> {
              // The unit is itself a union: ids 1, 2 and 3 become 0, 1 and 2, so id 3 is stored as
              // 2, nanoseconds. The member's own struct is left for skipping.
              if (which.id >= 1 && which.id <= 3) logical.time_unit = static_cast<std::uint8_t>(which.id - 1);
              return false;
            });
            if (!unit) return std::unexpected(unit.error());
            // The nested `read_struct` has consumed the unit already; returning false here would
            // skip a second value and lose the position.
            return true;
          }
          return false;
        });
        if (!read) return std::unexpected(read.error());
        return true;
      }
      case 10: {
        logical.kind = LogicalKind::Integer;
        auto read = read_struct(reader, [&](const FieldHeader& inner) -> std::expected<bool, Error> {
          if (inner.id == 1) {
            std::int32_t width = 0;
            auto got = read_i32_into(reader, inner, width);
            if (!got) return got;
            // Checked before the narrowing cast: a width of 264 would otherwise be stored as 8.
            if (width != 8 && width != 16 && width != 32 && width != 64)
              return std::unexpected(thrift::malformed("an integer width other than 8, 16, 32 or 64"));
            logical.bit_width = static_cast<std::uint8_t>(width);
            return true;
          }
          if (inner.id == 2) return assign(reader.read_bool(inner.type), logical.is_signed);
          return false;
        });
        if (!read) return std::unexpected(read.error());
        return true;
      }
      // Recorded as a kind of its own, not as None, because None would let `type_leaf` fall back
      // on the ConvertedType. An integer column marked this way stays undecoded, and a byte array
      // is read as binary.
      default: logical.kind = LogicalKind::OtherKind; return false;
    }
  });
  if (!done) return std::unexpected(done.error());
  return logical;
}

// An element without field 1 keeps an empty `type`, which is how `build_layout` tells a group from
// a leaf. Likewise, an element without a stated repetition counts as Required.
std::expected<SchemaElement, Error> read_schema_element(CompactReader& reader) {
  SchemaElement element;
  auto done = read_struct(reader, [&](const FieldHeader& field) -> std::expected<bool, Error> {
    std::int32_t number = 0;
    switch (field.id) {
      case 1: {
        auto got = read_i32_into(reader, field, number);
        if (!got) return got;
        // The cast would accept any number, so the range is checked first; later switches on the
        // type can then count on a named value.
        if (number < 0 || number > 7) return std::unexpected(thrift::malformed(fmt::format("unknown physical type {}", number)));
        element.type = static_cast<PhysicalType>(number);
        return true;
      }
      case 2: return read_i32_into(reader, field, element.type_length);
      case 3: {
        auto got = read_i32_into(reader, field, number);
        if (!got) return got;
        if (number < 0 || number > 2) return std::unexpected(thrift::malformed(fmt::format("unknown repetition {}", number)));
        element.repetition = static_cast<Repetition>(number);
        return true;
      }
      case 4: {
        if (field.type != Type::Binary) return false;
        auto name = reader.read_binary();
        if (!name) return std::unexpected(name.error());
        element.name = std::string(*name);
        return true;
      }
      // Taken as it stands, even when negative; `build_layout` checks it against the number of
      // elements.
      case 5: return read_i32_into(reader, field, element.num_children);
      case 6: {
        auto got = read_i32_into(reader, field, number);
        if (!got) return got;
        // Stored unchecked on purpose: an annotation this reader does not know makes at most its
        // own column undecoded and does not fail the file.
        element.converted_type = number;
        return true;
      }
      case 10: {
        if (field.type != Type::Struct) return false;
        return assign(read_logical_type(reader), element.logical);
      }
      default: return false;
    }
  });
  if (!done) return std::unexpected(done.error());
  return element;
}

// Reads a list whose elements `read_one` decodes one at a time. `read_one` must consume exactly
// one element per call, since nothing marks the boundaries between them. On an error the elements
// read so far stay in `items`, but the callers give up the whole struct.
template <typename T, typename ReadOne>
std::expected<bool, Error> read_list(CompactReader& reader, const FieldHeader& field, Type element_type,
                                     std::vector<T>& items, ReadOne&& read_one) {
  if (field.type != Type::List) return std::unexpected(thrift::malformed("a list field of another type"));
  auto header = reader.read_list_header();
  if (!header) return std::unexpected(header.error());
  // `read_one` assumes this element type and does not check it again, so another type has to be
  // refused before the first call.
  if (header->element_type != element_type) return std::unexpected(thrift::malformed("a list of the wrong element type"));
  items.reserve(header->size);  // bounded: read_list_header checks one byte per element
  for (std::size_t index = 0; index < header->size; ++index) {
    auto item = read_one();
    if (!item) return std::unexpected(item.error());
    items.push_back(std::move(*item));
  }
  return true;
}

std::expected<ColumnMetaData, Error> read_column_metadata(CompactReader& reader) {
  ColumnMetaData meta;
  // The default type is Boolean, a real type, so the struct alone cannot show that the field was
  // absent.
  bool has_type = false;
  auto done = read_struct(reader, [&](const FieldHeader& field) -> std::expected<bool, Error> {
    switch (field.id) {
      case 1: {
        std::int32_t number = 0;
        auto got = read_i32_into(reader, field, number);
        if (!got) return got;
        if (number < 0 || number > 7) return std::unexpected(thrift::malformed(fmt::format("unknown physical type {}", number)));
        meta.type = static_cast<PhysicalType>(number);
        has_type = true;
        return true;
      }
      case 4: return read_i32_into(reader, field, meta.codec);
      case 5: return read_i64_into(reader, field, meta.num_values);
      case 7: return read_i64_into(reader, field, meta.total_compressed_size);
      case 9: return read_i64_into(reader, field, meta.data_page_offset);
      // Kept as an optional so that a chunk without a dictionary page differs from one that states
      // offset 0.
      case 11: {
        std::int64_t offset = 0;
        auto got = read_i64_into(reader, field, offset);
        if (!got) return got;
        meta.dictionary_page_offset = offset;
        return true;
      }
      default: return false;
    }
  });
  if (!done) return std::unexpected(done.error());
  if (!has_type) return std::unexpected(thrift::malformed("column metadata without a type"));
  return meta;
}

// Only whether a path was given is kept, and an empty path counts as none. `meta_data` stays empty
// when the chunk has no field 3, so users of the chunk must test it.
std::expected<ColumnChunk, Error> read_column_chunk(CompactReader& reader) {
  ColumnChunk chunk;
  auto done = read_struct(reader, [&](const FieldHeader& field) -> std::expected<bool, Error> {
    if (field.id == 1 && field.type == Type::Binary) {
      auto path = reader.read_binary();
      if (!path) return std::unexpected(path.error());
      chunk.has_file_path = !path->empty();
      return true;
    }
    if (field.id == 3 && field.type == Type::Struct) {
      auto meta = read_column_metadata(reader);
      if (!meta) return std::unexpected(meta.error());
      chunk.meta_data = *meta;
      return true;
    }
    return false;
  });
  if (!done) return std::unexpected(done.error());
  return chunk;
}

// The number of chunks is not judged here, because the leaves it has to match are known only once
// `build_layout` has walked the schema.
std::expected<RowGroup, Error> read_row_group(CompactReader& reader) {
  RowGroup group;
  auto done = read_struct(reader, [&](const FieldHeader& field) -> std::expected<bool, Error> {
    if (field.id == 1) return read_list(reader, field, Type::Struct, group.columns, [&] { return read_column_chunk(reader); });
    if (field.id == 3) return read_i64_into(reader, field, group.num_rows);
    return false;
  });
  if (!done) return std::unexpected(done.error());
  return group;
}

}  // namespace

// Absent fields keep their defaults. A footer without a schema thus decodes to an empty list,
// which `build_layout` then refuses.
std::expected<FileMetaData, Error> decode_file_metadata(std::string_view bytes) {
  CompactReader reader(bytes);
  FileMetaData metadata;
  auto done = read_struct(reader, [&](const FieldHeader& field) -> std::expected<bool, Error> {
    switch (field.id) {
      case 2: return read_list(reader, field, Type::Struct, metadata.schema, [&] { return read_schema_element(reader); });
      case 3: return read_i64_into(reader, field, metadata.num_rows);
      case 4: return read_list(reader, field, Type::Struct, metadata.row_groups, [&] { return read_row_group(reader); });
      default: return false;
    }
  });
  if (!done) return std::unexpected(done.error());
  return metadata;
}

// A page header's length is not stored anywhere, so the caller may pass more bytes than it needs
// and learns from `header_size` where the page's data begins. On failure `header_size` is not
// written.
std::expected<PageHeader, Error> decode_page_header(std::string_view bytes, std::size_t& header_size) {
  CompactReader reader(bytes);
  PageHeader header;
  // This callback and the next two fill the same PageHeader, but the ids differ between them: the
  // encoding is field 2 here and in the dictionary header, and field 4 in the V2 header.
  auto read_data_header = [&](const FieldHeader& field) -> std::expected<bool, Error> {
    switch (field.id) {
      case 1: return read_i32_into(reader, field, header.num_values);
      case 2: return read_i32_into(reader, field, header.encoding);
      case 3: return read_i32_into(reader, field, header.definition_level_encoding);
      case 4: return read_i32_into(reader, field, header.repetition_level_encoding);
      default: return false;
    }
  };
  auto read_dictionary_header = [&](const FieldHeader& field) -> std::expected<bool, Error> {
    switch (field.id) {
      case 1: return read_i32_into(reader, field, header.num_values);
      case 2: return read_i32_into(reader, field, header.encoding);
      default: return false;
    }
  };
  auto read_v2_header = [&](const FieldHeader& field) -> std::expected<bool, Error> {
    switch (field.id) {
      case 1: return read_i32_into(reader, field, header.num_values);
      case 3: return read_i32_into(reader, field, header.num_rows);
      case 4: return read_i32_into(reader, field, header.encoding);
      case 5: return read_i32_into(reader, field, header.definition_levels_byte_length);
      case 6: return read_i32_into(reader, field, header.repetition_levels_byte_length);
      // When this field is absent, `is_compressed` keeps its default of true.
      case 7: return assign(reader.read_bool(field.type), header.is_compressed);
      default: return false;
    }
  };
  auto done = read_struct(reader, [&](const FieldHeader& field) -> std::expected<bool, Error> {
    switch (field.id) {
      case 1: return read_i32_into(reader, field, header.type);
      case 2: return read_i32_into(reader, field, header.uncompressed_page_size);
      case 3: return read_i32_into(reader, field, header.compressed_page_size);
      case 5:
      case 7:
      case 8: {
        if (field.type != Type::Struct) return false;
        // The sub-header that matches the page's type (read first by every writer) is the one
        // that counts; the others are skipped.
        bool matches = (field.id == 5 && header.type == 0) || (field.id == 7 && header.type == 2) ||
                       (field.id == 8 && header.type == 3);
        // Without this, a second sub-header could overwrite `num_values` and `encoding`, which all
        // three share.
        if (!matches) return false;
        std::expected<void, Error> read = field.id == 5   ? read_struct(reader, read_data_header)
                                          : field.id == 7 ? read_struct(reader, read_dictionary_header)
                                                          : read_struct(reader, read_v2_header);
        if (!read) return std::unexpected(read.error());
        // Lets a caller tell a sub-header that states zeros from one that was absent, as both
        // leave the same numbers behind.
        header.has_type_header = true;
        return true;
      }
      default: return false;
    }
  });
  if (!done) return std::unexpected(done.error());
  // The reader started at the first byte, so its position equals the header's length.
  header_size = reader.position();
  return header;
}

}  // namespace nuv_provider_dbt::parquet
