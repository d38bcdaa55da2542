/*
 * Opens a Parquet file held in memory and turns the requested columns into a table of rows. `open`
 * checks the framing, decodes the footer and builds the layout that all other methods read. A read
 * picks the fields by name, decodes one column chunk per field and row group, rebuilds nulls and
 * lists from the definition and repetition levels, and then turns the columns into rows. One
 * Budget is passed by reference through a whole read call, so its limit covers everything the call
 * decodes.
 */
#include <nuv_provider_dbt/parquet/reader.hpp>

#include "parquet/column.hpp"
#include "parquet/layout.hpp"
#include "parquet/metadata.hpp"

#include <nuv_core/io/read_file.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace nuv_provider_dbt::parquet {
namespace {

constexpr std::string_view k_magic = "PAR1";
// Decoded output may reach this many bytes per byte of file (never less than the floor): far
// above what real tables need (dictionary pages repeat a text for every row that uses it), and
// small enough that a hostile file cannot make the reader allocate without bound.
constexpr std::size_t k_output_per_file_byte = 4096;
constexpr std::size_t k_output_floor = std::size_t{1} << 20;

Budget budget_for(const FileLayout& layout) {
  std::size_t size = layout.bytes.size();
  // Dividing first avoids a product that wraps round to a small limit. A 100-byte file would get
  // 409,600 bytes and is raised to the floor of 1,048,576; from 256 bytes up the product is what
  // counts.
  std::size_t limit = size > SIZE_MAX / k_output_per_file_byte ? SIZE_MAX : size * k_output_per_file_byte;
  return Budget{std::max(limit, k_output_floor)};
}

// `data.values` holds only the values that are present, so `next` moves on only at the maximum
// level: levels 1, 0, 1 with values a, b give a, null, b. There must be as many values as levels
// at the maximum.
std::expected<std::vector<Value>, Error> assemble_scalars(const Leaf& leaf, ColumnData data) {
  std::vector<Value> rows;
  // A required column has no nulls, so its values are already the rows.
  if (leaf.max_definition == 0) return std::move(data.values);
  rows.reserve(data.slot_count);
  std::size_t next = 0;
  for (std::uint8_t definition : data.definition) {
    if (definition == leaf.max_definition) {
      rows.push_back(std::move(data.values[next++]));
    } else {
      rows.push_back(Value{Null{}});
    }
  }
  return rows;
}

// Each slot either starts a row or adds to the last one. For an optional list of optional items,
// definitions 3, 2, 1, 0 with repetitions 0, 1, 0, 0 give three rows: a list of a value and a
// null, an empty list, and a null.
std::expected<std::vector<Value>, Error> assemble_lists(const Field& field, const Leaf& leaf, ColumnData data) {
  std::vector<Value> rows;
  std::size_t next = 0;
  for (std::size_t slot = 0; slot < data.slot_count; ++slot) {
    std::int32_t definition = leaf.max_definition == 0 ? 0 : data.definition[slot];
    // Without repetition levels every slot starts a row of its own.
    std::int32_t repetition = data.repetition.empty() ? 0 : data.repetition[slot];
    if (repetition == 0) {
      // Pushes a null or an empty list; items are added further down, so a slot below the item
      // level leaves the row as it is here.
      rows.push_back(definition < field.list_definition ? Value{Null{}} : Value{List{}});
    } else if (rows.empty() || !std::holds_alternative<List>(rows.back().data)) {
      return std::unexpected(Error{ErrorKind::BadPage, fmt::format("column `{}`: a list item outside a list", leaf.path)});
    }
    if (definition < field.item_definition) {
      // A null or empty list takes up exactly one slot, the one that starts its row, so a
      // continuing slot has to carry an item.
      if (repetition != 0) return std::unexpected(Error{ErrorKind::BadPage, fmt::format("column `{}`: an empty list continued", leaf.path)});
      continue;
    }
    // The last row must be a List here. A continuing slot was checked above, and a starting slot
    // at or above `item_definition` is also above `list_definition`, so it pushed one.
    List& list = std::get<List>(rows.back().data);
    if (definition == leaf.max_definition) {
      list.items.push_back(std::move(data.values[next++]));
    } else {
      list.items.push_back(Value{Null{}});
    }
  }
  return rows;
}

}  // namespace

FileReader::FileReader(std::unique_ptr<FileLayout> layout) : layout_(std::move(layout)) {}
// These are defaulted where FileLayout is complete, as destroying a unique_ptr to it requires. A
// moved-from reader holds no layout, and its other methods must not be called.
FileReader::FileReader(FileReader&&) noexcept = default;
FileReader& FileReader::operator=(FileReader&&) noexcept = default;
FileReader::~FileReader() = default;

std::expected<FileReader, Error> FileReader::open(std::string bytes) {
  auto layout = std::make_unique<FileLayout>();
  // The bytes move to their final place before the view below is taken. The layout itself stays
  // put on the heap when its pointer is later moved into the reader.
  layout->bytes = std::move(bytes);
  std::string_view file = layout->bytes;
  // The smallest framing is 12 bytes: the magic, a 4-byte footer length and the magic again. The
  // subtractions below depend on this check.
  if (file.size() < 12) return std::unexpected(Error{ErrorKind::NotParquet, fmt::format("{} bytes are too few", file.size())});
  if (file.substr(0, 4) != k_magic || file.substr(file.size() - 4) != k_magic)
    return std::unexpected(Error{ErrorKind::NotParquet, "the file does not begin and end with PAR1"});
  std::uint32_t footer_size = 0;
  // Copied bytewise because the length may lie at any alignment.
  std::memcpy(&footer_size, file.data() + file.size() - 8, sizeof footer_size);
  if (footer_size > file.size() - 12)
    return std::unexpected(Error{ErrorKind::BadMetadata, fmt::format("the footer length {} is past the start of the file", footer_size)});
  // In a 1000-byte file with a 200-byte footer, the footer begins at 792, its length at 992 and
  // the closing magic at 996.
  layout->data_end = file.size() - 8 - footer_size;
  auto metadata = decode_file_metadata(file.substr(layout->data_end, footer_size));
  if (!metadata) return std::unexpected(metadata.error());
  layout->metadata = std::move(*metadata);
  if (auto built = build_layout(*layout); !built) return std::unexpected(built.error());
  return FileReader(std::move(layout));
}

std::expected<FileReader, Error> FileReader::open_file(const std::filesystem::path& path) {
  // Only a regular file, and only up to a bound no information schema comes near: a FIFO or a
  // device put at the name fails at once instead of blocking the reader or filling memory.
  constexpr std::uint64_t k_max_file_bytes = std::uint64_t{4} << 30;
  auto bytes = nuv_core::io::read_regular_file(path, k_max_file_bytes);
  if (!bytes) {
    return std::unexpected(Error{ErrorKind::Io, fmt::format("{}: {}", path.string(), nuv_core::io::to_string(bytes.error()))});
  }
  return open(std::move(*bytes));
}

// Names come in schema order and include the undecoded fields, so a listed column may still read
// as Other values.
std::vector<std::string> FileReader::column_names() const {
  std::vector<std::string> names;
  names.reserve(layout_->fields.size());
  for (const Field& field : layout_->fields) names.push_back(field.name);
  return names;
}

std::size_t FileReader::row_group_count() const { return layout_->metadata.row_groups.size(); }

// This is the total the footer states, not a sum over the row groups.
std::int64_t FileReader::row_count() const { return layout_->metadata.num_rows; }

namespace {

// The fields asked for, as indices into `layout.fields`, in the order asked, each once.
std::vector<std::size_t> select_fields(const FileLayout& layout, std::span<const std::string> columns) {
  // An unknown name is dropped without an error, so callers must look at the table's columns to
  // see what they got. With fields a and b, asking for b, x, b, a gives the indices 1, 0.
  std::vector<std::size_t> selected;
  for (const std::string& name : columns) {
    for (std::size_t index = 0; index < layout.fields.size(); ++index) {
      if (layout.fields[index].name != name) continue;
      if (std::find(selected.begin(), selected.end(), index) == selected.end()) selected.push_back(index);
      // When several fields share a name, only the first can be selected.
      break;
    }
  }
  return selected;
}

// Appends one row group to `table`. Rows are added only after every selected column has been
// decoded and checked, so a failing group adds none.
std::expected<void, Error> read_group_into(const FileLayout& layout, std::size_t group_index,
                                           const std::vector<std::size_t>& selected, Budget& budget, Table& table) {
  const RowGroup& group = layout.metadata.row_groups[group_index];
  auto row_count = static_cast<std::size_t>(group.num_rows);
  std::vector<std::vector<Value>> columns;
  columns.reserve(selected.size());
  for (std::size_t field_index : selected) {
    const Field& field = layout.fields[field_index];
    if (field.shape == FieldShape::Undecoded) {
      // No page is decoded for such a column, so only the footer vouches for the row count; it is
      // charged to the budget before memory is allocated for it.
      if (!budget.take(row_count * sizeof(Value))) return std::unexpected(Error{ErrorKind::TooLarge, "the row count is beyond the file's size"});
      columns.emplace_back(row_count, Value{Other{}});
      continue;
    }
    const Leaf& leaf = layout.leaves[field.leaf];
    auto data = read_column_chunk(layout, group, leaf, budget);
    if (!data) return std::unexpected(data.error());
    auto rows = field.shape == FieldShape::Scalar ? assemble_scalars(leaf, std::move(*data))
                                                  : assemble_lists(field, leaf, std::move(*data));
    if (!rows) return std::unexpected(rows.error());
    // The loop below indexes every column up to `row_count`, so a shorter column would be read
    // past its end.
    if (rows->size() != row_count)
      return std::unexpected(Error{ErrorKind::BadMetadata, fmt::format("column `{}` has {} rows in row group {}, which states {}",
                                                                       field.name, rows->size(), group_index, row_count)});
    columns.push_back(std::move(*rows));
  }
  if (selected.empty()) {
    // Rows without columns still count: a caller may want only how many there are.
    if (!budget.take(row_count * sizeof(std::vector<Value>))) return std::unexpected(Error{ErrorKind::TooLarge, "the row count is beyond the file's size"});
  }
  table.rows.reserve(table.rows.size() + row_count);
  // Turns columns into rows by moving each value out, which leaves `columns` hollow. Without
  // selected columns it still adds `row_count` empty rows.
  for (std::size_t row = 0; row < row_count; ++row) {
    std::vector<Value> values;
    values.reserve(selected.size());
    for (std::vector<Value>& column : columns) values.push_back(std::move(column[row]));
    table.rows.push_back(std::move(values));
  }
  return {};
}

// Names follow the order of `selected`, the same order in which `read_group_into` fills each row,
// so names and values line up by position.
Table empty_table(const FileLayout& layout, const std::vector<std::size_t>& selected) {
  Table table;
  for (std::size_t index : selected) table.columns.push_back(layout.fields[index].name);
  return table;
}

}  // namespace

std::expected<Table, Error> FileReader::read_row_group(std::size_t row_group, std::span<const std::string> columns) const {
  std::vector<std::size_t> selected = select_fields(*layout_, columns);
  Table table = empty_table(*layout_, selected);
  if (row_group >= layout_->metadata.row_groups.size())
    return std::unexpected(Error{ErrorKind::BadMetadata, fmt::format("no row group {}", row_group)});
  // Each call gets a fresh budget, so reading the groups one by one allows each the full limit.
  Budget budget = budget_for(*layout_);
  if (auto read = read_group_into(*layout_, row_group, selected, budget, table); !read) return std::unexpected(read.error());
  return table;
}

std::expected<Table, Error> FileReader::read(std::span<const std::string> columns) const {
  std::vector<std::size_t> selected = select_fields(*layout_, columns);
  Table table = empty_table(*layout_, selected);
  // One budget serves all the groups, so the limit holds for the whole table. A failure in any
  // group discards the rows already read; a file without groups gives the column names and no
  // rows.
  Budget budget = budget_for(*layout_);
  for (std::size_t group = 0; group < layout_->metadata.row_groups.size(); ++group) {
    if (auto read = read_group_into(*layout_, group, selected, budget, table); !read) return std::unexpected(read.error());
  }
  return table;
}

}  // namespace nuv_provider_dbt::parquet
