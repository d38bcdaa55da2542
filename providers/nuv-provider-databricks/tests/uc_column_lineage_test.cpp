/*
 * Checks that UcColumnLineage turns an export in CSV, JSON Lines or a JSON array into an
 * ObservedLineage, or fails as a whole with one error. Tests write a small export into a folder of
 * their own, read it back, and compare the edges, row inputs, counts and time span, or the
 * failure's text. A record with both columns becomes a column edge, one without a target column
 * becomes a row input, and one lacking a usable source column or relation is counted as skipped.
 */
#include <nuv_provider_databricks/column_lineage/export_format.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nuv_core::lineage::ColumnRef;
using nuv_core::lineage::RelationName;
using nuv_provider_databricks::column_lineage::ExportFormat;
using nuv_provider_databricks::column_lineage::UcColumnLineage;
using nuv_sdk::contracts::observed_lineage::ObservedLineage;

// The result of make is dereferenced without a check, so the parts must form a valid relation
// name; a test of bad names has to go through the export text instead.
RelationName rel(std::vector<std::string> parts) { return *RelationName::make(std::move(parts)); }
ColumnRef col(std::vector<std::string> parts, std::string column) { return {rel(std::move(parts)), std::move(column)}; }

// The four columns an export must supply, without a line ending, so that each test can append
// further columns or choose its own line break.
constexpr std::string_view k_header = "source_table_full_name,source_column_name,target_table_full_name,target_column_name";

// Tests share no files: SetUp makes dir_ before each body and TearDown deletes it afterwards, even
// when an assertion failed. Tests of ordinary text use read or failure; those that need a special
// file or a byte bound build the UcColumnLineage themselves.
class UcColumnLineageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep tests that run in parallel processes out of
    // each other's folders.
    dir_ = fs::temp_directory_path() / ("nuv-uc-lineage-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  // remove_all deletes a symbolic link itself and does not follow it, so the link to /dev/zero
  // goes and the device stays.
  void TearDown() override { fs::remove_all(dir_); }

  // The format comes from the name's extension, and from_path's result is dereferenced unchecked,
  // so the name must end in an extension it knows.
  std::expected<ObservedLineage, nuv_sdk::error::ProviderError> read(const std::string& name, const std::string& text) {
    const fs::path path = dir_ / name;
    // Binary mode keeps \r\n and stray bytes as given. The temporary stream is destroyed at the
    // end of this statement, which flushes and closes the file before it is read.
    std::ofstream(path, std::ios::binary) << text;
    return UcColumnLineage(path, *ExportFormat::from_path(path)).observed_lineage();
  }
  // The failure's text after the "`{path}`: " every message begins with.
  std::string failure(const std::string& name, const std::string& text) {
    auto result = read(name, text);
    // A successful read returns a marker that matches no expected failure, so the caller's
    // comparison fails and shows why.
    if (result) return "(read)";
    const std::string message = nuv_sdk::error::to_string(result.error());
    const std::string prefix = "`" + (dir_ / name).string() + "`: ";
    // EXPECT and not ASSERT, because gtest's fatal assertions work only in functions returning
    // void. Without the prefix the whole message is returned below, so the caller's output still
    // shows it.
    EXPECT_EQ(message.substr(0, prefix.size()), prefix);
    EXPECT_EQ(result.error().kind(), nuv_sdk::error::ProviderErrorKind::Failed);
    return message.substr(0, prefix.size()) == prefix ? message.substr(prefix.size()) : message;
  }

  fs::path dir_;
};

// A CSV needs its header even with no rows, while JSON forms with no object have no keys to judge
// and read as empty. An empty CSV is a failure instead, as the next test shows.
TEST_F(UcColumnLineageTest, EmptyExportsReadAsNothing) {
  for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
           {"header.csv", std::string(k_header) + "\r\n"},
           {"empty.ndjson", ""},
           {"blank.jsonl", "\n  \r\n\t\n"},
           {"array.json", " [ ]\n"},
       }) {
    SCOPED_TRACE(name);
    auto lineage = read(name, text);
    ASSERT_TRUE(lineage.has_value()) << nuv_sdk::error::to_string(lineage.error());
    EXPECT_EQ(*lineage, ObservedLineage{});
  }
}

TEST_F(UcColumnLineageTest, MissingColumnsAreNamedInOrder) {
  struct Case {
    std::string header;
    std::string missing;
  };
  // Names must match exactly: upper case does not count, nor does a name with a space before it.
  // In the second case catalog and schema are there but the table name is not, so the source's
  // full name is reported missing.
  const Case cases[] = {
      {"source_table_full_name,source_column_name,target_table_full_name,event_time", "target_column_name"},
      {"source_table_catalog,source_table_schema,source_column_name,target_table_full_name,target_column_name",
       "source_table_full_name"},
      {"SOURCE_TABLE_FULL_NAME, source_column_name,other",
       "source_table_full_name, source_column_name, target_table_full_name, target_column_name"},
      {"", "source_table_full_name, source_column_name, target_table_full_name, target_column_name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(failure("lineage.csv", c.header), "not a column_lineage export: missing " + c.missing);
  }
  // Catalog, schema and name together stand for the full name; JSON's header is the first object's keys.
  EXPECT_EQ(failure("lineage.json", R"([{"source_table_full_name": "a.b", "source_column_name": "x"}])"),
            "not a column_lineage export: missing target_table_full_name, target_column_name");
  // The header is judged before any record: a missing column is named even when a record is bad.
  EXPECT_EQ(failure("bad.csv", "source_table_full_name,source_column_name,target_table_full_name\na,b\n\"open"),
            "not a column_lineage export: missing target_column_name");
  // The second line is not JSON at all, yet the keys of the first object settle the outcome.
  EXPECT_EQ(failure("bad.jsonl", "{\"source_table_full_name\": \"a.b\"}\n{not json\n"),
            "not a column_lineage export: missing source_column_name, target_table_full_name, target_column_name");
  EXPECT_EQ(failure("bad.json", R"([{"source_column_name": "x"}, 7])"),
            "not a column_lineage export: missing source_table_full_name, target_table_full_name, target_column_name");
  // No full-name column is present here, so the three parts alone have to satisfy the header check
  // and form c.s.t and c.s.u.
  auto parts = read("parts.csv",
                    "source_table_catalog,source_table_schema,source_table_name,source_column_name,"
                    "target_table_catalog,target_table_schema,target_table_name,target_column_name\n"
                    "c,s,t,x,c,s,u,y\n");
  ASSERT_TRUE(parts.has_value()) << nuv_sdk::error::to_string(parts.error());
  EXPECT_EQ(parts->column_edges, (std::set<std::pair<ColumnRef, ColumnRef>>{{col({"c", "s", "t"}, "x"), col({"c", "s", "u"}, "y")}}));
}

TEST_F(UcColumnLineageTest, RowsBecomeEdgesOrAreSkipped) {
  // The header has nine columns, and each row below must have nine fields too, hence the runs of
  // trailing commas. Adding a column here means adding a field to every row.
  const std::string csv = std::string(k_header) +
                          ",event_time,source_table_catalog,source_table_schema,source_table_name,extra\n"
                          // an edge; the three parts win over the full name
                          "a.b.c,x,m.s.out,y,2024-05-02T10:00:00Z,x,y,z,ignored\n"
                          // the same edge again, with a blank time
                          "a.b.c,x,m.s.out,y,  ,x,y,z,\n"
                          // a row input: no target column
                          "\"m.s.in\",\"k\",m.s.out,,2024-05-01T09:00:00Z,,,,\n"
                          // skipped: empty parts, a blank source column, no target; their times don't count
                          "a..b,x,m.s.out,y,2020-01-01T00:00:00Z,,,,\n"
                          ".a.b,x,m.s.out,y,2020-01-01T00:00:00Z,,,,\n"
                          "m.s.in,\" \",m.s.out,y,2030-01-01T00:00:00Z,,,,\n"
                          "m.s.in,x,,,2030-01-01T00:00:00Z,,,,\r\n";
  auto lineage = read("lineage.csv", csv);
  ASSERT_TRUE(lineage.has_value()) << nuv_sdk::error::to_string(lineage.error());
  // Records count every data row, skipped ones included: two for the repeated edge, one row input
  // and four skipped make 7.
  EXPECT_EQ(lineage->records, 7U);
  EXPECT_EQ(lineage->skipped, 4U);
  // The edge seen twice appears once, since the edges are a set, and its source is x.y.z and not
  // the a.b.c of the full name.
  EXPECT_EQ(lineage->column_edges, (std::set<std::pair<ColumnRef, ColumnRef>>{{col({"x", "y", "z"}, "x"), col({"m", "s", "out"}, "y")}}));
  EXPECT_EQ(lineage->row_inputs, (std::set<std::pair<ColumnRef, RelationName>>{{col({"m", "s", "in"}, "k"), rel({"m", "s", "out"})}}));
  // The kept rows hold two distinct relation pairs: x.y.z to m.s.out, and m.s.in to m.s.out. A row
  // input therefore counts as a relation edge as well.
  EXPECT_EQ(lineage->relation_edges.size(), 2U);
  // Earliest and latest time of the kept rows. Had the skipped rows counted, the span would run
  // from 2020 to 2030; the blank time adds nothing.
  EXPECT_EQ(lineage->observed_between, std::pair(std::string("2024-05-01T09:00:00Z"), std::string("2024-05-02T10:00:00Z")));
}

TEST_F(UcColumnLineageTest, JsonLinesAndArraysReadAlike) {
  const std::string first =
      R"({"source_table_full_name": "a.b.c", "source_column_name": "x", "target_table_full_name": "m.s.out", )"
      R"("target_column_name": "y", "event_time": "2024-05-01T09:00:00Z", "other": [1, {"n": null}]})";
  // Later objects may lack keys, set them to null, or repeat one (the last value counts).
  const std::string second =
      R"({"source_table_full_name": "a.b.c", "source_column_name": "z", "target_table_full_name": "m.s.out", )"
      R"("target_column_name": null, "source_column_name": "w"})";
  // The same two objects in both layouts, so the expectations below are shared. The lines variant
  // adds an empty line and one of spaces, which must not count as records.
  for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
           {"lineage.ndjson", first + "\r\n\n   \n" + second},
           {"lineage.json", "\n[" + first + ",\n" + second + "]\n"},
       }) {
    SCOPED_TRACE(name);
    auto lineage = read(name, text);
    ASSERT_TRUE(lineage.has_value()) << nuv_sdk::error::to_string(lineage.error());
    EXPECT_EQ(lineage->records, 2U);
    EXPECT_EQ(lineage->skipped, 0U);
    EXPECT_EQ(lineage->column_edges, (std::set<std::pair<ColumnRef, ColumnRef>>{{col({"a", "b", "c"}, "x"), col({"m", "s", "out"}, "y")}}));
    // The second object gives source_column_name as z and then w, so w is kept; its null target
    // column makes it a row input.
    EXPECT_EQ(lineage->row_inputs, (std::set<std::pair<ColumnRef, RelationName>>{{col({"a", "b", "c"}, "w"), rel({"m", "s", "out"})}}));
    // Only the first object carries a time, so it is both ends of the span.
    EXPECT_EQ(lineage->observed_between, std::pair(std::string("2024-05-01T09:00:00Z"), std::string("2024-05-01T09:00:00Z")));
  }
}

// One bad record discards the good ones around it: the read returns an error, not a partial
// lineage. Where the expected text has a line number, it counts from 1 and includes the CSV
// header.
TEST_F(UcColumnLineageTest, UndecodableFilesFailTheWholeRead) {
  const std::string header = std::string(k_header) + ",event_time\n";
  const std::string good_line =
      R"({"source_table_full_name": "a.b", "source_column_name": "x", "target_table_full_name": "c.d", "target_column_name": "y"})";
  struct Case {
    std::string name;
    std::string text;
    std::string want;  // a part of the failure's text
  };
  // Several texts are cut from valid ones. For twice.csv the header loses its final newline so a
  // second event_time can follow; for number.ndjson the object loses its closing brace so that a
  // numeric event_time can be added before a new one.
  const Case cases[] = {
      {"count.csv", header + "a.b,x,c.d,y,t\na.b,x,c.d\n", "line 3 has 3 fields, but the header has 5"},
      {"quote.csv", header + "a.b,\"x,c.d,y,t\n", "unterminated quoted field opened on line 2"},
      {"after.csv", header + "a.b,\"x\"y,c.d,y,t\n", "after a closing quote on line 2"},
      {"twice.csv", header.substr(0, header.size() - 1) + ",event_time\na.b,x,c.d,y,t,t\n", "`event_time` twice"},
      {"bytes.csv", header + "a.b,x\xff,c.d,y,t\n", "valid UTF-8"},
      {"number.ndjson", good_line + "\n" + good_line.substr(0, good_line.size() - 1) + R"(, "event_time": 5})",
       "expected a string or null for `event_time` at line 2"},
      {"line.ndjson", good_line + "\n[]\n", "expected an object at line 2"},
      {"trailing.jsonl", good_line + " {}\n", "at line 1"},
      {"element.json", "[" + good_line + ", 3]", "expected an object"},
      {"open.json", "[" + good_line, "at line 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = failure(c.name, c.text);
    EXPECT_NE(text.find(c.want), std::string::npos) << text;
  }
  // These two bypass read, which would create the file that has to be absent and could not write
  // to a folder.
  for (const auto& [name, want] : std::vector<std::pair<std::string, std::string>>{
           {"absent.csv", "No such file"}, {"folder.csv", "directory"}}) {
    SCOPED_TRACE(name);
    if (name == "folder.csv") fs::create_directories(dir_ / name);
    auto result = UcColumnLineage(dir_ / name, ExportFormat{ExportFormat::Csv}).observed_lineage();
    ASSERT_FALSE(result.has_value());
    const std::string text = nuv_sdk::error::to_string(result.error());
    // rfind with position 0 can match only at the start, so this checks that the message begins
    // with the path.
    EXPECT_EQ(text.rfind("`" + (dir_ / name).string() + "`: ", 0), 0U) << text;
    EXPECT_NE(text.find(want), std::string::npos) << text;
  }
}

// The path may come from an agent: only a regular file is read, and only up to the bound, so a
// link to /dev/zero, a FIFO nobody writes to, a directory or a vast sparse file fails at once.
TEST_F(UcColumnLineageTest, OnlyARegularFileWithinTheBoundIsRead) {
  fs::create_symlink("/dev/zero", dir_ / "zero.csv");
  // A plain blocking open for reading would wait here for a writer that never comes, so a
  // regression shows up as a hanging test and not as a failed comparison.
  ASSERT_EQ(::mkfifo((dir_ / "fifo.csv").c_str(), 0600), 0);
  fs::create_directories(dir_ / "folder.csv");
  // resize_file needs an existing file. Growing an empty one leaves a hole on file systems that
  // support sparse files, so the test need not write 256 MiB of data.
  std::ofstream(dir_ / "sparse.csv").close();
  // One byte over 256 MiB, which is 268435457 bytes: the smallest size to be refused. The message
  // rounds it to 256.0 MiB.
  fs::resize_file(dir_ / "sparse.csv", (std::uint64_t{256} << 20) + 1);
  // The header is 83 characters, and the newline, the 11 characters of the row and the last
  // newline bring the file to 96 bytes. Hence the bounds of 10, which refuses it, and 100, which
  // lets it through.
  std::ofstream(dir_ / "small.csv", std::ios::binary) << k_header << "\na.b,x,c.d,y\n";
  const std::string larger = "; export fewer rows (the project's catalogs, a shorter period), or raise the bound with "
                             "--observed-max-mib";
  struct Case {
    std::string name;
    std::uint64_t max_bytes;
    std::string want;  // the failure after "`{path}`: ", or empty when it reads
  };
  const Case cases[] = {
      {"zero.csv", nuv_provider_databricks::column_lineage::k_default_export_bytes,
       "it is a character device, not a regular file"},
      {"fifo.csv", nuv_provider_databricks::column_lineage::k_default_export_bytes, "it is a FIFO, not a regular file"},
      {"folder.csv", nuv_provider_databricks::column_lineage::k_default_export_bytes,
       "it is a directory, not a regular file"},
      {"sparse.csv", nuv_provider_databricks::column_lineage::k_default_export_bytes,
       "it holds 256.0 MiB, more than the 256 MiB allowed" + larger},
      {"small.csv", 10, "it holds 96 bytes, more than the 10 bytes allowed" + larger},
      {"small.csv", 100, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " within " + std::to_string(c.max_bytes));
    // The format is passed directly, so nothing but the file's kind and size decides these cases.
    auto result = UcColumnLineage(dir_ / c.name, ExportFormat{ExportFormat::Csv}, c.max_bytes).observed_lineage();
    if (c.want.empty()) {
      ASSERT_TRUE(result.has_value()) << nuv_sdk::error::to_string(result.error());
      EXPECT_EQ(result->records, 1u);
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(nuv_sdk::error::to_string(result.error()), "`" + (dir_ / c.name).string() + "`: " + c.want);
  }
}

// Spreadsheet tools begin a UTF-8 file with a byte-order mark: one is skipped in every format, so
// the first header name and the first object read as written; a second is the file's text.
TEST_F(UcColumnLineageTest, OneLeadingByteOrderMarkIsSkipped) {
  // U+FEFF encoded as UTF-8, three bytes.
  const std::string bom = "\xEF\xBB\xBF";
  const std::string object =
      R"({"source_table_full_name": "a.b", "source_column_name": "x", "target_table_full_name": "c.d", "target_column_name": "y"})";
  const auto edge = std::set<std::pair<ColumnRef, ColumnRef>>{{col({"a", "b"}, "x"), col({"c", "d"}, "y")}};
  // The last case puts white space between the mark and the array, so the mark must be dropped
  // before leading white space is passed over.
  for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
           {"lineage.csv", bom + std::string(k_header) + "\r\na.b,x,c.d,y\r\n"},
           {"lineage.ndjson", bom + object + "\n"},
           {"lineage.json", bom + "[" + object + "]"},
           {"spaced.json", bom + " \n[" + object + "]"},
       }) {
    SCOPED_TRACE(name);
    auto lineage = read(name, text);
    ASSERT_TRUE(lineage.has_value()) << nuv_sdk::error::to_string(lineage.error());
    EXPECT_EQ(lineage->records, 1U);
    EXPECT_EQ(lineage->column_edges, edge);
  }
  // Only one: the next is the first header name's, or no JSON value.
  const std::string behind_a_mark =
      "not a column_lineage export: missing source_table_full_name (the header has source_table_full_name behind a "
      "byte-order mark; only one, at the start of the file, is skipped)";
  EXPECT_EQ(failure("twice.csv", bom + bom + std::string(k_header) + "\na.b,x,c.d,y\n"), behind_a_mark);
  EXPECT_NE(failure("twice.ndjson", bom + bom + object + "\n").find("at line 1 column 1"), std::string::npos);
  // With the catalog, schema and name columns beside it, the header would pass without the full
  // name, and every row that names its source by the full name alone would be passed over: it
  // says what it lacks instead.
  const std::string export_header =
      "source_table_full_name,source_table_catalog,source_table_schema,source_table_name,source_column_name,"
      "target_table_full_name,target_table_catalog,target_table_schema,target_table_name,target_column_name,event_time";
  // The row has its source only in the full name, with the catalog, schema and name fields empty,
  // which is the row that would be lost if the header passed.
  EXPECT_EQ(failure("uc.csv", bom + bom + export_header + "\na.b.c,,,,x,d.e.f,d,e,f,y,2024-05-01T00:00:00Z\n"),
            behind_a_mark);
  // One mark is skipped and two stay before the name; the message is the same however many remain.
  EXPECT_EQ(failure("uc-thrice.csv", bom + bom + bom + export_header + "\n"), behind_a_mark);
  // A mark before another column's name is no column of the export either.
  EXPECT_EQ(failure("inner.csv", bom + "source_table_full_name,\xEF\xBB\xBFsource_column_name,target_table_full_name,"
                                 "target_column_name\na.b,x,c.d,y\n"),
            "not a column_lineage export: missing source_column_name (the header has source_column_name behind a "
            "byte-order mark; only one, at the start of the file, is skipped)");
}

TEST_F(UcColumnLineageTest, QuotedFieldsKeepCommasQuotesAndLineBreaks) {
  // Three line endings in one text: \r\n after the header, a bare \r after the first row and \n
  // after the second. The line break inside the quotes ends no record, and each doubled quote
  // stands for one.
  auto lineage = read("lineage.csv", std::string(k_header) + "\r\n\"a.b\",\"x,\"\"1\"\"\nz\",c.d,\"y\"\rc.d,y,e.f,\"\"\n");
  ASSERT_TRUE(lineage.has_value()) << nuv_sdk::error::to_string(lineage.error());
  EXPECT_EQ(lineage->records, 2U);
  EXPECT_EQ(lineage->column_edges, (std::set<std::pair<ColumnRef, ColumnRef>>{{col({"a", "b"}, "x,\"1\"\nz"), col({"c", "d"}, "y")}}));
  // A quoted empty target column counts as absent, just like an unquoted one, so the second row is
  // a row input.
  EXPECT_EQ(lineage->row_inputs, (std::set<std::pair<ColumnRef, RelationName>>{{col({"c", "d"}, "y"), rel({"e", "f"})}}));
  // Without an event_time column there is no span at all, not a pair of empty strings.
  EXPECT_EQ(lineage->observed_between, std::nullopt);
}

}  // namespace
