/*
 * Writes small record values as JSON through the caller's writer, with a missing snapshot id as
 * null.
 */
#include <nuv_cli/present/record_json.hpp>

#include <algorithm>
#include <optional>
#include <string_view>

namespace nuv_cli::present::records {


void write_json(nuv_core::json::Writer& out, const std::optional<nuv_core::state::SnapshotId>& id) {
  if (id) {
    out.unsigned_integer(id->value);
  } else {
    out.null();
  }
}

// Sorts views rather than the strings, so the caller's order stays as it was. The order is by
// byte, which puts "B" before "a", and duplicates are kept.
void write_sorted_strings(nuv_core::json::Writer& out, std::span<const std::string> texts) {
  std::vector<std::string_view> sorted(texts.begin(), texts.end());
  std::sort(sorted.begin(), sorted.end());
  out.string_array(sorted);
}

void write_json(nuv_core::json::Writer& out, const SourceTestResults& results) {
  out.begin_object();
  out.key("passed");
  out.string_array(results.passed);
  out.key("failed");
  out.string_array(results.failed);
  out.key("ignored");
  out.string_array(results.ignored);
  out.end_object();
}

// Writes bare members without braces: the caller must have an object open and must close it, and
// can put keys of its own beside these.
void write_members(nuv_core::json::Writer& out, const RecordResults& results) {
  out.key("advanced");
  out.string_array(results.advanced);
  out.key("kept").begin_object();
  for (const auto& [node, why] : results.kept) out.key(node).string(why);
  out.end_object();
  out.key("ignored");
  out.string_array(results.ignored);
}

}  // namespace nuv_cli::present::records
