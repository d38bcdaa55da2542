#pragma once
// Decoding one column chunk: its pages, their levels and their values.

#include <nuv_provider_dbt/parquet/error.hpp>
#include <nuv_provider_dbt/parquet/value.hpp>

#include "parquet/layout.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

namespace nuv_provider_dbt::parquet {

// What a read may still allocate for decoded output, in bytes. Every page charges its values
// before decoding them, so a hostile file fails with TooLarge instead of exhausting memory.
struct Budget {
  std::size_t remaining = 0;
  [[nodiscard]] bool take(std::size_t bytes) {
    if (bytes > remaining) return false;
    remaining -= bytes;
    return true;
  }
};

// A column chunk's levels and its non-null values, in order. `definition` and `repetition` are
// empty when the leaf's maximum level is 0 (every slot then holds a value).
struct ColumnData {
  std::vector<std::uint8_t> definition;
  std::vector<std::uint8_t> repetition;
  std::vector<Value> values;
  std::size_t slot_count = 0;  // levels (or values, for a leaf without levels)
};

// Decodes the chunk of `leaf` in `group`.
[[nodiscard]] std::expected<ColumnData, Error> read_column_chunk(const FileLayout& layout, const RowGroup& group,
                                                                 const Leaf& leaf, Budget& budget);

}  // namespace nuv_provider_dbt::parquet
