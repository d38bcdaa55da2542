// `state diff`: what differs between the head snapshot and the project now, or between two
// snapshots, and the one-line texts of a node's changes.

#include "commands/state/explain/command.hpp"

#include <nuv_cli/commands/shared/dbt_executor.hpp>
#include <nuv_cli/commands/shared/dbt_settings.hpp>
#include <nuv_cli/commands/state/planner_input.hpp>
#include <nuv_cli/present/record_json.hpp>

#include "commands/state/run/command.hpp"
#include "commands/state/store_access.hpp"
#include "commands/state/workspace.hpp"

#include <fmt/format.h>

namespace nuv_cli::commands::state_explain {

namespace {

using namespace present::view;
using nuv_core::state::SnapshotId;
using nuv_state::explain::Change;

// Finds what differs between two recorded states, or between the latest recorded state and the
// project, and renders it. Given both --from and --to, `diff` loads the two snapshots by id and
// compares them; otherwise it takes the scope's latest snapshot, reads the source versions a Delta
// project needs, and compares with the loaded project. Both paths fill one `DiffReport`, in which
// an absent `to` stands for the project now. The view puts each change into words through
// `change_text`, while the JSON carries the structured diff.
constexpr std::string_view k_arrow = " → ";

// Used both when there is no database file and when the database holds no snapshot for this scope:
// the remedy in the hint is the same.
exit::CliError no_recorded_state(std::string_view scope) {
  return exit::CliError::make(exit::ExitCode::Failure, "NUV-E0403",
                              fmt::format("{} has no recorded state to compare with", scope))
      .with_hint("build first with `nuv state run`, or record a dbt run with `nuv state record`");
}

// The parser has checked that a snapshot option is a whole number.
std::optional<SnapshotId> snapshot_option(const cli::Matches& matches, std::string_view id) {
  const std::optional<std::string_view> given = matches.get_one(id);
  if (!given) return std::nullopt;
  // `std::stoull` has no overload for a `std::string_view`, so the text is copied into a string
  // first.
  return SnapshotId{std::stoull(std::string(*given))};
}

// The caller picks the word for a missing side: "unknown" for a data version, "not recorded" for a
// target. A value that is present but empty is shown as it is.
std::string side(const std::optional<std::string>& value, std::string_view missing) {
  return value ? *value : std::string(missing);
}

std::string side_name(const std::optional<SnapshotId>& id) {
  return id ? fmt::format("snapshot {}", nuv_core::state::to_string(*id)) : std::string("the project now");
}

}  // namespace

// Each kind of change in the variant has its own branch, chosen at compile time. The explicit
// `std::string` return type gives the visitor the single result type `std::visit` requires.
std::string change_text(const Change& change) {
  return std::visit(
      [](const auto& kind) -> std::string {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, nuv_state::explain::CodeChange>) {
          // Empty groups are left out: with `sql` and `config` changed, nothing added and `hook`
          // removed, the text is "code: sql, config changed; hook removed".
          std::vector<std::string> parts;
          if (!kind.changed.empty()) parts.push_back(fmt::format("{} changed", fmt::join(kind.changed, ", ")));
          if (!kind.added.empty()) parts.push_back(fmt::format("{} added", fmt::join(kind.added, ", ")));
          if (!kind.removed.empty()) parts.push_back(fmt::format("{} removed", fmt::join(kind.removed, ", ")));
          return fmt::format("code: {}", fmt::join(parts, "; "));
        } else if constexpr (std::is_same_v<Kind, nuv_state::explain::CodeUnknownChange>) {
          return fmt::format("code can't be fingerprinted completely: {}", kind.why);
        } else if constexpr (std::is_same_v<Kind, nuv_state::explain::DataChange>) {
          // A version missing on one side still gives a full line, such as "data of raw.orders:
          // unknown → 5".
          return fmt::format("data of {}: {}{}{}", state_plan::display_name(kind.source), side(kind.before, "unknown"),
                             k_arrow, side(kind.after, "unknown"));
        } else if constexpr (std::is_same_v<Kind, nuv_state::explain::TargetChange>) {
          return fmt::format("target: {}{}{}", side(kind.before, "not recorded"), k_arrow,
                             side(kind.after, "not recorded"));
        } else {
          // The last branch takes whatever kind is left and reads its `parent`. A new kind needs a
          // branch above: without a `parent` it wouldn't compile here, and with one it would be
          // described as a rebuild.
          return fmt::format("{} was rebuilt", state_plan::display_name(kind.parent));
        }
      },
      change);
}

// No changes give an empty string, which the view replaces with a phrase of its own before it gets
// here.
std::string changes_text(std::span<const Change> changes) {
  std::string joined;
  for (const Change& change : changes) {
    if (!joined.empty()) joined += "; ";
    joined += change_text(change);
  }
  return joined;
}

// Tells a failed read from a snapshot that isn't there: the first goes through `store_error`, the
// second is a usage error, since the id came from the user. `scope_text` serves only the message.
std::expected<nuv_core::state::StateSnapshot, exit::CliError> stored_snapshot(
    const nuv_store_sqlite::SqliteStateStore& store, const nuv_sdk::contracts::state_store::StateScope& scope,
    std::string_view scope_text, SnapshotId id) {
  auto stored = store.get(scope, id);
  if (!stored) return std::unexpected(state_plan::store_error(stored.error()));
  if (!*stored) {
    return std::unexpected(
        exit::CliError::make(exit::ExitCode::Usage, "NUV-E0403",
                             fmt::format("snapshot {} isn't in {}", nuv_core::state::to_string(id), scope_text))
            .with_hint("`nuv state history` lists them"));
  }
  return std::move((*stored)->snapshot);
}

std::expected<DiffReport, exit::CliError> diff(const cli::Matches& matches, const module::Context& context) {
  // Needed for two recorded snapshots as well: the workspace loaded from these settings supplies
  // the scope and the database to read.
  auto settings = resolve_dbt_settings(matches, context.config, "nuv state diff");
  if (!settings) return std::unexpected(std::move(settings.error()));
  auto workspace = state_plan::Workspace::load(matches, *settings, false);
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  DiffReport report;
  report.scope = workspace->scope.text();
  const std::optional<SnapshotId> from = snapshot_option(matches, "from");
  const std::optional<SnapshotId> to = snapshot_option(matches, "to");

  if (from && to) {
    // Opened for writing, as every comparison of recorded snapshots is: a missing database is
    // created empty, and the snapshot asked for then isn't in it.
    auto store = state_plan::open_store(*workspace);
    if (!store) return std::unexpected(std::move(store.error()));
    // Both ids are looked up in the workspace's scope, so the id of a snapshot that belongs to
    // another scope is reported as not being in this one.
    auto older = stored_snapshot(*store, workspace->scope, report.scope, *from);
    if (!older) return std::unexpected(std::move(older.error()));
    auto newer = stored_snapshot(*store, workspace->scope, report.scope, *to);
    if (!newer) return std::unexpected(std::move(newer.error()));
    std::move(*store).close();
    // The sides follow the options, not the age of the snapshots: `--from 9 --to 4` is compared in
    // that order, and what 4 lacks counts as removed.
    report.from = from;
    report.to = to;
    report.diff = nuv_state::explain::diff_states(*older, *newer);
    return report;
  }

  // The overload with an error code doesn't throw, so a path that can't be examined counts as no
  // recorded state. The check comes before `open_store`, which would create a missing database.
  std::error_code failed;
  if (!std::filesystem::is_regular_file(workspace->state_db, failed)) {
    return std::unexpected(no_recorded_state(report.scope));
  }
  auto store = state_plan::open_store(*workspace);
  if (!store) return std::unexpected(std::move(store.error()));
  auto head = state_plan::latest_snapshot(*workspace, *store);
  if (!head) return std::unexpected(std::move(head.error()));
  // Closed before dbt is called on below, so the database isn't held open meanwhile; the
  // comparison works from the snapshot already in `head`.
  std::move(*store).close();
  // The database can exist and still hold nothing for this scope, for instance when only another
  // environment was built.
  if (!*head) return std::unexpected(no_recorded_state(report.scope));
  // A Delta project's sources are versioned by their tables, as a run plans them: those versions
  // are read through dbt, so that each recorded version meets one of its own kind.
  auto delta = state_run::delta_source_versions(*workspace, dbt_executor(*settings), report.warnings);
  // Only the failure matters here. The step comes after the checks for recorded state, so dbt
  // isn't asked when there is nothing to compare with, and before `diff_project`, which needs the
  // versions.
  if (!delta) return std::unexpected(std::move(delta.error()));
  // `to` is left unset on purpose: that is how the view and the JSON know the other side is the
  // project now.
  report.from = (*head)->id;
  report.diff = nuv_state::explain::diff_project((*head)->snapshot, workspace->project);
  // Sources whose two versions are of different kinds become a warning instead of a difference, so
  // a report can say "nothing differs" and still name them.
  if (!report.diff.not_compared.empty()) {
    std::vector<std::string> names;
    for (const std::string& id : report.diff.not_compared) names.push_back(state_plan::display_name(id));
    report.warnings.push_back(fmt::format(
        "the data of {} was recorded as a version of another kind than it has now (a table version, a sources.json "
        "time), so it isn't compared: `nuv state build --dry-run` reads the versions the run records",
        fmt::join(names, ", ")));
  }
  return report;
}

ViewNode DiffReport::view() const {
  Stack stack;
  // The newer side is named first: "the project now compared with snapshot 7", or "snapshot 9
  // compared with snapshot 4" for `--from 4 --to 9`.
  stack.nodes.push_back({Heading{fmt::format("{} compared with {}", side_name(to), side_name(from))}});
  Fields fields;
  fields.pairs.emplace_back("scope", Spans{styled(scope, SpanStyle::Code)});
  stack.nodes.push_back({std::move(fields)});
  // Returns early to avoid a table of headers without rows. The warnings are added here too, since
  // they matter most when the result looks empty.
  if (diff.added.empty() && diff.removed.empty() && diff.changed.empty()) {
    stack.nodes.push_back({Line{{text("nothing differs")}}});
    for (const std::string& warning : warnings) stack.nodes.push_back({Notice{NoticeLevel::Warning, {text(warning)}}});
    return {std::move(stack)};
  }
  Table table;
  table.headers = {"node", "change", "what"};
  table.rows.reserve(diff.added.size() + diff.removed.size() + diff.changed.size());
  for (const std::string& id : diff.added) {
    // The empty third cell keeps the row as wide as the three headers; a node that exists on one
    // side only has no changes to list.
    table.rows.push_back(
        {{styled(state_plan::display_name(id), SpanStyle::Code)}, {styled("added", SpanStyle::Added)}, {}});
  }
  for (const std::string& id : diff.removed) {
    table.rows.push_back(
        {{styled(state_plan::display_name(id), SpanStyle::Code)}, {styled("removed", SpanStyle::Removed)}, {}});
  }
  for (const nuv_state::explain::NodeDiff& node : diff.changed) {
    // "rebuilt" takes precedence over "changed", with any changes still listed beside it. A node
    // can be in this list with no recorded change, and the cell then says so instead of staying
    // blank.
    table.rows.push_back({{styled(state_plan::display_name(node.node), SpanStyle::Code)},
                          {styled(node.rebuilt ? "rebuilt" : "changed", SpanStyle::Warning)},
                          {text(node.changes.empty() ? std::string("nothing recorded changed")
                                                     : changes_text(node.changes))}});
  }
  stack.nodes.push_back({std::move(table)});
  for (const std::string& warning : warnings) stack.nodes.push_back({Notice{NoticeLevel::Warning, {text(warning)}}});
  return {std::move(stack)};
}

void DiffReport::write_json(nuv_core::json::Writer& out) const {
  // key    | when absent
  // scope  | always
  // from   | null
  // to     | null (the project now)
  // diff   | always: {added, removed, changed}, each change tagged by `kind`
  out.begin_object();
  out.key("scope").string(scope);
  out.key("from");
  // Both paths of `diff` set `from` before they succeed, so in its reports only `to` can be null.
  present::records::write_json(out, from);
  out.key("to");
  present::records::write_json(out, to);
  out.key("diff");
  nuv_state::explain::write_json(out, diff);
  // Written only when there is something to say, so a reader should take a missing `warnings` key
  // as an empty list.
  if (!warnings.empty()) {
    out.key("warnings").begin_array();
    for (const std::string& warning : warnings) out.string(warning);
    out.end_array();
  }
  out.end_object();
}

}  // namespace nuv_cli::commands::state_explain
