#pragma once
// Deciding which sources' own dbt tests run, and recording how they went. A source's tests are
// worth running again only when its data may have changed since they last passed or when the
// tests themselves changed; a passed test run is what creates a source's recorded state.

#include <nuv_state/project.hpp>
#include <nuv_state/sources/source_check.hpp>

#include <nuv_core/state/snapshot.hpp>
#include <nuv_core/state/timestamp.hpp>

#include <optional>
#include <string>
#include <vector>

namespace nuv_state::sources {

// The outcome of one source's tests in a run.
struct SourceTestResult {
  std::string source;  // unique id
  bool passed = false;
  std::optional<nuv_core::state::Timestamp> at{};  // when they ran, when known
  friend bool operator==(const SourceTestResult&, const SourceTestResult&) = default;
};

struct SourceRecordOutcome {
  std::vector<std::string> passed;   // recorded; ascending
  std::vector<std::string> failed;   // recorded state removed; ascending
  std::vector<std::string> ignored;  // passed, but no project source with tests; ascending
};

// One check per selected source that has a checks digest, by id, each with one reason. With
// `all_checks` a source that is up to date runs anyway and says so.
[[nodiscard]] std::vector<SourceCheck> source_checks(const Project& project,
                                                     const nuv_core::state::StateSnapshot* snapshot,
                                                     const IdSet& selected, bool all_checks);

// Applies the results in order to `next`: a pass sets the source's recorded state (with its
// current version and observed time only when `with_versions`), anything else removes it.
// Results without a time take `default_at`.
SourceRecordOutcome record_source_checks(nuv_core::state::StateSnapshot& next, const Project& project,
                                         const std::vector<SourceTestResult>& results,
                                         nuv_core::state::Timestamp default_at, bool with_versions);

}  // namespace nuv_state::sources
