/*
 * Splits text into trimmed, non-blank lines and turns JSON timing arrays into entries, dropping
 * elements of the wrong shape instead of failing. The array function passes each element to the
 * single-entry one, which insists on a string "name" and leaves the two timestamps optional.
 */
#include <nuv_provider_dbt/events/log_helpers.hpp>

#include "util/trim.hpp"

#include <string>
#include <utility>

namespace nuv_provider_dbt::events {

namespace {

std::optional<std::string> string_value(const nuv_core::json::Value& object, std::string_view key) {
  const nuv_core::json::Value* member = object.find(key);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return *member->as_string();
}

}  // namespace

std::vector<std::string_view> nonblank_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // The bound is inclusive so that the last line needs no special case: for "a\n" the second pass
  // starts at 2, finds an empty line and drops it, then `start` becomes 3 and the loop ends.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trim(text.substr(start, end - start));
    if (!line.empty()) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::optional<TimingEntry> timing_entry(const nuv_core::json::Value& element) {
  if (!element.is_object()) return std::nullopt;
  std::optional<std::string> name = string_value(element, "name");
  if (!name) return std::nullopt;
  return TimingEntry{std::move(*name), string_value(element, "started_at"), string_value(element, "completed_at")};
}

std::vector<TimingEntry> timing_entries(const nuv_core::json::Array& timing_info) {
  std::vector<TimingEntry> entries;
  entries.reserve(timing_info.size());
  for (const nuv_core::json::Value& element : timing_info) {
    if (std::optional<TimingEntry> entry = timing_entry(element)) entries.push_back(std::move(*entry));
  }
  return entries;
}

}  // namespace nuv_provider_dbt::events
