// Evidence about a failed node that tells what broke in this run from what was broken before:
// when it failed and after how long, whether its code changed since its last good build, which
// sources it reads have new data since then, and how it fared in earlier runs. None of it
// confirms a recognised pattern, and none carries data.

#include "failure/context.hpp"

#include <nuv_state/failure/duration_text.hpp>

#include <nuv_core/failure/code.hpp>

#include <fmt/format.h>

namespace nuv_state::failure {
namespace {

using nuv_core::state::PlanAction;
using nuv_sdk::contracts::run_events::NodeRunStatus;
using nuv_sdk::contracts::run_events::NodeSummary;

// Caps the runs that count, not the runs looked at: a run where the node is absent or has no final
// status leaves its slot to a later entry of the list.
constexpr std::size_t k_earlier_runs_taken = 5;

// Joins two optional parts, how long the node took and the phase it failed in, into one sentence.
// Either can stand alone; with neither, no evidence is added.
void add_timing(ExplanationBuilder& builder, const Context& context) {
  const FailureInput& input = context.input;
  std::optional<std::string_view> phase;
  if (input.ran) {
    if (input.node == nullptr) return;
    // Execution time is tested first, so a node with both times is reported as failing during
    // execution; compile time counts only when no execution time was recorded.
    if (input.node->stats.execute_ms) {
      phase = "during execution (compile succeeded)";
    } else if (input.node->stats.compile_ms) {
      phase = "while compiling";
    }
  } else {
    phase = "while the project was compiled, before anything ran";
  }
  std::optional<std::uint64_t> took;
  if (input.node != nullptr) took = input.node->stats.took_ms();
  std::string text;
  if (took && phase) {
    text = fmt::format("It failed after {}, {}.", duration_text(*took), *phase);
  } else if (took) {
    text = fmt::format("It failed after {}.", duration_text(*took));
  } else if (phase) {
    text = fmt::format("It failed {}.", *phase);
  } else {
    return;
  }
  builder.evidence(evidence_item(EvidenceSource::RunStats, Text().plain(text)));
}

// Needs both the plan's entry and the recorded state, whose run_id names the last successful build
// in the text. A changed node also lists its changed components when the plan gives them; an
// unchanged one needs both digests present and equal. In other cases, such as a missing digest, it
// stays silent rather than claim the code is the same.
void add_code_change(ExplanationBuilder& builder, const Context& context) {
  const nuv_core::state::PlanEntry* entry = context.entry(context.input.subject);
  const nuv_core::state::NodeState* state = context.recorded(context.input.subject);
  if (entry == nullptr || state == nullptr) return;
  const std::string_view run = short_run_id(state->run_id);
  Text text;
  if (built_for_code_change(entry)) {
    text.plain("Its code changed since its last successful build");
    if (!entry->changed_components.empty()) text.plain(" (").append(joined_code(entry->changed_components, ", ")).plain(")");
    text.plain(", in run ").code(run).plain(".");
  } else if (entry->before && entry->after && *entry->before == *entry->after) {
    text.plain("Its code didn't change since its last successful build, in run ").code(run).plain(".");
  } else {
    return;
  }
  builder.evidence(evidence_item(EvidenceSource::Fingerprint, std::move(text)));
}

void add_new_data(ExplanationBuilder& builder, const Context& context) {
  const nuv_core::state::PlanEntry* entry = context.entry(context.input.subject);
  const nuv_core::state::NodeState* state = context.recorded(context.input.subject);
  if (entry == nullptr || state == nullptr) return;
  for (const nuv_core::state::Evidence& evidence : entry->evidence) {
    if (evidence.kind != "source_data_version" || !evidence.value) continue;
    auto input = state->inputs.find(evidence.subject);
    // A source with no version recorded at the last build has nothing to compare against, so no
    // claim of new data is made for it.
    if (input == state->inputs.end() || !input->second) continue;
    const std::string& recorded = input->second->value;
    const std::string& current = *evidence.value;
    if (recorded == current) continue;
    Text text = Text().plain("Upstream ").code(context.label(evidence.subject)).plain(" has new data since then");
    // The versions are printed only when both pass is_code; otherwise the sentence still says
    // there is new data but leaves the values out.
    if (nuv_core::failure::is_code(recorded) && nuv_core::failure::is_code(current)) {
      text.plain(" (version ").code(recorded).plain(" → ").code(current).plain(").");
    } else {
      text.plain(".");
    }
    builder.evidence(evidence_item(EvidenceSource::SourceVersions, std::move(text)));
  }
}

// Unknown counts as an outcome too, so such a run takes a slot and rules out the "built fine"
// sentence, which needs Success in every run taken.
bool is_final(NodeRunStatus status) {
  return status == NodeRunStatus::Success || status == NodeRunStatus::Error || status == NodeRunStatus::Skipped ||
         status == NodeRunStatus::Unknown;
}

// Message and kind must both match exactly, so an error whose text carries a changing part, such
// as a row count, counts as a different failure.
bool same_error(const run_events::ErrorSummary& earlier, const run_events::ErrorSummary& now) {
  return earlier.message == now.message && earlier.kind == now.kind;
}

// Gathers earlier runs in list order, then makes at most one claim. A repeat of the current error
// wins: two matches among five runs give "It failed the same way in 2 of" and the window of five.
// Without a match, history is mentioned only if every run taken succeeded, so a mix of successes
// and other failures adds nothing.
void add_earlier_runs(ExplanationBuilder& builder, const Context& context) {
  const FailureInput& input = context.input;
  struct Taken {
    const NodeSummary* node;
    const std::optional<std::string>* run_id;
  };
  std::vector<Taken> taken;
  for (std::size_t run = 0; run < input.earlier_runs.size() && taken.size() < k_earlier_runs_taken; ++run) {
    const NodeSummary* node = context.lookups.earlier_node(run, input.subject);
    if (node != nullptr && is_final(node->stats.status)) taken.push_back({node, &input.earlier_runs[run].run_id});
  }
  if (taken.empty()) return;
  if (input.error != nullptr) {
    const std::size_t same = static_cast<std::size_t>(std::count_if(taken.begin(), taken.end(), [&](const Taken& run) {
      return run.node->stats.status == NodeRunStatus::Error && run.node->stats.error &&
             same_error(*run.node->stats.error, *input.error);
    }));
    if (same > 0) {
      builder.evidence(evidence_item(EvidenceSource::RunHistory, Text()
                                                               .plain(fmt::format("It failed the same way in {} of ", same))
                                                               .append(run_window(taken.size()))
                                                               .plain(".")));
      return;
    }
  }
  // taken can't be empty here, which matters because all_of is true for an empty range.
  const bool all_built =
      std::all_of(taken.begin(), taken.end(), [](const Taken& run) { return run.node->stats.status == NodeRunStatus::Success; });
  if (!all_built) return;
  // The one earlier run that built the node is the build the recorded state holds: saying it
  // built fine there adds nothing the code-change evidence doesn't already say.
  if (taken.size() == 1 && *taken.front().run_id) {
    const nuv_core::state::NodeState* state = context.recorded(input.subject);
    if (state != nullptr && state->run_id == **taken.front().run_id) return;
  }
  builder.evidence(
      evidence_item(EvidenceSource::RunHistory, Text().plain("It built fine in ").append(run_window(taken.size())).plain(".")));
}

}  // namespace

void add_node_evidence(ExplanationBuilder& builder, const Context& context) {
  add_timing(builder, context);
  add_code_change(builder, context);
  add_new_data(builder, context);
  add_earlier_runs(builder, context);
}

}  // namespace nuv_state::failure
