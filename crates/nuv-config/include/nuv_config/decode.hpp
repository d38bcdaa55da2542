#pragma once
// Decoding the merged configuration table into `Config`, and the two checks on the result.
// Both stop at the first failure; the loader turns it into the invalid-configuration error.

#include <nuv_config/config.hpp>
#include <nuv_config/value.hpp>

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

namespace nuv_config {

struct DecodeFailure {
  std::vector<std::string> key;  // from the root to the failing place
  std::string message;           // the decoder's text, such as "unknown field `colour`, expected ..."
  // How many leading segments of `key` are entries the document declares (an undeclared key
  // is left out): the keys a message names as the place of the failure.
  std::size_t context_length = 0;
  friend bool operator==(const DecodeFailure&, const DecodeFailure&) = default;
};

// Decodes the table key by key in byte order; the first key that fails is reported.
[[nodiscard]] std::expected<Config, DecodeFailure> decode(const TomlTable& table);

// The version check (only version 1 is read), then the width check (at least 20).
[[nodiscard]] std::expected<void, DecodeFailure> check(const Config& config);

// The decoder's text for a value found where another was expected: «string "x"», "integer `5`",
// "boolean `true`", "floating point `1.5`", "sequence", "map" or «date-time "…"».
std::string describe_found(const TomlValue& value);

}  // namespace nuv_config
