// dbt's own words about the failed nodes, when the run captured its output instead of showing it.

#include "commands/state/failures/failures.hpp"

#include <nuv_cli/commands/state/planner_input.hpp>

#include <nuv_core/failure/code.hpp>

#include <fmt/format.h>

namespace nuv_cli::commands::failures {

using nuv_core::failure::ErrorExplanation;
using present::view::Spans;
using present::view::SpanStyle;
using present::view::styled;
using present::view::text;
using present::view::TreeItem;
using present::view::ViewNode;

// Results are stored under failure.node, the same key captured_section searches with, even when
// the lines were found through a handle. A null output means nothing was captured and gives an
// empty result.
CapturedOutput captured_output(std::span<const ErrorExplanation> failures,
                               const nuv_provider_dbt::executor::NodeOutput* output) {
  using nuv_provider_dbt::executor::NodeLines;
  CapturedOutput captured;
  if (output == nullptr) return captured;
  // A failed check's explanation names it by its handle; the handles are made once, when needed.
  std::map<std::string, const NodeLines*, std::less<>> by_handle;
  for (const ErrorExplanation& failure : failures) {
    const NodeLines* lines = output->find(failure.node);
    if (lines == nullptr && failure.check) {
      // The empty map doubles as the "not built yet" mark, so runs whose failures are all found by
      // id never compute a handle. If two ids shared a handle, emplace would keep the first.
      if (by_handle.empty()) {
        for (const auto& [id, kept] : output->nodes()) by_handle.emplace(nuv_core::failure::check_handle(id), &kept);
      }
      const auto found = by_handle.find(failure.node);
      if (found != by_handle.end()) lines = found->second;
    }
    if (lines != nullptr) captured.emplace(failure.node, *lines);
  }
  return captured;
}

// Sections follow the order of the failures, not that of the map, and a failure without captured
// lines is passed over.
std::vector<ViewNode> captured_section(std::span<const ErrorExplanation> failures, const CapturedOutput& captured) {
  std::vector<ViewNode> nodes;
  for (const ErrorExplanation& failure : failures) {
    const auto found = captured.find(failure.node);
    if (found == captured.end()) continue;
    const nuv_provider_dbt::executor::NodeLines& said = found->second;
    Spans label = failure.check ? failed_check_spans(*failure.check)
                                : Spans{styled(state_plan::display_name(failure.node), SpanStyle::Code)};
    label.push_back(styled("  Literal values and SQL removed.", SpanStyle::Muted));
    TreeItem root{std::move(label), {}};
    for (const std::string& line : said.lines) root.children.push_back({{text(line)}, {}});
    // Tells the reader that the list was cut: 1 dropped line reads "1 more line", 3 read "3 more
    // lines".
    if (said.dropped > 0) {
      root.children.push_back(
          {{styled(fmt::format("… {} more line{} in dbt's log", said.dropped, said.dropped == 1 ? "" : "s"),
                   SpanStyle::Muted)},
           {}});
    }
    nodes.push_back({present::view::Tree{std::move(root)}});
  }
  // The heading goes in last, once it is known that something follows it; with no captured lines
  // the result stays empty.
  if (!nodes.empty()) nodes.insert(nodes.begin(), ViewNode{present::view::Heading{"What dbt said"}});
  return nodes;
}

}  // namespace nuv_cli::commands::failures
