// `nuv lineage graph` and the shared work of `nuv lineage view`: the focused document, its five
// text forms, the page and the site, and the browser.

#include "commands/lineage/graph.hpp"

#include <nuv_cli/commands/lineage/command.hpp>
#include <nuv_cli/commands/shared/browser_opener.hpp>
#include <nuv_cli/present/path_text.hpp>

#include <nuv_web/page.hpp>

#include <nuv_core/io/write_file.hpp>

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>

namespace nuv_cli::commands::lineage {

namespace {

namespace view = present::view;
using nuv_lineage::exports::GraphDocument;

// The option's whole number; the parser has already refused anything else.
std::optional<std::uint64_t> hops(const cli::Matches& args, std::string_view id) {
  // An absent option gives nullopt, which stays distinct from a typed 0.
  const std::optional<std::string_view> text = args.get_one(id);
  if (!text) return std::nullopt;
  std::uint64_t number = 0;
  // A string_view need not end in a null character, so from_chars gets both ends of the text.
  std::from_chars(text->data(), text->data() + text->size(), number);
  return number;
}

// Counts the document after any focus has been applied, so the figures describe what is written
// and not the whole loaded graph.
void count_document(GraphReport& report, const GraphDocument& document) {
  report.nodes = document.nodes.size();
  report.node_edges = document.node_edges.size();
  report.column_edges = document.column_edges.size();
}

// An unset BROWSER is passed on as nullopt, while one set to an empty string is passed as that
// empty string. The result tells whether the opener reported success.
bool open_page(const std::filesystem::path& page) {
  const char* browser = std::getenv("BROWSER");
  const browser_opener::Opener opener =
      browser_opener::choose_opener(browser != nullptr ? std::optional<std::string_view>(browser) : std::nullopt);
  return browser_opener::open_with(opener, browser_opener::absolute_on_disk(page));
}

}  // namespace

// Resolves the focuses in the order typed and stops at the first that fails. The hop limits and
// the graph's document follow, so no document is built for a bad focus.
std::expected<GraphDocument, exit::CliError> focused_document(const Loaded& loaded, const cli::Matches& args,
                                                              const relation_links::LinkerChoice& links) {
  nuv_lineage::exports::GraphFocus focus;
  for (const std::string& typed : args.get_many("focus")) {
    std::expected<Focus, exit::CliError> resolved = loaded.resolve_focus(typed);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    focus.focus.push_back({std::move(resolved->node), std::move(resolved->column)});
  }
  focus.upstream = hops(args, "upstream");
  focus.downstream = hops(args, "downstream");
  GraphDocument document = loaded.graph.document(
      [&loaded](std::string_view id) { return loaded.short_name(id); }, focus);
  // Works on the nodes of the finished document, and runs before the return so that every form
  // rendered from it comes after the links.
  relation_links::attach_links(links, document.nodes, loaded.relations);
  return document;
}

std::string document_json(const GraphDocument& document) {
  return document.to_pretty_json();
}

// Names are compared exactly. The two dot forms share one writer and differ only in its flag.
std::string render_format(const GraphDocument& document, std::string_view format) {
  if (format == "json") return document_json(document);
  if (format == "dot") return document.to_dot(false);
  if (format == "dot-columns") return document.to_dot(true);
  if (format == "mermaid") return document.to_mermaid();
  return document.to_graphml();
}

// Shared by both commands: `view` false renders a text form, true writes the page or the site. The
// counts are taken before the branches, so each successful return carries them.
std::expected<GraphReport, exit::CliError> graph_or_view(const Loaded& loaded, const cli::Matches& args, bool view,
                                                         const relation_links::LinkerChoice& links) {
  std::expected<GraphDocument, exit::CliError> document = focused_document(loaded, args, links);
  if (!document) return std::unexpected(std::move(document.error()));
  GraphReport report;
  report.summary = loaded.summary();
  count_document(report, *document);

  if (view) {
    // With --site the function returns from this branch, so --output-file and --open are not read.
    if (const auto site = args.get_one("site")) {
      const std::filesystem::path dir{std::string(*site)};
      std::expected<std::vector<std::filesystem::path>, std::error_code> written = nuv_web::page::export_site(dir, *document);
      if (!written) return std::unexpected(cannot_write("the site to ", dir, written.error()));
      report.format = "site";
      // The report names the first file the site export lists, or the directory's index.html when
      // the list is empty.
      report.output_file = written->empty() ? dir / "index.html" : written->front();
      return report;
    }
  }
  // The json default stands here for the text and again below for the report. The two must agree,
  // or the report would name a form the file doesn't have.
  const std::string text = view ? nuv_web::page::standalone_page(*document)
                                : render_format(*document, args.get_one("format").value_or("json"));
  report.format = view ? "html" : std::string(args.get_one("format").value_or("json"));
  report.output_file = std::string(args.get_one("output-file").value_or("lineage.html"));
  if (auto written = nuv_core::io::write_file(report.output_file, text); !written) {
    return std::unexpected(cannot_write("", report.output_file, written.error()));
  }
  // Comes after the write so that the browser has a file to load. A browser that can't be started
  // is no error: `opened` stays false and the view shows the hint to open the page by hand.
  if (view && args.get_flag("open")) report.opened = open_page(report.output_file);
  return report;
}

std::vector<std::filesystem::path> GraphReport::paths() const {
  std::vector<std::filesystem::path> named = summary.paths();
  named.push_back(output_file);
  return named;
}

// `opened` is written for every format; it is false for `graph` and for a site, since neither
// reaches the browser step.
void GraphReport::write_json(nuv_core::json::Writer& out) const {
  out.begin_object();
  out.key("summary");
  summary.write_json(out);
  out.key("format").string(format);
  out.key("output_file").string(present::path_text(output_file));
  out.key("nodes").unsigned_integer(nodes);
  out.key("node_edges").unsigned_integer(node_edges);
  out.key("column_edges").unsigned_integer(column_edges);
  out.key("opened").boolean(opened);
  out.end_object();
}

view::ViewNode GraphReport::view() const {
  view::Stack stack;
  stack.nodes.push_back(view::ViewNode{view::Heading{"Lineage graph"}});
  stack.nodes.push_back(summary_lines(summary));
  view::Fields fields;
  const std::string file = present::path_text(output_file);
  fields.pairs.emplace_back("file", view::Spans{view::styled(file, view::SpanStyle::Code)});
  fields.pairs.emplace_back("format", view::Spans{view::text(format)});
  fields.pairs.emplace_back("graph", view::Spans{view::text(fmt::format("{} nodes, {} node edges, {} column edges",
                                                                        nodes, node_edges, column_edges))});
  stack.nodes.push_back(view::ViewNode{std::move(fields)});
  // A page already handed to a browser needs no hint on how to open it.
  if (format == "html" && !opened) {
    stack.nodes.push_back(view::ViewNode{view::Notice{
        view::NoticeLevel::Info,
        {view::text("open "), view::styled(file, view::SpanStyle::Code), view::text(" in a browser; it works offline")}}});
  }
  if (format == "site") {
    stack.nodes.push_back(view::ViewNode{view::Notice{
        view::NoticeLevel::Info,
        {view::text("serve the directory with any static web server; browsers won't load graph.json from a file:// page")}}});
  }
  return view::ViewNode{std::move(stack)};
}

// Passes false for `view`, which rules out the page, the site and the browser.
std::expected<void, exit::CliError> run_graph(const Run& run) {
  std::expected<GraphReport, exit::CliError> report = graph_or_view(run.loaded, run.args, false, run.links);
  if (!report) return std::unexpected(std::move(report.error()));
  return emit_report(run.context, *report);
}

}  // namespace nuv_cli::commands::lineage
