// `state graph`: the plan as a Mermaid flowchart or Graphviz DOT text.

#include "commands/state/explain/command.hpp"

#include <nuv_core/text/label.hpp>

#include "commands/state/plan/command.hpp"

#include <fmt/format.h>

#include <map>
#include <unordered_set>
#include <vector>

namespace nuv_cli::commands::state_explain {

namespace {

using namespace present::view;
using nuv_core::state::PlanAction;
using nuv_core::state::PlanEntry;

// Everything except Build reads as "reuse". The word serves three uses: the end of a label, the
// Mermaid class name, which must match a classDef line in mermaid_text, and the "action" value in
// the JSON.
std::string_view action_word(PlanAction action) {
  return action == PlanAction::Build ? "build" : "reuse";
}

// A label text with every control character (line ends and tabs too) as U+FFFD: a manifest name
// can't reach the terminal as an escape sequence or split a line of the graph.
std::string label_safe(std::string_view text) { return nuv_core::text::label_text(text); }

// Cleaning runs over the joined text, so a node named orders that will be built gives "orders:
// build", and a line feed inside the name can't split it.
std::string label_of(const GraphNode& node) {
  return label_safe(fmt::format("{}: {}", node.name, action_word(node.action)));
}

}  // namespace

// Mermaid ids come from list positions, so the third node is n2 and no character of a real id
// reaches the Mermaid syntax. A repeated node id keeps the number of its first position, because
// emplace doesn't overwrite.
std::map<std::string, std::string, std::less<>> ids(std::span<const GraphNode> nodes) {
  std::map<std::string, std::string, std::less<>> mermaid;
  for (std::size_t position = 0; position < nodes.size(); ++position) {
    mermaid.emplace(nodes[position].node, fmt::format("n{}", position));
  }
  return mermaid;
}

// Backslash and double quote get a backslash in front, so a"b becomes "a\"b". The reserve covers
// the two outer quotes; escapes may grow the string further.
std::string dot_quote(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted += '"';
  for (const char c : text) {
    if (c == '\\' || c == '"') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

// Both ends of every edge must be among the nodes, because the lookups below are dereferenced
// without a test. graph_of ensures this by adding edges between kept nodes only.
std::string mermaid_text(std::span<const GraphNode> nodes, std::span<const std::pair<std::string, std::string>> edges) {
  const std::map<std::string, std::string, std::less<>> mermaid = ids(nodes);
  std::string out = "graph LR\n";
  for (const GraphNode& node : nodes) {
    std::string label = label_of(node);
    std::string escaped;
    escaped.reserve(label.size());
    // `%` as an entity too: a name can't open a `%%` directive or comment.
    for (const char c : label) {
      // A plain quote would end the quoted label early, so it is written as a Mermaid entity code.
      if (c == '"') {
        escaped += "#quot;";
      } else if (c == '%') {
        escaped += "#37;";
      } else {
        escaped += c;
      }
    }
    // For a first node orders that will be built this gives n0["orders: build"]:::build, where :::
    // attaches the class defined at the end of the text.
    out += fmt::format("  {}[\"{}\"]:::{}\n", mermaid.find(node.node)->second, escaped, action_word(node.action));
  }
  for (const auto& [from, to] : edges) {
    out += fmt::format("  {} --> {}\n", mermaid.find(from)->second, mermaid.find(to)->second);
  }
  out += "  classDef build fill:#fde2c4,stroke:#c2410c\n";
  out += "  classDef reuse fill:#dcfce7,stroke:#15803d\n";
  return out;
}

std::string dot_text(std::span<const GraphNode> nodes, std::span<const std::pair<std::string, std::string>> edges) {
  std::string out = "digraph state {\n  rankdir=LR;\n  node [shape=box];\n";
  // Ids that only their control characters tell apart stay apart.
  std::vector<std::string_view> raw_ids;
  raw_ids.reserve(nodes.size());
  for (const GraphNode& node : nodes) raw_ids.push_back(node.node);
  // The result is read by position, so safe_ids[i] belongs to raw_ids[i] and to nodes[i].
  std::vector<std::string> safe_ids = nuv_core::text::distinct_label_ids(raw_ids);
  // Keys and values are views into the node ids and safe_ids, so neither may change while dot_id
  // is in use.
  std::map<std::string_view, std::string_view, std::less<>> dot_ids;
  for (std::size_t position = 0; position < nodes.size(); ++position) dot_ids.emplace(raw_ids[position], safe_ids[position]);
  auto dot_id = [&](std::string_view id) {
    auto found = dot_ids.find(id);
    // An id that isn't among the nodes is still cleaned and quoted, but without the guarantee that
    // it differs from the others.
    return found != dot_ids.end() ? dot_quote(found->second) : dot_quote(label_safe(id));
  };
  for (std::size_t position = 0; position < nodes.size(); ++position) {
    const GraphNode& node = nodes[position];
    out += fmt::format("  {} [label={}, tooltip={}, color=\"{}\"];\n", dot_quote(safe_ids[position]),
                       dot_quote(label_of(node)), dot_quote(label_safe(node.why)),
                       node.action == PlanAction::Build ? "#c2410c" : "#15803d");
  }
  for (const auto& [from, to] : edges) out += fmt::format("  {} -> {};\n", dot_id(from), dot_id(to));
  out += "}\n";
  return out;
}

GraphReport graph_of(std::string scope, std::string format, bool changed_only, std::span<const PlanEntry> entries) {
  GraphReport report;
  report.scope = std::move(scope);
  report.format = std::move(format);
  report.changed_only = changed_only;
  std::unordered_set<std::string_view> kept;
  kept.reserve(entries.size());
  for (const PlanEntry& entry : entries) {
    // Leaving the entry out of kept also removes each edge that touches it. If a feeds b and b
    // feeds c, and only b is reused, a and c appear with no edge between them.
    if (changed_only && entry.action == PlanAction::Reuse) continue;
    kept.insert(entry.node);
    // Only the first reason's message is shown; an entry without reasons gets an empty text.
    report.nodes.push_back(
        {entry.node, entry.name, entry.action, entry.reasons.empty() ? std::string() : entry.reasons.front().message});
  }
  // Edges need a second pass because a parent may come after its child in entries, and kept must
  // be complete before it is asked.
  for (const PlanEntry& entry : entries) {
    if (!kept.contains(entry.node)) continue;
    for (const std::string& parent : entry.depends_on) {
      if (kept.contains(parent)) report.edges.emplace_back(parent, entry.node);
    }
  }
  // Any format other than "dot" is drawn as Mermaid, while the report keeps the format string it
  // was given.
  report.text = report.format == "dot" ? dot_text(report.nodes, report.edges) : mermaid_text(report.nodes, report.edges);
  return report;
}

std::expected<GraphReport, exit::CliError> graph(const cli::Matches& matches, const module::Context& context) {
  auto planned = state_plan::plan(matches, context);
  if (!planned) return std::unexpected(std::move(planned.error()));
  return graph_of(std::move(planned->scope), std::string(matches.get_one("format").value_or("mermaid")),
                  matches.get_flag("changed"), planned->plan.entries);
}

// Trailing blanks and line ends are cut from the displayed copy only; text itself keeps its final
// line feed, and write_json emits it unchanged.
ViewNode GraphReport::view() const {
  std::string_view shown = text;
  while (!shown.empty() && (shown.back() == ' ' || shown.back() == '\n' || shown.back() == '\t' ||
                            shown.back() == '\r')) {
    shown.remove_suffix(1);
  }
  return {Line{{present::view::text(std::string(shown))}}};
}

void GraphReport::write_json(nuv_core::json::Writer& out) const {
  // key           | when absent
  // scope         | always
  // format        | always
  // changed_only  | always
  // nodes         | always, each {node, name, action, why}
  // edges         | always, each [from, to]
  // text          | always
  out.begin_object();
  out.key("scope").string(scope);
  out.key("format").string(format);
  out.key("changed_only").boolean(changed_only);
  out.key("nodes").begin_array();
  for (const GraphNode& node : nodes) {
    out.begin_object();
    out.key("node").string(node.node);
    out.key("name").string(node.name);
    out.key("action").string(action_word(node.action));
    out.key("why").string(node.why);
    out.end_object();
  }
  out.end_array();
  out.key("edges").begin_array();
  // The first element is the parent and the second the node that depends on it, both as plan ids
  // rather than the n0-style ids of the Mermaid text.
  for (const auto& [from, to] : edges) {
    out.begin_array();
    out.string(from);
    out.string(to);
    out.end_array();
  }
  out.end_array();
  out.key("text").string(text);
  out.end_object();
}

}  // namespace nuv_cli::commands::state_explain
