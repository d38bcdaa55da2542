#pragma once
// Assembles an ErrorExplanation under fixed rules. Every operation returns the builder so calls
// chain; none fails, and `build` always gives an explanation.

#include <nuv_core/failure/explanation.hpp>

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace nuv_core::failure {

class ExplanationBuilder {
 public:
  // A node id that is not code-like becomes "[node hidden]"; the headline starts as the
  // category's default, confidence as not recognised.
  ExplanationBuilder(std::string_view node, Category category);

  // Sets pattern and symptom; the headline becomes the symptom's.
  ExplanationBuilder& recognised(RecognisedPattern pattern, Symptom symptom);
  // Replaces the headline, but only once recognised; otherwise the text is dropped.
  ExplanationBuilder& headline(Text text);
  // Sets the check; when not recognised in the test-failure or unknown category the headline
  // becomes "A test failed".
  ExplanationBuilder& check(FailedCheck failed_check);
  ExplanationBuilder& detail(Text text);
  // Appends the item unless one with the same text is there already.
  ExplanationBuilder& evidence(EvidenceItem item);
  // Appends the suggestion unless one with the same text is there already.
  ExplanationBuilder& suggest(Suggestion suggestion);
  // Sorts both lists, drops repeats, keeps only kept nodes that are blocked; no blocked node
  // clears the impact.
  ExplanationBuilder& impact(std::vector<std::string> blocked, std::vector<std::string> kept);
  // A location with neither file nor compiled file is kept only with a reported line; without
  // one the location is cleared.
  ExplanationBuilder& location(Location place);
  ExplanationBuilder& engine_message(EngineMessage message);

  // Not recognised: no symptom and no confirming evidence. Recognised: confidence by whether
  // any item confirms. Confirming items come first, in their order.
  [[nodiscard]] ErrorExplanation build() const&;
  [[nodiscard]] ErrorExplanation build() &&;

 private:
  ErrorExplanation draft_;
  std::unordered_set<std::string> evidence_texts_;    // texts of draft_.evidence
  std::unordered_set<std::string> suggestion_texts_;  // texts of draft_.suggestions
};

}  // namespace nuv_core::failure
