// One run: its row, timeline lanes and bars, node statistics with their explanations, why each
// built node was rebuilt, the rule that says what its snapshot means, and the runs before it.

#include <nuv_web/dashboard/runs.hpp>

#include <nuv_web/catalog/catalog.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <unordered_map>

namespace nuv_web::dashboard {

namespace {

namespace cs = nuv_core::state;
namespace ex = nuv_state::explain;
using state::OutcomeSource;
using state::RowOutcome;
using state::RunRow;

constexpr std::size_t k_earlier_rows = 5;
// The largest value, so that nodes missing from the plan sort after every planned position without
// a separate test.
constexpr std::size_t k_not_planned = std::numeric_limits<std::size_t>::max();

// Falls back to the id itself, so text built from it never has a gap where a name is unknown.
std::string name_in(const Names& names, std::string_view id) {
  const auto found = names.find(id);
  return found == names.end() ? std::string(id) : found->second;
}

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const std::string& item : items) {
    // The separator depends on what has been written so far, not on the item's position, so empty
    // items at the front add no separator.
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

// Returns null for a missing history, a missing id or an id no longer listed. The history owns the
// snapshot, so the pointer is good only while the history holds it.
const state::HeldSnapshot* history_snapshot(const state::History* history, std::optional<cs::SnapshotId> id) {
  if (history == nullptr || !id) return nullptr;
  for (const auto& snapshot : history->snapshots) {
    if (snapshot->id == *id) return snapshot.get();
  }
  return nullptr;
}

// Succeeded and Failed can come from the journal or from the last run's record, so they have two
// wordings. run_rows sets no other outcome from that record, which is why Partial, Unknown and
// Unfinished speak of the journal alone.
std::string_view journal_sentence(RowOutcome outcome, OutcomeSource source) {
  const bool journal = source == OutcomeSource::Journal;
  switch (outcome) {
    case RowOutcome::Succeeded:
      return journal ? "Its journal says the run succeeded." : "The last run's record says nothing failed.";
    case RowOutcome::Partial: return "Its journal says some nodes failed: they keep their last good build.";
    case RowOutcome::Failed:
      return journal ? "Its journal says the run failed: its failed and skipped nodes keep their last good build."
                     : "The last run's record says some nodes failed or weren't recorded: they keep their last good "
                       "build.";
    case RowOutcome::Unknown: return "Its journal doesn't say how the run ended, so it isn't read as a success.";
    case RowOutcome::Unfinished:
      return "Its journal doesn't say the run finished: it is running, or stopped without finishing.";
    case RowOutcome::Recorded: break;
  }
  return "Whether any node failed isn't stored for this run: it has no run journal.";
}

// A row without a snapshot comes from a journal in run_rows, so the success sentence can cite the
// journal. Recorded isn't expected here and shares the cautious last sentence with Unknown.
std::string_view no_snapshot_sentence(RowOutcome outcome) {
  switch (outcome) {
    case RowOutcome::Succeeded:
      return "Its journal says it succeeded, yet no listed snapshot has its id: its builds weren't recorded (e.g. "
             "recording failed, or it only tested).";
    case RowOutcome::Partial:
    case RowOutcome::Failed:
      return "A failed run never replaces the last good state; its successful builds, if any, weren't recorded.";
    case RowOutcome::Unfinished: return "It may still be running: a run records its snapshot only when it ends.";
    case RowOutcome::Unknown:
    case RowOutcome::Recorded: break;
  }
  return "How it ended isn't known, so it isn't read as having recorded anything.";
}

// The row of that run id, else the only row whose id begins with it when it is 8 bytes or longer.
const RunRow* find_run(const std::vector<RunRow>& rows, std::string_view run) {
  // Exact matches are tried over all rows first, so a complete id wins even when it is also the
  // beginning of another one.
  for (const RunRow& row : rows) {
    if (row.run_id == run) return &row;
  }
  // Eight is the length of the short ids that run_row makes, so a short id copied from a list can
  // be looked up.
  if (run.size() < 8) return nullptr;
  const RunRow* only = nullptr;
  for (const RunRow& row : rows) {
    if (!row.run_id.starts_with(run)) continue;
    // A second match makes the prefix ambiguous, and the answer is null rather than the newer of
    // the two runs.
    if (only != nullptr) return nullptr;
    only = &row;
  }
  return only;
}

}  // namespace

namespace state {

// Chooses between the two accounts by whether the row has a snapshot, then adds a sentence on how
// the run ended. It reads nothing but the row, so the outcome must be final, including what
// run_rows takes from the last-run record.
std::string state_rule_text(const RunRow& row) {
  if (row.snapshot) {
    const std::string first =
        row.replaces
            ? fmt::format("Snapshot {} replaced snapshot {} with this run's successful builds; every other node keeps "
                          "its last good build.",
                          row.snapshot->value, row.replaces->value)
            : fmt::format("Snapshot {} is the first: it records this run's successful builds.", row.snapshot->value);
    return fmt::format("{} {}", first, journal_sentence(row.outcome, row.outcome_from));
  }
  const std::string before = row.kept_state
                                 ? fmt::format("Snapshot {} was the last good state when it ran.", row.kept_state->value)
                                 : std::string("No snapshot was recorded before it.");
  return fmt::format("This run recorded no snapshot (inferred: no listed snapshot has its id). {} {}", before,
                     no_snapshot_sentence(row.outcome));
}

// The visitor has one overload for each kind of change; a new kind in the variant won't compile
// until it has its own wording here. Run_view_at joins the results with "; ".
std::string changes_text(const ex::Change& change, const Names& names) {
  struct Words {
    const Names& names;
    std::string operator()(const ex::CodeChange& code) const {
      // Groups that are empty are left out. With a and b changed and c removed, the text is "code:
      // a, b changed; c removed".
      std::vector<std::string> parts;
      if (!code.changed.empty()) parts.push_back(joined(code.changed, ", ") + " changed");
      if (!code.added.empty()) parts.push_back(joined(code.added, ", ") + " added");
      if (!code.removed.empty()) parts.push_back(joined(code.removed, ", ") + " removed");
      return "code: " + joined(parts, "; ");
    }
    std::string operator()(const ex::CodeUnknownChange& unknown) const {
      return "code can't be fingerprinted completely: " + unknown.why;
    }
    std::string operator()(const ex::DataChange& data) const {
      return fmt::format("data of {}: {} → {}", name_in(names, data.source), data.before.value_or("unknown"),
                         data.after.value_or("unknown"));
    }
    std::string operator()(const ex::TargetChange& target) const {
      return fmt::format("target: {} → {}", target.before.value_or("not recorded"),
                         target.after.value_or("not recorded"));
    }
    std::string operator()(const ex::UpstreamChange& upstream) const {
      return fmt::format("reads {}, which was rebuilt", name_in(names, upstream.parent));
    }
  };
  return std::visit(Words{names}, change);
}

namespace {

// The lanes of the built nodes, each node's recorded parents visited by `each_parent(id, visit)`,
// which calls `visit(parent id)` until it returns false.
template <typename EachParent>
std::map<std::string, std::uint64_t, std::less<>> lanes_by(const std::set<std::string, std::less<>>& built,
                                                          EachParent each_parent) {
  // Works in rounds: a node is placed once its built parents are, one lane below the deepest of
  // them. If b reads a, and c reads both, a is in lane 0, b in 1 and c in 2.
  std::map<std::string, std::uint64_t, std::less<>> lane;
  std::vector<const std::string*> remaining;
  remaining.reserve(built.size());
  // Pointers into the set avoid copying ids. They stay good because the set isn't changed here.
  for (const std::string& id : built) remaining.push_back(&id);
  while (!remaining.empty()) {
    std::vector<const std::string*> waiting;
    for (const std::string* id : remaining) {
      std::uint64_t deepest = 0;
      bool has_parent = false;
      bool ready = true;
      each_parent(*id, [&](std::string_view parent) {
        // A parent that this run didn't build, or the node itself, has no say in the lane. A node
        // whose parents were all kept therefore starts in lane 0.
        if (parent == *id || !built.contains(parent)) return true;
        const auto placed = lane.find(parent);
        if (placed == lane.end()) {
          // One unplaced parent is enough to make the node wait, so returning false stops the
          // visit early.
          ready = false;
          return false;
        }
        has_parent = true;
        deepest = std::max(deepest, placed->second);
        return true;
      });
      if (ready) {
        // The lane is stored at once, so nodes later in the same round can already use it. That
        // saves rounds and doesn't change the lanes, which depend on the parents alone.
        lane.emplace(*id, has_parent ? deepest + 1 : 0);
      } else {
        waiting.push_back(id);
      }
    }
    // A round that places nothing means the rest read each other in a circle or depend on such a
    // circle. They all get lane 0; without this exit the loop would never end.
    if (waiting.size() == remaining.size()) {
      for (const std::string* id : waiting) lane.emplace(*id, 0);
      break;
    }
    remaining = std::move(waiting);
  }
  return lane;
}

}  // namespace

// Serves snapshots held as a full state. A built id the snapshot doesn't hold has no parents to
// visit and lands in lane 0.
std::map<std::string, std::uint64_t, std::less<>> lanes(const cs::StateSnapshot& snapshot,
                                                       const std::set<std::string, std::less<>>& built) {
  return lanes_by(built, [&snapshot](const std::string& id, const auto& visit) {
    const auto node = snapshot.nodes.find(id);
    if (node == snapshot.nodes.end()) return;
    for (const auto& parent : node->second.parents) {
      if (!visit(parent.first)) return;
    }
  });
}

// Does the same for the held form, where parents are reached by index. Both overloads must stop
// when `visit` returns false and keep to the same parent ids, or the same run would get different
// lanes.
std::map<std::string, std::uint64_t, std::less<>> lanes(const HeldSnapshot& snapshot,
                                                       const std::set<std::string, std::less<>>& built) {
  return lanes_by(built, [&snapshot](const std::string& id, const auto& visit) {
    const std::optional<HeldNode> node = snapshot.find(id);
    if (!node) return;
    const std::size_t parents = node->parent_count();
    for (std::size_t index = 0; index < parents; ++index) {
      if (!visit(node->parent(index).first)) return;
    }
  });
}

}  // namespace state

// Finds the run among the listed rows, then gathers its parts in an order that matters: names,
// plan and lanes first, then node statistics, the timeline made from them, and the reasons made
// from the timeline. Returns nothing when the id matches no listed row or is an ambiguous prefix.
std::optional<state::RunView> Dashboard::run_view_at(bool show_errors, cs::Timestamp now, std::string_view run,
                                                     const Names& served) const {
  const std::vector<RunRow> rows = run_rows(show_errors, now);
  const RunRow* found = find_run(rows, run);
  if (found == nullptr) return std::nullopt;
  // `found` points into `rows`, so the difference is its index. `rows` mustn't change while either
  // is in use.
  const std::size_t position = static_cast<std::size_t>(found - rows.data());

  state::RunView view;
  view.run = *found;
  view.scope = scope;
  view.state_rule = state::state_rule_text(*found);
  // Rows are newest first, so the earlier runs follow this one. For position 3 these are rows 4 to
  // 8, or fewer at the end of the list.
  for (std::size_t index = position + 1; index < rows.size() && index <= position + k_earlier_rows; ++index) {
    view.earlier.push_back(rows[index]);
  }

  const Recorded* recorded = this->recorded();
  const state::History* history = recorded != nullptr ? recorded->history.get() : nullptr;
  const std::shared_ptr<const journal::JournalRun> journal_run =
      history != nullptr ? history->journals.run_of(found->run_id) : nullptr;
  // Either may be null even when the row has the id, because the snapshot is looked up in the
  // history again. Each use below tests for null.
  const auto* own = history_snapshot(history, found->snapshot);
  const auto* replaced = history_snapshot(history, found->replaces);
  Names names = served;
  // Names from the dashboard replace the served ones for the same id; served names remain for ids
  // it doesn't know.
  for (auto& [id, name] : this->names()) names.insert_or_assign(id, std::move(name));

  // Plan position and kind of each planned node.
  std::unordered_map<std::string_view, std::pair<std::size_t, std::string_view>> planned;
  // No record and a plan that fails to load end the same way: `planned` stays empty, so kinds are
  // absent and the plan position no longer affects the sorting.
  const PlanResult held = recorded != nullptr ? recorded->load_plan() : PlanResult(std::unexpected(std::string()));
  if (held && *held) {
    const cs::ExecutionPlan& plan = **held;
    planned.reserve(plan.entries.size());
    for (std::size_t index = 0; index < plan.entries.size(); ++index) {
      // The map holds views into the plan owned by `held`, which is why `held` lives as long as
      // the lambdas below. For a node listed twice the first position counts.
      planned.emplace(plan.entries[index].node, std::pair{index, std::string_view(plan.entries[index].kind)});
    }
  }
  const auto plan_position = [&planned](std::string_view id) {
    const auto entry = planned.find(id);
    return entry == planned.end() ? k_not_planned : entry->second.first;
  };
  const auto plan_kind = [&planned](std::string_view id) -> std::optional<std::string> {
    const auto entry = planned.find(id);
    if (entry == planned.end()) return std::nullopt;
    return std::string(entry->second.second);
  };

  // Built set and lanes.
  std::set<std::string, std::less<>> built;
  std::map<std::string, std::uint64_t, std::less<>> lanes;
  if (own != nullptr) {
    for (const state::HeldNode node : own->nodes()) {
      // The same test as in run_row, so the nodes marked built here agree with the count in the
      // row.
      if (node.run_id() == own->run_id) built.emplace(node.id());
    }
    lanes = state::lanes(*own, built);
  }

  // Node statistics and explanations.
  if (journal_run) {
    view.started_at = journal_run->run.started_at ? std::optional(journal_run->run.started_at->to_seconds())
                                                  : std::nullopt;
    view.nodes = journal::node_stats_rows(
        *journal_run, journal_run->run.started_at, [&names](std::string_view id) { return name_in(names, id); },
        plan_kind, show_errors);
    // Gets the finished node rows along with the journal, so it has to follow node_stats_rows. It
    // also comes before the index below, which points into `view.nodes`.
    view.failed_tests = explain_nodes(*found, *journal_run, view.nodes, show_errors);
  }
  // Holds views and pointers into `view.nodes`. It is good only until the nodes are moved out for
  // sorting, so the timeline has to be complete before that.
  std::unordered_map<std::string_view, const journal::NodeStatsView*> stats_of;
  stats_of.reserve(view.nodes.size());
  for (const journal::NodeStatsView& node : view.nodes) stats_of.emplace(node.node, &node);

  // Timeline rows: the snapshot's nodes, then the journal's nodes it doesn't record.
  const auto timeline_row = [&](const std::string& id, bool is_built, std::optional<std::string> kept_from) {
    state::TimelineRow row;
    row.node = id;
    row.name = name_in(names, id);
    row.kind = plan_kind(id);
    row.built = is_built;
    row.kept_from = std::move(kept_from);
    // A node without a lane, such as one that was kept or failed, keeps the row's default lane.
    if (const auto lane = lanes.find(id); lane != lanes.end()) row.lane = lane->second;
    if (const auto stats = stats_of.find(id); stats != stats_of.end()) {
      row.status = stats->second->status;
      row.start_offset_ms = stats->second->start_offset_ms;
      row.end_offset_ms = stats->second->end_offset_ms;
      row.duration = stats->second->took;
    }
    return row;
  };
  if (own != nullptr) {
    for (const state::HeldNode node : own->nodes()) {
      const std::string id(node.id());
      const bool is_built = built.contains(id);
      view.timeline.push_back(
          timeline_row(id, is_built, is_built ? std::nullopt : std::optional<std::string>(node.run_id())));
    }
  }
  for (const journal::NodeStatsView& node : view.nodes) {
    // Adds nodes the snapshot lacks, such as one whose first build failed. If the run has no
    // snapshot, all the journal's nodes come in this way.
    if (own != nullptr && own->contains(node.node)) continue;
    view.timeline.push_back(timeline_row(node.node, false, std::nullopt));
  }

  // Both sorts are stable; absent offsets and unplanned nodes last.
  const auto offset_key = [](const std::optional<std::uint64_t>& offset) {
    return offset ? *offset : std::numeric_limits<std::uint64_t>::max();
  };
  std::vector<std::pair<std::size_t, state::TimelineRow>> keyed;
  keyed.reserve(view.timeline.size());
  for (state::TimelineRow& row : view.timeline) {
    // Looks the position up once per row, so the comparisons below don't search the plan again.
    const std::size_t at = plan_position(row.node);
    keyed.emplace_back(at, std::move(row));
  }
  std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
    const bool a_ran = a.second.built || a.second.status.has_value();
    const bool b_ran = b.second.built || b.second.status.has_value();
    // Rows neither built nor named by the journal go first, ahead of those the run touched. Within
    // each group, rows with an offset come first by start, then lane, plan position and id decide.
    if (a_ran != b_ran) return !a_ran;
    const bool a_offset = a.second.start_offset_ms.has_value();
    const bool b_offset = b.second.start_offset_ms.has_value();
    if (a_offset != b_offset) return a_offset;
    // Two absent offsets both become the largest value and compare equal, so the decision passes
    // on to the lane.
    if (offset_key(a.second.start_offset_ms) != offset_key(b.second.start_offset_ms)) {
      return offset_key(a.second.start_offset_ms) < offset_key(b.second.start_offset_ms);
    }
    if (a.second.lane != b.second.lane) return a.second.lane < b.second.lane;
    if (a.first != b.first) return a.first < b.first;
    return a.second.node < b.second.node;
  });
  view.timeline.clear();
  for (auto& item : keyed) view.timeline.push_back(std::move(item.second));

  std::vector<std::pair<std::size_t, journal::NodeStatsView>> keyed_nodes;
  keyed_nodes.reserve(view.nodes.size());
  for (journal::NodeStatsView& node : view.nodes) {
    const std::size_t at = plan_position(node.node);
    keyed_nodes.emplace_back(at, std::move(node));
  }
  // The statistics list has no lanes and no kept nodes, so it sorts by start offset, then plan
  // position, then id. A node that started at 0 ms comes before one that never started.
  std::stable_sort(keyed_nodes.begin(), keyed_nodes.end(), [&](const auto& a, const auto& b) {
    const bool a_offset = a.second.start_offset_ms.has_value();
    const bool b_offset = b.second.start_offset_ms.has_value();
    if (a_offset != b_offset) return a_offset;
    if (offset_key(a.second.start_offset_ms) != offset_key(b.second.start_offset_ms)) {
      return offset_key(a.second.start_offset_ms) < offset_key(b.second.start_offset_ms);
    }
    if (a.first != b.first) return a.first < b.first;
    return a.second.node < b.second.node;
  });
  view.nodes.clear();
  for (auto& item : keyed_nodes) view.nodes.push_back(std::move(item.second));

  // Why each built node was rebuilt.
  if (own != nullptr) {
    // Points into `diff.changed`, so it is filled only after `diff` has its final value, and
    // `diff` isn't touched afterwards.
    std::unordered_map<std::string_view, const ex::NodeDiff*> differences;
    ex::StateDiff diff;
    if (replaced != nullptr) {
      diff = ex::diff_states(replaced->full(), own->full());
      differences.reserve(diff.changed.size());
      for (const ex::NodeDiff& node : diff.changed) differences.emplace(node.node, &node);
    }
    // Runs after the timeline is sorted, so the reasons appear in the timeline's order.
    for (const state::TimelineRow& row : view.timeline) {
      if (!row.built) continue;
      state::BuiltWhy why;
      why.node = row.node;
      why.name = row.name;
      if (const auto difference = differences.find(row.node); difference != differences.end()) {
        why.changes = difference->second->changes;
      }
      // Only a node the replaced snapshot also held can be compared. An empty list of changes then
      // means the snapshots show no cause, which is said outright instead of leaving the reason
      // blank.
      if (replaced != nullptr && replaced->contains(row.node)) {
        std::vector<std::string> words;
        words.reserve(why.changes.size());
        for (const ex::Change& change : why.changes) words.push_back(state::changes_text(change, names));
        why.why = words.empty() ? std::string("nothing recorded changed: rebuilt for a reason snapshots don't keep "
                                              "(e.g. a full refresh or a missing relation)")
                                : joined(words, "; ");
      } else {
        why.why = "first recorded build";
      }
      // Applied to the finished sentence, so names, data values and code parts all pass through
      // it, whichever branch wrote the text.
      why.why = redact_text(*this, why.why);
      view.built.push_back(std::move(why));
    }
  }

  // The last-run record, when it describes this run.
  if (history != nullptr && history->last_run && history->last_run->scope == scope) {
    const state::LastRun& last = *history->last_run;
    const state::LastRunLookup lookup = last_run_snapshot();
    // The same tie as in run_rows, so the record appears in this view exactly when the row is
    // marked as coming from the last run.
    const bool describes = found->snapshot
                               ? lookup.kind == state::LastRunLookup::Kind::Found && lookup.snapshot == found->snapshot
                               : last.run_id && *last.run_id == found->run_id;
    if (describes) view.last_run = last_run_view(*recorded, last, lookup, show_errors, names);
  }

  // The warehouse link of every node shown, or why it has none, as the catalog holds it: its
  // nodes are sorted by id, so each shown node is one binary search.
  if (catalog_input) {
    const std::vector<catalog::CatalogNode>& nodes = catalog_input->nodes;
    const auto add_link = [&](const std::string& id) {
      // A node can be in both the timeline and the statistics; the second time it is passed over
      // without a search.
      if (view.relation_links.contains(id)) return;
      const auto found = std::lower_bound(nodes.begin(), nodes.end(), id,
                                          [](const catalog::CatalogNode& node, const std::string& wanted) {
                                            return node.id < wanted;
                                          });
      // The search gives the first id not less than the wanted one, which may be a different node,
      // so equality has to be checked. A node missing from the catalog gets no entry at all.
      if (found != nodes.end() && found->id == id) view.relation_links.emplace(id, found->links);
    };
    for (const state::TimelineRow& row : view.timeline) add_link(row.node);
    for (const journal::NodeStatsView& node : view.nodes) add_link(node.node);
  }

  // Set only when the replaced snapshot was found, so it names a comparison that really took
  // place.
  if (replaced != nullptr) {
    view.compared_with = state::SnapshotRef{replaced->run_id, first_characters(replaced->run_id, 8), replaced->id};
  }
  return view;
}

}  // namespace nuv_web::dashboard

namespace nuv_web::state_pages {

// Splits at the first 'T' and drops it: "2024-05-01T10:00:00Z" gives "2024-05-01" and "10:00:00Z".
// Text without a 'T' is returned whole as the date, with an empty time.
std::pair<std::string, std::string> date_and_time(nuv_core::state::Timestamp at) {
  const std::string text = nuv_core::state::to_string(at);
  const std::size_t split = text.find('T');
  if (split == std::string::npos) return {text, ""};
  return {text.substr(0, split), text.substr(split + 1)};
}

}  // namespace nuv_web::state_pages
