/*
 * Turns what the server knows once it listens into two renderings of the same fields: a stack of
 * view nodes for people and one JSON object for programs. Both take the project's part from the
 * summary, and neither changes the report, so they can be called in either order.
 */
#include "commands/serve/report.hpp"

namespace nuv_cli::commands::serve {

namespace view = present::view;

view::ViewNode ServeReport::view() const {
  view::Stack stack;
  stack.nodes.push_back(view::ViewNode{view::Heading{"Dashboard"}});
  stack.nodes.push_back(lineage::summary_lines(summary));
  view::Fields rows;
  rows.pairs.emplace_back("url", view::Spans{view::styled(url, view::SpanStyle::Code)});
  rows.pairs.emplace_back("reload",
                          view::Spans{view::text(watching ? "when the dbt artifacts or the state store change" : "off")});
  stack.nodes.push_back(view::ViewNode{std::move(rows)});
  // Only this rendering explains the risk in words; the JSON carries the bare flag, so a program
  // has to test `exposed` itself.
  if (exposed) {
    stack.nodes.push_back(view::ViewNode{view::Notice{
        view::NoticeLevel::Warning,
        {view::text("listening beyond loopback: anyone who can reach this address can read the project's lineage and "
                    "state. There is no authentication; put it behind a proxy that has some, and name it with "
                    "--allow-host.")}}});
  }
  stack.nodes.push_back(view::ViewNode{view::Notice{view::NoticeLevel::Info, {view::text("press Ctrl-C to stop")}}});
  return view::ViewNode{std::move(stack)};
}

void ServeReport::write_json(nuv_core::json::Writer& out) const {
  out.begin_object();
  out.key("summary");
  // The summary writes its own value, which has to follow its key directly.
  summary.write_json(out);
  out.key("url").string(url);
  out.key("exposed").boolean(exposed);
  out.key("watching").boolean(watching);
  out.end_object();
}

}  // namespace nuv_cli::commands::serve
