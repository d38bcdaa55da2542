/*
 * Checks what goes into a relation probe before one is built: a request must hold at least one
 * statement, and a name given to `identifier` must be plain ASCII. Both checks return an
 * `InvalidProbe` with a message instead of throwing.
 */
#include <nuv_sdk/contracts/probe.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace nuv_sdk::contracts::probe {

namespace {

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string to_string(const InvalidProbe& error) { return fmt::format("invalid relation probe: {}", error.message); }

std::expected<ProbeRequest, InvalidProbe> ProbeRequest::make(ProbeTarget target, std::vector<ProbeStatement> statements) {
  if (statements.empty()) return std::unexpected(InvalidProbe{"there is no statement to run"});
  return ProbeRequest(std::move(target), std::move(statements));
}

std::expected<std::string, InvalidProbe> identifier(std::string_view what, std::string_view text) {
  // `orders_2` passes; `2_orders`, `a.b` and empty text don't. The emptiness test comes first
  // because `front` on empty text is undefined.
  const bool is_plain = !text.empty() && (is_ascii_letter(text.front()) || text.front() == '_') &&
                        std::all_of(text.begin(), text.end(), [](char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '_'; });
  if (!is_plain) {
    return std::unexpected(
        InvalidProbe{fmt::format("{} `{}` isn't a plain identifier (letters, digits and `_`)", what, text)});
  }
  return std::string(text);
}

}  // namespace nuv_sdk::contracts::probe
