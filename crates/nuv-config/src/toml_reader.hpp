#pragma once
// The one place that calls the TOML library: text in, a `TomlTable` or a failure out. No
// exception leaves this file.

#include <nuv_config/value.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace nuv_config {

struct TomlPosition {
  std::size_t line = 1;    // 1 plus the line feeds before the failure
  std::size_t column = 1;  // 1 plus the code points between the last line feed and the failure
};

struct TomlReadFailure {
  std::optional<TomlPosition> position;
  std::string reason;  // the reader's short description, with no excerpt of the text
};

// Reads a TOML document whose root is a table. Documents whose keys would nest deeper than the
// reader can safely build are refused as well.
[[nodiscard]] std::expected<TomlTable, TomlReadFailure> read_toml(std::string_view text);

// "line {line}, column {column}: {reason}", or the reason alone when the position is unknown.
std::string describe(const TomlReadFailure& failure);

}  // namespace nuv_config
