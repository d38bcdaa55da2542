#pragma once
// The one error of every dbt artifact reader, and the one check of a document's
// `dbt_schema_version`. Callers report a `DbtError` by its text and branch on its variant.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

namespace nuv_provider_dbt::artifacts {

// An I/O failure: from the operating system (its code and message), or made with a message and a
// kind (such as not found) by the program.
struct IoError {
  std::error_code code;       // the kind; std::errc::no_such_file_or_directory for not found
  std::string message;        // only for errors made with a message
  bool from_system = true;

  [[nodiscard]] bool is_not_found() const { return code == std::errc::no_such_file_or_directory; }
  [[nodiscard]] static IoError system(std::error_code code) { return IoError{code, {}, true}; }
  [[nodiscard]] static IoError with_message(std::errc kind, std::string message) {
    return IoError{std::make_error_code(kind), std::move(message), false};
  }
};

// The system's words for a system error ("No such file or directory"), the message otherwise.
[[nodiscard]] std::string to_string(const IoError& error);

struct DbtError {
  // The file could not be read as text.
  struct Read {
    std::filesystem::path path;
    IoError source;
  };
  // The text failed the reader, or carries an unrecognised schema version or an invalid config.
  struct Invalid {
    std::filesystem::path path;
    std::string artifact;  // "manifest", "catalog", "run results", "sources"
    std::string message;   // the reader's description with its line and column
  };
  // The schema version is well formed but not accepted.
  struct UnsupportedVersion {
    std::filesystem::path path;
    std::string artifact;
    std::uint32_t found = 0;
    std::vector<std::uint32_t> supported;  // in the order the reader lists them
  };
  // A file made from an artifact could not be written.
  struct Write {
    std::filesystem::path path;
    IoError source;
  };
  std::variant<Read, Invalid, UnsupportedVersion, Write> variant;
};

// "cannot read `{}`: {}", "`{}` is not a valid dbt {}: {}",
// "`{}` is dbt {} schema v{}; supported versions: {}" or "cannot write `{}`: {}".
[[nodiscard]] std::string to_string(const DbtError& error);

// Each version as "v" and its decimal digits, in the given order.
[[nodiscard]] std::vector<std::string> version_labels(const std::vector<std::uint32_t>& versions);

// The number in the last "/" segment of `dbt_schema_version` ("v", an unsigned 32-bit decimal
// with an optional "+" and leading zeros, ".json"), when it is one of `supported`. Fails with
// `Invalid` ("unrecognised dbt_schema_version `{}`") for any other shape, and with
// `UnsupportedVersion` for a number outside the list.
[[nodiscard]] std::expected<std::uint32_t, DbtError> check_schema_version(const std::filesystem::path& path,
                                                                         std::string_view artifact,
                                                                         std::string_view dbt_schema_version,
                                                                         const std::vector<std::uint32_t>& supported);

}  // namespace nuv_provider_dbt::artifacts
