/*
 * Turns the text dbt prints about its version into a version word, major and minor numbers and a
 * sorted plugin list. One pass finds the line naming the installed version and checks its first
 * word against the PEP 440 grammar; a second pass over the same text collects the plugins. The
 * helpers hand around views into the caller's text, and strings are copied where a result is
 * built. Input that can't be read gives an empty optional.
 */
#include <nuv_provider_dbt/executor/version.hpp>

#include "util/trim.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <limits>

namespace nuv_provider_dbt::version {

namespace {

// Lines split at line feeds, a carriage return before one dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // The last piece keeps its carriage return, as no line feed follows it. Text that ends in a
    // line feed yields a final empty line.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

// The first word after splitting on white space (ASCII and the Unicode spaces trim knows).
std::string_view first_word(std::string_view text) {
  text = trim(text);
  std::size_t end = 0;
  while (end < text.size()) {
    std::string_view rest = text.substr(end);
    // The text was trimmed above, so its end holds no white space and a shorter result means white
    // space at the front.
    if (trim(rest).size() != rest.size()) break;  // a white space character starts here
    ++end;
  }
  return text.substr(0, end);
}

std::optional<std::uint32_t> to_u32(std::string_view digits) {
  std::uint64_t value = 0;
  for (char c : digits) {
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so the 64-bit value can't wrap on long input: 4294967295 passes,
    // 4294967296 does not. The caller must pass digits only.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::optional<std::vector<std::string>> pep440_release(std::string_view text) {
  static const RE2 k_pattern(
      "(?i)v?(?:[0-9]+!)?([0-9]+(?:\\.[0-9]+)*)"
      "(?:[-_.]?(?:a|b|c|rc|alpha|beta|pre|preview)[-_.]?[0-9]*)?"
      "(?:-[0-9]+|[-_.]?(?:post|rev|r)[-_.]?[0-9]*)?"
      "(?:[-_.]?dev[-_.]?[0-9]*)?"
      "(?:\\+[a-z0-9]+(?:[-_.][a-z0-9]+)*)?");
  std::string release;
  // One group is captured, so epoch, pre-release and local parts must be well formed but are
  // dropped: `1!2.0rc1` gives "2" and "0".
  if (!RE2::FullMatch(re2::StringPiece(text.data(), text.size()), k_pattern, &release)) return std::nullopt;
  std::vector<std::string> numbers;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = release.find('.', start);
    numbers.push_back(release.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return numbers;
}

std::optional<Plugin> parse_plugin_line(std::string_view line) {
  line = trim(line);
  if (!line.starts_with("- ")) return std::nullopt;
  line.remove_prefix(2);
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // Text after the version is ignored: `- postgres: 1.2.3 - Up to date` gives `postgres` and
  // `1.2.3`.
  std::string_view version = first_word(line.substr(colon + 1));
  if (version.empty()) return std::nullopt;
  return Plugin{std::string(trim(line.substr(0, colon))), std::string(version)};
}

std::vector<Plugin> plugin_lines(std::string_view output) {
  std::vector<Plugin> plugins;
  bool in_block = false;
  for (std::string_view line : lines_of(output)) {
    if (!in_block) {
      in_block = trim(line) == "Plugins:";
      continue;
    }
    // A blank line ends the block; a line that doesn't parse is skipped.
    if (is_blank(line)) break;
    if (auto plugin = parse_plugin_line(line)) plugins.push_back(std::move(*plugin));
  }
  return plugins;
}

std::optional<DbtVersion> DbtVersion::parse(std::string_view output) {
  std::optional<std::string_view> rest;
  for (std::string_view raw : lines_of(output)) {
    std::string_view line = trim(raw);
    if (line.size() < 12) continue;
    if (line.starts_with("- installed:")) {
      rest = line.substr(12);
      break;
    }
    if (line.size() >= 18 && line.starts_with("installed version:")) {
      rest = line.substr(18);
      break;
    }
  }
  if (!rest) return std::nullopt;
  std::string_view word = first_word(*rest);
  if (word.empty()) return std::nullopt;
  auto release = pep440_release(word);
  if (!release || release->empty()) return std::nullopt;
  auto major = to_u32((*release)[0]);
  // A release of one number, such as `2`, counts as minor 0, while a minor too big for 32 bits
  // fails the parse.
  std::optional<std::uint32_t> minor = release->size() > 1 ? to_u32((*release)[1]) : std::optional<std::uint32_t>(0);
  if (!major || !minor) return std::nullopt;
  DbtVersion version{std::string(word), *major, *minor, plugin_lines(output)};
  std::sort(version.plugins.begin(), version.plugins.end());
  return version;
}

PluginAnswer DbtVersion::has_plugin(std::string_view name) const {
  // An empty list may mean the output had no plugin block, so it doesn't prove absence.
  if (plugins.empty()) return PluginAnswer::CantTell;
  return std::any_of(plugins.begin(), plugins.end(), [&](const Plugin& plugin) { return plugin.name == name; })
             ? PluginAnswer::Listed
             : PluginAnswer::NotListed;
}

}  // namespace nuv_provider_dbt::version
