#pragma once
// What every step of a failure explanation reads: the input, the run's lookups, and the small
// texts several steps share (labels, run windows, joined names).

#include <nuv_state/failure/checks.hpp>
#include <nuv_state/failure/explain_failure.hpp>
#include <nuv_state/failure/input.hpp>

#include "failure/label.hpp"

#include <nuv_core/failure/builder.hpp>
#include <nuv_core/failure/text.hpp>

#include <span>
#include <string>
#include <string_view>

namespace nuv_state::failure {

using nuv_core::failure::EvidenceItem;
using nuv_core::failure::EvidenceSource;
using nuv_core::failure::ExplanationBuilder;
using nuv_core::failure::Suggestion;
using nuv_core::failure::Symptom;
using nuv_core::failure::Text;

struct Context {
  Context(const FailureInput& failure, const RunLookups& run_lookups);

  const FailureInput& input;
  const RunLookups& lookups;
  // The subject's index entry and recorded state, looked up once: the steps of one explanation
  // ask for them several times, and each search of a large project's tables costs cache misses.
  const catalogue::IndexedNode* subject_entry = nullptr;
  const nuv_core::state::NodeState* subject_state = nullptr;

  // `node_label` of the id, through the lookups.
  [[nodiscard]] std::string label(std::string_view id) const { return label_with(lookups.entry(id), input.index, id); }
  [[nodiscard]] const nuv_core::state::PlanEntry* entry(std::string_view id) const { return lookups.entry(id); }
  // The recorded state of the node in the snapshot the run started from, or none.
  [[nodiscard]] const nuv_core::state::NodeState* recorded(std::string_view id) const;
  // The node's summary in this run, or none (also without a run).
  [[nodiscard]] const run_events::NodeSummary* in_run(std::string_view id) const {
    return input.run == nullptr ? nullptr : lookups.run_node(id);
  }
  // The catalogue's pattern, when it recognised the error.
  [[nodiscard]] const catalogue::PatternMatch* match() const;
  [[nodiscard]] std::string_view engine() const { return input.catalogue.engine; }
  // The recognised symptom of the explanation being built: the pattern's, when there is one.
  [[nodiscard]] bool recognised_as(Symptom symptom) const {
    return match() != nullptr && match()->symptom == symptom;
  }
};

// An evidence item without data.
[[nodiscard]] EvidenceItem evidence_item(EvidenceSource source, Text text, bool confirms = false);
// "its last run", or "its last {} runs" with the count.
[[nodiscard]] Text run_window(std::size_t runs);
// The names as code, joined by the separator.
[[nodiscard]] Text joined_code(std::span<const std::string> names, std::string_view separator);
[[nodiscard]] bool has_reason(const nuv_core::state::PlanEntry& entry, nuv_core::state::ReasonCode code);
// Built for `code_changed`.
[[nodiscard]] bool built_for_code_change(const nuv_core::state::PlanEntry* entry);
// "Read {engine}'s message below and the full log.", without a command.
[[nodiscard]] Suggestion read_message_suggestion(std::string_view engine);
// The location of the subject from the index entry and the error's reported line.
void add_location(ExplanationBuilder& builder, const Context& context);
// What this failure kept from running: nodes blocked by it, and those whose last good state stays.
void add_impact(ExplanationBuilder& builder, const Context& context);
// The engine's own message, when there is an error.
void add_engine_message(ExplanationBuilder& builder, const Context& context);

// The subcategory's own headline, detail, evidence and suggestions, before the pattern's.
void add_symptom_details(ExplanationBuilder& builder, const Context& context, Symptom symptom);
// The subcategory's fixed suggestion, after the pattern's.
void add_symptom_suggestion(ExplanationBuilder& builder, Symptom symptom);

// A failed node's timing, code change, new upstream data and earlier runs.
void add_node_evidence(ExplanationBuilder& builder, const Context& context);

// The check's phrase, its model labelled through the context.
[[nodiscard]] Text phrase_of(const CheckDescription& description, const Context& context);
// The data-failure path of a check that ran and found failing rows.
[[nodiscard]] nuv_core::failure::ErrorExplanation explain_data_failure(const Context& context);
// A check's test description, tested model and history.
void add_check_evidence(ExplanationBuilder& builder, const Context& context, const CheckDescription& description);
// The suggestions to test the tested model again.
void add_test_again(ExplanationBuilder& builder, const Context& context, const CheckDescription& description,
                    bool recognised);
// Whether the check ran and found failing rows (rather than couldn't run).
[[nodiscard]] bool is_data_failure(const FailureInput& input);

}  // namespace nuv_state::failure
