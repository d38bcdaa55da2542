/*
 * Builds Parquet files byte by byte and checks that the reader decodes the sound ones and reports
 * a specific error for the damaged ones. A CraftedFile describes one small file, build turns it
 * into page and footer bytes, and with_footer adds the framing. Opening and reading are separate
 * steps that can each fail, so first_failure runs both and returns the first message. Some broken
 * files start from real fixtures instead, cut or patched near the end.
 */
#include <nuv_provider_dbt/parquet/reader.hpp>

#include "parquet_test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuv_provider_dbt::parquet {
namespace {

using parquet_test::CompactWriter;
using parquet_test::fixture_dir;
using parquet_test::read_bytes;

// Element types of the Thrift compact protocol, used in list headers.
constexpr std::uint8_t k_i32 = 5;
constexpr std::uint8_t k_binary = 8;
constexpr std::uint8_t k_struct = 12;

// Shifts give little-endian bytes on any host: 7 becomes 07 00 00 00.
std::string le32(std::uint32_t value) {
  std::string bytes(4, '\0');
  for (int index = 0; index < 4; ++index) bytes[index] = static_cast<char>(value >> (8 * index));
  return bytes;
}

// The data starts at offset 4, right after the leading magic, and the footer's length is computed
// here, so it is right even for a footer that is nonsense.
std::string with_footer(std::string_view data, std::string_view footer) {
  return std::string("PAR1") + std::string(data) + std::string(footer) + le32(static_cast<std::uint32_t>(footer.size())) + "PAR1";
}

// A file of one optional column `x` (INT32 unless said otherwise) in one row group of one v1 data
// page, with every size open to override so that each check of the reader can be reached on its own.
struct CraftedFile {
  // Levels followed by values, exactly as stored. Callers name fields with designated
  // initializers, which must follow the order of declaration, so moving a field here breaks them.
  std::string page_body;
  std::int32_t physical_type = 1;  // INT32
  std::int32_t value_encoding = 0;  // PLAIN
  bool is_text = false;             // annotated UTF8
  // Counts nulls too: the default four values are three numbers and one null. It also serves as
  // the chunk's count unless chunk_values is set.
  std::int32_t num_values = 4;
  std::int32_t definition_encoding = 3;  // RLE
  std::int32_t codec = 0;
  std::int64_t row_count = 4;
  // Sizes, offset and chunk count left unset are taken from the real bytes or from num_values, so
  // a test states only the one it wants to be wrong.
  std::optional<std::int32_t> compressed_size = std::nullopt;
  std::optional<std::int32_t> uncompressed_size = std::nullopt;
  std::optional<std::int64_t> chunk_size = std::nullopt;
  std::optional<std::int64_t> chunk_offset = std::nullopt;
  std::optional<std::int64_t> chunk_values = std::nullopt;
};

// Writes the page header and body, then a footer describing them. The numbers passed first are
// Thrift field ids of the Parquet format, and each stop closes the innermost open struct.
std::string build(const CraftedFile& file) {
  CompactWriter page;
  // Page type 0 is a v1 data page, whose own header follows as field 5.
  page.i32(1, 0);
  page.i32(2, file.uncompressed_size.value_or(static_cast<std::int32_t>(file.page_body.size())));
  page.i32(3, file.compressed_size.value_or(static_cast<std::int32_t>(file.page_body.size())));
  page.begin_struct(5);
  page.i32(1, file.num_values);
  page.i32(2, file.value_encoding);
  page.i32(3, file.definition_encoding);
  page.i32(4, 3);
  page.stop();
  page.stop();
  // A column chunk includes its page headers, so the chunk sizes below are larger than the page
  // sizes above.
  std::string chunk = page.bytes + file.page_body;

  CompactWriter footer;
  footer.i32(1, 1);
  // The schema is a flat list: a root element stating one child, then the column itself.
  footer.begin_list(2, k_struct, 2);
  footer.text(4, "schema");
  footer.i32(5, 1);
  footer.stop();
  footer.i32(1, file.physical_type);
  // Repetition 1 means optional, which is why the page must carry definition levels.
  footer.i32(3, 1);
  footer.text(4, "x");
  if (file.is_text) footer.i32(6, 0);
  footer.stop();
  // The same count goes into the row group below, so a row_count of 3 contradicts the page and not
  // the footer's own total.
  footer.i64(3, file.row_count);
  footer.begin_list(4, k_struct, 1);
  footer.begin_list(1, k_struct, 1);
  footer.i64(2, 4);
  footer.begin_struct(3);
  footer.i32(1, file.physical_type);
  footer.begin_list(2, k_i32, 1);
  footer.zigzag(0);
  footer.begin_list(3, k_binary, 1);
  // List elements have no field header, so the string is written as a bare length and its byte.
  footer.varint(1);
  footer.bytes += "x";
  footer.i32(4, file.codec);
  footer.i64(5, file.chunk_values.value_or(file.num_values));
  footer.i64(6, static_cast<std::int64_t>(chunk.size()));
  footer.i64(7, file.chunk_size.value_or(static_cast<std::int64_t>(chunk.size())));
  // By default the page header sits directly behind the four magic bytes.
  footer.i64(9, file.chunk_offset.value_or(4));
  footer.stop();
  footer.stop();
  footer.i64(3, file.row_count);
  footer.stop();
  footer.stop();
  return with_footer(chunk, footer.bytes);
}

// Definition levels 1, 0, 1, 1 as an RLE / bit-packed hybrid (one bit-packed group), then the
// three present values.
std::string levels_and_values() {
  // The 2 is the byte length of the levels. 0x03 announces one bit-packed group of eight, and 0x0d
  // is 0000 1101, read from the lowest bit as 1, 0, 1, 1 and then padding. Together with three
  // 4-byte values the body has 18 bytes.
  return le32(2) + std::string("\x03\x0d", 2) + le32(7) + le32(8) + le32(9);
}

const std::vector<std::string> k_x = {"x"};

TEST(ParquetCrafted, ReadsBothLevelEncodings) {
  std::vector<std::vector<Value>> want = {{Value{Integer{7, 32, true}}}, {Value{Null{}}}, {Value{Integer{8, 32, true}}},
                                          {Value{Integer{9, 32, true}}}};
  // The deprecated BIT_PACKED levels pack the most significant bit first: 1011 0000.
  std::string bit_packed = std::string("\xb0", 1) + le32(7) + le32(8) + le32(9);
  // Encoding 4 has no length in front of its levels, so that body begins with the level byte
  // itself.
  for (const CraftedFile& file : {CraftedFile{.page_body = levels_and_values()},
                                  CraftedFile{.page_body = bit_packed, .definition_encoding = 4}}) {
    auto reader = FileReader::open(build(file));
    ASSERT_TRUE(reader) << to_string(reader.error());
    auto table = reader->read(k_x);
    ASSERT_TRUE(table) << to_string(table.error());
    EXPECT_EQ(table->rows, want);
  }
}

TEST(ParquetCrafted, ReadsDeltaEncodedStrings) {
  // DELTA_BYTE_ARRAY of "apple", "apricot", "banana": the prefix lengths 0, 2, 0 (a negative
  // smallest delta) and the suffix lengths 5, 5, 6, each DELTA_BINARY_PACKED in one block of
  // 128 values and four miniblocks, then the suffixes.
  std::string levels = le32(2) + std::string("\x06\x01", 2);
  // Header: block size 128 as the varint 80 01, four miniblocks, three values, first value 0. The
  // smallest delta is 3 in zigzag, so -2. The deltas +2 and -2 are stored less that minimum, as 4
  // and 0, in 3 bits each; a miniblock of 32 values then takes 12 bytes. Lengths are passed to
  // std::string because a literal would otherwise end at its first zero byte.
  std::string prefixes = std::string("\x80\x01\x04\x03\x00", 5) + "\x03" + std::string("\x03\x00\x00\x00", 4) + "\x04" +
                         std::string(11, '\0');
  // The first length is 0x0a, zigzag for 5, and the smallest delta is 0. The deltas 0 and 1 take
  // one bit each, giving 0x02 in a 4-byte miniblock.
  std::string lengths = std::string("\x80\x01\x04\x03\x0a", 5) + std::string(1, '\0') + std::string("\x01\x00\x00\x00", 4) +
                        std::string("\x02\x00\x00\x00", 4);
  // "apricot" keeps the 2-byte prefix "ap" of "apple", so only "ricot" is stored. Physical type 6
  // is a byte array and encoding 7 is DELTA_BYTE_ARRAY.
  CraftedFile file{.page_body = levels + prefixes + lengths + "applericotbanana", .physical_type = 6, .value_encoding = 7,
                   .is_text = true, .num_values = 3, .row_count = 3};
  auto reader = FileReader::open(build(file));
  ASSERT_TRUE(reader) << to_string(reader.error());
  auto table = reader->read(k_x);
  ASSERT_TRUE(table) << to_string(table.error());
  EXPECT_EQ(table->rows, (std::vector<std::vector<Value>>{{Value{Text{"apple"}}}, {Value{Text{"apricot"}}}, {Value{Text{"banana"}}}}));
}

struct BrokenCase {
  std::string_view name;
  std::string bytes;
  std::string message;  // of whichever step fails, opening or reading
};

// Depths 40 and 80 are used on either side of the reader's nesting limit. The shallower footer is
// skipped through without complaint and then fails for its lack of a schema.
std::string nested_junk(int depth) {
  // An unknown field (id 99) holding structs inside structs, which the reader must skip.
  CompactWriter footer;
  for (int level = 0; level < depth; ++level) footer.begin_struct(99);
  for (int level = 0; level < depth; ++level) footer.stop();
  footer.stop();
  return with_footer("", footer.bytes);
}

std::vector<BrokenCase> broken_cases() {
  std::string fixture = read_bytes(fixture_dir() / "kinds_snappy.parquet");
  std::string long_footer = fixture;
  // The four bytes before the closing magic hold the footer length. The whole file's size can't
  // fit in front of them, so it points past the start.
  long_footer.replace(long_footer.size() - 8, 4, le32(static_cast<std::uint32_t>(fixture.size())));
  std::string huge_page(1, '\0');
  // The checks run in a set order, so a case must pass the earlier ones to reach its own. A page
  // of 1 << 30 values fails against a chunk count of 4, but with the chunk agreeing it gets as far
  // as the size limit. In "values cut short", 14 of 18 bytes leave out the last number. The byte
  // 0x1d is a field of type 13, and 0x29 0x5c opens a list of five structs with nothing after it.
  return {
      {"empty", "", "not a Parquet file: 0 bytes are too few"},
      {"no magic", "PAR1" + std::string(8, '\0') + "PAR0", "not a Parquet file: the file does not begin and end with PAR1"},
      {"truncated", fixture.substr(0, fixture.size() / 2), "not a Parquet file: the file does not begin and end with PAR1"},
      {"footer length past the start", long_footer,
       fmt::format("invalid Parquet metadata: the footer length {} is past the start of the file", fixture.size())},
      {"unknown Thrift type", with_footer("", "\x1d"), "invalid Parquet metadata: malformed Thrift data: unknown field type 13"},
      {"Thrift cut short", with_footer("", "\x29\x5c"), "invalid Parquet metadata: malformed Thrift data: a list longer than its data"},
      {"Thrift nested too deeply", nested_junk(80), "invalid Parquet metadata: malformed Thrift data: nested too deeply"},
      {"Thrift nested within limits", nested_junk(40), "invalid Parquet metadata: invalid schema: no root element"},
      {"codec unknown to the reader", build({.page_body = levels_and_values(), .codec = 5}),
       "unsupported Parquet feature: column `x`: the LZ4 codec is not supported"},
      {"page larger than its chunk", build({.page_body = levels_and_values(), .compressed_size = 1000}),
       "invalid Parquet metadata: column `x`: a page larger than its column chunk"},
      {"page larger than the file allows", build({.page_body = levels_and_values(), .uncompressed_size = INT32_MAX}),
       "Parquet file too large to decode: column `x` decodes to more data than a file of this size can hold"},
      {"page sizes that differ", build({.page_body = levels_and_values(), .uncompressed_size = 3}),
       "invalid Parquet metadata: column `x`: an uncompressed page whose two sizes differ"},
      {"chunk past the footer", build({.page_body = levels_and_values(), .chunk_size = 4096}),
       "invalid Parquet metadata: column `x`: a column chunk outside the file's data"},
      {"chunk before the data", build({.page_body = levels_and_values(), .chunk_offset = 0}),
       "invalid Parquet metadata: column `x`: a column chunk outside the file's data"},
      {"more values than the row group's rows", build({.page_body = levels_and_values(), .row_count = 3}),
       "invalid Parquet metadata: column `x` has 4 rows in row group 0, which states 3"},
      {"values cut short", build({.page_body = levels_and_values().substr(0, 14)}),
       "invalid Parquet page: column `x`: the values are cut short"},
      {"levels cut short", build({.page_body = le32(9) + "\x03"}),
       "invalid Parquet page: column `x`: the levels are longer than their page"},
      {"a page claiming more values than its chunk", build({.page_body = levels_and_values(), .num_values = 1 << 30, .chunk_values = 4}),
       "invalid Parquet metadata: column `x`: a page holds more values than its column chunk"},
      {"a billion values from a few bytes", build({.page_body = levels_and_values(), .num_values = 1 << 30}),
       "Parquet file too large to decode: column `x` decodes to more data than a file of this size can hold"},
      {"snappy data that is not snappy", build({.page_body = std::string(8, '\xff'), .codec = 1, .uncompressed_size = 100}),
       "invalid Parquet page: column `x`: a SNAPPY page does not decompress: bad length"},
      {"gzip data that is not gzip", build({.page_body = std::string(8, '\x01'), .codec = 2, .uncompressed_size = 100}),
       "invalid Parquet page: column `x`: a GZIP page does not decompress: incorrect header check"},
      {"zstd data that is not zstd", build({.page_body = std::string(8, '\x01'), .codec = 6, .uncompressed_size = 100}),
       "invalid Parquet page: column `x`: a ZSTD page does not decompress: Src size is incorrect"},
  };
}

std::string first_failure(const std::string& bytes) {
  auto reader = FileReader::open(bytes);
  if (!reader) return to_string(reader.error());
  auto table = reader->read(reader->column_names());
  if (!table) return to_string(table.error());
  // An ordinary text, so a broken file that reads well shows up as a mismatch with the wanted
  // message.
  return "read without error";
}

TEST(ParquetCrafted, MalformedFilesFailWithAClearError) {
  for (const BrokenCase& broken : broken_cases()) {
    SCOPED_TRACE(broken.name);
    EXPECT_EQ(first_failure(broken.bytes), broken.message);
  }
}

// Covers each proper prefix of a real footer, starting with the empty one.
TEST(ParquetCrafted, AFooterCutAtEveryByteFails) {
  std::string fixture = read_bytes(fixture_dir() / "repeats_zstd.parquet");
  std::uint32_t footer_size = 0;
  std::memcpy(&footer_size, fixture.data() + fixture.size() - 8, 4);
  // The 12 bytes are the magic at both ends and the footer length.
  std::string data = fixture.substr(4, fixture.size() - 12 - footer_size);
  std::string footer = fixture.substr(fixture.size() - 8 - footer_size, footer_size);
  for (std::size_t cut = 0; cut < footer.size(); ++cut) {
    SCOPED_TRACE(cut);
    // with_footer states the shortened length correctly, so the framing holds and the failure has
    // to come from the metadata itself.
    auto reader = FileReader::open(with_footer(data, footer.substr(0, cut)));
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error().kind, ErrorKind::BadMetadata);
  }
  // The uncut footer must open. Otherwise a mistake in the splitting above could make the loop
  // pass for the wrong reason.
  EXPECT_TRUE(FileReader::open(with_footer(data, footer)));
}

}  // namespace
}  // namespace nuv_provider_dbt::parquet
