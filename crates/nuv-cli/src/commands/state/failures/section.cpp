/*
 * Turns finished explanations into what the user sees: view nodes for the terminal and JSON for
 * reports. `section` puts one heading over a stack per explanation, and each stack is put together
 * from small builders that return rows or trees. Parts an explanation lacks are left out instead
 * of shown empty, which is why some builders return an optional. `failed_view` wraps the same
 * section in a command's own heading and outcome, while the JSON writers skip the view code and
 * pass each explanation to the core writer. Nothing is kept between calls.
 */
#include "commands/state/failures/failures.hpp"

#include <nuv_cli/commands/state/planner_input.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

namespace nuv_cli::commands::failures {

namespace {

using nuv_core::failure::Confidence;
using nuv_core::failure::ErrorExplanation;
using nuv_core::failure::EvidenceSource;
using nuv_core::failure::Text;
using present::view::Fields;
using present::view::Span;
using present::view::Spans;
using present::view::SpanStyle;
using present::view::Stack;
using present::view::styled;
using present::view::text;
using present::view::TreeItem;
using present::view::ViewNode;

// Only adds an "s", so it fits regular nouns such as "node" and "test". A count of 0 takes the
// plural form.
std::string plural(std::size_t count, std::string_view noun) {
  return count == 1 ? fmt::format("1 {}", noun) : fmt::format("{} {}s", count, noun);
}

// An explanation with a `check` counts as a test, any other as a node. Three failures of which one
// is a check give "Why 2 nodes and 1 test failed".
std::string heading_of(std::span<const ErrorExplanation> failures) {
  const std::size_t all = failures.size();
  const auto tests = static_cast<std::size_t>(
      std::count_if(failures.begin(), failures.end(), [](const ErrorExplanation& failure) { return failure.check.has_value(); }));
  // Comes first so that the two headings below can use a fixed plural: past this line there are at
  // least two failures. The empty case is handled by `section`, which returns before asking for a
  // heading.
  if (all == 1) return "Why it failed";
  if (tests == 0) return fmt::format("Why {} nodes failed", all);
  if (tests == all) return fmt::format("Why {} tests failed", all);
  return fmt::format("Why {} and {} failed", plural(all - tests, "node"), plural(tests, "test"));
}

// The text's parts, code as code and the rest in `plain_style` (none: unstyled).
Spans spans_of(const Text& value, std::optional<SpanStyle> plain_style) {
  Spans spans;
  for (const nuv_core::failure::TextPart& part : value.parts()) {
    if (part.is_code) {
      spans.push_back(styled(part.text, SpanStyle::Code));
    } else {
      spans.push_back(Span{part.text, plain_style});
    }
  }
  return spans;
}

// There is no `default`, so a compiler that warns about unhandled enumerators can point out a new
// source. Until it gets a case of its own, it would be labelled "nuv doctor".
std::string_view source_label(EvidenceSource source) {
  switch (source) {
    case EvidenceSource::Plan:
      return "plan";
    case EvidenceSource::Fingerprint:
      return "fingerprints";
    case EvidenceSource::ColumnLineage:
      return "column lineage";
    case EvidenceSource::Project:
      return "project";
    case EvidenceSource::SourceVersions:
      return "source versions";
    case EvidenceSource::RunHistory:
      return "run history";
    case EvidenceSource::RunStats:
      return "run stats";
    case EvidenceSource::Doctor:
      break;
  }
  return "nuv doctor";
}

// A value without a case falls through to the warning label, so an unknown confidence reads as the
// weakest one and not as a known pattern.
Span confidence_span(Confidence confidence) {
  switch (confidence) {
    case Confidence::KnownPatternWithEvidence:
      return styled("known pattern + evidence", SpanStyle::Emphasis);
    case Confidence::KnownPattern:
      return styled("known pattern", SpanStyle::Emphasis);
    case Confidence::NotRecognised:
      break;
  }
  return styled("not recognised", SpanStyle::Warning);
}

Fields headline_fields(const ErrorExplanation& failure) {
  Fields fields;
  // Decides whether the failure is shown as a test or as a node, by the same field `heading_of`
  // counts by, so rows and heading agree.
  if (failure.check) {
    fields.pairs.emplace_back("failed test", failed_check_spans(*failure.check));
  } else {
    fields.pairs.emplace_back("failed", Spans{styled(state_plan::display_name(failure.node), SpanStyle::Code)});
  }
  fields.pairs.emplace_back("what", spans_of(failure.headline, SpanStyle::Emphasis));
  fields.pairs.emplace_back("kind", Spans{text(failure.chip())});
  fields.pairs.emplace_back("confidence", Spans{confidence_span(failure.confidence)});
  return fields;
}

TreeItem evidence_tree(const ErrorExplanation& failure) {
  // When the error wasn't recognised, the evidence supports no conclusion, so the root presents it
  // as plain facts instead of reasons.
  TreeItem root{{styled(failure.confidence == Confidence::NotRecognised ? "what NUV knows" : "why NUV thinks so",
                        SpanStyle::Emphasis)},
                {}};
  for (const nuv_core::failure::EvidenceItem& item : failure.evidence) {
    Spans label = spans_of(item.text, std::nullopt);
    // The source follows its item in muted brackets, as in "some text  [run history]".
    label.push_back(styled(fmt::format("  [{}]", source_label(item.source)), SpanStyle::Muted));
    root.children.push_back({std::move(label), {}});
  }
  return root;
}

std::optional<Spans> where_spans(const nuv_core::failure::Location& location) {
  Spans spans;
  if (location.file) {
    // The line number is shown only together with a file.
    spans.push_back(styled(location.line ? fmt::format("{}:{}", *location.file, *location.line) : *location.file,
                           SpanStyle::Code));
  }
  std::string muted;
  // This line counts in the code that was run, not in the source file, so it is worded apart from
  // the `file:line` form.
  if (location.reported_line) muted = fmt::format("reported at line {} of the code it ran", *location.reported_line);
  if (location.compiled_file) {
    if (!muted.empty()) muted += " \u00b7 ";
    muted += fmt::format("compiled: {}", *location.compiled_file);
  }
  if (!muted.empty()) {
    if (!spans.empty()) spans.push_back(text("  "));
    spans.push_back(styled(std::move(muted), SpanStyle::Muted));
  }
  // A location may be present with none of these fields set; returning none lets the caller leave
  // out the whole row.
  if (spans.empty()) return std::nullopt;
  return spans;
}

std::string names_of(const std::vector<std::string>& ids) {
  std::vector<std::string> names;
  names.reserve(ids.size());
  for (const std::string& id : ids) names.push_back(state_plan::display_name(id));
  return fmt::format("{}", fmt::join(names, ", "));
}

// For blocked nodes a and b with only a kept: "blocks 2 downstream nodes (a, b were skipped). Last
// good builds are kept for a." If both are kept, the second sentence becomes "Their last good
// builds are kept."
std::string impact_text(const nuv_core::failure::Impact& impact) {
  const std::size_t blocked = impact.blocked.size();
  std::string line = fmt::format("blocks {} downstream node{} ({} {} skipped).", blocked, blocked == 1 ? "" : "s",
                                 names_of(impact.blocked), blocked == 1 ? "was" : "were");
  if (impact.kept.empty()) return line;
  // Compares counts, not ids, so the short wording relies on `kept` holding only nodes that are
  // also in `blocked`.
  if (impact.kept.size() == blocked) {
    line += blocked == 1 ? " Its last good build is kept." : " Their last good builds are kept.";
  } else {
    line += fmt::format(" Last good builds are kept for {}.", names_of(impact.kept));
  }
  return line;
}

std::optional<Fields> place_fields(const ErrorExplanation& failure) {
  Fields fields;
  if (failure.location) {
    // Two checks are needed, since `where_spans` can return none even for a location that is
    // present.
    if (std::optional<Spans> where = where_spans(*failure.location)) fields.pairs.emplace_back("where", std::move(*where));
  }
  if (failure.impact) fields.pairs.emplace_back("impact", Spans{text(impact_text(*failure.impact))});
  if (fields.pairs.empty()) return std::nullopt;
  return fields;
}

TreeItem suggestion_tree(const ErrorExplanation& failure) {
  TreeItem root{{styled("what to try", SpanStyle::Emphasis)}, {}};
  std::size_t number = 0;
  for (const nuv_core::failure::Suggestion& suggestion : failure.suggestions) {
    // The number goes up before it is printed, so the list starts at 1.
    Spans label{text(fmt::format("{}. ", ++number))};
    // `spans_of` returns a fresh value that lives as long as the loop, so its spans can be moved
    // out.
    for (Span& span : spans_of(suggestion.text, std::nullopt)) label.push_back(std::move(span));
    TreeItem item{std::move(label), {}};
    // Commands become children of their suggestion, one per line. The "$ " is added for display
    // only and isn't part of the command.
    for (const std::string& command : suggestion.commands) {
      item.children.push_back({{styled(fmt::format("$ {}", command), SpanStyle::Code)}, {}});
    }
    root.children.push_back(std::move(item));
  }
  return root;
}

Fields engine_fields(const nuv_core::failure::EngineMessage& message) {
  Fields fields;
  // The note about removed values is fixed text. Nothing is stripped from the message here, so it
  // has to arrive with literals and SQL already taken out.
  fields.pairs.emplace_back(fmt::format("{} said", message.engine),
                            Spans{text(message.message), styled("  Literal values and SQL removed.", SpanStyle::Muted)});
  if (message.details_at) fields.pairs.emplace_back("full text", Spans{styled(*message.details_at, SpanStyle::Code)});
  return fields;
}

// The order of the pushes is the order on screen: what failed, the detail, the reasons, the place
// and impact, what to try, and last the engine's own words. Only the headline is there for every
// failure.
Stack explanation_stack(const ErrorExplanation& failure) {
  Stack stack;
  stack.nodes.push_back({headline_fields(failure)});
  if (failure.detail) stack.nodes.push_back({present::view::Line{spans_of(*failure.detail, std::nullopt)}});
  if (!failure.evidence.empty()) stack.nodes.push_back({present::view::Tree{evidence_tree(failure)}});
  if (std::optional<Fields> place = place_fields(failure)) stack.nodes.push_back({std::move(*place)});
  if (!failure.suggestions.empty()) stack.nodes.push_back({present::view::Tree{suggestion_tree(failure)}});
  if (failure.engine_message) stack.nodes.push_back({engine_fields(*failure.engine_message)});
  return stack;
}

}  // namespace

std::vector<ViewNode> section(std::span<const ErrorExplanation> failures) {
  std::vector<ViewNode> nodes;
  // No failures means no heading either, so callers can append the result without checking first.
  if (failures.empty()) return nodes;
  // One more than the failures, for the heading.
  nodes.reserve(failures.size() + 1);
  nodes.push_back({present::view::Heading{heading_of(failures)}});
  for (const ErrorExplanation& failure : failures) nodes.push_back({explanation_stack(failure)});
  return nodes;
}

void write_failures(nuv_core::json::Writer& out, std::span<const ErrorExplanation> failures) {
  if (failures.empty()) return;
  // Writes a member, not a whole value, so the caller must have an object open in the writer.
  out.key("failures").begin_array();
  for (const ErrorExplanation& failure : failures) nuv_core::failure::write_json(out, failure);
  out.end_array();
}

void FailedBeforeRunning::write_json(nuv_core::json::Writer& out) const {
  out.begin_object();
  out.key("outcome").string("failed_before_running");
  // Unlike `write_failures`, this writes the key even for an empty list, so readers of this report
  // can count on finding the array.
  out.key("failures").begin_array();
  for (const ErrorExplanation& failure : failures) nuv_core::failure::write_json(out, failure);
  out.end_array();
  out.end_object();
}

ViewNode failed_view(const FailedBeforeRunning& report, std::string_view heading) {
  Stack stack;
  stack.nodes.push_back({present::view::Heading{std::string(heading)}});
  Fields fields;
  fields.pairs.emplace_back(
      "outcome", Spans{styled("failed before any node ran: nothing was built or recorded", SpanStyle::Error)});
  stack.nodes.push_back({std::move(fields)});
  // The section's nodes are moved into the same stack, not nested in one of their own, so its
  // heading sits level with the outcome. Without failures the view ends at the outcome.
  for (ViewNode& node : section(report.failures)) stack.nodes.push_back(std::move(node));
  return {std::move(stack)};
}

}  // namespace nuv_cli::commands::failures
