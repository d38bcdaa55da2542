#pragma once
// The decoded footer of an open file: its metadata, and the schema worked out into the leaf
// columns the row groups store and the top-level fields callers ask for.

#include <nuv_provider_dbt/parquet/error.hpp>
#include <nuv_provider_dbt/parquet/value.hpp>

#include "parquet/metadata.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace nuv_provider_dbt::parquet {

// How a leaf column's physical values become Values.
enum class ScalarKind : std::uint8_t { Boolean, Integer, Timestamp, Date, Float, Double, Text, Binary, Undecoded };

struct Leaf {
  std::size_t column_index = 0;  // its column chunk's position in every row group
  std::string path;              // dotted schema path, for messages
  PhysicalType physical = PhysicalType::Boolean;
  std::int32_t type_length = 0;  // FIXED_LEN_BYTE_ARRAY only
  ScalarKind kind = ScalarKind::Undecoded;
  std::uint8_t bit_width = 64;  // Integer
  bool is_signed = true;        // Integer
  TimeUnit unit = TimeUnit::Micros;  // Timestamp
  bool is_adjusted_to_utc = false;   // Timestamp
  std::int32_t max_definition = 0;
  std::int32_t max_repetition = 0;
};

enum class FieldShape : std::uint8_t { Scalar, List, Undecoded };

// A top-level column. For a List, a row's first definition level says what the row holds: below
// `list_definition` the list is null, below `item_definition` it is empty, and otherwise each
// level is an item, null unless it reaches the leaf's maximum.
struct Field {
  std::string name;
  FieldShape shape = FieldShape::Undecoded;
  std::size_t leaf = 0;  // index into FileLayout::leaves (Scalar and List)
  std::int32_t list_definition = 0;
  std::int32_t item_definition = 0;
};

struct FileLayout {
  std::string bytes;          // the whole file
  std::size_t data_end = 0;   // where the footer begins: column chunks must end before it
  FileMetaData metadata;
  std::vector<Leaf> leaves;
  std::vector<Field> fields;
};

// Works out the leaves and fields of `layout.metadata.schema`, and checks every row group against
// them; fails with BadMetadata when the schema or a row group is inconsistent.
[[nodiscard]] std::expected<void, Error> build_layout(FileLayout& layout);

}  // namespace nuv_provider_dbt::parquet
