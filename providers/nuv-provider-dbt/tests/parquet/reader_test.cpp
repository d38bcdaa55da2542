/*
 * Checks the Parquet reader by opening fixture files, reading their columns and comparing the rows
 * with JSON dumps of the same data. The parameterised test sends each decoded cell through to_json
 * and compares whole rows as JSON objects, so one body serves the whole fixture table. JSON drops
 * integer widths and timestamp units, so a separate test compares the reader's own values. The
 * remaining tests cover column selection, decoding limited to the chosen columns, and the errors
 * for a missing path or one that isn't a regular file.
 */
#include <nuv_provider_dbt/parquet/reader.hpp>

#include "parquet_test_support.hpp"

#include <nuv_core/json/reader.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <string>
#include <string_view>
#include <vector>

namespace nuv_provider_dbt::parquet {
namespace {

using parquet_test::fixture_dir;
using parquet_test::read_bytes;
using parquet_test::to_json;

struct FixtureCase {
  // Stem shared by the .parquet file and its .json dump. It is also the test's name suffix, so it
  // must be unique and hold only letters, digits and underscores, as GoogleTest requires.
  std::string_view name;
  // Compared with the reader's own count, so a fixture regenerated with another layout fails here
  // instead of quietly covering less.
  std::size_t row_groups;
};

// Written by DuckDB (generate.mjs beside the files); each has the rows DuckDB reads from it.
const FixtureCase k_fixtures[] = {
    {"kinds_uncompressed", 3}, {"kinds_snappy", 3},          {"kinds_gzip", 3},
    {"kinds_zstd", 3},         {"kinds_v2_uncompressed", 3}, {"kinds_v2_zstd", 3},
    {"repeats_uncompressed", 2}, {"repeats_snappy", 2},      {"repeats_gzip", 2},
    {"repeats_zstd", 2},       {"repeats_v2_snappy", 2},     {"repeats_v2_gzip", 2},
};

// Builds text for failure messages only; equality is decided on the values themselves. Items keep
// a trailing comma, so [1,2] prints as "[1,2,]". Doubles print with six decimals, so two unequal
// numbers can look the same in a message.
std::string describe(const nuv_core::json::Value& value) {
  using nuv_core::json::Kind;
  switch (value.kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return *value.as_bool() ? "true" : "false";
    case Kind::Int: return std::to_string(*value.as_int());
    case Kind::UInt: return std::to_string(*value.as_uint());
    case Kind::Double: return std::to_string(*value.as_double());
    case Kind::String: return "\"" + *value.as_string() + "\"";
    case Kind::Array: {
      std::string text = "[";
      for (const auto& item : *value.as_array()) text += describe(item) + ",";
      return text + "]";
    }
    case Kind::Object: {
      std::string text = "{";
      for (const auto& member : *value.as_object()) text += member.key + ":" + describe(member.value) + ",";
      return text + "}";
    }
  }
  // Gives a result even for a kind that matches none of the cases above.
  return "?";
}

class FixtureTest : public ::testing::TestWithParam<FixtureCase> {};

TEST_P(FixtureTest, RowsEqualDuckDB) {
  const FixtureCase& fixture = GetParam();
  auto reader = FileReader::open_file(fixture_dir() / (std::string(fixture.name) + ".parquet"));
  ASSERT_TRUE(reader) << to_string(reader.error());
  EXPECT_EQ(reader->row_group_count(), fixture.row_groups);
  auto expected = nuv_core::json::parse(read_bytes(fixture_dir() / (std::string(fixture.name) + ".json")));
  ASSERT_TRUE(expected) << nuv_core::json::to_string(expected.error());
  ASSERT_TRUE(expected->is_array());

  // Asking for the reader's full list of names makes read() decode the whole file, and the result
  // must keep that order.
  std::vector<std::string> names = reader->column_names();
  auto table = reader->read(names);
  ASSERT_TRUE(table) << to_string(table.error());
  EXPECT_EQ(table->columns, names);
  const nuv_core::json::Array& rows = *expected->as_array();
  // Stops the test on a mismatch, because the loop below indexes both row lists with the same
  // number.
  ASSERT_EQ(table->rows.size(), rows.size());
  EXPECT_EQ(static_cast<std::int64_t>(rows.size()), reader->row_count());
  for (std::size_t row = 0; row < rows.size(); ++row) {
    nuv_core::json::Object got;
    // Cells are matched to the dump by column name, not by position.
    for (std::size_t column = 0; column < names.size(); ++column) got.insert_or_assign(names[column], to_json(table->rows[row][column]));
    nuv_core::json::Value got_value(std::move(got));
    EXPECT_EQ(got_value, rows[row]) << "row " << row << "\n got:  " << describe(got_value) << "\n want: " << describe(rows[row]);
  }
}

INSTANTIATE_TEST_SUITE_P(DuckDB, FixtureTest, ::testing::ValuesIn(k_fixtures),
                         [](const ::testing::TestParamInfo<FixtureCase>& info) { return std::string(info.param.name); });

// Through to_json an Integer{1, 32, true} and an Integer{1, 16, true} would both become the number
// 1, so this test compares Value objects, where width, signedness, time unit and UTC flag count.
TEST(ParquetReader, KeepsTheColumnsTyping) {
  auto reader = FileReader::open_file(fixture_dir() / "kinds_zstd.parquet");
  ASSERT_TRUE(reader) << to_string(reader.error());
  const std::vector<std::string> columns = {"id", "big", "small", "u", "ts", "ts_utc", "name", "flag"};
  auto table = reader->read_row_group(0, columns);
  ASSERT_TRUE(table) << to_string(table.error());
  ASSERT_EQ(table->rows.size(), 2u);
  const std::vector<Value>& row = table->rows[0];
  // The extra parentheses keep the commas inside the braces from being taken as separators of
  // macro arguments.
  EXPECT_EQ(row[0], (Value{Integer{1, 32, true}}));
  EXPECT_EQ(row[1], (Value{Integer{10, 64, true}}));
  EXPECT_EQ(row[2], (Value{Integer{1, 16, true}}));
  EXPECT_EQ(row[3], (Value{Integer{7, 32, false}}));
  // 1704164645 whole seconds and 123456 microseconds: 2024-01-02 03:04:05.123456.
  EXPECT_EQ(row[4], (Value{Timestamp{1704164645123456, TimeUnit::Micros, false}}));
  EXPECT_EQ(row[5], (Value{Timestamp{1704164645000000, TimeUnit::Micros, true}}));
  EXPECT_EQ(row[6], (Value{Text{"alpha"}}));
  EXPECT_EQ(row[7], Value{true});
}

TEST(ParquetReader, ReadsOnlyTheColumnsAskedFor) {
  auto reader = FileReader::open_file(fixture_dir() / "kinds_uncompressed.parquet");
  ASSERT_TRUE(reader) << to_string(reader.error());
  // Mixes an unknown column, a repeated one and an order of its own. The result is expected to
  // drop the unknown name, keep "name" once and follow the order of the request.
  const std::vector<std::string> columns = {"name", "no_such_column", "row_no", "name"};
  auto table = reader->read(columns);
  ASSERT_TRUE(table) << to_string(table.error());
  EXPECT_EQ(table->columns, (std::vector<std::string>{"name", "row_no"}));
  ASSERT_EQ(table->rows.size(), 6u);
  EXPECT_EQ(table->rows[2], (std::vector<Value>{Value{Null{}}, Value{Integer{2, 32, true}}}));

  // Spoil the list column's text, wherever it is stored: the other columns still read, since
  // their pages are the only ones decoded.
  std::string bytes = read_bytes(fixture_dir() / "kinds_uncompressed.parquet");
  // Can be searched for in the raw file because this fixture is uncompressed.
  const std::string_view needle = "long text long text long text";
  std::size_t spoiled = 0;
  // Overwrites one byte per hit, so the file's length and the offsets in it stay as they were.
  // 0xFF can't occur in valid UTF-8, which makes the text invalid without disturbing the page's
  // structure.
  for (std::size_t at = bytes.find(needle); at != std::string::npos; at = bytes.find(needle, at + 1), ++spoiled) bytes[at] = '\xff';
  // Without a hit the file would be undamaged and the comparison of the other columns would prove
  // nothing.
  ASSERT_GT(spoiled, 0u);
  auto damaged = FileReader::open(bytes);
  ASSERT_TRUE(damaged) << to_string(damaged.error());
  auto untouched = damaged->read(columns);
  ASSERT_TRUE(untouched) << to_string(untouched.error());
  EXPECT_EQ(untouched->rows, table->rows);
  const std::vector<std::string> tags = {"tags"};
  // The same opened reader fails only now, when the spoiled column is asked for; opening it and
  // reading the others succeeded.
  auto broken = damaged->read(tags);
  ASSERT_FALSE(broken);
  EXPECT_EQ(to_string(broken.error()), "invalid Parquet page: column `tags.list.element`: a text value is not valid UTF-8");
}

TEST(ParquetReader, ReportsAnUnreadableFile) {
  auto reader = FileReader::open_file(fixture_dir() / "missing.parquet");
  ASSERT_FALSE(reader);
  EXPECT_EQ(reader.error().kind, ErrorKind::Io);
}

// A FIFO or a device at a file's name is refused at once: nothing writes to the FIFO, so a reader
// that opened it would wait for good, and /dev/zero never ends.
TEST(ParquetReader, RefusesWhatIsNoRegularFile) {
  // The process id keeps test processes running at the same time out of each other's directory.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("nuv-parquet-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ASSERT_EQ(::mkfifo((dir / "fifo.parquet").c_str(), 0600), 0);
  // The expected message calls this a character device, so the check has to look at the link's
  // target, not at the link.
  std::filesystem::create_symlink("/dev/zero", dir / "zero.parquet");
  for (const auto& [name, kind] : {std::pair{"fifo.parquet", "a FIFO"}, std::pair{"zero.parquet", "a character device"}}) {
    SCOPED_TRACE(name);
    auto reader = FileReader::open_file(dir / name);
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error().kind, ErrorKind::Io);
    // The message carries the path as it was passed in, so for the link it names zero.parquet and
    // not /dev/zero.
    EXPECT_EQ(reader.error().detail, (dir / name).string() + ": it is " + kind + ", not a regular file");
  }
  // Removes the symbolic link itself; its target is left alone.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace nuv_provider_dbt::parquet
