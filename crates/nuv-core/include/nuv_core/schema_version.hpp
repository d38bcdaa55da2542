#pragma once
// The version stamp every stored or emitted document carries. Which versions a reader accepts is
// the reader's decision; this type only carries the pair.

#include <nuv_core/json/reader.hpp>
#include <nuv_core/json/writer.hpp>

#include <compare>
#include <cstdint>
#include <expected>

namespace nuv_core {

struct SchemaVersion {
  std::uint32_t major = 0;  // incompatible format generation
  std::uint32_t minor = 0;  // compatible additions within a major

  friend constexpr bool operator==(const SchemaVersion&, const SchemaVersion&) = default;
  friend constexpr auto operator<=>(const SchemaVersion&, const SchemaVersion&) = default;
};

// {"major":M,"minor":N}
void write_json(json::Writer& out, const SchemaVersion& version);
// Both keys required (MissingField), neither twice (DuplicateField), other keys skipped.
[[nodiscard]] std::expected<SchemaVersion, json::ParseError> read_schema_version(json::Cursor& in);

}  // namespace nuv_core
