/*
 * Maps a level's text to a `LogLevel` through a fixed table, ignoring ASCII case; text that
 * matches no entry gives none.
 */
#include <nuv_provider_dbt/events/log_level.hpp>

#include <array>
#include <utility>

namespace nuv_provider_dbt::events {
namespace {

// Folds `text` alone, so `lower` must already be in lower case: "WARN" matches "warn", but an
// upper-case letter in `lower` could never match.
bool same_ascii_letters(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t at = 0; at < text.size(); ++at) {
    char letter = text[at];
    if (letter >= 'A' && letter <= 'Z') letter = static_cast<char>(letter - 'A' + 'a');
    if (letter != lower[at]) return false;
  }
  return true;
}

}  // namespace

std::optional<LogLevel> parse_log_level(std::string_view text) {
  // Two spellings share `Warn`, and names must match in full.
  static constexpr std::array<std::pair<std::string_view, LogLevel>, 6> k_names = {{
      {"debug", LogLevel::Debug},
      {"info", LogLevel::Info},
      {"warn", LogLevel::Warn},
      {"warning", LogLevel::Warn},
      {"error", LogLevel::Error},
      {"none", LogLevel::None},
  }};
  for (const auto& [name, level] : k_names) {
    if (same_ascii_letters(text, name)) return level;
  }
  return std::nullopt;
}

}  // namespace nuv_provider_dbt::events
