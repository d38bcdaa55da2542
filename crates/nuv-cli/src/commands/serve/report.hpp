#pragma once
// What `nuv serve` reports once it listens.

#include <nuv_cli/commands/lineage/loaded.hpp>
#include <nuv_cli/present/view.hpp>

#include <nuv_core/json/writer.hpp>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace nuv_cli::commands::serve {

struct ServeReport {
  lineage::Summary summary;
  std::string url;  // "http://{addr}{base}/"
  bool exposed = false;
  bool watching = true;

  static constexpr std::string_view k_command_id = "serve";
  // "Dashboard", the summary lines, the url and reload rows, the warning when exposed, and
  // "press Ctrl-C to stop".
  [[nodiscard]] present::view::ViewNode view() const;
  // {summary, url, exposed, watching}
  void write_json(nuv_core::json::Writer& out) const;
  [[nodiscard]] std::vector<std::filesystem::path> paths() const { return summary.paths(); }
};

}  // namespace nuv_cli::commands::serve
