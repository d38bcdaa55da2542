#include <nuv_cli/present/record_json.hpp>

#include <algorithm>
#include <optional>
#include <string_view>

namespace nuv_cli::present::records {

namespace {

void write_optional(nuv_core::json::Writer& out, const std::optional<std::string>& text) {
  if (text) {
    out.string(*text);
  } else {
    out.null();
  }
}

}  // namespace

void write_sorted_strings(nuv_core::json::Writer& out, std::span<const std::string> texts) {
  std::vector<std::string_view> sorted(texts.begin(), texts.end());
  std::sort(sorted.begin(), sorted.end());
  out.string_array(sorted);
}

void write_json(nuv_core::json::Writer& out, const nuv_core::state::TargetIdentity& target) {
  out.begin_object();
  out.key("name").string(target.name);
  out.key("profile");
  write_optional(out, target.profile);
  out.key("kind");
  write_optional(out, target.kind);
  out.key("location");
  write_optional(out, target.location);
  out.key("location_digest");
  write_optional(out, target.location_digest);
  out.key("database");
  write_optional(out, target.database);
  out.end_object();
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
