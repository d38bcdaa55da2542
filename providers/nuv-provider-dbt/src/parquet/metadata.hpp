#pragma once
// The parts of Parquet's file metadata and page headers that the reader uses, decoded from their
// Thrift form. Fields keep Parquet's numbering in comments so they can be checked against the
// format's parquet.thrift; every other field is skipped.

#include <nuv_provider_dbt/parquet/error.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuv_provider_dbt::parquet {

enum class PhysicalType : std::int32_t {
  Boolean = 0,
  Int32 = 1,
  Int64 = 2,
  Int96 = 3,
  Float = 4,
  Double = 5,
  ByteArray = 6,
  FixedLenByteArray = 7,
};

enum class Repetition : std::int32_t { Required = 0, Optional = 1, Repeated = 2 };

// The legacy ConvertedType values the reader looks at.
enum class ConvertedType : std::int32_t {
  Utf8 = 0,
  List = 3,
  Enum = 4,
  Date = 6,
  TimestampMillis = 9,
  TimestampMicros = 10,
  Uint8 = 11,
  Uint16 = 12,
  Uint32 = 13,
  Uint64 = 14,
  Int8 = 15,
  Int16 = 16,
  Int32 = 17,
  Int64 = 18,
  Json = 19,
};

// The LogicalType union, reduced to what decides how values are typed.
enum class LogicalKind : std::uint8_t { None, String, List, Enum, Date, Timestamp, Integer, Json, OtherKind };

struct LogicalType {
  LogicalKind kind = LogicalKind::None;
  bool is_adjusted_to_utc = false;  // Timestamp
  std::uint8_t time_unit = 1;       // Timestamp: 0 millis, 1 micros, 2 nanos
  std::uint8_t bit_width = 0;       // Integer
  bool is_signed = true;            // Integer
};

struct SchemaElement {
  std::optional<PhysicalType> type;  // absent for groups
  std::int32_t type_length = 0;
  Repetition repetition = Repetition::Required;
  std::string name;
  std::int32_t num_children = 0;
  std::optional<std::int32_t> converted_type;
  LogicalType logical;
};

struct ColumnMetaData {
  PhysicalType type = PhysicalType::Boolean;
  std::int32_t codec = 0;
  std::int64_t num_values = 0;
  std::int64_t total_compressed_size = 0;
  std::int64_t data_page_offset = 0;
  std::optional<std::int64_t> dictionary_page_offset;
};

struct ColumnChunk {
  bool has_file_path = false;  // the data lives in another file: refused
  std::optional<ColumnMetaData> meta_data;
};

struct RowGroup {
  std::vector<ColumnChunk> columns;
  std::int64_t num_rows = 0;
};

struct FileMetaData {
  std::vector<SchemaElement> schema;
  std::int64_t num_rows = 0;
  std::vector<RowGroup> row_groups;
};

enum class PageType : std::int32_t { DataPage = 0, IndexPage = 1, DictionaryPage = 2, DataPageV2 = 3 };

struct PageHeader {
  std::int32_t type = 0;
  std::int32_t uncompressed_page_size = 0;
  std::int32_t compressed_page_size = 0;
  // DataPage, DictionaryPage and DataPageV2
  std::int32_t num_values = 0;
  std::int32_t encoding = 0;
  // DataPage
  std::int32_t definition_level_encoding = 0;
  std::int32_t repetition_level_encoding = 0;
  // DataPageV2
  std::int32_t num_rows = 0;
  std::int32_t definition_levels_byte_length = 0;
  std::int32_t repetition_levels_byte_length = 0;
  bool is_compressed = true;
  bool has_type_header = false;  // the header of the page's own type was present
};

// Decodes the footer's FileMetaData from exactly the bytes given.
[[nodiscard]] std::expected<FileMetaData, Error> decode_file_metadata(std::string_view bytes);
// Decodes the PageHeader at the start of `bytes`; `header_size` gets the bytes it took.
[[nodiscard]] std::expected<PageHeader, Error> decode_page_header(std::string_view bytes, std::size_t& header_size);

}  // namespace nuv_provider_dbt::parquet
