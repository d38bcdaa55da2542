// `lineage impact`: the changes, typed or found against a base build, the engine's walk over
// them, and which models must run.

#include "commands/lineage/impact.hpp"

#include <nuv_cli/commands/lineage/command.hpp>

#include "commands/lineage/columns.hpp"

#include <nuv_lineage/diff/diff.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace nuv_cli::commands::lineage {

namespace {

namespace view = present::view;
using nuv_core::lineage::ColumnRef;
using nuv_lineage::diff::Change;
using nuv_lineage::diff::ColumnChange;
using nuv_lineage::diff::ColumnChangeKind;
using nuv_lineage::diff::RowsChange;
using nuv_lineage::graph::NodeLineage;

// The common form of this command's own refusals of what was typed: the usage exit code with
// NUV-E0203. The result can still take a hint, as the unknown-column refusal does.
exit::CliError refused(std::string message) {
  return exit::CliError::make(exit::ExitCode::Usage, "NUV-E0203", std::move(message));
}

// Compares with the diff library's own names, so the words accepted here are the ones its reports
// use. The match is exact, and a kind missing from this list would be refused even if the library
// knew it.
std::optional<ColumnChangeKind> change_kind(std::string_view text) {
  for (ColumnChangeKind kind : {ColumnChangeKind::Modified, ColumnChangeKind::Added, ColumnChangeKind::Removed}) {
    if (nuv_lineage::diff::to_string(kind) == text) return kind;
  }
  return std::nullopt;
}

// Whether the graph still shows the column being read: a reader that can't find it any more, or
// a use of it.
bool still_read(const nuv_lineage::graph::ColumnGraph& graph, const ColumnRef& column) {
  // The lookup of uses comes first because it can spare the scan over every node. The scan skips
  // nodes without lineage, which have no unresolved columns to search.
  if (!graph.uses_of(column).empty()) return true;
  return std::any_of(graph.nodes().begin(), graph.nodes().end(), [&](const auto& entry) {
    return entry.second.lineage && entry.second.lineage->unresolved.contains(column);
  });
}

// Turns one typed MODEL.COLUMN, with an optional `=KIND`, into a change. For
// `shop.orders.id=removed` the model is `shop.orders`, the column `id` and the kind Removed. When
// the column can't be settled, the change widens to all rows of the relation. The order of the
// tests below decides which outcome a value gets.
std::expected<Change, exit::CliError> change_of(const Loaded& loaded, std::string_view value,
                                                std::vector<std::string>& warnings) {
  std::string_view column_part = value;
  ColumnChangeKind kind = ColumnChangeKind::Modified;
  // Splits at the first `=`, so in `a.b=x=y` the kind text is `x=y` and is refused. Without an `=`
  // the kind stays Modified.
  if (const std::size_t equals = value.find('='); equals != std::string_view::npos) {
    column_part = value.substr(0, equals);
    const std::string_view kind_text = value.substr(equals + 1);
    const std::optional<ColumnChangeKind> parsed = change_kind(kind_text);
    if (!parsed) {
      return std::unexpected(
          refused(fmt::format("unknown change kind `{}`; expected modified, added or removed", kind_text)));
    }
    kind = *parsed;
  }
  // The last dot splits the value, so the model part may contain dots and the column part may not.
  const std::size_t dot = column_part.rfind('.');
  if (dot == std::string_view::npos) return std::unexpected(refused(fmt::format("`{}` is not MODEL.COLUMN", column_part)));
  const std::string_view model = column_part.substr(0, dot);
  auto unique_id = loaded.resolve_node(model);
  if (!unique_id) return std::unexpected(std::move(unique_id.error()));
  // The id was resolved, but the lookup can still give null, so it is tested before the node is
  // used.
  const NodeLineage* node = loaded.graph.node(*unique_id);
  if (node == nullptr) {
    return std::unexpected(exit::CliError::make(exit::ExitCode::Failure, "NUV-E0002",
                                                fmt::format("`{}` vanished from the graph", *unique_id)));
  }
  // The typed name goes through column_of first; every test and message below uses the name it
  // returns.
  ColumnRef column{node->relation, loaded.column_of(*node, column_part.substr(dot + 1))};
  // A new column is taken without asking whether the node has it, since the loaded build may not
  // show it yet.
  if (kind == ColumnChangeKind::Added) return ColumnChange{std::move(column), kind};
  // A removed column may already be gone from the node's list, so its readers are the evidence
  // instead. This must come before the test against that list, which would not find it. A removed
  // column that nothing reads goes on to the tests below.
  if (kind == ColumnChangeKind::Removed && still_read(loaded.graph, column)) return ColumnChange{std::move(column), kind};
  // With no known columns the name can be neither confirmed nor denied, so the change covers all
  // rows. No warning is given in this case.
  if (node->columns.empty()) return RowsChange{node->relation};
  if (std::find(node->columns.begin(), node->columns.end(), column.column) != node->columns.end()) {
    return ColumnChange{std::move(column), kind};
  }
  // Columns that may be only some of the relation's don't prove it lacks one: the column may be
  // there, and who reads it can't be told, so every reader takes the change as one of its rows.
  if (node->columns_declared_by) {
    // The declared columns may belong to this relation or to another one it rests on, and the
    // warning says which.
    const std::string whose = *node->columns_declared_by == node->relation
                                  ? std::string("are only those declared for it")
                                  : fmt::format("rest on those declared for `{}`",
                                                nuv_core::lineage::to_string(*node->columns_declared_by));
    warnings.push_back(fmt::format("the columns of `{}` {} and may be incomplete: `{}` is taken as a change of all its rows",
                                   model, whose, column.column));
    return RowsChange{node->relation};
  }
  // Reached only when the node has columns and none are marked as declared, so a name absent from
  // the list counts as a mistake. The hint lists the real columns to choose from.
  return std::unexpected(refused(fmt::format("`{}` has no column `{}`", model, column.column))
                             .with_hint(fmt::format("its columns are: {}; use `=added` for a new column",
                                                    fmt::join(node->columns, ", "))));
}

// A node without query lineage is unchanged only when both builds have its checksum and the two
// agree.
bool same_checksum(const Loaded& current, const Loaded& base, const std::string& unique_id) {
  // Each test against end() guards the dereference after it. A checksum missing on either side
  // makes the result false, so a model that can't be compared is treated as changed.
  auto now = current.checksums.find(unique_id);
  auto before = base.checksums.find(unique_id);
  return now != current.checksums.end() && now->second && base.graph.node(unique_id) != nullptr &&
         before != base.checksums.end() && before->second && *now->second == *before->second;
}

// "{kind} → `{output}` ({edge})" and the other reason lines of one impacted model.
view::TreeItem reason_item(const nuv_lineage::graph::ImpactReason& reason) {
  using namespace nuv_lineage::graph;
  const auto code = [](std::string text) { return view::styled(std::move(text), view::SpanStyle::Code); };
  // A column that feeds no single output has no name to show, so the line says "its rows" in its
  // place.
  if (const auto* column = std::get_if<ColumnReason>(&reason)) {
    return {{code(nuv_core::lineage::to_string(column->upstream)),
             view::text(fmt::format(" {} → {} ({})", nuv_lineage::diff::to_string(column->change),
                                    column->output ? fmt::format("`{}`", *column->output) : std::string("its rows"),
                                    edge_label(column->edge)))},
            {}};
  }
  if (const auto* rows = std::get_if<RowsReason>(&reason)) {
    return {{view::text("rows of "), code(nuv_core::lineage::to_string(rows->upstream)), view::text(" may differ")}, {}};
  }
  if (const auto* wildcard = std::get_if<WildcardReason>(&reason)) {
    return {{view::text("selects * and gains "), code(nuv_core::lineage::to_string(wildcard->upstream))}, {}};
  }
  if (const auto* capture = std::get_if<NameCaptureReason>(&reason)) {
    return {{view::text("uses a column named like new "), code(nuv_core::lineage::to_string(capture->upstream)),
             view::text("; an unqualified reference may now bind to it")},
            {}};
  }
  // The last alternative is taken without a test: std::get throws if the variant holds anything
  // else, so a new kind of reason needs its own branch above.
  const auto& opaque = std::get<OpaqueReason>(reason);
  return {{view::styled("lineage unknown", view::SpanStyle::Warning), view::text(", reads changed "),
           code(nuv_core::lineage::to_string(opaque.upstream))},
          {}};
}

}  // namespace

// The first value that fails ends the whole call, so a report covers either all the typed changes
// or none. No changed models are passed on, because a typed change says nothing about a model's
// SQL; `run` then holds only what the walk reaches.
std::expected<ImpactReport, exit::CliError> impact_from_columns(const Loaded& loaded,
                                                               std::span<const std::string> values) {
  std::vector<Change> changes;
  changes.reserve(values.size());
  std::vector<std::string> warnings;
  for (const std::string& value : values) {
    auto change = change_of(loaded, value, warnings);
    if (!change) return std::unexpected(std::move(change.error()));
    changes.push_back(std::move(*change));
  }
  ImpactReport report = build_impact_report(loaded, std::move(changes), {});
  // build_impact_report leaves the warnings empty, so they are set on the finished report.
  report.warnings = std::move(warnings);
  return report;
}

// Loads the base build and compares each model of the current one with the base model of the same
// id. A model yields changes either through its lineage or, when it has none, through its
// checksum. A model found only in the base is not visited.
std::expected<ImpactReport, exit::CliError> impact_from_base(const Loaded& loaded, const std::filesystem::path& base) {
  // The base is read in the current build's dialect so that both sides are analyzed alike.
  // Observed lineage is left out of it.
  const SourceArgs source{.dialect = std::string(loaded.analyzer.dialect().name()),
                          .observed = std::nullopt,
                          .trust_observed = false,
                          .artifacts = ArtifactsMode::Auto,
                          .observed_max_mib = std::nullopt};
  // Declared before the base build that is loaded with it, so it is destroyed after that build.
  const nuv_lineage::cache::MemoryCache cache;
  auto base_loaded = Loaded::from_dir(base, source, cache);
  if (!base_loaded) return std::unexpected(std::move(base_loaded.error()));

  // The base has static lineage only, so the current side uses its static graph as well; otherwise
  // observed edges could pass for changes. The walk in build_impact_report still runs over
  // `loaded.graph`.
  const nuv_lineage::graph::ColumnGraph& current = loaded.observed ? loaded.observed->static_graph : loaded.graph;
  std::vector<Change> changes;
  std::vector<std::string> changed_models;
  for (const auto& [unique_id, node] : current.nodes()) {
    // Null when the model is new in the current build.
    const NodeLineage* before = base_loaded->graph.node(unique_id);
    // Without lineage there are no columns to compare. Unless the checksums prove the model
    // unchanged, all its rows count as changed.
    if (!node.lineage) {
      if (same_checksum(loaded, *base_loaded, unique_id)) continue;
      changed_models.push_back(unique_id);
      changes.emplace_back(RowsChange{node.relation});
      continue;
    }
    // Equal analysis keys mean equal SQL over equal input schemas: nothing to compare.
    if (before != nullptr && before->cache_key == node.cache_key) continue;
    // A model that is new, or whose base has no lineage, is compared with a null base.
    const auto* base_lineage = before != nullptr && before->lineage ? &*before->lineage : nullptr;
    std::vector<Change> found = nuv_lineage::diff::diff(node.relation, base_lineage, *node.lineage);
    // Keys can differ while the comparison finds nothing; such a model is not listed as changed.
    if (found.empty()) continue;
    changed_models.push_back(unique_id);
    std::move(found.begin(), found.end(), std::back_inserter(changes));
  }
  return build_impact_report(loaded, std::move(changes), std::move(changed_models));
}

// The last step of both ways in: walks the graph from the changes and works out what must run.
// That is the changed models together with the impacted ones, so changed `b`, `a` and impacted
// `b`, `c` give `a`, `b`, `c`.
ImpactReport build_impact_report(const Loaded& loaded, std::vector<Change> changes,
                                 std::vector<std::string> changed_models) {
  // The walk needs the changes before they are moved into the report below.
  nuv_lineage::graph::Impact impact = loaded.graph.impact(changes);
  std::vector<std::string> run = changed_models;
  for (const auto& [unique_id, node] : impact.nodes) run.push_back(unique_id);
  // std::unique drops only neighbouring duplicates, so the sort has to come first. It also gives
  // the report a stable order.
  std::sort(run.begin(), run.end());
  run.erase(std::unique(run.begin(), run.end()), run.end());
  // The values are given by position, so this line depends on the order of ImpactReport's fields.
  return ImpactReport{loaded.summary(), std::move(changes), std::move(changed_models), std::move(run), std::move(impact), {}};
}

void ImpactReport::write_json(nuv_core::json::Writer& out) const {
  out.begin_object();
  out.key("summary");
  summary.write_json(out);
  out.key("changes").begin_array();
  for (const Change& change : changes) nuv_lineage::diff::write_json(out, change);
  out.end_array();
  out.key("changed_models").string_array(changed_models);
  out.key("run").string_array(run);
  out.key("impact");
  nuv_lineage::graph::write_json(out, impact);
  // The key is left out when there are no warnings, so a consumer must read its absence as none.
  if (!warnings.empty()) out.key("warnings").string_array(warnings);
  out.end_object();
}

view::ViewNode ImpactReport::view() const {
  view::Stack stack;
  stack.nodes.push_back(view::ViewNode{view::Heading{"Downstream impact"}});
  stack.nodes.push_back(summary_lines(summary));
  // One model can be pruned under several upstreams, so the count goes by distinct name: two
  // entries for one model count as 1 here but fill two rows of the table below. The set only
  // borrows the names from `impact`.
  std::set<std::string_view> pruned_models;
  for (const auto& pruned : impact.pruned) pruned_models.insert(pruned.node);
  view::Fields counts;
  counts.pairs.emplace_back("changes", view::Spans{view::text(std::to_string(changes.size()))});
  counts.pairs.emplace_back("must run", view::Spans{view::styled(std::to_string(run.size()), view::SpanStyle::Emphasis)});
  counts.pairs.emplace_back("pruned",
                            view::Spans{view::styled(std::to_string(pruned_models.size()), view::SpanStyle::Success)});
  stack.nodes.push_back(view::ViewNode{std::move(counts)});
  for (const std::string& warning : warnings) {
    stack.nodes.push_back(view::ViewNode{view::Notice{view::NoticeLevel::Warning, {view::text(warning)}}});
  }
  if (run.empty()) {
    stack.nodes.push_back(
        view::ViewNode{view::Notice{view::NoticeLevel::Info, {view::text("nothing downstream is affected")}}});
  }
  for (const std::string& unique_id : run) {
    view::TreeItem root{{view::styled(unique_id, view::SpanStyle::Code)}, {}};
    // Only a comparison with a base fills `changed_models`, so typed columns never produce this
    // line.
    if (std::find(changed_models.begin(), changed_models.end(), unique_id) != changed_models.end()) {
      root.children.push_back({{view::styled("its SQL changed", view::SpanStyle::Emphasis)}, {}});
    }
    // A changed model that the walk did not reach has no entry here and shows only the line about
    // its SQL.
    if (auto found = impact.nodes.find(unique_id); found != impact.nodes.end()) {
      const nuv_lineage::graph::NodeImpact& node = found->second;
      // When all rows may change, a list of single columns would add nothing, so it is left out.
      if (node.rows_changed) {
        root.children.push_back({{view::styled("all rows may change", view::SpanStyle::Warning)}, {}});
      } else if (!node.changed_columns.empty()) {
        root.children.push_back({{view::text("changed columns: "),
                                  view::styled(fmt::format("{}", fmt::join(node.changed_columns, ", ")),
                                               view::SpanStyle::Code)},
                                 {}});
      }
      for (const auto& reason : node.reasons) root.children.push_back(reason_item(reason));
    }
    stack.nodes.push_back(view::ViewNode{view::Tree{std::move(root)}});
  }
  // Gives one row for each pair of skipped model and changed upstream, with the columns that made
  // no difference to it.
  if (!impact.pruned.empty()) {
    view::Table table{"Skipped: they read changed models but none of the changed columns",
                      {"model", "reads", "unused changed columns"},
                      {}};
    for (const auto& pruned : impact.pruned) {
      table.rows.push_back({{view::styled(pruned.node, view::SpanStyle::Code)},
                            {view::text(nuv_core::lineage::to_string(pruned.upstream))},
                            {view::text(fmt::format("{}", fmt::join(pruned.unused_changed_columns, ", ")))}});
    }
    stack.nodes.push_back(view::ViewNode{std::move(table)});
  }
  return view::ViewNode{std::move(stack)};
}

std::expected<void, exit::CliError> run_impact(const Run& run) {
  // Starts out as the refusal, so it stands when neither option gives a value. The base is tested
  // first, so --column is not read when both are present.
  std::expected<ImpactReport, exit::CliError> report = std::unexpected(refused("nothing to analyze: pass --column or --base"));
  if (const auto base = run.args.get_one("base")) {
    report = impact_from_base(run.loaded, std::filesystem::path(std::string(*base)));
  } else if (const std::vector<std::string> values = run.args.get_many("column"); !values.empty()) {
    report = impact_from_columns(run.loaded, values);
  }
  if (!report) return std::unexpected(std::move(report.error()));
  return emit_report(run.context, *report);
}

}  // namespace nuv_cli::commands::lineage
