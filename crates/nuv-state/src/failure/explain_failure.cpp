/*
 * Builds the explanation of one failure. explain_failure finds or makes the run's lookups, joins
 * them with the input in a Context, and sends a check that found failing rows to
 * explain_data_failure and everything else to explain_general. The general path passes one
 * ExplanationBuilder through its steps in a fixed order and builds the result at the end. A
 * Context holds references and pointers into its input, so the input and the lookups must outlive
 * it.
 */
#include <nuv_state/failure/explain_failure.hpp>

#include "failure/context.hpp"

#include <nuv_core/failure/code.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <bit>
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
    // A finding confirms the explanation only when the catalogue recognised a symptom and the
    // finding bears on that same symptom. Other findings are still listed, just not as
    // confirmation.
    EvidenceItem item = evidence_item(EvidenceSource::Doctor,
                                      Text()
                                          .plain("Check ")
                                          .code(finding.check)
                                          .plain(" (")
                                          .plain(nuv_core::diagnostic::to_string(finding.status))
                                          .plain("): ")
                                          .append(finding.message),
                                      match != nullptr && finding.bears_on == match->symptom);
    // The data carries the check's name only when is_code accepts it, and k_name_hidden otherwise.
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
    // A timeout, a lock conflict or an unavailable warehouse may pass without a change, and an
    // unrecognised error might, so these get the conditional wording. Other recognised symptoms
    // get "Then retry", which follows on from the suggestions added before it.
    Suggestion retry(Text().plain(transient || !recognised ? "If it may be transient (timeouts, locks), retry what failed:"
                                                           : "Then retry what failed:"));
    if (input.state_db) {
      retry.with_command("nuv state retry --failed --state-db {}", {std::string(*input.state_db)});
    } else {
      retry.with_command("nuv state retry --failed", {});
    }
    builder.suggest(std::move(retry));
  } else if (!input.ran) {
    // Reached only without a retry record and when nothing ran. A run that did start but left no
    // record gets neither suggestion.
    builder.suggest(Suggestion(Text().plain("Then run the same command again: nothing was built or recorded.")));
  }
}

// Explains a failed node, or a check that couldn't run. The order of the calls matters: for a
// recognised error the symptom's own details go in before the pattern's suggestions, the symptom's
// fixed suggestion after them, and the advice to retry or test again later still.
ErrorExplanation explain_general(const Context& context) {
  const FailureInput& input = context.input;
  const bool check_frame = input.check != nullptr;
  const catalogue::PatternMatch* match = context.match();
  Category category = input.classification.category();
  // A check with no recognised pattern and no error overrides the classification's category and
  // counts as a test failure.
  if (check_frame && match == nullptr && input.error == nullptr) category = Category::TestFailure;
  // Only the finished explanation carries the check's handle. Searches in the index, plan and run
  // keep using the full input.subject.
  const std::string subject = check_frame ? nuv_core::failure::check_handle(input.subject) : std::string(input.subject);
  ExplanationBuilder builder(subject, category);

  // Filled exactly when check_frame is true, so each dereference below must stay behind that same
  // flag.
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

namespace {

// The lookups answer first for a node in the run, and a null inside their optional is final: the
// node is in the run but has no recorded state. Only an empty optional, for a node outside the run
// or when there is no run, leads to a search of the snapshot.
const nuv_core::state::NodeState* recorded_state(const FailureInput& input, const RunLookups& lookups,
                                                 std::string_view id) {
  if (input.snapshot == nullptr) return nullptr;
  if (const std::optional<const nuv_core::state::NodeState*> in_run = lookups.recorded_in_run(id)) return *in_run;
  auto found = input.snapshot->nodes.find(id);
  return found == input.snapshot->nodes.end() ? nullptr : &found->second;
}

}  // namespace

// Either subject pointer stays null when its source is missing or doesn't list the subject. Both
// point into the index and the snapshot, which must not change while the Context is in use.
Context::Context(const FailureInput& failure, const RunLookups& run_lookups)
    : input(failure), lookups(run_lookups), subject_state(recorded_state(failure, run_lookups, failure.subject)) {
  if (input.index != nullptr) {
    auto found = input.index->nodes.find(input.subject);
    if (found != input.index->nodes.end()) subject_entry = &found->second;
  }
}

const nuv_core::state::NodeState* Context::recorded(std::string_view id) const {
  // The constructor's answer stands even when it is null, so a subject without a recorded state
  // isn't searched for again.
  if (id == input.subject) return subject_state;
  return recorded_state(input, lookups, id);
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
  // The null test lets callers pass the result of a plan lookup directly. A CodeChanged reason
  // alone isn't enough: the plan must also have chosen to build the node.
  return entry != nullptr && entry->action == nuv_core::state::PlanAction::Build &&
         has_reason(*entry, nuv_core::state::ReasonCode::CodeChanged);
}

Suggestion read_message_suggestion(std::string_view engine) {
  return Suggestion(Text().plain("Read ").plain(engine).plain("'s message below and the full log."));
}

void add_location(ExplanationBuilder& builder, const Context& context) {
  const FailureInput& input = context.input;
  nuv_core::failure::Location location;
  const catalogue::IndexedNode* entry = context.subject_entry;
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
  // The line the engine reported goes with the compiled file, apart from location.line, which
  // refers to the project's own file.
  if (input.error != nullptr) reported = input.error->line;
  location.compiled(entry != nullptr && entry->compiled_file ? std::optional<std::string_view>(*entry->compiled_file)
                                                              : std::nullopt,
                    reported);
  builder.location(std::move(location));
}

void add_impact(ExplanationBuilder& builder, const Context& context) {
  const FailureInput& input = context.input;
  // Without a run no impact is set at all, unlike the explicit empty impact below for a run in
  // which nothing was blocked.
  if (input.run == nullptr) return;
  const RunLookups& lookups = context.lookups;
  // The blocked nodes are marked by their places in the run's name order, so reading the marks
  // in order gives the names sorted and each once, with no sort per failure.
  std::vector<std::uint64_t> blocked_ranks((lookups.rank_count() + 63) / 64, 0);
  std::size_t blocked_count = 0;
  auto mark = [&](std::uint32_t run_position) {
    const std::uint32_t rank = lookups.name_rank(run_position);
    // One bit per rank, 64 to a word: rank 70 is bit 6 of word 1. The count grows only when a bit
    // is first set, so a node found both by its blocker and by the walk counts once.
    std::uint64_t& word = blocked_ranks[rank / 64];
    const std::uint64_t bit = std::uint64_t{1} << (rank % 64);
    if ((word & bit) == 0) ++blocked_count;
    word |= bit;
  };
  for (std::uint32_t position : lookups.blocked_by(input.subject)) mark(position);

  // Skipped nodes that name no blocker count when they are downstream of the failure in the plan.
  // The walk stops as soon as every such node has been reached.
  const std::size_t skips = lookups.unexplained_skip_count();
  if (skips != 0) {
    // One bit per plan position, set before the position goes on the stack. Each position is
    // therefore expanded at most once, and the walk ends even if the dependencies form a loop.
    std::vector<std::uint64_t> downstream((lookups.entry_count() + 63) / 64, 0);
    std::vector<std::uint32_t> stack;
    std::size_t skips_reached = 0;
    auto reach = [&](std::span<const std::uint32_t> readers) {
      for (std::uint32_t position : readers) {
        std::uint64_t& word = downstream[position / 64];
        const std::uint64_t bit = std::uint64_t{1} << (position % 64);
        if ((word & bit) != 0) continue;
        word |= bit;
        stack.push_back(position);
        const std::span<const std::uint32_t> skipped = lookups.unexplained_skips_at(position);
        for (std::uint32_t run_position : skipped) mark(run_position);
        skips_reached += skipped.size();
      }
    };
    // A check's failure holds back the readers of the nodes it covers, so the walk starts from
    // each of those. A node's failure starts from its own readers.
    if (input.check != nullptr) {
      for (const std::string& covered : input.check->covers) reach(lookups.readers_of(covered));
    } else {
      reach(lookups.readers_of(input.subject));
    }
    // Every position is reached once, so its skipped nodes are added to skips_reached once and the
    // comparison with the total is exact. With 3 such skips in the run, the walk ends when the
    // third is reached, however many positions are still on the stack.
    while (!stack.empty() && skips_reached < skips) {
      const std::uint32_t position = stack.back();
      stack.pop_back();
      reach(lookups.readers_at(position));
    }
  }
  if (blocked_count == 0) {
    builder.impact({}, {});
    return;
  }

  std::vector<std::string> blocked;
  std::vector<std::string> kept;
  blocked.reserve(blocked_count);
  kept.reserve(blocked_count);
  for (std::size_t at = 0; at < blocked_ranks.size(); ++at) {
    // Clearing the lowest set bit each time visits the ranks in rising order. A word of binary
    // 10100 at index 1 gives ranks 66 and 68, so both lists come out sorted by name.
    for (std::uint64_t word = blocked_ranks[at]; word != 0; word &= word - 1) {
      const auto rank = static_cast<std::uint32_t>(at * 64 + static_cast<std::size_t>(std::countr_zero(word)));
      const std::string_view name = lookups.name_at_rank(rank);
      blocked.emplace_back(name);
      // The kept names are those blocked nodes that have a recorded state, so kept is a subset of
      // blocked and the one reserve size suits both.
      if (lookups.is_recorded_at_rank(rank)) kept.emplace_back(name);
    }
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

// A caller explaining several failures of one run can pass the same lookups each time and pay for
// the tables once. Lookups built from other inputs are ignored, because their positions would
// point at the wrong entries.
ErrorExplanation explain_failure(const FailureInput& input) {
  std::optional<RunLookups> own;
  const RunLookups* lookups = input.lookups;
  if (lookups == nullptr || !lookups->made_for(input.plan, input.run, input.earlier_runs, input.index, input.snapshot)) {
    // own is declared outside this block so that the tables live until the explanation is
    // returned; the Context keeps only a reference to them.
    own.emplace(input.plan, input.run, input.earlier_runs, input.index, input.snapshot);
    lookups = &*own;
  }
  const Context context(input, *lookups);
  if (is_data_failure(input)) return explain_data_failure(context);
  return explain_general(context);
}

}  // namespace nuv_state::failure
