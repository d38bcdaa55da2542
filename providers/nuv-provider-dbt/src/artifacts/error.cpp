/*
 * Turns artifact errors into messages and checks a document's schema version against the supported
 * ones. `check_schema_version` takes the number from the end of the schema URL. An ending it can't
 * read gives an `Invalid` error, while a readable number that is not in the list gives
 * `UnsupportedVersion`, which carries the number and the list so that `to_string` can show both.
 */
#include <nuv_provider_dbt/artifacts/error.hpp>

#include <nuv_core/util/overloaded.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <optional>

namespace nuv_provider_dbt::artifacts {

namespace {

using nuv_core::util::Overloaded;

// The separator goes between parts only, so an empty list gives an empty text and a single part
// stands alone.
std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t index = 0; index < parts.size(); ++index) {
    if (index > 0) out.append(separator);
    out.append(parts[index]);
  }
  return out;
}

// The number between "v" and ".json": digits after at most one "+", no more than 4294967295.
std::optional<std::uint32_t> version_number(std::string_view segment) {
  constexpr std::string_view suffix = ".json";
  // The shortest text let through has seven characters: the `v`, one more and the five of `.json`.
  // This leaves `digits` with at least one character, which `front` below needs.
  if (segment.size() < 1 + suffix.size() + 1 || segment.front() != 'v' || !segment.ends_with(suffix)) return std::nullopt;
  // For `v12.json`, eight characters long, this takes 8 - 1 - 5 = 2 characters from position 1,
  // which is `12`.
  std::string_view digits = segment.substr(1, segment.size() - 1 - suffix.size());
  if (digits.front() == '+') digits.remove_prefix(1);
  // `v+.json` passes the length check but has nothing left once the plus is gone.
  if (digits.empty()) return std::nullopt;
  std::uint64_t number = 0;
  for (char digit : digits) {
    if (digit < '0' || digit > '9') return std::nullopt;
    number = number * 10 + static_cast<std::uint64_t>(digit - '0');
    // Checking after each digit keeps the 64-bit number from overflowing, however many digits
    // follow. Leading zeros do no harm.
    if (number > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(number);
}

}  // namespace

std::string to_string(const IoError& error) {
  if (!error.from_system) return error.message;
  return error.code.message();
}

std::string to_string(const DbtError& error) {
  // There is one case for each kind of error and no catch-all, so a new kind in the variant needs
  // its own message here before this compiles.
  return std::visit(
      Overloaded{
          [](const DbtError::Read& read) {
            return fmt::format("cannot read `{}`: {}", read.path.string(), to_string(read.source));
          },
          [](const DbtError::Invalid& invalid) {
            return fmt::format("`{}` is not a valid dbt {}: {}", invalid.path.string(), invalid.artifact,
                               invalid.message);
          },
          [](const DbtError::Write& write) {
            return fmt::format("cannot write `{}`: {}", write.path.string(), to_string(write.source));
          },
          [](const DbtError::UnsupportedVersion& unsupported) {
            // With version 3 found and 11 and 12 supported, the message ends in "schema v3;
            // supported versions: v11, v12".
            return fmt::format("`{}` is dbt {} schema v{}; supported versions: {}", unsupported.path.string(),
                               unsupported.artifact, unsupported.found, join(version_labels(unsupported.supported), ", "));
          },
      },
      error.variant);
}

std::vector<std::string> version_labels(const std::vector<std::uint32_t>& versions) {
  std::vector<std::string> labels;
  labels.reserve(versions.size());
  for (std::uint32_t version : versions) labels.push_back(fmt::format("v{}", version));
  return labels;
}

std::expected<std::uint32_t, DbtError> check_schema_version(const std::filesystem::path& path,
                                                           std::string_view artifact,
                                                           std::string_view dbt_schema_version,
                                                           const std::vector<std::uint32_t>& supported) {
  // What counts is the text after the last slash, so a URL ending in `/manifest/v12.json` gives
  // `v12.json`. Without a slash the whole text is taken.
  const std::size_t slash = dbt_schema_version.rfind('/');
  const std::string_view segment =
      slash == std::string_view::npos ? dbt_schema_version : dbt_schema_version.substr(slash + 1);
  const std::optional<std::uint32_t> number = version_number(segment);
  if (!number) {
    return std::unexpected(DbtError{DbtError::Invalid{
        path, std::string(artifact), "unrecognised dbt_schema_version (its URL doesn't end in v{number}.json)"}});
  }
  if (std::find(supported.begin(), supported.end(), *number) != supported.end()) return *number;
  return std::unexpected(DbtError{DbtError::UnsupportedVersion{path, std::string(artifact), *number, supported}});
}

}  // namespace nuv_provider_dbt::artifacts
