// The per-request catalog context: the indexes over the catalog input, the plan and the served
// graph, the run-id shortening, node references, depths, facets and the decision wording.

#include <nuv_web/catalog/catalog.hpp>

#include <nuv_core/text/case.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

namespace nuv_web::catalog {

namespace cs = nuv_core::state;

// Answers one catalog request from indexes built over the dashboard, the plan and the lineage
// graph. Control starts in plan_decisions, whose result the Context constructor takes along with
// the dashboard and the graph; the lookups, links and rows then read those indexes. Building a row
// calls decision_text, which comes back to the same context for the plan entry, the last build and
// the shortened run ids. Facets are counted afterwards from finished rows. Depths and column edges
// cost a full pass, so they wait here until first asked for, each behind its own once flag.
struct Context::Lazy {
  std::once_flag depths_once;
  std::unordered_map<std::string_view, std::uint64_t> depths;
  std::once_flag edges_once;
  std::unordered_map<std::string_view, std::vector<const nuv_lineage::exports::ColumnEdge*>> edges;
};

namespace {

// Works on bytes and ignores the locale, so UTF-8 letters outside ASCII stay as they are. Both
// sides of a column comparison must pass through it.
std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// Keeps the addresses of the three arguments and of elements inside them, so they must outlive the
// context and their node, entry and edge vectors must not be changed while it is in use.
Context::Context(const dashboard::Dashboard& dashboard, const PlanDecisions& decisions,
                 const nuv_lineage::exports::GraphDocument& graph, bool show_errors)
    : dashboard_(&dashboard),
      decisions_(&decisions),
      graph_(&graph),
      show_errors_(show_errors),
      lazy_(std::make_shared<Lazy>()) {
  // Stands in when the dashboard has no catalog input, so input_ is never null and the other
  // methods read it without a test. It is static because contexts keep its address.
  static const CatalogInput k_empty;
  input_ = dashboard.catalog_input ? dashboard.catalog_input.get() : &k_empty;

  nodes_.reserve(input_->nodes.size());
  for (const CatalogNode& node : input_->nodes) {
    nodes_.emplace(node.id, &node);
    // Turns the parent lists round. A parent that isn't a catalog node gets an entry too, and a
    // node naming the same parent twice is listed twice; links() drops such repeats.
    for (const std::string& parent : node.parents) downstream_[parent].push_back(node.id);
  }

  // The run ids of every last build and of the recorded runs, distinct, longest first. An id of at
  // most 8 characters is its own short form, so it is left out.
  std::vector<std::string> ids;
  for (const auto& [id, build] : input_->last_builds) ids.push_back(build.run_id);
  if (const dashboard::Recorded* recorded = dashboard.recorded(); recorded != nullptr && recorded->history) {
    for (const std::string& id : recorded->history->run_ids()) ids.push_back(id);
  }
  // unique removes only neighbours, so the ids must be sorted first.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::erase_if(ids, [](const std::string& id) { return dashboard::first_characters(id, 8).size() == id.size(); });
  // When one id is the beginning of another, the longer has to be tried first, or shorten_run_ids
  // would match the shorter and leave the rest of the longer one in the text.
  std::stable_sort(ids.begin(), ids.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  run_ids_ = std::move(ids);
  if (!run_ids_.empty()) {
    run_key_size_ = run_ids_.back().size();  // the shortest
    // Every id is at least run_key_size_ long, so one lookup on that many characters finds all
    // candidates at a position. Each bucket keeps the longest-first order. The buckets point into
    // run_ids_, which is why it is filled before this loop and must not change after it.
    for (const std::string& id : run_ids_) run_ids_by_key_[std::string_view(id).substr(0, run_key_size_)].push_back(&id);
  }

  // Without a plan the index stays empty, plan_entry gives null for every id, and decision_text
  // falls back to the state of the store.
  if (decisions.plan) {
    entries_.reserve(decisions.plan->entries.size());
    for (const cs::PlanEntry& entry : decisions.plan->entries) entries_.emplace(entry.node, &entry);
  }
  graph_nodes_.reserve(graph.nodes.size());
  for (const nuv_lineage::exports::GraphNode& node : graph.nodes) graph_nodes_.emplace(node.id, &node);
}

const CatalogNode* Context::node(std::string_view id) const {
  const auto found = nodes_.find(id);
  return found == nodes_.end() ? nullptr : found->second;
}

const cs::PlanEntry* Context::plan_entry(std::string_view id) const {
  const auto found = entries_.find(id);
  return found == entries_.end() ? nullptr : found->second;
}

// A catalog node can be absent from the graph, so the result may be null; row() hands it to
// confidence_of as it is.
const nuv_lineage::exports::GraphNode* Context::graph_node(std::string_view id) const {
  const auto found = graph_nodes_.find(id);
  return found == graph_nodes_.end() ? nullptr : found->second;
}

// The span looks into the context's own index and is valid only while the context lives. A node
// that nobody names as a parent gives an empty span.
std::span<const std::string> Context::downstream(std::string_view id) const {
  const auto found = downstream_.find(id);
  if (found == downstream_.end()) return {};
  return found->second;
}

// Replaces each known run id in the text by its first 8 characters in one pass from left to right.
// With the ids "0123456789ab" and "0123456789abcdef" the key is 12 long; in "since run
// 0123456789abcdef" position 10 finds both, the longer is tried first, and the result is "since
// run 01234567".
std::string Context::shorten_run_ids(std::string_view text) const {
  // A text shorter than the shortest id can't hold one. The test for no ids comes first because
  // the key size is only set when there are some.
  if (run_ids_.empty() || text.size() < run_key_size_) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  std::size_t copied = 0;  // text before this is in `out`
  // Stops once fewer characters remain than the shortest id has; the append after the loop copies
  // that tail.
  while (at + run_key_size_ <= text.size()) {
    const auto found = run_ids_by_key_.find(text.substr(at, run_key_size_));
    const std::string* hit = nullptr;
    if (found != run_ids_by_key_.end()) {
      for (const std::string* id : found->second) {  // longest first
        // The bucket only proves that the first run_key_size_ characters agree, so the whole id is
        // compared here.
        if (text.substr(at).starts_with(*id)) {
          hit = id;
          break;
        }
      }
    }
    if (hit == nullptr) {
      // Nothing is copied on a miss. The skipped text goes out in one piece at the next hit or
      // after the loop.
      ++at;
      continue;
    }
    out.append(text.substr(copied, at - copied));
    out += dashboard::first_characters(*hit, 8);
    // Continues behind the id, so matches never overlap and copied marks where the unwritten text
    // begins.
    at += hit->size();
    copied = at;
  }
  out.append(text.substr(copied));
  return out;
}

// The first source that knows the id wins: the catalog node, then the input's extra names, then
// the graph. An id none of them knows is its own name, so callers need no error path.
std::string Context::display_name(std::string_view id) const {
  if (const CatalogNode* catalog_node = node(id)) return catalog_node->name;
  if (const auto found = input_->names.find(id); found != input_->names.end()) return found->second;
  if (const nuv_lineage::exports::GraphNode* graph_entry = graph_node(id)) return graph_entry->name;
  return std::string(id);
}

// Only a catalog node gets an href; any other id keeps its name with no link.
NodeLink Context::link(std::string_view id) const {
  NodeLink out{std::string(id), display_name(id), std::nullopt};
  if (node(id) != nullptr) out.href = node_href(id);
  return out;
}

std::vector<NodeLink> Context::links(std::span<const std::string> ids) const {
  std::vector<NodeLink> out;
  out.reserve(ids.size());
  for (const std::string& id : ids) out.push_back(link(id));
  // Equal ids have equal names, so sorting by name and then id also puts repeats side by side,
  // which the unique below needs. Two different nodes that share a name both stay.
  std::sort(out.begin(), out.end(), [](const NodeLink& a, const NodeLink& b) {
    if (a.name != b.name) return a.name < b.name;
    return a.id < b.id;
  });
  out.erase(std::unique(out.begin(), out.end(), [](const NodeLink& a, const NodeLink& b) { return a.id == b.id; }),
            out.end());
  return out;
}

// Cuts the run id to the same 8 characters as shorten_run_ids, so a build and a reason message
// show one run alike.
std::optional<BuildRef> Context::last_build(std::string_view id) const {
  const auto found = input_->last_builds.find(id);
  if (found == input_->last_builds.end()) return std::nullopt;
  const LastBuild& build = found->second;
  return BuildRef{build.snapshot, build.run_id, dashboard::first_characters(build.run_id, 8), build.built_at};
}

CatalogRow Context::row(const CatalogNode& catalog_node) const {
  CatalogRow out;
  out.id = catalog_node.id;
  out.name = catalog_node.name;
  out.resource_type = catalog_node.resource_type;
  out.type_label = type_label(catalog_node);
  out.layer = catalog_node.layer;
  out.materialization = catalog_node.materialization;
  out.tags = catalog_node.tags;
  out.lineage = confidence_of(graph_node(catalog_node.id));
  out.decision = dashboard::decision_text(*this, catalog_node.id);
  out.last_build = last_build(catalog_node.id);
  out.href = node_href(catalog_node.id);
  return out;
}

// A node's depth is the longest chain of catalog parents above it: with b built on a, and c on
// both a and b, the depths are 0, 1 and 2. The first call works out all of them and concurrent
// callers wait for it; later calls only look up. An unknown id gives 0.
std::uint64_t Context::depth(std::string_view id) const {
  Lazy& lazy = *lazy_;
  std::call_once(lazy.depths_once, [&] {
    // Every catalog node's depth, by an explicit stack: a node met again while it is on the stack
    // (a cycle) counts as 0 for the node that met it.
    enum class Mark : std::uint8_t { Fresh, Open, Done };
    // A node not met before is inserted as Fresh by the subscript, because Fresh is the enumerator
    // with value 0. It has to stay first.
    std::unordered_map<std::string_view, Mark> marks;
    marks.reserve(nodes_.size());
    struct Frame {
      const CatalogNode* node;
      std::size_t next_parent;
      std::uint64_t deepest;  // one more than the largest parent depth seen, 0 without parents
    };
    std::vector<Frame> stack;
    for (const CatalogNode& start : input_->nodes) {
      if (marks[start.id] != Mark::Fresh) continue;
      marks[start.id] = Mark::Open;
      stack.push_back({&start, 0, 0});
      while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.next_parent < frame.node->parents.size()) {
          // The position moves on before the parent is looked at, so when control returns to this
          // frame it takes the next parent.
          const std::string& parent_id = frame.node->parents[frame.next_parent++];
          const CatalogNode* parent = node(parent_id);
          if (parent == nullptr) continue;  // not a catalog node: it doesn't count
          Mark& mark = marks[parent->id];
          if (mark == Mark::Done) {
            frame.deepest = std::max(frame.deepest, lazy.depths[parent->id] + 1);
          } else if (mark == Mark::Open) {
            // If a and b are each other's parents and a comes first, b meets the open a and gets
            // 1, then a gets 2. Depths inside a cycle therefore depend on the input order.
            frame.deepest = std::max<std::uint64_t>(frame.deepest, 1);  // a cycle: the parent counts as 0
          } else {
            mark = Mark::Open;
            // This may move the stack's storage and leave the frame reference dangling, so nothing
            // may use frame between here and the continue.
            stack.push_back({parent, 0, 0});
          }
          continue;
        }
        const std::uint64_t found = frame.deepest;
        // The results are copied out before the pop ends the frame. The view stays valid because
        // it refers to the catalog node's own id.
        const std::string_view done_id = frame.node->id;
        stack.pop_back();
        marks[done_id] = Mark::Done;
        lazy.depths[done_id] = found;
        // The frame below is the child that opened this node, so the finished depth plus one is
        // passed to it here.
        if (!stack.empty()) stack.back().deepest = std::max(stack.back().deepest, found + 1);
      }
    }
  });
  const auto found = lazy.depths.find(id);
  return found == lazy.depths.end() ? 0 : found->second;
}

// The first call groups all column edges by the node they lead to, in graph order. Edges without a
// column are included, so callers have to filter them.
std::span<const nuv_lineage::exports::ColumnEdge* const> Context::edges_into(std::string_view id) const {
  Lazy& lazy = *lazy_;
  std::call_once(lazy.edges_once, [&] {
    for (const nuv_lineage::exports::ColumnEdge& edge : graph_->column_edges) lazy.edges[edge.to.node].push_back(&edge);
  });
  const auto found = lazy.edges.find(id);
  if (found == lazy.edges.end()) return {};
  return found->second;
}

namespace {

// An edge's upstream text for a column of the node: the bare column within the node,
// "{display name}.{column}" for another node; none for an edge without both columns.
std::optional<std::string> upstream_text(const Context& context, std::string_view node_id,
                                         const nuv_lineage::exports::ColumnEdge& edge) {
  // column_upstreams relies on this test: once it has a text, it reads the target column without
  // checking again.
  if (!edge.to.column || !edge.from.column) return std::nullopt;
  if (edge.from.node == node_id) return *edge.from.column;
  return fmt::format("{}.{}", context.display_name(edge.from.node), *edge.from.column);
}

// Equal texts can come from different edges, for example from two nodes with the same display name
// and column; they become one.
void sort_unique(std::vector<std::string>& texts) {
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
}

}  // namespace

// Column names match without regard to ASCII case. Each call walks all edges into the node, so
// column_upstreams suits a caller that wants every column.
std::vector<std::string> Context::column_upstream(std::string_view node_id, std::string_view column) const {
  std::vector<std::string> out;
  const std::string wanted = ascii_lowered(column);
  for (const nuv_lineage::exports::ColumnEdge* edge : edges_into(node_id)) {
    if (!edge->to.column || ascii_lowered(*edge->to.column) != wanted) continue;
    if (std::optional<std::string> text = upstream_text(*this, node_id, *edge)) out.push_back(std::move(*text));
  }
  sort_unique(out);
  return out;
}

// Gives the lists of column_upstream for all columns in one walk. The keys are lowered, so a
// lookup must lower its column name too, and a column without upstream has no entry.
std::unordered_map<std::string, std::vector<std::string>> Context::column_upstreams(std::string_view node_id) const {
  std::unordered_map<std::string, std::vector<std::string>> out;
  for (const nuv_lineage::exports::ColumnEdge* edge : edges_into(node_id)) {
    if (std::optional<std::string> text = upstream_text(*this, node_id, *edge)) {
      out[ascii_lowered(*edge->to.column)].push_back(std::move(*text));
    }
  }
  for (auto& [column, texts] : out) sort_unique(texts);
  return out;
}

// ---- Facets ----

std::vector<std::pair<std::string, std::string>> facet_order(const Context& context, std::span<const CatalogRow> rows,
                                                             std::string_view key,
                                                             const std::map<std::string, std::uint64_t, std::less<>>& counts) {
  // Gives value and label pairs in display order. Decisions and lineage grades are listed even
  // when no row has them, while layers and the remaining keys come only from the rows.
  std::vector<std::pair<std::string, std::string>> out;
  if (key == "decision") {
    for (const dashboard::Decision decision : {dashboard::Decision::Build, dashboard::Decision::Reuse,
                                               dashboard::Decision::NeverBuilt, dashboard::Decision::Unknown}) {
      out.emplace_back(std::string(dashboard::to_string(decision)), std::string(dashboard::label(decision)));
    }
    return out;
  }
  if (key == "lineage") {
    // Walks the enumerators by number, which needs them to be contiguous with NotApplicable last;
    // one added after it would not be listed.
    for (std::uint8_t index = 0; index <= static_cast<std::uint8_t>(LineageConfidence::NotApplicable); ++index) {
      const std::string word(facet_word(static_cast<LineageConfidence>(index)));
      out.emplace_back(word, word);
    }
    return out;
  }
  if (key == "layer") {
    // Layers are ordered by their shallowest row, then by name. With staging at depths 1 and 3 and
    // marts at 2, staging comes first because 1 is below 2.
    std::map<std::string_view, std::uint64_t, std::less<>> shallowest;
    for (const CatalogRow& row : rows) {
      if (!row.layer) continue;
      const std::uint64_t depth = context.depth(row.id);
      const auto [at, inserted] = shallowest.emplace(*row.layer, depth);
      if (!inserted) at->second = std::min(at->second, depth);
    }
    std::vector<std::pair<std::uint64_t, std::string_view>> ordered;
    ordered.reserve(shallowest.size());
    for (const auto& [layer, depth] : shallowest) ordered.emplace_back(depth, layer);
    std::sort(ordered.begin(), ordered.end());
    for (const auto& [depth, layer] : ordered) out.emplace_back(std::string(layer), std::string(layer));
    return out;
  }
  for (const auto& [value, count] : counts) {
    // Seeds are held back and added after the loop, so "seed", "table", "view" is shown as table,
    // view, seed.
    if (key == "materialized" && value == "seed") continue;
    out.emplace_back(value, value);
  }
  if (key == "materialized" && counts.contains("seed")) out.emplace_back("seed", "seed");
  return out;
}

// Counts come from the rows passed in, and a row with several values for a key counts under each,
// so a facet's counts can add up to more than the number of rows.
std::vector<Facet> facets(const Context& context, std::span<const CatalogRow> rows, const CatalogQuery& query) {
  std::vector<Facet> out;
  out.reserve(facet_keys().size());
  for (const FacetKey& facet_key : facet_keys()) {
    std::map<std::string, std::uint64_t, std::less<>> counts;
    for (const CatalogRow& row : rows) {
      for (std::string& value : facet_values(row, facet_key.key)) ++counts[std::move(value)];
    }
    Facet facet;
    facet.key = facet_key.key;
    facet.label = facet_key.label;
    for (auto& [value, label] : facet_order(context, rows, facet_key.key, counts)) {
      const auto counted = counts.find(value);
      const std::uint64_t count = counted == counts.end() ? 0 : counted->second;
      // Has to be worked out before the push below, which moves the value away.
      const bool selected = query.selected(facet_key.key, value);
      facet.values.push_back({std::move(value), std::move(label), count, selected});
    }
    // A chosen value that the order doesn't list, such as a tag no row has, is added as selected
    // with count 0. Otherwise the facet wouldn't show a filter that is in force.
    if (const auto chosen = query.filters.find(facet_key.key); chosen != query.filters.end()) {
      for (const std::string& value : chosen->second) {
        const bool listed = std::any_of(facet.values.begin(), facet.values.end(),
                                        [&](const FacetValue& shown) { return shown.value == value; });
        if (!listed) facet.values.push_back({value, value, 0, true});
      }
    }
    if (facet_key.key == "decision") {
      facet.note = fmt::format("From the plan against the latest snapshot, made offline. {}", k_offline_caveat);
    } else if (facet_key.key == "lineage") {
      facet.note = "Column lineage from the SQL; seeds have none (n/a).";
    } else if (facet_key.key == "layer") {
      facet.note = context.input().layer_note.value_or("No layers: the project doesn't say.");
    }
    out.push_back(std::move(facet));
  }
  return out;
}

}  // namespace nuv_web::catalog

namespace nuv_web::dashboard {

namespace cs = nuv_core::state;

// These words are filter values and JSON values as well, so changing one changes what queries and
// readers must use. A value outside the enumerators also ends in "unknown".
std::string_view to_string(Decision decision) {
  switch (decision) {
    case Decision::Build: return "build";
    case Decision::Reuse: return "reuse";
    case Decision::NeverBuilt: return "never_built";
    case Decision::Unknown: break;
  }
  return "unknown";
}

std::string_view label(Decision decision) {
  switch (decision) {
    case Decision::Build: return "Build";
    case Decision::Reuse: return "Reuse";
    case Decision::NeverBuilt: return "Never built";
    case Decision::Unknown: break;
  }
  return "Unknown";
}

// The store state is set first because every return needs it. When no plan answer exists the
// result holds that state alone, and decision_text words the decision from it.
catalog::PlanDecisions plan_decisions(const Dashboard& dashboard, bool show_errors, cs::Timestamp now) {
  catalog::PlanDecisions out;
  out.source.state = dashboard.empty_state(show_errors).first;
  std::optional<PlanAnswer> answer = Recorded::plan_at(dashboard, now);
  if (!answer) return out;
  // Taken before the plan is checked, so the warnings are kept even when planning failed.
  out.source.warnings = std::move(answer->warnings);
  if (!answer->plan) {
    // The plan's own error text is passed on only when show_errors is set; otherwise a fixed
    // sentence replaces it.
    out.source.error = show_errors ? answer->plan.error() : std::string("the plan couldn't be made; see the server log");
    return out;
  }
  out.plan = *answer->plan;
  if (out.plan->based_on) out.source.based_on = out.plan->based_on->value;
  // The offline caveat is added only when at least one entry is a reuse.
  const bool reuses = std::any_of(out.plan->entries.begin(), out.plan->entries.end(),
                                  [](const cs::PlanEntry& entry) { return entry.action == cs::PlanAction::Reuse; });
  if (reuses) out.source.caveats.emplace_back(catalog::k_offline_caveat);
  return out;
}

// A plan entry decides when there is one; otherwise the store state does. The summary is filled on
// each path, also when there are no reasons.
NodeDecision decision_text(const catalog::Context& context, std::string_view id) {
  NodeDecision out;
  if (const cs::PlanEntry* entry = context.plan_entry(id)) {
    const bool never_built = std::any_of(entry->reasons.begin(), entry->reasons.end(),
                                         [](const cs::Reason& reason) { return reason.code == cs::ReasonCode::NeverBuilt; });
    // Reuse is tested first, so it wins over a NeverBuilt reason. For other actions, a NeverBuilt
    // reason at any position is enough.
    out.decision = entry->action == cs::PlanAction::Reuse ? Decision::Reuse
                   : never_built                          ? Decision::NeverBuilt
                                                          : Decision::Build;
    out.reasons.reserve(entry->reasons.size());
    for (const cs::Reason& reason : entry->reasons) {
      out.reasons.push_back({reason.code, variant_label(reason.code), context.shorten_run_ids(reason.message)});
    }
    if (out.reasons.empty()) {
      out.summary = "no reason recorded";
    } else {
      const std::optional<catalog::BuildRef> last = context.last_build(id);
      // Only the first reason shapes the summary. A code change with changed components a and b
      // and a known last build reads "a, b changed since run 01234567"; if either is lacking, the
      // reason's own message is used.
      if (entry->reasons.front().code == cs::ReasonCode::CodeChanged && last && !entry->changed_components.empty()) {
        out.summary = fmt::format("{} changed since run {}", fmt::join(entry->changed_components, ", "), last->short_run_id);
      } else {
        out.summary = out.reasons.front().message;
      }
    }
    return out;
  }
  // Reached without a plan entry. No store and no runs both mean never built; the other states set
  // only the summary and leave the decision at its default.
  switch (context.decisions().state) {
    case StoreState::NoRuns:
      out.decision = Decision::NeverBuilt;
      out.summary = "no run recorded yet, so it builds next run";
      break;
    case StoreState::NoStore:
      out.decision = Decision::NeverBuilt;
      out.summary = "no state store yet: nothing was ever recorded, so it builds next run";
      break;
    case StoreState::Unreadable:
      out.summary = "the state store can't be read, so the decision isn't known";
      break;
    case StoreState::ProjectUnreadable:
      out.summary = "the project can't be read, so the decision isn't known";
      break;
    case StoreState::Recorded:
      // The stored error tells a plan that failed from one that simply doesn't hold this node.
      out.summary = context.decisions().error ? "the plan couldn't be made, so the decision isn't known" : "not in the plan";
      break;
  }
  return out;
}

}  // namespace nuv_web::dashboard
