// The reader of a Unity Catalog column-lineage export (system.access.column_lineage written out
// as CSV with a header row, as JSON lines or as one JSON array of objects).

#include <nuv_provider_databricks/column_lineage/export_format.hpp>

#include <nuv_core/io/read_file.hpp>
#include <nuv_core/json/reader.hpp>
#include <nuv_core/text/utf8.hpp>
#include <nuv_core/text/white_space.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace nuv_provider_databricks::column_lineage {

namespace {

using nuv_core::lineage::ColumnRef;
using nuv_core::lineage::RelationName;
using nuv_sdk::contracts::observed_lineage::ObservedLineage;
using nuv_sdk::error::ProviderError;

// The export's columns in the order of `Row`'s fields.
constexpr std::array<std::string_view, 11> k_columns = {
    "source_table_full_name", "source_table_catalog", "source_table_schema", "source_table_name",
    "source_column_name",     "target_table_full_name", "target_table_catalog", "target_table_schema",
    "target_table_name",      "target_column_name",   "event_time",
};

// Runs parallel to `k_columns`: the index column_index finds for a name picks the member here, so
// index 4 is `source_column_name` in both. A column added or moved in one list alone would send
// values to the wrong field.
std::optional<std::string> Row::*const k_fields[] = {
    &Row::source_table_full_name, &Row::source_table_catalog, &Row::source_table_schema, &Row::source_table_name,
    &Row::source_column_name,     &Row::target_table_full_name, &Row::target_table_catalog, &Row::target_table_schema,
    &Row::target_table_name,      &Row::target_column_name,   &Row::event_time,
};

// The position of an export column, or none for a column the reader ignores.
std::optional<std::size_t> column_index(std::string_view name) {
  // The match is exact, case included, so "Event_Time" counts as a column the reader ignores.
  for (std::size_t index = 0; index < k_columns.size(); ++index) {
    if (k_columns[index] == name) return index;
  }
  return std::nullopt;
}

bool is_blank(const std::optional<std::string>& text) {
  return !text || nuv_core::text::trim_white_space(*text).empty();
}

// The lineage of an export, taken in row by row as the rows are read, so no row outlives its turn.
class LineageBuilder {
 public:
  // Takes one row as a column edge, a row input or a skipped record. The record is counted before
  // any check, so `records` includes the skipped ones and rows() is zero only until the first
  // call.
  void add(Row&& row) {
    ++lineage_.records;
    std::optional<RelationName> source =
        relation_of(row.source_table_full_name, row.source_table_catalog, row.source_table_schema, row.source_table_name);
    // Lineage needs a source column, so a row without one loses its source and is skipped below
    // like a row with no usable table.
    if (is_blank(row.source_column_name)) source.reset();
    std::optional<RelationName> target =
        relation_of(row.target_table_full_name, row.target_table_catalog, row.target_table_schema, row.target_table_name);
    if (!source || !target) {
      ++lineage_.skipped;
      return;
    }
    // A source that is still set means the column name is present, since a blank one reset it
    // above. Blankness is judged on trimmed text, but the name is stored as written.
    ColumnRef source_column{std::move(*source), std::move(*row.source_column_name)};
    if (!is_blank(row.target_column_name)) {
      lineage_.add_column_edge(std::move(source_column), ColumnRef{std::move(*target), std::move(*row.target_column_name)});
    } else {
      lineage_.add_row_input(std::move(source_column), std::move(*target));
    }
    if (!is_blank(row.event_time)) {
      // Times are compared as text, which matches their order in time as long as the export writes
      // them all in one fixed-width, year-first form. Skipped rows returned earlier and don't
      // widen the period.
      const std::string& time = *row.event_time;
      if (!earliest_ || time < *earliest_) earliest_ = time;
      if (!latest_ || time > *latest_) latest_ = time;
    }
  }

  [[nodiscard]] std::uint64_t rows() const { return lineage_.records; }

  [[nodiscard]] ObservedLineage finish() && {
    // Both ends are set by the same row the first time, so testing one covers the other. Without
    // any event time the period is left as it was.
    if (earliest_) lineage_.observed_between = std::pair{std::move(*earliest_), std::move(*latest_)};
    return std::move(lineage_);
  }

 private:
  ObservedLineage lineage_;
  std::optional<std::string> earliest_;
  std::optional<std::string> latest_;
};

// What either parser hands back. An empty header together with zero rows means the text held no
// record at all, which observed_lineage treats differently for CSV and JSON.
struct Parsed {
  std::vector<std::string> header;
  LineageBuilder lineage;
};

// The whole export as UTF-8 text, read only from a regular file of at most `max_bytes`: the path
// may come from an agent, so a FIFO, a device or a vast sparse file fails at once.
std::expected<std::string, std::string> read_text(const std::filesystem::path& path, std::uint64_t max_bytes) {
  auto text = nuv_core::io::read_regular_file(path, max_bytes);
  if (!text) {
    std::string reason = nuv_core::io::to_string(text.error());
    if (text.error().failure == nuv_core::io::ReadFailure::TooLarge) {
      reason += "; export fewer rows (the project's catalogs, a shorter period), or raise the bound with "
                "--observed-max-mib";
    }
    return std::unexpected(std::move(reason));
  }
  // Checked once for both formats. In valid UTF-8 the bytes of commas, quotes and line ends never
  // occur inside a longer character, so the CSV reader can scan byte by byte.
  if (!nuv_core::text::is_valid_utf8(*text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::move(*text);
}

// --- CSV -------------------------------------------------------------------------------------

// RFC 4180 records: fields split at commas, optionally double-quoted with "" for a quote inside;
// a record ends at LF, CR or CRLF. Lines that hold nothing at all are passed over.
class CsvReader {
 public:
  // Keeps only a view, so the text must outlive the reader; the fields it returns are copies.
  explicit CsvReader(std::string_view text) : text_(text) {}

  // The next record's fields; none at the end of the text.
  std::expected<std::optional<std::vector<std::string>>, std::string> next() {
    while (pos_ < text_.size() && (text_[pos_] == '\n' || text_[pos_] == '\r')) end_of_line();
    if (pos_ >= text_.size()) return std::nullopt;
    record_line_ = line_;
    std::vector<std::string> fields;
    while (true) {
      std::string field;
      // Only a quote that is the field's first character opens quoting; in a"b it is an ordinary
      // character, taken by the unquoted branch.
      if (pos_ < text_.size() && text_[pos_] == '"') {
        // Remembered because a missing closing quote is noticed only at the end of the text,
        // perhaps many lines further on.
        const std::size_t opened = line_;
        ++pos_;
        while (true) {
          if (pos_ >= text_.size()) return std::unexpected(fmt::format("unterminated quoted field opened on line {}", opened));
          const char c = text_[pos_];
          if (c == '"') {
            // A doubled quote stands for one and the field goes on, so "a""b" yields a"b. A single
            // one closes the field.
            if (pos_ + 1 < text_.size() && text_[pos_ + 1] == '"') {
              field.push_back('"');
              pos_ += 2;
              continue;
            }
            ++pos_;
            break;
          }
          // Line ends inside quotes are kept in the field but still counted. For CRLF the CR is
          // passed over and the LF counts, so the pair adds one line, not two.
          if (c == '\n' || (c == '\r' && (pos_ + 1 >= text_.size() || text_[pos_ + 1] != '\n'))) ++line_;
          field.push_back(c);
          ++pos_;
        }
        if (pos_ < text_.size() && text_[pos_] != ',' && text_[pos_] != '\n' && text_[pos_] != '\r') {
          return std::unexpected(fmt::format("unexpected character after a closing quote on line {}", line_));
        }
      } else {
        const std::size_t end = text_.find_first_of(",\r\n", pos_);
        const std::size_t stop = end == std::string_view::npos ? text_.size() : end;
        field.assign(text_.substr(pos_, stop - pos_));
        pos_ = stop;
      }
      fields.push_back(std::move(field));
      if (pos_ < text_.size() && text_[pos_] == ',') {
        // Goes round again even when the comma was the last character, so "a," gives two fields,
        // the second empty, and the field count still matches the header.
        ++pos_;
        continue;
      }
      // A last record without a line end is complete too; there is just nothing left to step over.
      if (pos_ < text_.size()) end_of_line();
      return fields;
    }
  }

  [[nodiscard]] std::size_t record_line() const { return record_line_; }

 private:
  // Must be called with the position on a CR or LF. It steps over CRLF as one line end, so `line_`
  // grows by one for each of the three forms.
  void end_of_line() {
    if (text_[pos_] == '\r' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n') ++pos_;
    ++pos_;
    ++line_;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t record_line_ = 1;
};

// The required columns the header lacks, in the order they are named.
std::vector<std::string> missing_columns(const std::vector<std::string>& header);

constexpr std::string_view k_byte_order_mark = "\xEF\xBB\xBF";

// Export columns the header names only behind byte-order marks (a file that begins with two):
// the header lacks them as written, and without them every row may be passed over unread.
std::vector<std::string> columns_behind_marks(const std::vector<std::string>& header) {
  std::vector<std::string> hidden;
  for (const std::string& name : header) {
    std::string_view bare = name;
    while (bare.starts_with(k_byte_order_mark)) bare.remove_prefix(k_byte_order_mark.size());
    // An equal size means no mark was removed, so the name is readable as it stands. Names the
    // reader would ignore anyway are left out.
    if (bare.size() == name.size() || !column_index(bare)) continue;
    // When the header also has the plain name, the column can be read from there and isn't hidden.
    if (std::find(header.begin(), header.end(), bare) == header.end()) hidden.emplace_back(bare);
  }
  return hidden;
}

// The header is checked as soon as it is known, before any record is decoded into a row, so a
// file lacking a column says so whatever its records hold.
std::expected<void, std::string> check_header(const std::vector<std::string>& header) {
  std::vector<std::string> missing = missing_columns(header);
  const std::vector<std::string> hidden = columns_behind_marks(header);
  for (const std::string& name : hidden) {
    // missing_columns reports only required columns, so this adds hidden ones it let pass, such as
    // `event_time`, or a full name whose three parts are present. One already listed is not named
    // twice.
    if (std::find(missing.begin(), missing.end(), name) == missing.end()) missing.push_back(name);
  }
  if (missing.empty()) return {};
  std::string message = fmt::format("not a column_lineage export: missing {}", fmt::join(missing, ", "));
  if (!hidden.empty()) {
    message += fmt::format(" (the header has {} behind a byte-order mark; only one, at the start of the file, is skipped)",
                           fmt::join(hidden, ", "));
  }
  return std::unexpected(std::move(message));
}

std::expected<Parsed, std::string> parse_csv(std::string_view text) {
  CsvReader reader(text);
  Parsed parsed;
  auto header = reader.next();
  if (!header) return std::unexpected(std::move(header.error()));
  // Text without any record returns with an empty header; the check in observed_lineage then
  // refuses it as lacking the columns.
  if (!*header) return parsed;
  parsed.header = std::move(**header);
  if (auto checked = check_header(parsed.header); !checked) return std::unexpected(std::move(checked.error()));
  // Where each header column goes in a row; none for the columns the reader ignores.
  std::vector<std::optional<std::size_t>> targets;
  std::optional<std::string> repeated;
  std::array<bool, k_columns.size()> seen{};
  for (const std::string& name : parsed.header) {
    const std::optional<std::size_t> index = column_index(name);
    // exchange marks the column as seen and returns the old mark, so the second occurrence is the
    // one noticed. Ignored columns have no index and may repeat, and only the first repeat is kept
    // for the message.
    if (index && std::exchange(seen[*index], true) && !repeated) repeated = name;
    targets.push_back(index);
  }
  while (true) {
    auto record = reader.next();
    if (!record) return std::unexpected(std::move(record.error()));
    if (!*record) return parsed;
    // Raised only once a record follows, so a file of nothing but a header passes even when a name
    // is repeated.
    if (repeated) return std::unexpected(fmt::format("the header names the column `{}` twice", *repeated));
    std::vector<std::string>& fields = **record;
    // Equal counts are also what keep `targets[index]` in range below, as `targets` has one entry
    // per header column.
    if (fields.size() != parsed.header.size()) {
      return std::unexpected(fmt::format("the record on line {} has {} fields, but the header has {}",
                                         reader.record_line(), fields.size(), parsed.header.size()));
    }
    Row row;
    for (std::size_t index = 0; index < fields.size(); ++index) {
      // An empty field stays none, whether it was written as nothing or as a pair of quotes,
      // because the reader gives the same empty text for both.
      if (targets[index] && !fields[index].empty()) row.*k_fields[*targets[index]] = std::move(fields[index]);
    }
    parsed.lineage.add(std::move(row));
  }
}

// --- JSON ------------------------------------------------------------------------------------

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// One object at the cursor into a row; the keys of the first object become the header.
std::expected<Row, nuv_core::json::ParseError> read_object(nuv_core::json::Cursor& cursor,
                                                           std::vector<std::string>* header) {
  using nuv_core::json::ErrorKind;
  using nuv_core::json::Token;
  auto token = cursor.peek();
  if (!token) return std::unexpected(std::move(token.error()));
  if (*token != Token::ObjectBegin) {
    return std::unexpected(cursor.error_here(ErrorKind::InvalidType,
                                             fmt::format("invalid type: {}, expected an object", cursor.describe_next())));
  }
  if (auto begun = cursor.begin_object(); !begun) return std::unexpected(std::move(begun.error()));
  Row row;
  while (true) {
    auto key = cursor.next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) return row;
    const std::optional<std::size_t> index = column_index(**key);
    // Records the key whatever its value, so a column that is null in the first object still
    // counts as present.
    if (header) header->emplace_back(**key);
    if (!index) {
      if (auto skipped = cursor.skip_value(); !skipped) return std::unexpected(std::move(skipped.error()));
      continue;
    }
    auto next = cursor.peek();
    if (!next) return std::unexpected(std::move(next.error()));
    std::optional<std::string>& field = row.*k_fields[*index];
    if (*next == Token::Null) {
      if (auto null = cursor.read_null(); !null) return std::unexpected(std::move(null.error()));
      // Null and an absent key end alike, as none.
      field.reset();
    } else if (*next == Token::String) {
      auto text = cursor.read_string();
      if (!text) return std::unexpected(std::move(text.error()));
      field = std::move(*text);
    } else {
      // Numbers, booleans and nested values are not turned into text; one under a known column
      // fails the whole export. Under an ignored column they are skipped above.
      return std::unexpected(cursor.error_here(
          ErrorKind::InvalidType,
          fmt::format("invalid type: {}, expected a string or null for `{}`", cursor.describe_next(), k_columns[*index])));
    }
  }
}

// The first character that isn't white space picks the form: "[" means one array, anything else
// means one object per line. Both forms take their header from the first object alone, so later
// objects may leave out keys and those fields stay none.
std::expected<Parsed, std::string> parse_json(std::string_view text) {
  Parsed parsed;
  std::size_t first = 0;
  while (first < text.size() && is_json_space(text[first])) ++first;
  if (first < text.size() && text[first] == '[') {
    nuv_core::json::Cursor cursor(text);
    auto fail = [](const nuv_core::json::ParseError& error) { return std::unexpected(nuv_core::json::to_string(error)); };
    if (auto begun = cursor.begin_array(); !begun) return fail(begun.error());
    while (true) {
      auto more = cursor.next_element();
      if (!more) return fail(more.error());
      if (!*more) break;
      // rows() also counts skipped rows, so this holds for the first object only, even when that
      // object gives no lineage.
      const bool first_row = parsed.lineage.rows() == 0;
      auto row = read_object(cursor, first_row ? &parsed.header : nullptr);
      if (!row) return fail(row.error());
      if (first_row) {
        if (auto checked = check_header(parsed.header); !checked) return std::unexpected(std::move(checked.error()));
      }
      parsed.lineage.add(std::move(*row));
    }
    if (auto finished = cursor.finish(); !finished) return fail(finished.error());
    return parsed;
  }
  std::size_t line_number = 0;
  std::size_t start = 0;
  // The bound includes the text's size: "{}\n" has length 3, so a second round at 3 sees an empty
  // line and passes it over. That round sets `start` to 4, which ends the loop.
  while (start <= text.size()) {
    const std::size_t feed = text.find('\n', start);
    const std::size_t end = feed == std::string_view::npos ? text.size() : feed;
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    // Blank lines are counted before they are passed over, so the number in an error matches the
    // line in the file.
    ++line_number;
    if (line.ends_with('\r')) line.remove_suffix(1);
    bool blank = true;
    for (const char c : line) blank = blank && is_json_space(c);
    if (blank) continue;
    // Each line gets its own cursor, so an object has to fit on one line.
    nuv_core::json::Cursor cursor(line);
    const bool first_row = parsed.lineage.rows() == 0;
    auto row = read_object(cursor, first_row ? &parsed.header : nullptr);
    std::expected<void, nuv_core::json::ParseError> finished;
    if (row) finished = cursor.finish();
    if (!row || !finished) {
      nuv_core::json::ParseError error = row ? finished.error() : row.error();
      // The cursor saw a single line and can't know its place in the file, so its line number is
      // replaced with the real one.
      error.line = line_number;
      return std::unexpected(nuv_core::json::to_string(error));
    }
    if (first_row) {
      if (auto checked = check_header(parsed.header); !checked) return std::unexpected(std::move(checked.error()));
    }
    parsed.lineage.add(std::move(*row));
  }
  return parsed;
}

// --- Rows into lineage -----------------------------------------------------------------------

std::vector<std::string> missing_columns(const std::vector<std::string>& header) {
  auto has = [&](const std::string& name) {
    for (const std::string& present : header) {
      if (present == name) return true;
    }
    return false;
  };
  std::vector<std::string> missing;
  for (const std::string_view side : {"source", "target"}) {
    const std::string full_name = fmt::format("{}_table_full_name", side);
    // A side's table is known by its full name or by all three parts together. With only catalog
    // and schema present, the message asks for the full name. `event_time` isn't required.
    const bool table = has(full_name) || (has(fmt::format("{}_table_catalog", side)) &&
                                          has(fmt::format("{}_table_schema", side)) && has(fmt::format("{}_table_name", side)));
    if (!table) missing.push_back(full_name);
    const std::string column = fmt::format("{}_column_name", side);
    if (!has(column)) missing.push_back(column);
  }
  return missing;
}

}  // namespace

std::optional<RelationName> relation_of(const std::optional<std::string>& full_name,
                                        const std::optional<std::string>& catalog,
                                        const std::optional<std::string>& schema,
                                        const std::optional<std::string>& name) {
  std::vector<std::string> parts;
  // The separate parts win over the full name because they need no splitting: a name that itself
  // contains a dot stays whole here.
  if (!is_blank(catalog) && !is_blank(schema) && !is_blank(name)) {
    parts = {*catalog, *schema, *name};
  } else if (!is_blank(full_name)) {
    std::string_view rest = *full_name;
    while (true) {
      const std::size_t dot = rest.find('.');
      // With no dot left, substr takes the whole remainder as the last part. "main.sales.orders"
      // gives three parts and "sales.orders" two; the number isn't checked here.
      parts.emplace_back(rest.substr(0, dot));
      if (dot == std::string_view::npos) break;
      rest.remove_prefix(dot + 1);
    }
  } else {
    return std::nullopt;
  }
  auto relation = RelationName::make(std::move(parts));
  // The reason is dropped, since the caller only needs to know that the row has no usable relation
  // and counts it as skipped.
  if (!relation) return std::nullopt;
  return std::move(*relation);
}

// Reads, decodes and parses in turn; the first failure at any step ends the call with the path in
// front of its reason, and rows gathered so far are discarded.
std::expected<ObservedLineage, ProviderError> UcColumnLineage::observed_lineage() const {
  auto fail = [&](std::string_view reason) {
    return std::unexpected(ProviderError::failed(fmt::format("`{}`: {}", path.string(), reason)));
  };
  auto text = read_text(path, max_bytes);
  if (!text) return fail(text.error());
  // Spreadsheet tools and some exporters begin a UTF-8 file with a byte-order mark; one is no
  // part of the first header name or the first object.
  std::string_view body = *text;
  if (body.starts_with(k_byte_order_mark)) body.remove_prefix(k_byte_order_mark.size());
  auto parsed = format.kind == ExportFormat::Csv ? parse_csv(body) : parse_json(body);
  if (!parsed) return fail(parsed.error());
  // An empty array or a file of blank lines has no keys to check, so it is an export with no rows.
  // An empty CSV is not let through here, as a CSV export has a header row even without records.
  if (parsed->header.empty() && parsed->lineage.rows() == 0 && format.kind == ExportFormat::Json) return ObservedLineage{};
  // The parsers check a header as soon as they have one, so what this call still catches is a CSV
  // with no record at all.
  if (auto checked = check_header(parsed->header); !checked) return fail(checked.error());
  return std::move(parsed->lineage).finish();
}

}  // namespace nuv_provider_databricks::column_lineage
