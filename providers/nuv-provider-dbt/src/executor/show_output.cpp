/*
 * Reads one text column out of the JSON log lines that a `dbt show` run prints, and separately
 * decodes percent-escaped text. For a column, the log is scanned for the first show event, whose
 * preview is itself JSON packed in a string, so it is parsed a second time and the first row is
 * taken. The two public functions share no state. Both return failures as plain message text.
 */
#include <nuv_provider_dbt/executor/show_output.hpp>

#include "util/json.hpp"

#include <nuv_core/text/utf8.hpp>

#include <fmt/format.h>

#include <optional>

namespace nuv_provider_dbt::executor {

namespace {

using nuv_core::json::Value;

const nuv_core::json::String* text_at(const Value* value) {
  return value != nullptr ? value->as_string() : nullptr;
}

// The preview text of the first line that is JSON with "ShowNode" at /info/name; none when no
// line is, and an empty optional inside when that line's preview isn't text.
std::optional<std::optional<std::string>> first_preview(std::string_view output) {
  // The exit test comes after the line has been tried, so a last line without a newline is still
  // read. Empty output counts as one empty line.
  while (true) {
    const std::size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto event = parse_json(line)) {
      const Value* info = event->find("info");
      const nuv_core::json::String* name = text_at(info != nullptr ? info->find("name") : nullptr);
      if (name != nullptr && *name == "ShowNode") {
        const Value* data = event->find("data");
        const nuv_core::json::String* preview = text_at(data != nullptr ? data->find("preview") : nullptr);
        if (preview == nullptr) return std::optional<std::string>();
        return std::optional<std::string>(*preview);
      }
    }
    if (end == std::string_view::npos) return std::nullopt;
    output.remove_prefix(end + 1);
  }
}

int hex_value(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
  if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
  return -1;
}

}  // namespace

std::expected<std::string, std::string> show_column(std::string_view output, std::string_view column,
                                                    std::string_view no_column) {
  auto preview = first_preview(output);
  // A log without the event and an event without a text preview give the same error.
  if (!preview || !*preview) return std::unexpected(std::string("dbt printed no query result"));
  auto rows = parse_json(**preview);
  if (!rows) return std::unexpected(fmt::format("unreadable query result: {}", to_string(rows.error())));
  const nuv_core::json::Array* array = rows->as_array();
  // Only the first row is read. A result that isn't an array, an empty one, a missing column and a
  // value that isn't text all end in `no_column`.
  const nuv_core::json::String* text = array != nullptr && !array->empty() ? text_at((*array)[0].find(column)) : nullptr;
  if (text == nullptr) return std::unexpected(std::string(no_column));
  return *text;
}

std::expected<std::string, std::string> percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t at = 0; at < text.size(); ++at) {
    // An escape needs two characters after the '%', so "%4" at the end of the text is copied as it
    // stands, and so is "%zz". "%41" gives 4 and 1, and 4 * 16 + 1 = 65 is 'A'.
    const int high = text[at] == '%' && at + 2 < text.size() ? hex_value(text[at + 1]) : -1;
    const int low = high >= 0 ? hex_value(text[at + 2]) : -1;
    if (low >= 0) {
      bytes.push_back(static_cast<char>(high * 16 + low));
      at += 2;
    } else {
      bytes.push_back(text[at]);
    }
  }
  // The check runs on the decoded bytes, because valid escapes can still form broken UTF-8:
  // "%C3%A9" passes as one two-byte sequence, while "%C3" alone fails from byte 0.
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t length = nuv_core::text::valid_sequence_length(std::string_view(bytes).substr(at));
    if (length == 0) return std::unexpected(fmt::format("invalid UTF-8 from byte {}", at));
    at += length;
  }
  return bytes;
}

}  // namespace nuv_provider_dbt::executor
