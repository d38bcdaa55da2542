/*
 * Writes a schema version as a JSON object with `major` and `minor`, and reads one back strictly.
 * The reader walks the object key by key, passes both known fields through one helper that accepts
 * only whole numbers in the u32 range, and skips unknown keys. The first error ends the read and
 * is returned to the caller, so a version comes back only when both fields were read.
 */
#include <nuv_core/schema_version.hpp>

#include <fmt/format.h>

#include <limits>
#include <optional>
#include <string_view>

namespace nuv_core {
namespace {

std::expected<std::uint32_t, json::ParseError> read_u32(json::Cursor& in) {
  std::expected<json::Token, json::ParseError> token = in.peek();
  if (!token) return std::unexpected(token.error());
  if (*token != json::Token::Number) {
    return std::unexpected(
        in.error_here(json::ErrorKind::InvalidType, fmt::format("invalid type: {}, expected u32", in.describe_next())));
  }
  // Taken before the number is read, so that `description` can quote its exact source text in an
  // error.
  const std::size_t start = in.offset();
  std::expected<json::Number, json::ParseError> number = in.read_number();
  if (!number) return std::unexpected(number.error());
  // Described as `describe_next` does, only when it is needed: this runs once per journal line.
  const auto description = [&] {
    return fmt::format("{} `{}`", number->type == json::Number::Type::Double ? "floating point" : "integer",
                       in.text().substr(start, in.offset() - start));
  };
  // The number's parsed type decides, not its value: one parsed as a double is refused even when
  // it is whole.
  if (number->type == json::Number::Type::Double) {
    return std::unexpected(
        in.error_after(json::ErrorKind::InvalidType, fmt::format("invalid type: {}, expected u32", description())));
  }
  // The lower bound matters for the signed case: without it, -1 would pass and the cast below
  // would turn it into 4294967295. That value itself still fits, while 4294967296 is refused.
  const bool fits = number->type == json::Number::Type::Int
                        ? number->int_value >= 0 && number->int_value <= std::numeric_limits<std::uint32_t>::max()
                        : number->uint_value <= std::numeric_limits<std::uint32_t>::max();
  if (!fits) {
    return std::unexpected(
        in.error_after(json::ErrorKind::InvalidValue, fmt::format("invalid value: {}, expected u32", description())));
  }
  return static_cast<std::uint32_t>(number->type == json::Number::Type::Int ? number->int_value : number->uint_value);
}

}  // namespace

void write_json(json::Writer& out, const SchemaVersion& version) {
  out.begin_object();
  out.key("major").unsigned_integer(version.major);
  out.key("minor").unsigned_integer(version.minor);
  out.end_object();
}

std::expected<SchemaVersion, json::ParseError> read_schema_version(json::Cursor& in) {
  std::expected<json::Token, json::ParseError> token = in.peek();
  if (!token) return std::unexpected(token.error());
  if (*token != json::Token::ObjectBegin) {
    return std::unexpected(
        in.error_here(json::ErrorKind::InvalidType,
                      fmt::format("invalid type: {}, expected struct SchemaVersion", in.describe_next())));
  }
  if (std::expected<void, json::ParseError> begun = in.begin_object(); !begun) return std::unexpected(begun.error());
  std::optional<std::uint32_t> major;
  std::optional<std::uint32_t> minor;
  while (true) {
    std::expected<std::optional<std::string_view>, json::ParseError> key = in.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    // Stays null for an unknown key, whose value is then skipped; such keys may therefore repeat
    // without an error.
    std::optional<std::uint32_t>* slot = nullptr;
    if (**key == "major") slot = &major;
    if (**key == "minor") slot = &minor;
    if (slot == nullptr) {
      if (std::expected<void, json::ParseError> skipped = in.skip_value(); !skipped)
        return std::unexpected(skipped.error());
      continue;
    }
    // Tested before the value is read, so a repeated field is reported as a duplicate whatever its
    // second value is.
    if (slot->has_value()) {
      return std::unexpected(
          in.error_after(json::ErrorKind::DuplicateField, fmt::format("duplicate field `{}`", **key)));
    }
    std::expected<std::uint32_t, json::ParseError> number = read_u32(in);
    if (!number) return std::unexpected(number.error());
    *slot = *number;
  }
  // When both fields are missing, as in `{}`, only `major` is reported.
  if (!major) return std::unexpected(in.error_after(json::ErrorKind::MissingField, "missing field `major`"));
  if (!minor) return std::unexpected(in.error_after(json::ErrorKind::MissingField, "missing field `minor`"));
  return SchemaVersion{*major, *minor};
}

}  // namespace nuv_core
