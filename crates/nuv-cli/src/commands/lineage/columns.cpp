// `lineage columns`: the sources of every analysed model's columns, and the downstream uses of
// every seed and source column.

#include "commands/lineage/columns.hpp"

#include <nuv_cli/commands/lineage/command.hpp>

#include <algorithm>
#include <map>
#include <unordered_map>
#include <utility>

namespace nuv_cli::commands::lineage {

namespace {

namespace view = present::view;
using nuv_core::lineage::ColumnRef;
using nuv_lineage::graph::ColumnGraph;
using nuv_lineage::graph::NodeKind;
using nuv_lineage::graph::NodeLineage;

// Turns unique ids and column references into the text users read. It holds the loaded project by
// reference, so a Names must not outlive it; columns() builds one on its stack and passes it down.
struct Names {
  const Loaded& loaded;

  [[nodiscard]] std::string node_name(std::string_view unique_id) const { return loaded.short_name(unique_id); }
  // A reference to a graph node's relation reads "{model}.{column}"; anything else keeps its
  // dotted form.
  [[nodiscard]] std::string reference(const ColumnRef& column) const {
    // The lookup goes by relation, not by name, because a ColumnRef knows only the relation it
    // belongs to. With a node whose short name is orders, its column id reads "orders.id"; with no
    // owner the reference is printed as it stands.
    const NodeLineage* owner = loaded.graph.node_for(column.relation);
    if (owner == nullptr) return nuv_core::lineage::to_string(column);
    return node_name(owner->name) + "." + column.column;
  }
};

// Uses the relation recorded for the node at load time. A node without an entry passes a null
// pointer on, so link_fields is the one place that decides what such a node gets.
relation_links::RelationLinkFields links_of(const Loaded& loaded, const relation_links::LinkerChoice& links,
                                            std::string_view unique_id) {
  auto found = loaded.relations.find(unique_id);
  return relation_links::link_fields(links, found != loaded.relations.end() ? &found->second : nullptr);
}

// The node must have lineage: it is dereferenced here without a check, and columns() skips the
// nodes that have none before calling.
ModelColumns model_columns(const NodeLineage& node, const Names& names, const relation_links::LinkerChoice& links) {
  const nuv_sdk::contracts::sql_lineage::QueryLineage& lineage = *node.lineage;
  // Designated initialisers have to follow the declaration order in ModelColumns, so a field added
  // or moved there must be added or moved here too. The columns and row inputs start empty and are
  // filled below.
  ModelColumns model{
      .unique_id = node.name,
      .name = names.node_name(node.name),
      .relation = nuv_core::lineage::to_string(node.relation),
      .links = links_of(names.loaded, links, node.name),
      .confidence = lineage.confidence,
      .opaque = nuv_lineage::graph::is_opaque(node),
      .columns = {},
      .row_inputs = {},
      .diagnostics = lineage.diagnostics,
  };
  model.columns.reserve(lineage.outputs.size());
  for (const auto& output : lineage.outputs) {
    ColumnSource source{output.name, {}};
    source.inputs.reserve(output.inputs.size());
    for (const auto& [column, edge] : output.inputs) source.inputs.push_back({names.reference(column), edge});
    model.columns.push_back(std::move(source));
  }
  // Inputs that shape the rows belong to the model as a whole, so they are kept apart from the
  // inputs of single columns and are not repeated under each one.
  for (const auto& [column, edge] : lineage.row_inputs) model.row_inputs.push_back({names.reference(column), edge});
  return model;
}

// The uses of a column as a tree. A reference already on the path is listed but not followed
// again, so cycles end there; every step goes one node downstream, so the depth stays within the
// project's dependency waves.
std::vector<Downstream> used_by(const ColumnGraph& graph, const ColumnRef& column, const Names& names,
                                std::set<ColumnRef>& path) {
  // Columns that meet again downstream are expanded in each branch: if a feeds b and c, and both
  // feed d, then d is listed under b and again under c. Reach gives the flat list where it counts
  // once.
  std::vector<Downstream> uses;
  for (const nuv_lineage::graph::ColumnUse& use : graph.uses_of(column)) {
    const std::string user = names.node_name(use.node);
    // A use without a column affects which rows the model has. It is listed under the model's name
    // alone and ends the branch, because no single output column could be followed from here;
    // Reach does go on through such uses.
    if (!use.column) {
      uses.push_back({user, use.kind, true, {}});
      continue;
    }
    Downstream entry{user + "." + *use.column, use.kind, false, {}};
    // A user that the graph can't look up is still listed, only without further uses.
    if (const NodeLineage* node = graph.node(use.node)) {
      ColumnRef next{node->relation, *use.column};
      if (!path.contains(next)) {
        auto [at, inserted] = path.insert(std::move(next));
        // The path is shared by the whole recursion, so the entry added above is taken out again
        // afterwards; left in, it would stop sibling branches from expanding the same column. The
        // iterator stays good meanwhile, because a std::set keeps its other iterators valid when
        // deeper calls insert and erase.
        entry.used_by = used_by(graph, *at, names, path);
        path.erase(at);
      }
    }
    uses.push_back(std::move(entry));
  }
  return uses;
}

// Every column each column reference feeds, over column uses and row shaping, memoised per
// strongly connected group of references (a model reading its own relation makes a cycle), so
// shared downstream columns are walked once for the whole report.
class Reach {
 public:
  explicit Reach(const ColumnGraph& graph) : graph_(graph) {}

  // The references `start` feeds, itself left out.
  [[nodiscard]] std::vector<std::uint32_t> of(const ColumnRef& start, const std::string& owner) {
    // A reference seen for the first time is numbered here, so a column that nothing uses is
    // handled as well: it closes as a group of its own with an empty reach.
    const std::uint32_t index = intern(start, owner);
    if (group_of_[index] == k_unvisited) visit(index);
    std::vector<std::uint32_t> reached = group_reach_[group_of_[index]];
    // The stored reach belongs to the whole group, and in a cycle that includes the start. With b
    // and c feeding each other, the group's reach is {b, c}, so asking for b gives only c. The
    // removal works on a copy and leaves the shared result intact.
    reached.erase(std::remove(reached.begin(), reached.end(), index), reached.end());
    return reached;
  }
  [[nodiscard]] const ColumnRef& ref(std::uint32_t index) const { return *refs_[index]; }
  [[nodiscard]] const std::string& node_of(std::uint32_t index) const { return owners_[index]; }

 private:
  // Marks a reference that is numbered but not yet walked. Together with k_open it takes the top
  // two values of the type, so real group numbers have to stay below both.
  static constexpr std::uint32_t k_unvisited = UINT32_MAX;

  std::uint32_t intern(const ColumnRef& column, const std::string& owner) {
    // The next free index is the number of references so far, so the third new reference gets 2.
    // For a known reference the existing index comes back and the owner passed in is ignored.
    auto [at, inserted] = index_.try_emplace(column, static_cast<std::uint32_t>(refs_.size()));
    // These vectors are all indexed by the reference's number, so they must grow together; a new
    // per-reference vector needs its own push here.
    if (inserted) {
      refs_.push_back(&at->first);
      owners_.push_back(owner);
      group_of_.push_back(k_unvisited);
      low_.push_back(0);
      order_.push_back(0);
      on_stack_.push_back(false);
      successors_.emplace_back();
    }
    return at->second;
  }

  // The references one step downstream of `index`.
  std::vector<std::uint32_t> next_of(std::uint32_t index) {
    std::vector<std::uint32_t> next;
    const ColumnRef& column = *refs_[index];  // a key of index_, which never moves
    for (const nuv_lineage::graph::ColumnUse& use : graph_.uses_of(column)) {
      const NodeLineage* node = graph_.node(use.node);
      if (node == nullptr) continue;
      if (use.column) {
        next.push_back(intern(ColumnRef{node->relation, *use.column}, node->name));
      } else {
        // A use that shapes rows can change any value the node puts out, so it leads to every
        // column of that node. A filter column in a node with columns x and y therefore has both x
        // and y as successors.
        for (const std::string& name : node->columns) next.push_back(intern(ColumnRef{node->relation, name}, node->name));
      }
    }
    // The same reference can turn up more than once, for instance when a column is both a direct
    // input and a filter of one node. Each successor is kept once.
    std::sort(next.begin(), next.end());
    next.erase(std::unique(next.begin(), next.end()), next.end());
    return next;
  }

  // Tarjan's strongly connected components with an explicit stack; each component's reach is
  // its members and successors with their reaches, as a sorted list of reference indexes.
  void visit(std::uint32_t root) {
    // Stands for one level of the recursion that the algorithm would otherwise need, so a long
    // dependency chain uses heap memory rather than the call stack. The field at is the position
    // of the next successor to look at.
    struct Frame {
      std::uint32_t index;
      std::vector<std::uint32_t> next;  // a copy: successors_ grows while the frame is open
      std::size_t at = 0;
    };
    std::vector<Frame> frames;
    std::vector<std::uint32_t> members;
    auto open = [&](std::uint32_t index) {
      // Numbers start at 1 and go up in the order of discovery. low_ begins equal to order_ and
      // drops when the walk finds a way back to an earlier open reference.
      order_[index] = low_[index] = ++counter_;
      on_stack_[index] = true;
      members.push_back(index);
      group_of_[index] = k_open;
      // next_of() may number new references and so make successors_ reallocate. An assignment
      // evaluates its right side first, so the element is looked up only after that growth.
      successors_[index] = next_of(index);
      frames.push_back({index, successors_[index], 0});
    };
    open(root);
    while (!frames.empty()) {
      Frame& frame = frames.back();
      if (frame.at < frame.next.size()) {
        // The position is advanced before open() is called, because open() adds to frames and may
        // move them. The frame reference must not be used after that call; the loop fetches it
        // again.
        const std::uint32_t next = frame.next[frame.at++];
        if (group_of_[next] == k_unvisited) {
          // A successor in a closed group takes neither branch: its reach is final and it can't be
          // part of the current cycle, so low_ stays as it is.
          open(next);
        } else if (on_stack_[next]) {
          low_[frame.index] = std::min(low_[frame.index], order_[next]);
        }
        continue;
      }
      const std::uint32_t index = frame.index;
      // low_ still equal to order_ means no way back to anything earlier, so this reference heads
      // its group, and the group is what lies on members from it upwards.
      if (low_[index] == order_[index]) close_group(index, members);
      frames.pop_back();
      // Passes the earliest reference the child could get back to on to its parent. If the child
      // has just closed its own group, its low_ is higher than the parent's order_, and the
      // minimum changes nothing.
      if (!frames.empty()) low_[frames.back().index] = std::min(low_[frames.back().index], low_[index]);
    }
  }

  void close_group(std::uint32_t head, std::vector<std::uint32_t>& members) {
    // The group's number is the position its reach will take in group_reach_, so exactly one entry
    // has to be pushed at the end, with none added in between.
    const auto group = static_cast<std::uint32_t>(group_reach_.size());
    std::vector<std::uint32_t> group_members;
    while (true) {
      const std::uint32_t member = members.back();
      members.pop_back();
      on_stack_[member] = false;
      group_members.push_back(member);
      if (member == head) break;
    }
    // The members all get their number before any successor is examined. Otherwise a fellow member
    // would still hold k_open, look like another group and index group_reach_ far out of range.
    for (std::uint32_t member : group_members) group_of_[member] = group;
    std::vector<std::uint32_t> reached;
    for (std::uint32_t member : group_members) {
      for (std::uint32_t next : successors_[member]) {
        reached.push_back(next);
        if (group_of_[next] != group) {
          // Another group met here is already closed, because the walk finishes everything
          // downstream before it closes a head. Its stored reach is complete, so one step of
          // merging is enough.
          const std::vector<std::uint32_t>& further = group_reach_[group_of_[next]];
          reached.insert(reached.end(), further.begin(), further.end());
        }
      }
    }
    for (std::uint32_t member : group_members) successors_[member] = {};
    std::sort(reached.begin(), reached.end());
    reached.erase(std::unique(reached.begin(), reached.end()), reached.end());
    group_reach_.push_back(std::move(reached));
  }

  static constexpr std::uint32_t k_open = UINT32_MAX - 1;

  // Held by reference, so the graph must outlive this object and stay unchanged, or the remembered
  // results would no longer fit it.
  const ColumnGraph& graph_;
  std::map<ColumnRef, std::uint32_t> index_;
  // Points at the keys inside index_. A copy of this object would still point into the original's
  // map.
  std::vector<const ColumnRef*> refs_;
  std::vector<std::string> owners_;  // the unique id of the node whose column it is
  std::vector<std::uint32_t> group_of_;
  std::vector<std::uint32_t> low_;
  std::vector<std::uint32_t> order_;
  std::vector<bool> on_stack_;
  std::vector<std::vector<std::uint32_t>> successors_;  // kept only while the reference's group is open
  std::vector<std::vector<std::uint32_t>> group_reach_;
  // Runs on across calls to visit(), so discovery numbers stay distinct over the whole life of the
  // object.
  std::uint32_t counter_ = 0;
};

// Builds two views of each column's future: the nested tree from used_by() and the flat list from
// Reach. The flat list can be longer, since it also passes through uses that only shape rows.
UpstreamColumns upstream_columns(const NodeLineage& node, const Names& names, const relation_links::LinkerChoice& links,
                                 Reach& reach) {
  UpstreamColumns upstream{
      .unique_id = node.name,
      .name = names.node_name(node.name),
      .kind = node.kind,
      .relation = nuv_core::lineage::to_string(node.relation),
      .links = links_of(names.loaded, links, node.name),
      .columns = {},
  };
  for (const std::string& name : node.columns) {
    const ColumnRef column{node.relation, name};
    // Fresh for each column, so the expansion of one column never cuts short that of the next.
    std::set<ColumnRef> path;
    UpstreamColumn entry{name, used_by(names.loaded.graph, column, names, path), {}};
    for (std::uint32_t reached : reach.of(column, node.name)) {
      entry.reaches.push_back(names.node_name(reach.node_of(reached)) + "." + reach.ref(reached).column);
    }
    // Indexes follow the order of discovery, which depends on the columns asked for earlier, so
    // the text is sorted to get a stable list. Two nodes sharing a short name could give equal
    // text, hence the second pass for duplicates.
    std::sort(entry.reaches.begin(), entry.reaches.end());
    entry.reaches.erase(std::unique(entry.reaches.begin(), entry.reaches.end()), entry.reaches.end());
    upstream.columns.push_back(std::move(entry));
  }
  return upstream;
}

void write_input(nuv_core::json::Writer& out, const InputRef& input) {
  out.begin_object();
  out.key("column").string(input.column);
  out.key("edge");
  nuv_core::lineage::write_json(out, input.edge);
  out.end_object();
}

// Writes the tree by recursion. shapes_rows appears only when true and used_by only when it has
// entries, so a reader must take a missing member as false or empty.
void write_downstream(nuv_core::json::Writer& out, const Downstream& use) {
  out.begin_object();
  out.key("column").string(use.column);
  out.key("edge");
  nuv_core::lineage::write_json(out, use.edge);
  if (use.shapes_rows) out.key("shapes_rows").boolean(true);
  if (!use.used_by.empty()) {
    out.key("used_by").begin_array();
    for (const Downstream& further : use.used_by) write_downstream(out, further);
    out.end_array();
  }
  out.end_object();
}

// The columns and row_inputs arrays are written even when empty, unlike the optional members of a
// downstream use.
void write_model(nuv_core::json::Writer& out, const ModelColumns& model) {
  out.begin_object();
  out.key("unique_id").string(model.unique_id);
  out.key("name").string(model.name);
  out.key("relation").string(model.relation);
  nuv_sdk::contracts::relation_link::write_json_members(out, model.links);
  out.key("confidence").string(nuv_sdk::contracts::sql_lineage::to_string(model.confidence));
  out.key("opaque").boolean(model.opaque);
  out.key("columns").begin_array();
  for (const ColumnSource& column : model.columns) {
    out.begin_object().key("name").string(column.name).key("inputs").begin_array();
    for (const InputRef& input : column.inputs) write_input(out, input);
    out.end_array().end_object();
  }
  out.end_array();
  out.key("row_inputs").begin_array();
  for (const InputRef& input : model.row_inputs) write_input(out, input);
  out.end_array();
  out.key("diagnostics").string_array(model.diagnostics);
  out.end_object();
}

void write_upstream(nuv_core::json::Writer& out, const UpstreamColumns& upstream) {
  out.begin_object();
  out.key("unique_id").string(upstream.unique_id);
  out.key("name").string(upstream.name);
  out.key("kind").string(nuv_lineage::graph::to_string(upstream.kind));
  out.key("relation").string(upstream.relation);
  nuv_sdk::contracts::relation_link::write_json_members(out, upstream.links);
  out.key("columns").begin_array();
  for (const UpstreamColumn& column : upstream.columns) {
    out.begin_object().key("name").string(column.name).key("used_by").begin_array();
    for (const Downstream& use : column.used_by) write_downstream(out, use);
    out.end_array().key("reaches").string_array(column.reaches).end_object();
  }
  out.end_array();
  out.end_object();
}

view::TreeItem input_item(const InputRef& input) {
  return {{view::styled(input.column, view::SpanStyle::Code),
           view::styled(" (" + edge_label(input.edge) + ")", view::SpanStyle::Muted)},
          {}};
}

// Mirrors the recursion of the JSON writer for the terminal view. A use that shapes rows reads,
// for example, "rows of orders (indirect:filter)".
view::TreeItem downstream_item(const Downstream& use) {
  view::TreeItem item{{view::styled(use.shapes_rows ? "rows of " + use.column : use.column, view::SpanStyle::Code),
                       view::styled(" (" + edge_label(use.edge) + ")", view::SpanStyle::Muted)},
                      {}};
  for (const Downstream& further : use.used_by) item.children.push_back(downstream_item(further));
  return item;
}

view::ViewNode model_tree(const ModelColumns& model) {
  view::TreeItem root{{view::styled(model.name, view::SpanStyle::Code)}, {}};
  if (model.opaque) root.label.push_back(view::styled(" opaque: every input may affect every column", view::SpanStyle::Warning));
  for (const ColumnSource& column : model.columns) {
    view::TreeItem item{{view::styled(column.name, view::SpanStyle::Emphasis)}, {}};
    for (const InputRef& input : column.inputs) item.children.push_back(input_item(input));
    root.children.push_back(std::move(item));
  }
  // The extra branch comes after the column branches and is added only when there are row inputs,
  // so a model without them shows no empty heading.
  if (!model.row_inputs.empty()) {
    view::TreeItem rows{{view::styled("rows shaped by", view::SpanStyle::Muted)}, {}};
    for (const InputRef& input : model.row_inputs) rows.children.push_back(input_item(input));
    root.children.push_back(std::move(rows));
  }
  for (const std::string& diagnostic : model.diagnostics) {
    root.children.push_back({{view::styled(diagnostic, view::SpanStyle::Warning)}, {}});
  }
  return view::ViewNode{view::Tree{std::move(root)}};
}

// Shows the nested uses only; the flat reaches list goes to the JSON and is not drawn here.
view::ViewNode upstream_tree(const UpstreamColumns& upstream) {
  view::TreeItem root{{view::styled(upstream.name, view::SpanStyle::Code),
                       view::styled(" (" + std::string(nuv_lineage::graph::to_string(upstream.kind)) + ") used downstream by",
                                    view::SpanStyle::Muted)},
                      {}};
  for (const UpstreamColumn& column : upstream.columns) {
    view::TreeItem item{{view::styled(column.name, view::SpanStyle::Emphasis)}, {}};
    for (const Downstream& use : column.used_by) item.children.push_back(downstream_item(use));
    if (column.used_by.empty()) item.children.push_back({{view::styled("not used downstream", view::SpanStyle::Muted)}, {}});
    root.children.push_back(std::move(item));
  }
  return view::ViewNode{view::Tree{std::move(root)}};
}

}  // namespace

// Expects the variant to hold one of two kinds. std::get throws on anything else, so a third
// alternative would need its own branch before it.
std::string edge_label(const nuv_core::lineage::EdgeKind& edge) {
  if (const auto* direct = std::get_if<nuv_core::lineage::DirectKind>(&edge)) {
    return std::string(nuv_core::lineage::to_string(*direct));
  }
  return "indirect:" + std::string(nuv_core::lineage::to_string(std::get<nuv_core::lineage::IndirectKind>(edge)));
}

std::expected<ColumnsReport, exit::CliError> columns(const Loaded& loaded, const relation_links::LinkerChoice& links,
                                                     std::optional<std::string_view> model) {
  std::optional<std::string> only;
  if (model) {
    auto resolved = loaded.resolve_node(*model);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    // Kept as the resolved unique id, because the loops below compare against the graph's keys
    // while the caller may have given a short name.
    only = std::move(*resolved);
  }
  const Names names{loaded};
  ColumnsReport report{loaded.summary(), {}, {}};
  for (const auto& [unique_id, node] : loaded.graph.nodes()) {
    // With a chosen node the loops still pass over the whole graph and filter. A node with lineage
    // goes to models here, and the second loop excludes it, so no node is in both lists.
    if (!node.lineage || (only && unique_id != *only)) continue;
    report.models.push_back(model_columns(node, names, links));
  }
  // One Reach for the whole loop: seeds and sources that feed the same models reuse the groups
  // closed for earlier ones.
  Reach reach(loaded.graph);
  for (const auto& [unique_id, node] : loaded.graph.nodes()) {
    // A seed or source without known columns is left out, as there would be nothing to list. A
    // chosen node that fits neither loop gives a successful report with both lists empty.
    if (node.lineage || (node.kind != NodeKind::Seed && node.kind != NodeKind::Source) || node.columns.empty()) continue;
    if (only && unique_id != *only) continue;
    report.upstreams.push_back(upstream_columns(node, names, links, reach));
  }
  return report;
}

void ColumnsReport::write_json(nuv_core::json::Writer& out) const {
  out.begin_object();
  out.key("summary");
  summary.write_json(out);
  out.key("models").begin_array();
  for (const ModelColumns& model : models) write_model(out, model);
  out.end_array();
  if (!upstreams.empty()) {
    out.key("upstreams").begin_array();
    for (const UpstreamColumns& upstream : upstreams) write_upstream(out, upstream);
    out.end_array();
  }
  out.end_object();
}

view::ViewNode ColumnsReport::view() const {
  view::Stack stack;
  stack.nodes.push_back(view::ViewNode{view::Heading{"Column lineage"}});
  stack.nodes.push_back(summary_lines(summary));
  for (const ModelColumns& model : models) stack.nodes.push_back(model_tree(model));
  for (const UpstreamColumns& upstream : upstreams) stack.nodes.push_back(upstream_tree(upstream));
  return view::ViewNode{std::move(stack)};
}

// Without --model the optional is empty and the report covers the whole project. An unknown or
// ambiguous name returns its error before anything is emitted.
std::expected<void, exit::CliError> run_columns(const Run& run) {
  auto report = columns(run.loaded, run.links, run.args.get_one("model"));
  if (!report) return std::unexpected(std::move(report.error()));
  return emit_report(run.context, *report);
}

}  // namespace nuv_cli::commands::lineage
