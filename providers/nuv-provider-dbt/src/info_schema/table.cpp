/*
 * Loads a table file into memory as a list of rows and reads typed fields out of them.
 * `read_table` goes from path to bytes to Parquet reader to rows, and turns each failure into a
 * `DbtError` that names the file. The field readers start from a lookup by column name, so a
 * missing column and a null look the same to callers. A few small helpers, shared by the table
 * readers, build paths and split dependencies.
 */
#include <nuv_provider_dbt/info_schema/info_schema.hpp>

#include "artifacts/read_text.hpp"
#include "info_schema/values.hpp"
#include "util/trim.hpp"

#include <fmt/format.h>

#include <utility>

namespace nuv_provider_dbt::info_schema {

// The result is a borrowed pointer, not a copy, so it must not be used after the row is gone. The
// optional readers below return copies instead.
const std::string* text_of(const Row& row, std::string_view column) {
  const parquet::Value* value = row.find(column);
  return value != nullptr ? value->as_text() : nullptr;
}

std::optional<std::string> optional_text(const Row& row, std::string_view column) {
  const std::string* text = text_of(row, column);
  if (text == nullptr) return std::nullopt;
  return *text;
}

std::optional<std::string> non_empty_text(const Row& row, std::string_view column) {
  const std::string* text = text_of(row, column);
  if (text == nullptr || text->empty()) return std::nullopt;
  return *text;
}

std::optional<std::string> non_blank_text(const Row& row, std::string_view column) {
  const std::string* text = text_of(row, column);
  if (text == nullptr || is_blank(*text)) return std::nullopt;
  return *text;
}

std::optional<bool> boolean_of(const Row& row, std::string_view column) {
  const parquet::Value* value = row.find(column);
  return value != nullptr ? value->as_bool() : std::nullopt;
}

std::optional<std::int64_t> integer_of(const Row& row, std::string_view column) {
  const parquet::Value* value = row.find(column);
  const parquet::Integer* number = value != nullptr ? value->as_integer() : nullptr;
  // Other integers are not converted but count as absent: a signed 32-bit 7 gives 7, while a
  // signed 16-bit or an unsigned 7 gives nothing.
  if (number == nullptr || !number->is_signed || (number->bit_width != 32 && number->bit_width != 64)) return std::nullopt;
  return number->value;
}

DbtError invalid(const std::filesystem::path& file, std::string message) {
  return DbtError{DbtError::Invalid{file, std::string(k_artifact), std::move(message)}};
}

std::filesystem::path table_file(const std::filesystem::path& dir, std::string_view table) {
  return dir / (std::string(table) + ".parquet");
}

bool table_exists(const std::filesystem::path& dir, std::string_view table) {
  std::error_code error;
  // The overload with an error code doesn't throw. A path that can't be checked gives false, so an
  // optional table is then treated as not there.
  return std::filesystem::exists(table_file(dir, table), error);
}

void set_dependencies(artifacts::ManifestNode& node, std::vector<std::string> dependencies) {
  // Ids are appended, so whatever the node's two lists already hold stays in front.
  for (std::string& id : dependencies) {
    if (std::string_view(id).starts_with("macro.")) {
      node.depends_on_macros.push_back(std::move(id));
    } else {
      node.depends_on_nodes.push_back(std::move(id));
    }
  }
}

std::expected<parquet::FileReader, std::string> open_parquet(std::string bytes) {
  auto reader = parquet::FileReader::open(std::move(bytes));
  if (!reader) return std::unexpected(parquet::to_string(reader.error()));
  return std::move(*reader);
}

std::expected<std::vector<Row>, DbtError> read_table(const std::filesystem::path& dir, std::string_view table,
                                                    std::span<const std::string> columns) {
  const std::filesystem::path file = table_file(dir, table);
  auto bytes = artifacts::read_file_bytes(file);
  // A file that can't be read gives `Read`; bytes that are read but can't be parsed or decoded
  // give `Invalid`.
  if (!bytes) return std::unexpected(DbtError{DbtError::Read{file, std::move(bytes.error())}});
  auto reader = open_parquet(std::move(*bytes));
  if (!reader) return std::unexpected(invalid(file, std::move(reader.error())));
  auto table_rows = reader->read(columns);
  if (!table_rows) return std::unexpected(invalid(file, parquet::to_string(table_rows.error())));
  std::vector<Row> rows;
  rows.reserve(table_rows->rows.size());
  for (std::vector<parquet::Value>& values : table_rows->rows) {
    std::vector<Row::Entry> pairs;
    pairs.reserve(values.size());
    // Names are matched to values by position, using the names the reader returned and not the
    // requested `columns`, so the two needn't be in the same order.
    for (std::size_t column = 0; column < values.size(); ++column)
      pairs.emplace_back(table_rows->columns[column], std::move(values[column]));
    rows.push_back(Row::from_pairs(std::move(pairs)));
  }
  return rows;
}

std::expected<std::string, DbtError> required_text(const Row& row, std::string_view column, const std::filesystem::path& file) {
  const std::string* text = text_of(row, column);
  if (text == nullptr) return std::unexpected(invalid(file, fmt::format("a row has no `{}`", column)));
  return *text;
}

std::filesystem::path join_dir(const std::filesystem::path& dir, std::string text) {
  // An absolute `text` replaces `dir` altogether, as the path operator defines it.
  return dir / std::filesystem::path(std::move(text));
}

}  // namespace nuv_provider_dbt::info_schema
