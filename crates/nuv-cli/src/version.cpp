/*
 * Presents the program, SDK and output schema versions in two forms: view builds labelled pairs
 * for text output, and write_json writes one object for machine output. Both take the same values,
 * so a new version must be added to each.
 */
#include <nuv_cli/version.hpp>

#include <fmt/format.h>

namespace nuv_cli::version {

present::view::ViewNode VersionInfo::view() const {
  using namespace present::view;
  Fields fields;
  fields.pairs.emplace_back("nuv", Spans{styled(std::string(nuv_version), SpanStyle::Code)});
  fields.pairs.emplace_back("sdk", Spans{text(fmt::format("{}.{}", sdk_version.major, sdk_version.minor))});
  fields.pairs.emplace_back(
      "output schema", Spans{text(fmt::format("{}.{}", output_schema_version.major, output_schema_version.minor))});
  return ViewNode{std::move(fields)};
}

void VersionInfo::write_json(nuv_core::json::Writer& out) const {
  out.begin_object();
  out.key("nuv_version").string(nuv_version);
  out.key("sdk_version");
  // The version becomes a nested value under the key just written, so the key must come first.
  nuv_core::write_json(out, sdk_version);
  out.key("output_schema_version");
  nuv_core::write_json(out, output_schema_version);
  out.end_object();
}

}  // namespace nuv_cli::version
