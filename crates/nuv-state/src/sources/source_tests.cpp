/*
 * Decides which sources need their tests run, and records how such runs ended. The two halves meet
 * in the snapshot's `sources`: a pass stores the checks digest, the time and, if asked, the data
 * version, while a failure removes the entry. The decision later compares the project's source
 * with that entry and allows a skip only when the tests are the same and a fresh, comparable
 * version shows the same data. Whatever can't be shown leads to testing.
 */
#include <nuv_state/sources/source_tests.hpp>

#include "source_evidence.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <unordered_map>

namespace nuv_state::sources {
namespace {

using nuv_core::state::Evidence;
using nuv_core::state::Exactness;
using nuv_core::state::Reason;
using nuv_core::state::ReasonCode;
using nuv_core::state::SourceState;

// Puts the version first and the checks digest last, around the evidence the source already
// carries; these two are the extra room reserved.
std::vector<Evidence> evidence_of(const Source& source) {
  std::vector<Evidence> evidence;
  evidence.reserve(source.evidence.size() + 2);
  evidence.push_back(version_evidence(source));
  evidence.insert(evidence.end(), source.evidence.begin(), source.evidence.end());
  evidence.push_back(Evidence{"checks", source.id, source.checks, Exactness::Exact});
  return evidence;
}

// The first row of the decision that applies, and whether the tests may be skipped.
std::pair<Reason, bool> decide(const Source& source, const SourceState* recorded) {
  const std::string& name = source.name;
  // No entry means no snapshot, no pass recorded, or a failure since, because a failure erases the
  // entry.
  if (recorded == nullptr) {
    return {{ReasonCode::NotTested,
             fmt::format("`{}`'s tests haven't passed since NUV started recording them, or failed last time", name)},
            false};
  }
  const nuv_core::state::TestRecord& tested = recorded->tested;
  // A record without a digest counts as changed, so two absent digests don't pass for equal ones.
  if (!tested.checks || tested.checks != source.checks) {
    return {{ReasonCode::ChecksChanged, fmt::format("`{}`'s tests changed since they passed in run {}", name,
                                                    tested.run_id)},
            false};
  }
  if (!source.version || !comparable(source.version->exactness)) {
    return {{ReasonCode::MissingDataEvidence, fmt::format("`{}`'s data version is unknown", name)}, false};
  }
  // A version read at 09:55 says nothing about data that came after a pass at 10:00, so it can't
  // justify a skip. An equal time is refused too; a reading at 10:05 goes on to the comparison.
  if (!source.observed_at || *source.observed_at <= tested.at) {
    return {{ReasonCode::MissingDataEvidence,
             fmt::format("`{}`'s data version was measured before its tests last passed ({}), so it can't show "
                         "newer data",
                         name, nuv_core::state::to_string(tested.at))},
            false};
  }
  // The entry has no version when the pass was recorded with `with_versions` off.
  if (!recorded->version || !comparable(recorded->version->exactness)) {
    return {{ReasonCode::MissingDataEvidence,
             fmt::format("the data `{}`'s tests passed on in run {} is unknown", name, tested.run_id)},
            false};
  }
  if (*source.version == *recorded->version) {
    return {{ReasonCode::Unchanged, fmt::format("`{}` has no new data since its tests passed in run {}", name,
                                                tested.run_id)},
            true};
  }
  return {{ReasonCode::NewUpstreamData, fmt::format("`{}` has new data ({} {}, was {})", name, source.version->source,
                                                    source.version->value, recorded->version->value)},
          false};
}

}  // namespace

// Covers the selected sources that have checks; `snapshot` may be null, and then each of them is
// to be tested.
std::vector<SourceCheck> source_checks(const Project& project, const nuv_core::state::StateSnapshot* snapshot,
                                       const IdSet& selected, bool all_checks) {
  std::vector<const Source*> candidates;
  for (const Source& source : project.sources) {
    if (source.checks && selected.contains(source.id)) candidates.push_back(&source);
  }
  // Sorting by id makes the output independent of the order in the project.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Source* left, const Source* right) { return left->id < right->id; });

  std::vector<SourceCheck> checks;
  checks.reserve(candidates.size());
  for (const Source* source : candidates) {
    const SourceState* recorded = nullptr;
    if (snapshot != nullptr) {
      if (auto found = snapshot->sources.find(source->id); found != snapshot->sources.end()) recorded = &found->second;
    }
    auto [reason, up_to_date] = decide(*source, recorded);
    // The reason keeps its `Unchanged` code and only its message says why the tests run all the
    // same.
    if (up_to_date && all_checks) {
      reason.message += "; run anyway, as every check was asked for";
      up_to_date = false;
    }
    checks.push_back(SourceCheck{source->id, source->name, {std::move(reason)}, evidence_of(*source), up_to_date});
  }
  return checks;
}

// Changes `next` in place and stamps passes with its `run_id`, so that has to be set before the
// call. When a source has two results, the later one decides its entry, but both show up in the
// lists.
SourceRecordOutcome record_source_checks(nuv_core::state::StateSnapshot& next, const Project& project,
                                         const std::vector<SourceTestResult>& results,
                                         nuv_core::state::Timestamp default_at, bool with_versions) {
  std::unordered_map<std::string_view, const Source*> by_id;
  by_id.reserve(project.sources.size());
  for (const Source& source : project.sources) by_id.emplace(source.id, &source);

  SourceRecordOutcome outcome;
  for (const SourceTestResult& result : results) {
    auto found = by_id.find(result.source);
    const Source* source = found == by_id.end() ? nullptr : found->second;
    // A pass is worth recording only with a checks digest from the project, since the decision
    // compares against it.
    if (result.passed && source != nullptr && source->checks) {
      SourceState state;
      state.tested = nuv_core::state::TestRecord{next.run_id, result.at.value_or(default_at), source->checks};
      // Without a version the pass still stands, but the next decision can't compare the data and
      // has the tests run again.
      if (with_versions) {
        state.version = source->version;
        state.observed_at = source->observed_at;
      }
      next.sources.insert_or_assign(result.source, std::move(state));
      outcome.passed.push_back(result.source);
    } else {
      // This also drops the entry on a pass that can't be recorded, for an unknown source or one
      // without checks, so no older record outlives it.
      next.sources.erase(result.source);
      (result.passed ? outcome.ignored : outcome.failed).push_back(result.source);
    }
  }
  std::sort(outcome.passed.begin(), outcome.passed.end());
  std::sort(outcome.failed.begin(), outcome.failed.end());
  std::sort(outcome.ignored.begin(), outcome.ignored.end());
  return outcome;
}

}  // namespace nuv_state::sources
