#pragma once
// A reader of Parquet files, enough for the tables dbt writes: it reads the footer once, then
// decodes only the columns asked for, one row group at a time. The whole file is held in memory;
// every size read from the file is checked against it, and the values decoded from a file may
// not outgrow a fixed multiple of its size (ErrorKind::TooLarge), so a small hostile file cannot
// make the reader allocate without bound.

#include <nuv_provider_dbt/parquet/error.hpp>
#include <nuv_provider_dbt/parquet/value.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nuv_provider_dbt::parquet {

struct FileLayout;  // the decoded footer, private to the reader

// Rows of some top-level columns. `columns` lists the asked-for columns that the file has, in the
// order they were asked for; each row holds one value per entry of `columns`.
struct Table {
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;
};

class FileReader {
 public:
  // Reads the footer of the file held in `bytes`; fails when it is not a well-formed Parquet file.
  [[nodiscard]] static std::expected<FileReader, Error> open(std::string bytes);
  // Reads the file at `path` whole, then as `open`; an unreadable file is ErrorKind::Io.
  [[nodiscard]] static std::expected<FileReader, Error> open_file(const std::filesystem::path& path);

  FileReader(FileReader&&) noexcept;
  FileReader& operator=(FileReader&&) noexcept;
  ~FileReader();

  // The names of the top-level columns, in schema order.
  [[nodiscard]] std::vector<std::string> column_names() const;
  [[nodiscard]] std::size_t row_group_count() const;
  // The row count the footer states for the whole file.
  [[nodiscard]] std::int64_t row_count() const;

  // The rows of one row group, holding the asked-for top-level columns that the file has (names
  // compared exactly; an unknown name is left out, a repeated one is kept once).
  [[nodiscard]] std::expected<Table, Error> read_row_group(std::size_t row_group,
                                                           std::span<const std::string> columns) const;
  // Every row of the file: row groups in file order, rows in order within them.
  [[nodiscard]] std::expected<Table, Error> read(std::span<const std::string> columns) const;

 private:
  explicit FileReader(std::unique_ptr<FileLayout> layout);
  std::unique_ptr<FileLayout> layout_;
};

}  // namespace nuv_provider_dbt::parquet
