// `nuv lineage compare`: static against observed lineage, with project-wide figures from the
// engine's totals (never an average of the models' figures).

#include <nuv_cli/commands/lineage/compare.hpp>
#include <nuv_cli/commands/lineage/command.hpp>

#include "commands/lineage/compare_text.hpp"
#include "commands/lineage/observed_merge.hpp"

#include <nuv_core/lineage/relation_name.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace nuv_cli::commands::lineage {

namespace {

namespace view = present::view;
using nuv_lineage::observed::Agreement;
using nuv_lineage::observed::ModelComparison;

// An empty whole gives no value instead of dividing by zero, so "nothing to measure" stays
// distinct from a share of 0. For example 3 of 4 gives 0.75, and 0 of 0 gives nothing.
std::optional<double> share(std::uint64_t part, std::uint64_t whole) {
  if (whole == 0) return std::nullopt;
  return static_cast<double>(part) / static_cast<double>(whole);
}

// A figure that could not be computed is written as null, so its key is still present and can't be
// mistaken for 0.
void write_figure(nuv_core::json::Writer& out, std::optional<double> figure) {
  if (figure) {
    out.number(*figure);
  } else {
    out.null();
  }
}

// One branch per missed edge, with the output column first and its observed source after the
// arrow. The view calls it only for models that have missed edges.
view::TreeItem missed_tree(const ModelComparison& model) {
  view::TreeItem root{{view::styled(model.node, view::SpanStyle::Code)}, {}};
  root.children.reserve(model.missing.size());
  for (const auto& edge : model.missing) {
    root.children.push_back({{view::styled(edge.output, view::SpanStyle::Code), view::text(" \u2190 "),
                              view::styled(nuv_core::lineage::to_string(edge.source), view::SpanStyle::Code),
                              view::text(" observed, not predicted")},
                             {}});
  }
  return root;
}

}  // namespace

// Measures predicted direct edges only, so matches through row inputs are left out of both parts.
// With 8 matched and 2 unobserved it is 8 / 10 = 0.8.
std::optional<double> project_precision(const nuv_lineage::observed::ObservedComparison& totals) {
  return share(totals.matched, totals.matched + totals.unobserved);
}

// Measures observed edges, and one that was predicted as a row input counts as found, so
// matched_indirect is in both parts. With 8 matched, 1 matched indirectly and 3 missing it is 9 /
// 12 = 0.75.
std::optional<double> project_recall(const nuv_lineage::observed::ObservedComparison& totals) {
  return share(totals.matched + totals.matched_indirect, totals.matched + totals.matched_indirect + totals.missing);
}

namespace {

// The graph from SQL alone: the loaded graph before observed lineage was merged into it.
const nuv_lineage::graph::ColumnGraph& static_graph(const Loaded& loaded) {
  // The merged graph already contains observed edges, so comparing it with the observations would
  // partly compare them with themselves. When nothing was merged, the loaded graph is the static
  // one. The reference returned belongs to loaded.
  return loaded.observed ? loaded.observed->static_graph : loaded.graph;
}

// The common last step of both ways to get a report, so they can't differ in how figures are
// worked out. The comparison has to be stored first, because precision and recall are computed
// from its totals.
CompareReport compared(Summary summary, const nuv_lineage::graph::ColumnGraph& graph,
                       const nuv_sdk::contracts::observed_lineage::ObservedLineage& lineage) {
  CompareReport report;
  report.summary = std::move(summary);
  report.comparison = graph.compare_observed(lineage);
  report.precision = project_precision(report.comparison);
  report.recall = project_recall(report.comparison);
  report.records = lineage.records;
  report.skipped = lineage.skipped;
  report.observed_between = lineage.observed_between;
  return report;
}

}  // namespace

CompareReport compare_report(const Loaded& loaded) {
  // Stands in when the project was loaded without observed lineage, so the same path runs against
  // an empty record. Being static, it can be bound by reference without a copy or a dangling
  // temporary.
  static const nuv_sdk::contracts::observed_lineage::ObservedLineage k_nothing_observed;
  return compared(loaded.summary(), static_graph(loaded), loaded.observed ? loaded.observed->lineage : k_nothing_observed);
}

// Compares with a file read now instead of the lineage the project was loaded with. It still
// starts from the static graph, so observations merged at load time do not influence the result. A
// failed read returns its error before any comparison.
std::expected<CompareReport, exit::CliError> compare_with_export(const Loaded& loaded, const std::filesystem::path& file,
                                                                 std::uint64_t max_bytes) {
  auto read = read_observed(file, max_bytes);
  if (!read) return std::unexpected(std::move(read.error()));
  // Normalised with the project's own analyzer before use. The stitched figure in the summary and
  // the comparison both take this one result, so they describe the same data.
  const auto normalized = normalized_observed(*read, loaded.analyzer);
  const nuv_lineage::graph::ColumnGraph& graph = static_graph(loaded);
  Summary summary = loaded.summary();
  // Replaces whatever the loaded summary said about observed lineage, so the report names the file
  // that was really compared.
  summary.observed = ObservedSummary{file, graph.stitched_by(normalized), false};
  return compared(std::move(summary), graph, normalized);
}

void CompareReport::write_json(nuv_core::json::Writer& out) const {
  out.begin_object();
  out.key("summary");
  summary.write_json(out);
  out.key("records").unsigned_integer(records);
  out.key("skipped").unsigned_integer(skipped);
  // The time range is left out when unknown, whereas precision and recall are always written, as
  // null if need be.
  if (observed_between) {
    out.key("observed_between").begin_array().string(observed_between->first).string(observed_between->second).end_array();
  }
  out.key("precision");
  write_figure(out, precision);
  out.key("recall");
  write_figure(out, recall);
  out.key("comparison");
  nuv_lineage::observed::write_json(out, comparison);
  out.end_object();
}

// Goes from the whole to the detail: summary, project figures, one table row per model, then the
// missed edges and a hint where they apply.
view::ViewNode CompareReport::view() const {
  view::Stack stack;
  stack.nodes.push_back(view::ViewNode{view::Heading{"Static vs observed lineage"}});
  stack.nodes.push_back(summary_lines(summary));

  view::Fields figures;
  figures.pairs.emplace_back(
      "records", view::Spans{view::text(fmt::format(
                     "{} read, {} skipped (plain reads, file paths){}", records, skipped,
                     observed_between ? fmt::format(", {} .. {}", observed_between->first, observed_between->second)
                                      : std::string()))});
  // Direct matches and matches as row inputs are shown apart here, because precision counts only
  // the first kind and recall counts both.
  figures.pairs.emplace_back(
      "edges", view::Spans{view::text(fmt::format(
                   "{} matched, {} matched as row inputs, {} missed, {} not observed; {} target table(s) outside the project",
                   comparison.matched, comparison.matched_indirect, comparison.missing, comparison.unobserved,
                   comparison.outside_project))});
  figures.pairs.emplace_back(
      "precision", view::Spans{view::text(percent_text(precision) + " of predicted direct edges were observed")});
  figures.pairs.emplace_back("recall", view::Spans{view::text(percent_text(recall) + " of observed edges were predicted")});
  stack.nodes.push_back(view::ViewNode{std::move(figures)});

  view::Table table{std::nullopt, {"model", "verdict", "matched", "missed", "not observed"}, {}};
  table.rows.reserve(comparison.models.size());
  for (const ModelComparison& model : comparison.models) {
    const Verdict verdict = verdict_of(model.agreement);
    table.rows.push_back({{view::styled(model.node, view::SpanStyle::Code)},
                          {view::Span{std::string(verdict.text), verdict.style}},
                          {view::text(std::to_string(model.matched + model.matched_indirect))},
                          {view::text(std::to_string(model.missing.size()))},
                          {view::text(std::to_string(model.unobserved.size()))}});
  }
  stack.nodes.push_back(view::ViewNode{std::move(table)});

  const auto has_missing = [](const ModelComparison& model) { return !model.missing.empty(); };
  // Checked up front so that the heading appears only if at least one tree follows it. Models
  // without missed edges are skipped in the loop.
  if (std::any_of(comparison.models.begin(), comparison.models.end(), has_missing)) {
    stack.nodes.push_back(view::ViewNode{view::Heading{"Missed by static analysis"}});
    for (const ModelComparison& model : comparison.models) {
      if (has_missing(model)) stack.nodes.push_back(view::ViewNode{view::Tree{missed_tree(model)}});
    }
  }
  // One hint for the whole report, however many opaque models have observed lineage.
  if (std::any_of(comparison.models.begin(), comparison.models.end(),
                  [](const ModelComparison& model) { return model.agreement == Agreement::OpaqueObserved; })) {
    stack.nodes.push_back(view::ViewNode{view::Notice{
        view::NoticeLevel::Info,
        {view::text("opaque models with observed lineage can use it: pass --observed to other lineage commands (add "
                    "--trust-observed to let impact skip them)")}}});
  }
  return view::ViewNode{std::move(stack)};
}

// Uses the observed lineage that came with the load; compare_command makes that option required,
// so the file is already read when this handler starts.
std::expected<void, exit::CliError> run_compare(const Run& run) {
  return emit_report(run.context, compare_report(run.loaded));
}

}  // namespace nuv_cli::commands::lineage
