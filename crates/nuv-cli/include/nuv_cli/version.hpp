#pragma once
// The program's version and the versions of the interfaces it offers, and the report of
// `nuv version`.

#include <nuv_cli/present/view.hpp>

#include <nuv_core/json/writer.hpp>
#include <nuv_core/schema_version.hpp>

#include <string_view>

namespace nuv_cli::version {

inline constexpr std::string_view k_nuv_version = "0.0.1";
inline constexpr std::string_view k_about = "Nuvora: explainable control plane for analytics engineering";
// The provider contracts' version.
inline constexpr nuv_core::SchemaVersion k_sdk_version{0, 6};
// The JSON envelope's `schema_version`.
inline constexpr nuv_core::SchemaVersion k_output_schema_version{1, 0};

struct VersionInfo {
  static constexpr std::string_view k_command_id = "version";

  std::string_view nuv_version = k_nuv_version;
  nuv_core::SchemaVersion sdk_version = k_sdk_version;
  nuv_core::SchemaVersion output_schema_version = k_output_schema_version;

  // Fields "nuv" (in the code style), "sdk" and "output schema".
  [[nodiscard]] present::view::ViewNode view() const;
  // {nuv_version, sdk_version, output_schema_version}.
  void write_json(nuv_core::json::Writer& out) const;
};

}  // namespace nuv_cli::version
