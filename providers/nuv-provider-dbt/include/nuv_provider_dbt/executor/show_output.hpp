#pragma once
// Reading what an inline `dbt show --output json --log-format json` printed: the relation check
// and the relation probe each select one text column whose value is a JSON object, and carry
// names and values inside it percent-encoded, so that no quote of theirs can break the SQL
// string literal the object travels in.

#include <nuv_core/json/value.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace nuv_provider_dbt::executor {

// The text in column `column` of the first row of the first ShowNode line's preview, the lines
// split at line feeds (a carriage return before one dropped), other lines skipped. Fails with
// "dbt printed no query result" (no ShowNode line, or its preview isn't text), "unreadable query
// result: {}" (the preview isn't JSON) or `no_column` (no such text in the first row).
[[nodiscard]] std::expected<std::string, std::string> show_column(std::string_view output, std::string_view column,
                                                                  std::string_view no_column);

// Each '%' followed by two hexadecimal digits becomes that byte; every other character stays,
// '+' included. Fails with the reason when the bytes don't form UTF-8: "invalid UTF-8 from byte
// {}" (an offset into the decoded bytes).
[[nodiscard]] std::expected<std::string, std::string> percent_decode(std::string_view text);

}  // namespace nuv_provider_dbt::executor
