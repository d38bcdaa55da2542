/*
 * Gathers what is known about a failure and hands it to the shared explainer as a `FailureInput`.
 * There are two ways in: `explain_failures` takes a finished run and makes one explanation per
 * failed node or check, while `explain_project_failure` takes raw dbt output from an invocation
 * that ran nothing. Both classify the error against dbt's catalogue first, because the symptom
 * found decides which dearer evidence is fetched: column lineage, doctor checks or an older
 * manifest's index. Inputs are filled with addresses of locals, so those locals have to stay in
 * place until `explain_failure` returns.
 */
#include "commands/state/failures/failures.hpp"

#include <nuv_cli/commands/doctor/checks.hpp>
#include <nuv_cli/commands/state/history/run_summary.hpp>
#include <nuv_cli/present/relative_path.hpp>

#include "commands/state/journal/journal.hpp"

#include <nuv_provider_dbt/errors/catalogue.hpp>
#include <nuv_provider_dbt/events/error_summary.hpp>

#include <nuv_state/failure/explain_failure.hpp>
#include <nuv_state/failure/lookups.hpp>

#include <nuv_sdk/run_journal.hpp>

#include <nuv_core/failure/code.hpp>

#include <algorithm>
#include <array>

namespace nuv_cli::commands::failures {

namespace {

namespace catalogue = nuv_sdk::contracts::error_catalogue;
namespace run_events = nuv_sdk::contracts::run_events;
using nuv_core::failure::ErrorExplanation;
using nuv_core::failure::Symptom;
using nuv_core::failure::Text;
using nuv_provider_dbt::error_catalogue::DbtErrorCatalogue;
using nuv_state::failure::FailureInput;

// At most this many journals besides the run's own are read for earlier runs.
constexpr std::size_t k_earlier_journals = 20;

// Points into the classification's variant, so the result is usable only while that classification
// lives and isn't reassigned. Null for every alternative but `Recognised`.
const catalogue::PatternMatch* match_of(const catalogue::Classification& classification) {
  const auto* recognised = std::get_if<catalogue::Recognised>(&classification.value);
  return recognised != nullptr ? &recognised->match : nullptr;
}

// An unrecognised error is false for every symptom, so callers can test for one without checking
// first that there was a match.
bool recognised_as(const catalogue::Classification& classification, Symptom symptom) {
  const catalogue::PatternMatch* match = match_of(classification);
  return match != nullptr && match->symptom == symptom;
}

// A failure that left no error record counts as unrecognised instead of being dropped, so it still
// gets an explanation.
catalogue::Classification classify(const DbtErrorCatalogue& dbt, const run_events::ErrorSummary* error) {
  if (error == nullptr) return {catalogue::Unrecognised{}};
  return dbt.classify(*error);
}

// The index of a manifest, its compiled files named under the target directory as seen from the
// project.
catalogue::ProjectIndex index_of(const nuv_provider_dbt::artifacts::Manifest& manifest, const FailureContext& context) {
  const std::string target = present::relative_path(context.target_dir, context.project_dir);
  return nuv_provider_dbt::error_catalogue::project_index(manifest, target);
}

// A doctor message with its backtick-quoted parts as code.
Text message_text(std::string_view message) {
  // Each backtick flips between plain and code, so "set `profile` now" becomes plain "set ", code
  // "profile", plain " now". A backtick that is never closed makes the rest of the message code.
  Text text;
  bool code = false;
  std::size_t start = 0;
  // `<=` allows for a message that ends in a backtick: `start` then equals the size, `find` gives
  // npos, the part is empty and the loop ends at the break.
  while (start <= message.size()) {
    const std::size_t tick = message.find('`', start);
    const std::string_view part = message.substr(start, tick == std::string_view::npos ? std::string_view::npos : tick - start);
    // A backtick at the start of the message, or two in a row, gives an empty part; it adds
    // nothing but still flips the mode.
    if (!part.empty()) {
      if (code) {
        text.code(part);
      } else {
        text.plain(part);
      }
    }
    if (tick == std::string_view::npos) break;
    code = !code;
    start = tick + 1;
  }
  return text;
}

// For the settings listing: ". dbt's `profiles_dir` `…` (source), `profile` unset, …" of the
// settings dbt reads a profile by.
void add_resolution(Text& text, const nuv_core::diagnostic::CheckResult& result) {
  // The order here is the order shown, whatever order the evidence comes in.
  constexpr std::array<std::string_view, 3> k_settings = {"profiles_dir", "profile", "target"};
  bool first = true;
  for (const std::string_view key : k_settings) {
    const auto found = std::find_if(result.evidence.begin(), result.evidence.end(),
                                    [&](const nuv_core::diagnostic::Evidence& item) { return item.key == key; });
    // A setting without evidence is left out. `first` changes only once a setting is written, so
    // the lead-in goes to the first one found, not to `profiles_dir` as such.
    if (found == result.evidence.end()) continue;
    text.plain(first ? ". dbt's " : ", ");
    first = false;
    text.code(key).plain(" ");
    // The value "unset" is a word about the setting, not a value to type, so it isn't styled as
    // code.
    if (found->value == "unset") {
      text.plain("unset");
    } else {
      text.code(found->value);
    }
    if (found->source) {
      text.plain(" (");
      if (nuv_core::failure::is_code(*found->source)) {
        text.code(*found->source);
      } else {
        text.plain(*found->source);
      }
      text.plain(")");
    }
  }
}

// The view points into the optional's own string: pass one that outlives the view, not a
// temporary.
std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  if (text) return std::string_view(*text);
  return std::nullopt;
}

// What every explanation of one call shares.
FailureInput base_input(const FailureContext& context, const catalogue::CatalogueInfo& info,
                        const std::optional<std::string>& state_db) {
  // Fields that differ by failure, such as the subject, error and classification, are left at
  // their defaults for the caller to fill in.
  FailureInput input;
  input.retry = context.retry;
  input.state_db = view_of(state_db);
  input.test_state_db = view_of(state_db);
  input.catalogue = info;
  input.plan = context.plan;
  input.snapshot = context.states;
  input.artifacts_from_run = context.manifest_is_this_run;
  return input;
}

}  // namespace

std::filesystem::path project_dir(const DbtSettings& settings) {
  if (settings.project_dir) return settings.project_dir->value;
  return ".";
}

std::optional<std::string> named_state_db(const DbtSettings& settings) {
  if (std::holds_alternative<origin::Flag>(settings.state_db.origin)) return settings.state_db.value;
  return std::nullopt;
}

std::optional<MissingColumnsOf> load_column_lineage(const std::filesystem::path& target_dir) {
  // There is no column-lineage engine to load from yet, so loading always fails and no node gets
  // missing columns; explanations of a missing column then rest on dbt's message alone.
  (void)target_dir;
  return std::nullopt;
}

std::vector<run_events::RunSummary> earlier_runs(const std::filesystem::path& state_db,
                                                 const run_events::RunSummary& run) {
  std::vector<run_events::RunSummary> earlier;
  // A listing that fails counts as no history.
  auto journals = nuv_sdk::run_journal::Journals::beside(state_db).list();
  if (!journals) return earlier;
  std::size_t looked_at = 0;
  for (const nuv_sdk::run_journal::JournalFile& journal : *journals) {
    // Comes before the count, so the run's own journal doesn't use up one of the places. When the
    // run has no id its journal is read like the others, and the strict comparison of start times
    // below drops it.
    if (run.run_id && journal.run_id == *run.run_id) continue;
    // The counter is compared before it goes up: journals 1 to 20 see 0 to 19 and are read, the
    // 21st sees 20 and ends the loop. Unreadable journals and runs that started later count too,
    // so fewer than 20 runs may come back.
    if (looked_at++ == k_earlier_journals) break;
    auto read = run_journal::read_journal(journal.path);
    if (!read || !*read) continue;
    run_events::RunSummary summary = state_plan::run_summary((*read)->events);
    // Both start times are needed, so a run without one gets no earlier runs. This check is also
    // what lets the sort below dereference `started_at` unchecked.
    if (summary.started_at && run.started_at && *summary.started_at < *run.started_at) {
      earlier.push_back(std::move(summary));
    }
  }
  // The operands are swapped to put the newest first; runs with equal start times keep the order
  // of the listing.
  std::stable_sort(earlier.begin(), earlier.end(), [](const run_events::RunSummary& a, const run_events::RunSummary& b) {
    return *b.started_at < *a.started_at;
  });
  return earlier;
}

std::vector<nuv_state::failure::DoctorFinding> config_lines(const FailureContext& context,
                                                            const catalogue::Classification& classification) {
  std::vector<nuv_state::failure::DoctorFinding> lines;
  const bool credentials = recognised_as(classification, Symptom::CredentialsMissing);
  // The null test has to come before the loop, which dereferences `settings`. Other symptoms
  // return here, so the setup checks aren't run for failures they can't shed light on.
  if (context.settings == nullptr || !(credentials || recognised_as(classification, Symptom::ProfileNotFound))) {
    return lines;
  }
  for (const nuv_core::diagnostic::CheckResult& result :
       doctor_checks::setup_checks(context.configuration, *context.settings, credentials)) {
    nuv_state::failure::DoctorFinding line;
    line.check = result.id;
    line.message = message_text(result.message);
    // Has to come before the closing full stop, since the added text opens with its own ". ". A
    // message "M" whose evidence has only `profile`, unset and without a source, ends up as "M.
    // dbt's `profile` unset."
    if (result.id == "config.resolution") add_resolution(line.message, result);
    line.message.plain(".");
    line.status = result.status;
    // Ties this one finding to the missing profile; findings with other codes keep the default of
    // `bears_on`.
    if (result.code == "NUV-W0510") line.bears_on = Symptom::ProfileNotFound;
    lines.push_back(std::move(line));
  }
  return lines;
}

std::vector<ErrorExplanation> explain_failures(const run_events::RunSummary& run, const FailureContext& context) {
  const std::vector<std::string_view> nodes = nuv_state::failure::failed_nodes(run);
  const std::vector<const run_events::CheckSummary*> checks = nuv_state::failure::failed_checks(run);
  std::vector<ErrorExplanation> explanations;
  if (nodes.empty() && checks.empty()) return explanations;

  const DbtErrorCatalogue dbt;
  std::optional<catalogue::ProjectIndex> index;
  if (context.manifest != nullptr) index = index_of(*context.manifest, context);
  const std::vector<run_events::RunSummary> earlier = earlier_runs(context.state_db, run);
  // Points into the optional's storage, so `index` must not be reset or assigned again from here
  // on.
  const catalogue::ProjectIndex* indexed = index ? &*index : nullptr;
  const nuv_state::failure::RunLookups lookups(context.plan, &run, earlier, indexed, context.states);
  const std::optional<std::string> state_db = context.settings ? named_state_db(*context.settings) : std::nullopt;

  // Holds what all failures of the run share and is copied for each one. The copies point to the
  // same `index`, `lookups` and `run`, so no input may be kept after this function returns.
  FailureInput base = base_input(context, dbt.catalogue(), state_db);
  base.earlier_runs = earlier;
  base.run = &run;
  base.index = indexed;
  base.lookups = &lookups;

  // Column lineage is loaded at most once, and only for a missing column.
  std::optional<std::optional<MissingColumnsOf>> lineage;
  explanations.reserve(nodes.size() + checks.size());
  for (const std::string_view node : nodes) {
    const run_events::NodeSummary* summary = lookups.run_node(node);
    // A failed node the lookups have no summary for is passed over, so there may be fewer
    // explanations than failed nodes.
    if (summary == nullptr) continue;
    FailureInput input = base;
    input.subject = node;
    input.node = summary;
    input.error = summary->stats.error ? &*summary->stats.error : nullptr;
    input.classification = classify(dbt, input.error);
    // `missing` and `lines` are named locals of the loop body so that they are still alive when
    // `explain_failure` reads the input.
    std::vector<nuv_core::failure::MissingColumn> missing;
    if (recognised_as(input.classification, Symptom::MissingColumn)) {
      if (!lineage) lineage = load_column_lineage(context.target_dir);
      // The first `*` opens the outer optional, set just above; the second opens the lineage
      // itself, checked by this condition.
      if (*lineage) missing = (**lineage)(node);
    }
    input.missing_columns = missing;
    const std::vector<nuv_state::failure::DoctorFinding> lines = config_lines(context, input.classification);
    input.doctor_checks = lines;
    explanations.push_back(nuv_state::failure::explain_failure(input));
  }
  for (const run_events::CheckSummary* check : checks) {
    // Checks start from the same base but get neither missing columns nor doctor lines; those are
    // gathered for nodes only.
    FailureInput input = base;
    input.subject = check->check;
    input.check = check;
    input.error = check->error ? &*check->error : nullptr;
    input.classification = classify(dbt, input.error);
    explanations.push_back(nuv_state::failure::explain_failure(input));
  }
  return explanations;
}

std::optional<ErrorExplanation> explain_project_failure(std::string_view error_text, const FailureContext& context) {
  const std::optional<nuv_provider_dbt::events::ProjectFailure> failure =
      nuv_provider_dbt::events::project_failure(error_text);
  if (!failure) return std::nullopt;
  const DbtErrorCatalogue dbt;
  // Classified before the index is built, because the symptom decides whether the earlier manifest
  // may stand in.
  const catalogue::Classification classification = dbt.classify_project(failure->summary, view_of(failure->missing_node));

  std::optional<catalogue::ProjectIndex> index;
  if (context.manifest != nullptr) {
    // This run's manifest wins. An earlier one may describe an older project, so it is used only
    // for a missing ref.
    index = index_of(*context.manifest, context);
  } else if (context.earlier_manifest != nullptr && recognised_as(classification, Symptom::MissingRef)) {
    index = index_of(*context.earlier_manifest, context);
  }

  // dbt's header names the failing node and its file; the index knows its unique id.
  std::string subject = "project";
  // The subject is made more exact step by step: "project", then the file path, then the unique
  // id. With a path of models/a.sql but no index, it stays "models/a.sql".
  if (failure->path) subject = *failure->path;
  if (index && failure->node && failure->path) {
    for (const auto& [id, node] : index->nodes) {
      // Name and file both have to match, so a node that shares only its name with the failing one
      // isn't taken for it.
      if (node.name == *failure->node && node.file == *failure->path) {
        subject = id;
        break;
      }
    }
  }

  // Nothing ran, so there is nothing to retry with --failed: the retry suggestion stays out.
  FailureContext without_retry = context;
  without_retry.retry = false;
  const std::optional<std::string> state_db = context.settings ? named_state_db(*context.settings) : std::nullopt;
  FailureInput input = base_input(without_retry, dbt.catalogue(), state_db);
  // Narrows what `base_input` set: without a manifest of this run the index may come from the
  // earlier one, which must not pass for this run's artifacts.
  input.artifacts_from_run = context.manifest != nullptr && context.manifest_is_this_run;
  input.subject = subject;
  input.error = &failure->summary;
  input.classification = classification;
  input.index = index ? &*index : nullptr;
  // Tells the explainer that no node was executed. The run, its lookups and the earlier runs keep
  // their defaults here for the same reason.
  input.ran = false;
  const std::vector<nuv_state::failure::DoctorFinding> lines = config_lines(context, classification);
  input.doctor_checks = lines;
  return nuv_state::failure::explain_failure(input);
}

}  // namespace nuv_cli::commands::failures
