/*
 * Gathers the parts of an error explanation in a draft and puts them into a consistent final form
 * on build. The setters replace or append to the draft, while duplicate evidence and suggestions
 * are dropped by their text as they arrive. Confidence is not set by the caller: it is derived at
 * the end from whether a pattern was recognised and whether some evidence confirms it. Call order
 * matters for the headline, because recognising a pattern overwrites it and a custom one is
 * accepted only afterwards.
 */
#include <nuv_core/failure/builder.hpp>

#include <nuv_core/failure/code.hpp>

#include <algorithm>
#include <functional>

namespace nuv_core::failure {
namespace {

// The search looks for a neighbour pair where the left is greater than or equal to the right, so
// it catches disorder and repeats alike: {"a", "b", "b"} stops at the two "b" and goes on to be
// sorted and trimmed.
void sort_unique(std::vector<std::string>& names) {
  // Callers with thousands of blocked nodes often hand them over sorted and without repeats
  // already: one pass finds that out.
  if (std::adjacent_find(names.begin(), names.end(), std::greater_equal<>()) == names.end()) return;
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
}

// Without a pattern there is nothing for evidence to confirm, so the flags are cleared before the
// confidence is set and the symptom goes too.
void finish(ErrorExplanation& explanation) {
  if (!explanation.pattern) {
    explanation.symptom.reset();
    for (EvidenceItem& item : explanation.evidence) item.confirms = false;
    explanation.confidence = Confidence::NotRecognised;
  } else {
    const bool confirmed = std::any_of(explanation.evidence.begin(), explanation.evidence.end(),
                                       [](const EvidenceItem& item) { return item.confirms; });
    explanation.confidence = confirmed ? Confidence::KnownPatternWithEvidence : Confidence::KnownPattern;
  }
  // Confirming evidence goes first; within both groups the order of adding is kept.
  std::stable_partition(explanation.evidence.begin(), explanation.evidence.end(),
                        [](const EvidenceItem& item) { return item.confirms; });
}

}  // namespace

// A node name that isn't a plain code is replaced by a fixed text, so it never reaches the
// explanation.
ExplanationBuilder::ExplanationBuilder(std::string_view node, Category category) {
  draft_.node = is_code(node) ? std::string(node) : std::string(k_node_hidden);
  draft_.category = category;
  draft_.headline.plain(default_headline(category));
}

ExplanationBuilder& ExplanationBuilder::recognised(RecognisedPattern pattern, Symptom symptom) {
  draft_.pattern = std::move(pattern);
  draft_.symptom = symptom;
  draft_.headline = Text().plain(failure::headline(symptom));
  return *this;
}

// Ignored until a pattern is recognised, so an unrecognised failure keeps its default wording.
ExplanationBuilder& ExplanationBuilder::headline(Text text) {
  if (draft_.pattern) draft_.headline = std::move(text);
  return *this;
}

ExplanationBuilder& ExplanationBuilder::check(FailedCheck failed_check) {
  draft_.check = std::move(failed_check);
  if (!draft_.pattern && (draft_.category == Category::TestFailure || draft_.category == Category::Unknown)) {
    draft_.headline = Text().plain("A test failed");
  }
  return *this;
}

ExplanationBuilder& ExplanationBuilder::detail(Text text) {
  draft_.detail = std::move(text);
  return *this;
}

ExplanationBuilder& ExplanationBuilder::evidence(EvidenceItem item) {
  // The first item with a given text wins; a later one is dropped even if its source, data or
  // confirming flag differs.
  if (evidence_texts_.insert(item.text.str()).second) draft_.evidence.push_back(std::move(item));
  return *this;
}

ExplanationBuilder& ExplanationBuilder::suggest(Suggestion suggestion) {
  if (suggestion_texts_.insert(suggestion.text.str()).second) draft_.suggestions.push_back(std::move(suggestion));
  return *this;
}

ExplanationBuilder& ExplanationBuilder::impact(std::vector<std::string> blocked, std::vector<std::string> kept) {
  sort_unique(blocked);
  sort_unique(kept);
  // Kept nodes mean something only beside blocked ones, so an empty list also clears an impact set
  // earlier.
  if (blocked.empty()) {
    draft_.impact.reset();
    return *this;
  }
  std::vector<std::string> kept_blocked;
  // Both lists must be sorted for this and for the intersection. With blocked {a, b} and kept {b,
  // c}, the test fails and only {b} is kept.
  if (std::includes(blocked.begin(), blocked.end(), kept.begin(), kept.end())) {
    kept_blocked = std::move(kept);  // the usual case: nothing to drop, nothing to copy
  } else {
    std::set_intersection(kept.begin(), kept.end(), blocked.begin(), blocked.end(), std::back_inserter(kept_blocked));
  }
  draft_.impact = Impact{std::move(blocked), std::move(kept_blocked)};
  return *this;
}

ExplanationBuilder& ExplanationBuilder::location(Location place) {
  // A line number alone, with no file to go with it, doesn't save a location.
  if (!place.file && !place.compiled_file && !place.reported_line) {
    draft_.location.reset();
  } else {
    draft_.location = std::move(place);
  }
  return *this;
}

ExplanationBuilder& ExplanationBuilder::engine_message(EngineMessage message) {
  draft_.engine_message = std::move(message);
  return *this;
}

// Finishes a copy, so the builder can be added to and built again; the rvalue overload gives its
// draft away instead.
ErrorExplanation ExplanationBuilder::build() const& {
  ErrorExplanation explanation = draft_;
  finish(explanation);
  return explanation;
}

ErrorExplanation ExplanationBuilder::build() && {
  finish(draft_);
  return std::move(draft_);
}

}  // namespace nuv_core::failure
