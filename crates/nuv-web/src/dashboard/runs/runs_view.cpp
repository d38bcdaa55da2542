// The runs list: the listed rows with their filters and facets, the last run (listed on its own
// when it recorded nothing), the selection and the selected run's failed nodes.

#include <nuv_web/dashboard/runs.hpp>
#include <nuv_web/query/query.hpp>

#include <algorithm>
#include <set>

namespace nuv_web::dashboard {

namespace {

namespace cs = nuv_core::state;
using state::RowOutcome;
using state::RunRow;

// The window of a date filter's value in seconds; none for a value that filters nothing.
std::optional<std::int64_t> date_window(std::string_view value) {
  // Any other spelling falls through to none, and passes_facet reads that as a pass, so an unknown
  // value such as "90d" hides nothing. The spellings here must stay the same as the date options
  // in run_facets.
  if (value == "1d") return 86400;
  if (value == "7d") return 604800;
  if (value == "30d") return 2592000;
  return std::nullopt;
}

// A run without a time is never inside a window. The lower bound is inclusive and there is no
// upper one: with now at 1000000 and a window of 86400, a run at 913600 passes, one at 913599
// doesn't, and one later than now passes.
bool within_window(std::optional<cs::Timestamp> at, cs::Timestamp now, std::int64_t window) {
  return at && at->seconds() >= now.seconds() - window;
}

// Whether the row passes one facet's filter with that value.
bool passes_facet(std::string_view key, std::string_view value, const RunRow& row, cs::Timestamp now) {
  // The filter value is compared with the to_string spelling, which run_facets also uses as the
  // option value, so a link built from an option matches its own rows.
  if (key == "outcome") return state::to_string(row.outcome) == value;
  // A row that has no target fails every target filter.
  if (key == "target") return row.target && row.target->name == value;
  // Any key other than the two above is treated as the date. A row without a time passes when the
  // value names no window but fails when it names one.
  const std::optional<std::int64_t> window = date_window(value);
  return !window || within_window(row.at, now, *window);
}

// The result refers into the query, so the query must outlive it. Any key other than outcome and
// target gives the date, so a new facet needs its own case here and in passes_facet.
const std::optional<std::string>& facet_value(const query::RunsQuery& query, std::string_view key) {
  if (key == "outcome") return query.outcome;
  if (key == "target") return query.target;
  return query.date;
}

// An empty parameter counts as not given. runs_view passes all four fields through this, so the
// code after it only has to test whether a filter is present.
std::optional<std::string> non_empty(const std::optional<std::string>& value) {
  if (value && value->empty()) return std::nullopt;
  return value;
}

const std::vector<std::string>& recorded_sentences() {
  static const std::vector<std::string> sentences{
      "Each run that recorded something is a snapshot: which nodes it built, and the last good build of every "
      "other node.",
      "Each run NUV executed also keeps a journal beside the store (the newest 50): how it ended, when each node "
      "started and finished, the rows it wrote where the adapter reported them, and each error as a one-line "
      "summary with values and SQL removed. A run that recorded no snapshot, e.g. a failed one, is listed from its "
      "journal.",
      "A snapshot doesn't record which of the other nodes were reused, left out or failed, so they read kept "
      "earlier build; the journal, when kept, says which failed.",
      "Without a journal, failures are only known for the last run, kept beside the store for `nuv state retry`, "
      "and shown only for the target it ran for. It is tied to the run that has its run id; that it recorded "
      "nothing is inferred.",
      "Who ran each run isn't recorded yet."};
  return sentences;
}

}  // namespace

namespace state {

// The filters are combined with "and", and one that isn't set passes every row. The ignored key
// leaves one facet out, which run_facet uses to count a facet's options without that facet's own
// filter.
bool row_matches(const query::RunsQuery& query, cs::Timestamp now, const RunRow& row,
                 std::optional<std::string_view> ignored) {
  for (const std::string_view key : {std::string_view("outcome"), std::string_view("target"), std::string_view("date")}) {
    // An empty optional equals no key, so passing std::nullopt applies all three filters.
    if (ignored == key) continue;
    const std::optional<std::string>& value = facet_value(query, key);
    if (value && !passes_facet(key, *value, row, now)) return false;
  }
  return true;
}

// The options are counted over the rows that pass the other filters. With 5 rows of which target
// "prod" keeps 3, the outcome options are counted over those 3 even while an outcome is chosen, so
// each count tells what switching to that option would list.
RunFacet run_facet(std::span<const RunRow> rows, const query::RunsQuery& query, cs::Timestamp now,
                   std::string_view key, std::string_view label,
                   std::span<const std::pair<std::string, std::string>> values) {
  std::vector<const RunRow*> base;
  for (const RunRow& row : rows) {
    if (row_matches(query, now, row, key)) base.push_back(&row);
  }
  const std::optional<std::string>& chosen = facet_value(query, key);
  RunFacet facet;
  facet.key = std::string(key);
  facet.label = std::string(label);
  // The empty value stands for no filter. runs_view finds this option again by that empty value
  // when it adds the last run to the counts.
  facet.options.push_back({"", "All", base.size(), !chosen.has_value()});
  for (const auto& [value, option_label] : values) {
    // Date options overlap: a run from two hours ago is counted in all three, so the counts of a
    // facet can add up to more than its "All".
    const auto count = static_cast<std::uint64_t>(std::count_if(
        base.begin(), base.end(), [&](const RunRow* row) { return passes_facet(key, value, *row, now); }));
    // A filter value that isn't among the options leaves none of them marked as chosen, not even
    // "All".
    facet.options.push_back({value, option_label, count, chosen == value});
  }
  return facet;
}

// The outcome facet has to come first, because runs_view corrects its counts through
// facets.front().
std::vector<RunFacet> run_facets(std::span<const RunRow> rows, const query::RunsQuery& query, cs::Timestamp now) {
  std::vector<RunFacet> facets;
  std::vector<std::pair<std::string, std::string>> outcomes;
  // The order here is the order of the options, and an outcome that no row has is still offered
  // with a count of 0.
  for (const RowOutcome outcome : {RowOutcome::Succeeded, RowOutcome::Partial, RowOutcome::Failed,
                                   RowOutcome::Unfinished, RowOutcome::Unknown, RowOutcome::Recorded}) {
    outcomes.emplace_back(to_string(outcome), filter_label(outcome));
  }
  facets.push_back(run_facet(rows, query, now, "outcome", "Outcome", outcomes));

  // This facet has no filter behind it, so it holds just "All" with the count of all rows, and the
  // text in unavailable tells why.
  RunFacet command;
  command.key = "command";
  command.label = "Command";
  command.options.push_back({"", "All", rows.size(), true});
  command.unavailable = "Runs don't record their command yet";
  facets.push_back(std::move(command));

  // The set sorts the names and drops duplicates. It is filled from all rows, not the filtered
  // ones, so a target stays on offer with a count of 0 when another filter hides its runs.
  std::set<std::string> names;
  for (const RunRow& row : rows) {
    if (row.target) names.insert(row.target->name);
  }
  std::vector<std::pair<std::string, std::string>> targets;
  for (const std::string& name : names) targets.emplace_back(name, name);
  facets.push_back(run_facet(rows, query, now, "target", "Target", targets));

  const std::vector<std::pair<std::string, std::string>> dates{
      {"1d", "Last day"}, {"7d", "Last 7 days"}, {"30d", "Last 30 days"}};
  facets.push_back(run_facet(rows, query, now, "date", "Date", dates));
  return facets;
}

}  // namespace state

// The steps build on each other: the rows give the facets and the filtered list, the last run may
// then join the list and the outcome counts, the selection is made from what is listed, and the
// selected run decides which journal is read. The totals at the end need all of these.
state::RunsView Dashboard::runs_view(bool show_errors, cs::Timestamp now, const query::RunsQuery& asked,
                                     const Names& served) const {
  query::RunsQuery query{non_empty(asked.outcome), non_empty(asked.target), non_empty(asked.date),
                         non_empty(asked.run)};
  state::RunsView view;
  view.project = project;
  view.scope = scope;
  std::optional<EmptyState> empty;
  // The empty state is kept aside and only reaches the view when there are no rows at all. A list
  // emptied by its filters doesn't get it.
  std::tie(view.state, empty) = empty_state(show_errors);

  const std::vector<RunRow> rows = run_rows(show_errors, now);
  view.facets = state::run_facets(rows, query, now);
  for (const RunRow& row : rows) {
    if (state::row_matches(query, now, row, std::nullopt)) view.runs.push_back(row);
  }

  const Recorded* recorded = this->recorded();
  const state::History* history = recorded != nullptr ? recorded->history.get() : nullptr;
  Names names = served;
  // An id found in both maps takes the dashboard's own name over the served one.
  for (auto& [id, name] : this->names()) names.insert_or_assign(id, std::move(name));

  const state::LastRun* scoped_last = nullptr;
  // Only a last run whose scope equals the dashboard's takes part in the list and the selection.
  // The pointer refers into the history and stays null otherwise.
  if (history != nullptr && history->last_run && history->last_run->scope == scope) scoped_last = &*history->last_run;
  if (scoped_last != nullptr) {
    view.last_run = last_run_view(*recorded, *scoped_last, last_run_snapshot(), show_errors, names);
  }

  // The last run on its own: one that recorded nothing, has a known outcome and no row.
  std::uint64_t extra_unfiltered = 0;
  bool last_failed = false;
  // view.last_run is only set together with scoped_last, so the code inside can use scoped_last
  // without a null check.
  if (view.last_run && view.last_run->recorded_nothing_inferred && view.last_run->outcome_known) {
    const bool has_row = std::any_of(rows.begin(), rows.end(), [&](const RunRow& row) {
      // A last run without a run id can't be tied to a row, so it counts as having none.
      return scoped_last->run_id && row.run_id == *scoped_last->run_id;
    });
    if (!has_row) {
      const state::LastRunView& last = *view.last_run;
      // Skipped nodes and failed source tests make the run failed too, even when no node is in the
      // failed list.
      last_failed = !last.failed.empty() || !last.skipped.empty() || !last.failed_source_tests.empty();
      const std::string_view spelling = last_failed ? "failed" : "succeeded";
      const std::optional<std::int64_t> window = query.date ? date_window(*query.date) : std::nullopt;
      // With a date window set, a last run without a start time is left out, the same as a row
      // without a time.
      const bool date_passes = !window || within_window(last.started_at, now, *window);
      // Any target filter drops this run, whatever the target.
      const bool target_passes = !query.target;
      extra_unfiltered = 1;
      if (date_passes && target_passes) {
        // The counts are raised before the outcome filter is looked at, since a facet ignores its
        // own filter. For a failed last run, "All" 3 and "failed" 1 become 4 and 2, even when the
        // list is filtered to another outcome.
        for (state::FacetOption& option : view.facets.front().options) {
          if (option.value.empty() || option.value == spelling) ++option.count;
        }
        if (!query.outcome || *query.outcome == spelling) view.last_run_listed = true;
      }
    }
  }

  // The selection.
  const auto default_selection = [&]() -> std::optional<std::string> {
    // A failed last run listed on its own goes first, then the first listed row that failed wholly
    // or in part, then the first row. An empty list selects nothing.
    if (view.last_run_listed && last_failed) return "last";
    for (const RunRow& row : view.runs) {
      if (row.outcome == RowOutcome::Failed || row.outcome == RowOutcome::Partial) return row.run_id;
    }
    if (!view.runs.empty()) return view.runs.front().run_id;
    return std::nullopt;
  };
  if (!query.run) {
    view.selected = default_selection();
  } else if (*query.run == "last") {
    // "last" becomes the run id of the last run's row when that row is listed. Otherwise a last
    // run that recorded nothing keeps the literal "last", even when the filters keep it off the
    // list.
    const RunRow* tied = nullptr;
    if (scoped_last != nullptr && scoped_last->run_id) {
      for (const RunRow& row : view.runs) {
        if (row.run_id == *scoped_last->run_id) {
          tied = &row;
          break;
        }
      }
    }
    if (tied != nullptr) {
      view.selected = tied->run_id;
    } else if (view.last_run && view.last_run->recorded_nothing_inferred) {
      view.selected = "last";
    } else {
      view.selected = default_selection();
    }
  } else {
    // Only listed rows are searched, so a run hidden by the filters falls back to the default
    // selection.
    const std::string& wanted = *query.run;
    for (const RunRow& row : view.runs) {
      if (row.run_id == wanted) {
        view.selected = row.run_id;
        break;
      }
    }
    // A prefix of 8 or more characters also works, as long as exactly one listed run starts with
    // it; two matches select neither. Eight is also the length of the short run id in why_for.
    if (!view.selected && wanted.size() >= 8) {
      const RunRow* only = nullptr;
      std::size_t matches = 0;
      for (const RunRow& row : view.runs) {
        if (row.run_id.starts_with(wanted)) {
          only = &row;
          ++matches;
        }
      }
      if (matches == 1) view.selected = only->run_id;
    }
    if (!view.selected) view.selected = default_selection();
  }

  // The selected run's failed, skipped and tested-and-failed nodes.
  if (view.selected && *view.selected != "last" && history != nullptr) {
    // The literal "last" has no row to look up, which is why the condition above rules it out.
    const auto selected_row = std::find_if(view.runs.begin(), view.runs.end(),
                                           [&](const RunRow& row) { return row.run_id == *view.selected; });
    const std::shared_ptr<const journal::JournalRun> run =
        selected_row != view.runs.end() ? history->journals.run_of(selected_row->run_id) : nullptr;
    // Without a kept journal the selected nodes stay empty.
    if (run) {
      std::vector<journal::NodeStatsView> node_rows = journal::node_stats_rows(
          *run, run->run.started_at,
          [&names](std::string_view id) {
            // A node with no known name is shown by its id.
            const auto found = names.find(id);
            return found == names.end() ? std::string(id) : found->second;
          },
          [](std::string_view) { return std::optional<std::string>(); }, show_errors);
      (void)explain_nodes(*selected_row, *run, node_rows, show_errors);
      for (journal::NodeStatsView& node_row : node_rows) {
        // A node that built but had a failed test is kept along with the errors and the skipped
        // ones.
        const bool keep = node_row.status == nuv_sdk::contracts::run_events::NodeRunStatus::Error ||
                          node_row.status == nuv_sdk::contracts::run_events::NodeRunStatus::Skipped ||
                          !node_row.failed_tests.empty();
        if (keep) view.selected_nodes.push_back(std::move(node_row));
      }
    }
  }

  if (show_errors) {
    const StoreLine* line = nullptr;
    if (const auto* none = std::get_if<NoStore>(&state)) line = &none->line;
    if (const auto* unreadable = std::get_if<Unreadable>(&state)) line = &unreadable->line;
    if (recorded != nullptr) line = &recorded->store;
    if (line != nullptr && !line->full.empty()) view.store = *line;
  }
  if (rows.empty()) view.empty = std::move(empty);

  const std::uint64_t with_snapshot = static_cast<std::uint64_t>(
      std::count_if(rows.begin(), rows.end(), [](const RunRow& row) { return row.snapshot.has_value(); }));
  const std::uint64_t read = recorded != nullptr ? recorded->snapshots_read : 0;
  // Snapshots that were read but have no row are added: 40 rows, 30 of them with a snapshot, and
  // 35 snapshots read give 45. The comparison keeps the unsigned subtraction from wrapping when
  // fewer were read than the rows hold.
  view.total = rows.size() + (read > with_snapshot ? read - with_snapshot : 0);
  view.total_capped = recorded != nullptr && (recorded->more_snapshots || read >= 51);
  // This counts before the filters and the next line after them. The last run is added to each by
  // hand because it is never in rows or view.runs.
  view.unfiltered = rows.size() + extra_unfiltered;
  view.listed = view.runs.size() + (view.last_run_listed ? 1 : 0);
  view.filtered = query.outcome || query.target || query.date;
  for (const RunRow& row : view.runs) {
    if (row.snapshot) ++view.recorded_snapshots;
    if (row.outcome == RowOutcome::Failed) ++view.failed;
    if (row.outcome == RowOutcome::Partial) ++view.partial;
  }
  // The loop above only sees rows, so a failed last run listed on its own is counted here.
  if (view.last_run_listed && last_failed) ++view.failed;

  // A last run without a scope can't be said to belong to this dashboard's scope, so it goes in a
  // field of its own, with an empty lookup in place of a snapshot.
  if (history != nullptr && history->last_run && !history->last_run->scope) {
    view.unscoped_last_run = last_run_view(*recorded, *history->last_run, state::LastRunLookup{}, show_errors, names);
  }
  view.recorded = recorded_sentences();
  return view;
}

}  // namespace nuv_web::dashboard
