#include <nuv_state/failure/explain_failure.hpp>

#include "failure/context.hpp"

#include <nuv_core/failure/code.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <optional>

namespace nuv_state::failure {
namespace {

using nuv_core::failure::Category;
using nuv_core::failure::ErrorExplanation;

constexpr std::string_view k_unrecognised =
    "NUV doesn't recognise this error, so it won't guess the cause. Here is what it does know.";

void add_doctor_evidence(ExplanationBuilder& builder, const Context& context) {
  const catalogue::PatternMatch* match = context.match();
  for (const DoctorFinding& finding : context.input.doctor_checks) {
    EvidenceItem item = evidence_item(EvidenceSource::Doctor,
                                      Text()
                                          .plain("Check ")
                                          .code(finding.check)
                                          .plain(" (")
                                          .plain(nuv_core::diagnostic::to_string(finding.status))
                                          .plain("): ")
                                          .append(finding.message),
                                      match != nullptr && finding.bears_on == match->symptom);
    item.with_data(nuv_core::failure::DoctorCheck{
        nuv_core::failure::is_code(finding.check) ? finding.check : std::string(nuv_core::failure::k_name_hidden),
        finding.status});
    builder.evidence(std::move(item));
  }
}

// Read the message when nothing was recognised, then retry what failed when a retry record
// exists, or run the command again when nothing ran.
void add_node_suggestions(ExplanationBuilder& builder, const Context& context) {
  const FailureInput& input = context.input;
  const bool recognised = context.match() != nullptr;
  if (!recognised) builder.suggest(read_message_suggestion(context.engine()));
  const bool transient = context.recognised_as(Symptom::QueryTimeout) || context.recognised_as(Symptom::LockConflict) ||
                         context.recognised_as(Symptom::WarehouseUnavailable);
  if (input.retry) {
    Suggestion retry(Text().plain(transient || !recognised ? "If it may be transient (timeouts, locks), retry what failed:"
                                                           : "Then retry what failed:"));
    if (input.state_db) {
      retry.with_command("nuv state retry --failed --state-db {}", {std::string(*input.state_db)});
    } else {
      retry.with_command("nuv state retry --failed", {});
    }
    builder.suggest(std::move(retry));
  } else if (!input.ran) {
    builder.suggest(Suggestion(Text().plain("Then run the same command again: nothing was built or recorded.")));
  }
}

ErrorExplanation explain_general(const Context& context) {
  const FailureInput& input = context.input;
  const bool check_frame = input.check != nullptr;
  const catalogue::PatternMatch* match = context.match();
  Category category = input.classification.category();
  if (check_frame && match == nullptr && input.error == nullptr) category = Category::TestFailure;
  const std::string subject = check_frame ? nuv_core::failure::check_handle(input.subject) : std::string(input.subject);
  ExplanationBuilder builder(subject, category);

  std::optional<CheckDescription> description;
  if (check_frame) {
    description = describe_check(input.subject, input.check->covers, input.index);
    builder.check(description->failed_check(input.check->covers));
  }
  if (match == nullptr) {
    builder.detail(Text().plain(k_unrecognised));
  } else {
    if (check_frame) {
      builder.detail(phrase_of(*description, context).plain(" couldn't run, so it says nothing about the data yet."));
    }
    builder.recognised({input.catalogue.name, input.catalogue.version, match->id}, match->symptom);
    add_symptom_details(builder, context, match->symptom);
    for (const Suggestion& suggestion : match->suggestions) builder.suggest(suggestion);
    add_symptom_suggestion(builder, match->symptom);
  }
  add_doctor_evidence(builder, context);
  if (check_frame) {
    add_check_evidence(builder, context, *description);
  } else {
    add_node_evidence(builder, context);
  }
  add_location(builder, context);
  if (check_frame) {
    add_test_again(builder, context, *description, match != nullptr);
  } else {
    add_node_suggestions(builder, context);
  }
  add_impact(builder, context);
  add_engine_message(builder, context);
  return std::move(builder).build();
}

}  // namespace

const nuv_core::state::NodeState* Context::recorded(std::string_view id) const {
  if (input.snapshot == nullptr) return nullptr;
  auto found = input.snapshot->nodes.find(id);
  return found == input.snapshot->nodes.end() ? nullptr : &found->second;
}

const catalogue::PatternMatch* Context::match() const {
  const auto* recognised = std::get_if<catalogue::Recognised>(&input.classification.value);
  return recognised == nullptr ? nullptr : &recognised->match;
}

EvidenceItem evidence_item(EvidenceSource source, Text text, bool confirms) {
  EvidenceItem item;
  item.source = source;
  item.text = std::move(text);
  item.confirms = confirms;
  return item;
}

Text run_window(std::size_t runs) {
  return Text().plain(runs == 1 ? std::string("its last run") : fmt::format("its last {} runs", runs));
}

Text joined_code(std::span<const std::string> names, std::string_view separator) {
  Text text;
  for (std::size_t at = 0; at < names.size(); ++at) {
    if (at > 0) text.plain(separator);
    text.code(names[at]);
  }
  return text;
}

bool has_reason(const nuv_core::state::PlanEntry& entry, nuv_core::state::ReasonCode code) {
  return std::any_of(entry.reasons.begin(), entry.reasons.end(),
                     [code](const nuv_core::state::Reason& reason) { return reason.code == code; });
}

bool built_for_code_change(const nuv_core::state::PlanEntry* entry) {
  return entry != nullptr && entry->action == nuv_core::state::PlanAction::Build &&
         has_reason(*entry, nuv_core::state::ReasonCode::CodeChanged);
}

Suggestion read_message_suggestion(std::string_view engine) {
  return Suggestion(Text().plain("Read ").plain(engine).plain("'s message below and the full log."));
}

void add_location(ExplanationBuilder& builder, const Context& context) {
  const FailureInput& input = context.input;
  nuv_core::failure::Location location;
  const catalogue::IndexedNode* entry = nullptr;
  if (input.index != nullptr) {
    auto found = input.index->nodes.find(input.subject);
    if (found != input.index->nodes.end()) entry = &found->second;
  }
  if (entry != nullptr && entry->file) {
    location = nuv_core::failure::Location::in_file(*entry->file);
    // Only a macro the compile of this very project found undefined, called once, has a line
    // worth pointing at; a line without its file says nothing.
    if (location.file && context.recognised_as(Symptom::UnknownMacro) && input.artifacts_from_run &&
        entry->undefined_calls.size() == 1) {
      location.line = entry->undefined_calls.front().line;
    }
  }
  std::optional<std::uint32_t> reported;
  if (input.error != nullptr) reported = input.error->line;
  location.compiled(entry != nullptr && entry->compiled_file ? std::optional<std::string_view>(*entry->compiled_file)
                                                              : std::nullopt,
                    reported);
  builder.location(std::move(location));
}

void add_impact(ExplanationBuilder& builder, const Context& context) {
  const FailureInput& input = context.input;
  if (input.run == nullptr) return;
  const RunLookups& lookups = context.lookups;
  std::vector<std::uint32_t> blocked_positions(lookups.blocked_by(input.subject).begin(),
                                               lookups.blocked_by(input.subject).end());

  // Skipped nodes that name no blocker count when they are downstream of the failure in the plan.
  // The walk stops as soon as every such node has been reached.
  const std::size_t skips = lookups.unexplained_skip_count();
  if (skips != 0) {
    std::vector<std::uint8_t> downstream(lookups.entry_count(), 0);
    std::vector<std::uint32_t> stack;
    std::size_t skips_reached = 0;
    auto reach = [&](std::span<const std::uint32_t> readers) {
      for (std::uint32_t position : readers) {
        if (downstream[position] != 0) continue;
        downstream[position] = 1;
        stack.push_back(position);
        const std::span<const std::uint32_t> skipped = lookups.unexplained_skips_at(position);
        blocked_positions.insert(blocked_positions.end(), skipped.begin(), skipped.end());
        skips_reached += skipped.size();
      }
    };
    if (input.check != nullptr) {
      for (const std::string& covered : input.check->covers) reach(lookups.readers_of(covered));
    } else {
      reach(lookups.readers_of(input.subject));
    }
    while (!stack.empty() && skips_reached < skips) {
      const std::uint32_t position = stack.back();
      stack.pop_back();
      reach(lookups.readers_at(position));
    }
  }

  // In byte order of the names, each name once, so the builder finds the lists sorted: the
  // names' places in the run's name order sort as plain numbers.
  std::vector<std::uint32_t> ranks;
  ranks.reserve(blocked_positions.size());
  for (std::uint32_t position : blocked_positions) ranks.push_back(lookups.name_rank(position));
  std::sort(ranks.begin(), ranks.end());
  ranks.erase(std::unique(ranks.begin(), ranks.end()), ranks.end());
  std::vector<std::string> blocked;
  std::vector<std::string> kept;
  blocked.reserve(ranks.size());
  for (std::uint32_t rank : ranks) {
    const std::uint32_t position = lookups.position_of_rank(rank);
    const std::string& name = input.run->nodes[position].node;
    blocked.push_back(name);
    if (lookups.is_recorded(position)) kept.push_back(name);
  }
  builder.impact(std::move(blocked), std::move(kept));
}

void add_engine_message(ExplanationBuilder& builder, const Context& context) {
  const run_events::ErrorSummary* error = context.input.error;
  if (error == nullptr) return;
  builder.engine_message(nuv_core::failure::EngineMessage::make(
      context.engine(), error->kind ? std::optional<std::string_view>(*error->kind) : std::nullopt, error->message,
      error->details_at ? std::optional<std::string_view>(*error->details_at) : std::nullopt));
}

ErrorExplanation explain_failure(const FailureInput& input) {
  std::optional<RunLookups> own;
  const RunLookups* lookups = input.lookups;
  if (lookups == nullptr || !lookups->made_for(input.plan, input.run, input.earlier_runs, input.index, input.snapshot)) {
    own.emplace(input.plan, input.run, input.earlier_runs, input.index, input.snapshot);
    lookups = &*own;
  }
  const Context context{input, *lookups};
  if (is_data_failure(input)) return explain_data_failure(context);
  return explain_general(context);
}

}  // namespace nuv_state::failure
