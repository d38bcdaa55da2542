// The state planner and explainer on real artifacts, without the state commands: plans a manifest
// against a snapshot file, records a dbt run into the next snapshot, decides the source tests,
// explains the failures of a run journal, compares snapshots, tells a node's history and a plan
// decision's causes, rebuilds a run's plan from recorded states, and times planning and
// explaining on a large project. See `state_bench --help`.

#include <nuv_cli/commands/state/history/run_summary.hpp>
#include <nuv_cli/commands/state/planner_input.hpp>

#include <nuv_provider_dbt/artifacts/manifest.hpp>
#include <nuv_provider_dbt/errors/catalogue.hpp>
#include <nuv_provider_dbt/fingerprint/fingerprint.hpp>
#include <nuv_provider_dbt/project/state_config.hpp>
#include <nuv_provider_dbt/runs/run_results.hpp>

#include <nuv_state/explain/diff.hpp>
#include <nuv_state/explain/history.hpp>
#include <nuv_state/failure/checks.hpp>
#include <nuv_state/failure/explain_failure.hpp>
#include <nuv_state/failure/plan_from_states.hpp>
#include <nuv_state/planner.hpp>
#include <nuv_state/project.hpp>
#include <nuv_state/recorder.hpp>
#include <nuv_state/selection.hpp>
#include <nuv_state/sources/source_tests.hpp>
#include <nuv_state/versions.hpp>

#include <nuv_sdk/run_journal.hpp>

#include <nuv_core/json/writer.hpp>
#include <nuv_core/state/digest.hpp>
#include <nuv_core/state/snapshot_json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

namespace state = nuv_core::state;
namespace plan_input = nuv_cli::commands::state_plan;
using nuv_provider_dbt::artifacts::Manifest;
using nuv_provider_dbt::fingerprint::FingerprintIndex;

// Printed to stdout for a lone --help, and to stderr after the message when the arguments are
// wrong. The counts of positional arguments shown here are enforced from k_arities, so a change to
// one needs the same change in the other.
constexpr std::string_view k_usage = R"(usage:
  state_bench plan MANIFEST [--sources SOURCES_JSON] [--snapshot FILE] [--target-changed]
                            [--full-refresh] [--select WORD]...
  state_bench record MANIFEST RUN_RESULTS [--sources SOURCES_JSON] [--snapshot FILE] [--target-changed]
  state_bench sources MANIFEST [--sources SOURCES_JSON] [--snapshot FILE] [--all-checks]
  state_bench time MANIFEST [--repeat K]
  state_bench failures MANIFEST EVENTS [--earlier EVENTS]... [--snapshot FILE] [--sources SOURCES_JSON]
                                       [--retry] [--state-db PATH]
  state_bench diff OLDER NEWER
  state_bench diff --project MANIFEST SNAPSHOT [--sources SOURCES_JSON]
  state_bench history NODE SNAPSHOT...
  state_bench explain MANIFEST NODE [--snapshot FILE] [--sources SOURCES_JSON]
  state_bench replan EVENTS [--before FILE] [--after FILE] [--manifest MANIFEST]
  state_bench time-explain MANIFEST --failures N [--blockers] [--repeat K]

plan     the plan of every selected node as JSON on stdout; with a snapshot (the stored document of
         one, read as snapshot 1) the plan is based on it. --target-changed plans against the
         snapshot with its nodes and sources emptied, as after a change of dbt target.
record   the next snapshot's document on stdout, made from dbt's run_results.json: node runs from
         the results' status classes, the results' invocation id as run id, source versions
         recorded when --sources is given, a source's tests passed when all of its tests in the
         results passed. Its parent is 1 when a snapshot is given.
sources  whether each source's tests run, and why, as JSON.
time     records a snapshot in which every node succeeded (every source measured after it, with
         one unchanged version) K times, then times reuse_candidates plus plan_with against it K
         times; the medians (K defaults to 5):
         "nodes N plan S.SSS s record S.SSS s".
failures the explanations of the failed nodes, then of the failed checks, of the run in the
         journal EVENTS (one run event per line), as one JSON array. The run is planned afresh
         against the snapshot; errors are classified with dbt's error catalogue; the project
         index comes from the manifest, taken as this run's artifacts. Each --earlier journal is
         an earlier run, newest first. --retry says a retry record exists (with --state-db as the
         state database to name). Unreadable journal lines are counted on stderr.
diff     the difference of two snapshot documents, older first; with --project, of the snapshot
         and the project as the manifest (and source freshness) gives it now.
history  the events of the node across the snapshot documents, given oldest first and read as
         snapshots 1, 2, ...; newest event first.
explain  the node's entry in a fresh plan with the upstream builds that caused it; exit 1 with
         "no plan entry for NODE" when the plan has none.
replan   the plan rebuilt from the run in EVENTS and the snapshots recorded before and after it;
         each entry's upstream ids come from the manifest when one is given.
time-explain
         times diff_states of two synthetic full snapshots, diff_project of the project against
         the newer one, and the explanations of a synthetic run in which N nodes failed (their
         downstream nodes skipped without naming a blocker, or with --blockers each naming the
         failed node that reached it first; every fourth failure a failed test when the manifest
         has tests), lookups included and classification not; the medians:
         "nodes N diff S.SSS s project S.SSS s explain S.SSS s".

A plan or selection error goes to stderr with exit status 1; so does an artifact, snapshot or
journal that can't be read. Wrong arguments exit 2.
)";

// What parse_args hands to every command. Options aren't tied to commands: each is accepted with
// any of them, and a command reads just the fields it needs. An empty optional means the option
// wasn't given, which commands tell apart from a value.
struct Args {
  std::string command;
  // The words that are neither options nor option values, in the order given; their meaning
  // depends on the command, and parse_args has checked their number, so commands index them
  // directly.
  std::vector<std::string> positional;
  std::optional<std::string> sources;
  std::optional<std::string> snapshot;
  std::vector<std::string> select;
  std::vector<std::string> earlier;
  std::optional<std::string> state_db;
  std::optional<std::string> before;
  std::optional<std::string> after;
  std::optional<std::string> manifest;
  // Required by time-explain only; parse_args refuses that command without it, so time_explain
  // dereferences it unchecked.
  std::optional<std::size_t> failures;
  bool target_changed = false;
  bool full_refresh = false;
  bool all_checks = false;
  bool retry = false;
  // Changes what diff's two positional arguments are: a manifest and a snapshot in place of two
  // snapshots. Both forms take two, so one arity entry covers them.
  bool project = false;
  bool blockers = false;
  // At least 1 after parsing. median_seconds relies on that, since it indexes into a list with one
  // sample per round.
  int repeat = 5;
};

// How many positional arguments each command takes: at least, at most.
struct Arity {
  std::string_view command;
  std::size_t least;
  std::size_t most;
};
// The table is also the list of known commands: parse_args rejects a name that isn't here. A new
// command needs an entry here and a branch in main. For history the least is 2, the node and one
// snapshot, and SIZE_MAX stands for no upper limit.
constexpr Arity k_arities[] = {
    {"plan", 1, 1},    {"record", 2, 2},  {"sources", 1, 1}, {"time", 1, 1},         {"failures", 2, 2},
    {"diff", 2, 2},    {"history", 2, SIZE_MAX}, {"explain", 2, 2}, {"replan", 1, 1}, {"time-explain", 1, 1},
};

// Splits the words after the command into options and positionals in one pass, then checks the
// command and its positional count. That check has to come last, because options may stand before,
// between or after the positionals. An error is returned as text, which main prints with the
// usage.
std::expected<Args, std::string> parse_args(int argc, char** argv) {
  if (argc < 2) return std::unexpected(std::string("no command"));
  Args args;
  args.command = argv[1];
  // Options that take the next word as their value; the rest are plain flags. A name added here
  // also needs its own line in the chain below, or its value is consumed and dropped.
  const std::vector<std::string_view> valued = {"--sources", "--snapshot", "--select", "--repeat",  "--earlier",
                                                "--state-db", "--before",   "--after",  "--manifest", "--failures"};
  for (int at = 2; at < argc; ++at) {
    const std::string_view arg = argv[at];
    if (std::find(valued.begin(), valued.end(), arg) != valued.end()) {
      if (at + 1 >= argc) return std::unexpected(fmt::format("{} needs a value", arg));
      // The increment consumes the value, so the loop doesn't see it again as a positional. The
      // next word is taken whatever it looks like: after --select, the word --retry is the
      // selection word and not the flag.
      const std::string value = argv[++at];
      // Options that hold one value keep the last one given, while --select and --earlier collect
      // theirs in order. For --earlier the order matters, as the journals are expected newest
      // first.
      if (arg == "--sources") args.sources = value;
      if (arg == "--snapshot") args.snapshot = value;
      if (arg == "--select") args.select.push_back(value);
      if (arg == "--earlier") args.earlier.push_back(value);
      if (arg == "--state-db") args.state_db = value;
      if (arg == "--before") args.before = value;
      if (arg == "--after") args.after = value;
      if (arg == "--manifest") args.manifest = value;
      if (arg == "--failures") {
        char* end = nullptr;
        const unsigned long long count = std::strtoull(value.c_str(), &end, 10);
        // The whole word has to be a number: for "12x" the parse stops at x, so *end isn't the
        // terminator and the word is refused. Zero is refused too, as a run without failures would
        // leave nothing to explain.
        if (value.empty() || *end != '\0' || count == 0) return std::unexpected(std::string("--failures needs a count of at least 1"));
        args.failures = static_cast<std::size_t>(count);
      }
      if (arg == "--repeat") {
        args.repeat = std::atoi(value.c_str());
        if (args.repeat < 1) return std::unexpected(std::string("--repeat needs a count of at least 1"));
      }
    } else if (arg == "--target-changed") {
      args.target_changed = true;
    } else if (arg == "--full-refresh") {
      args.full_refresh = true;
    } else if (arg == "--all-checks") {
      args.all_checks = true;
    } else if (arg == "--retry") {
      args.retry = true;
    } else if (arg == "--project") {
      args.project = true;
    } else if (arg == "--blockers") {
      // Unknown words starting with two dashes are errors and not positionals, so a mistyped
      // option is reported by name instead of surfacing as a wrong argument count.
      args.blockers = true;
    } else if (arg.starts_with("--")) {
      return std::unexpected(fmt::format("unknown option {}", arg));
    } else {
      args.positional.emplace_back(arg);
    }
  }
  const Arity* arity = std::find_if(std::begin(k_arities), std::end(k_arities),
                                    [&](const Arity& candidate) { return candidate.command == args.command; });
  // The lookup has to succeed before the counts below read through arity; the end pointer refers
  // to no entry.
  if (arity == std::end(k_arities)) return std::unexpected(fmt::format("unknown command {}", args.command));
  if (args.positional.size() < arity->least || args.positional.size() > arity->most) {
    // Two wordings, because a fixed count reads differently from a minimum: "plan takes 1
    // argument(s)" against "history takes at least 2 arguments".
    return std::unexpected(arity->least == arity->most
                               ? fmt::format("{} takes {} argument(s)", args.command, arity->least)
                               : fmt::format("{} takes at least {} arguments", args.command, arity->least));
  }
  if (args.command == "time-explain" && !args.failures) return std::unexpected(std::string("time-explain needs --failures N"));
  return args;
}

// The manifest with the index over it: planner nodes and the checks of sources both need it.
struct Loaded {
  // Declared before the index, so it is destroyed after it. load passes the whole struct round by
  // pointer, which keeps the manifest at one address for as long as the index exists.
  Manifest manifest;
  std::unique_ptr<FingerprintIndex> index;
  // The planner's view of the project. load fills it from the manifest and the index, and the
  // timing commands then change its source versions in place.
  nuv_state::Project project;
};

// Reads the manifest, builds the fingerprint index over it, derives the planner's nodes and
// sources from both, and finally settles the source versions. The steps depend on each other in
// that order. Without a sources path no freshness reading is offered; a path that can't be read is
// an error and not the same as none.
std::expected<std::unique_ptr<Loaded>, std::string> load(const std::string& manifest_path,
                                                        const std::optional<std::string>& sources_path) {
  auto manifest = Manifest::read(manifest_path);
  if (!manifest) return std::unexpected(nuv_provider_dbt::artifacts::to_string(manifest.error()));
  auto loaded = std::make_unique<Loaded>();
  // The manifest is moved to its final place first, and the index is built over that copy.
  // Building it over the local one would tie it to an object that ends with this function.
  loaded->manifest = std::move(*manifest);
  loaded->index = std::make_unique<FingerprintIndex>(loaded->manifest);
  loaded->project.nodes = plan_input::planner_nodes(
      loaded->manifest, nuv_provider_dbt::state_config::resolve(loaded->manifest.nodes), *loaded->index);
  loaded->project.sources = plan_input::planner_sources(loaded->manifest, *loaded->index);
  std::vector<nuv_state::versions::VersionReading> readings;
  if (sources_path) {
    auto freshness = nuv_provider_dbt::runs::SourceFreshness::read(*sources_path);
    if (!freshness) return std::unexpected(nuv_provider_dbt::artifacts::to_string(freshness.error()));
    readings.push_back(plan_input::freshness_reading(*freshness, plan_input::sources_measured_at(*freshness)));
  }
  // Called even when there are no readings, so the versions of the sources are settled by the same
  // function with and without a sources file.
  nuv_state::versions::choose_source_versions(loaded->project.sources, readings);
  return loaded;
}

// Has three outcomes: an error, an empty optional when no path was given, and a snapshot. Callers
// therefore check twice, first the expected for failure and then the optional for presence. A
// missing file is an error, since its path was asked for.
std::expected<std::optional<state::StateSnapshot>, std::string> read_snapshot(const std::optional<std::string>& path) {
  if (!path) return std::optional<state::StateSnapshot>();
  std::ifstream in(*path, std::ios::binary);
  // errno is read straight after the failed open, before another library call of this function can
  // overwrite it.
  if (!in) return std::unexpected(fmt::format("{}: can't read the snapshot: {}", *path, std::strerror(errno)));
  std::ostringstream text;
  text << in.rdbuf();
  auto snapshot = state::read_snapshot(text.str());
  if (!snapshot) {
    return std::unexpected(
        fmt::format("{}: not a snapshot document: {}", *path, nuv_core::json::to_string(snapshot.error())));
  }
  return std::optional(std::move(*snapshot));
}

// The recorded snapshot is read as snapshot 1; after a target change the base is emptied.
constexpr state::SnapshotId k_based_on{1};

// Picks what the planner or recorder works from: null without a snapshot, the snapshot itself, or
// its emptied form after a target change. The result points into one of the two arguments, so the
// caller declares emptied beside the snapshot and keeps both alive while the pointer is in use.
const state::StateSnapshot* base_of(const std::optional<state::StateSnapshot>& snapshot, bool target_changed,
                                    std::optional<state::StateSnapshot>& emptied) {
  if (!snapshot) return nullptr;
  if (!target_changed) return &*snapshot;
  // The emptied snapshot is stored in the caller's optional because a local one would be gone when
  // the returned pointer is read.
  emptied = nuv_state::emptied_base(*snapshot);
  return &*emptied;
}

// Gives exit status 1, for input that can't be read or planned. Wrong arguments don't come through
// here; main reports those with status 2. Since the JSON goes to stdout, the message on stderr
// never mixes with it.
int fail(std::string_view message) {
  fmt::print(stderr, "state_bench: {}\n", message);
  return 1;
}

// Loads the project, reads the optional snapshot, resolves the selection words and prints the
// resulting plan. Each step returns through fail before anything is written, so stdout holds
// either a whole plan or nothing.
int plan(const Args& args) {
  auto loaded = load(args.positional[0], args.sources);
  if (!loaded) return fail(loaded.error());
  auto snapshot = read_snapshot(args.snapshot);
  if (!snapshot) return fail(snapshot.error());
  auto selected = nuv_state::selection::select((*loaded)->project, args.select);
  if (!selected) return fail(nuv_state::selection::to_string(selected.error()));
  std::optional<state::StateSnapshot> emptied;
  // target_changed goes in twice: base_of empties the base, and the option tells the planner the
  // reason. Passing just one would give the planner a base and a flag that disagree.
  auto made = nuv_state::planner::plan_with((*loaded)->project, k_based_on, base_of(*snapshot, args.target_changed, emptied),
                                            *selected, state::Timestamp::now(),
                                            {.full_refresh = args.full_refresh, .target_changed = args.target_changed});
  if (!made) return fail(nuv_state::planner::to_string(made.error()));
  nuv_core::json::Writer out(true);
  state::write_json(out, *made);
  fmt::print("{}\n", out.take());
  return 0;
}

// Maps dbt's status class to the recorder's three states. An empty optional compares unequal to
// both classes, so a status that has no class counts as Failed, and a node is never recorded as
// built on a status that wasn't understood.
nuv_state::recorder::RunStatus status_of(std::optional<nuv_provider_dbt::runs::StatusClass> status) {
  using nuv_provider_dbt::runs::StatusClass;
  if (status == StatusClass::Success) return nuv_state::recorder::RunStatus::Succeeded;
  if (status == StatusClass::Skipped) return nuv_state::recorder::RunStatus::Skipped;
  return nuv_state::recorder::RunStatus::Failed;
}

// Text that doesn't parse is treated like a missing time. Callers then choose the fallback: record
// uses the current time for the run, and source_results leaves the time unset.
std::optional<state::Timestamp> time_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto parsed = state::Timestamp::parse(*text);
  return parsed ? std::optional(*parsed) : std::nullopt;
}

// A source passed when every one of its tests that the results name passed; the latest of their
// times is when.
std::vector<nuv_state::sources::SourceTestResult> source_results(const Loaded& loaded,
                                                                 const nuv_provider_dbt::runs::RunResults& results) {
  // Looks results up by test id. The keys are views and the values pointers into results, so the
  // map can't outlive it. If an id occurs twice, the later result wins.
  std::unordered_map<std::string_view, const nuv_provider_dbt::runs::NodeResult*> by_id;
  for (const nuv_provider_dbt::runs::NodeResult& result : results.results) by_id.insert_or_assign(result.unique_id, &result);
  std::vector<nuv_state::sources::SourceTestResult> outcomes;
  for (const nuv_state::Source& source : loaded.project.sources) {
    // Stays empty until one of the source's tests is found in the results. A source whose tests
    // didn't run thus gets no entry at all, which keeps "not tested" apart from "failed".
    std::optional<nuv_state::sources::SourceTestResult> outcome;
    for (std::string_view check : loaded.index->checks_of(source.id)) {
      auto result = by_id.find(check);
      if (result == by_id.end()) continue;
      if (!outcome) outcome = nuv_state::sources::SourceTestResult{source.id, true};
      // Once false it stays false: for the results pass, fail, pass the value goes true, false,
      // false. Anything other than Success counts against the source, a skipped test included.
      outcome->passed = outcome->passed && result->second->status_class == nuv_provider_dbt::runs::StatusClass::Success;
      const std::optional<state::Timestamp> at = time_of(result->second->completed_at);
      // Keeps the latest time seen: tests completed at 10:05 and 10:00 leave 10:05. A test without
      // a readable time doesn't change it, though its status still counts above.
      if (at && (!outcome->at || *outcome->at < *at)) outcome->at = at;
    }
    if (outcome) outcomes.push_back(std::move(*outcome));
  }
  return outcomes;
}

// Turns the results into node runs, records them into the next snapshot and then adds the source
// test outcomes to that same snapshot. Nothing is written to disk; the document goes to stdout, so
// it can be saved and given to a later call as --snapshot.
int record(const Args& args) {
  auto loaded = load(args.positional[0], args.sources);
  if (!loaded) return fail(loaded.error());
  auto results = nuv_provider_dbt::runs::RunResults::read(args.positional[1]);
  if (!results) return fail(nuv_provider_dbt::artifacts::to_string(results.error()));
  // The invocation id becomes the run id of the snapshot, so a results file without one is refused
  // instead of being recorded under an invented id.
  if (!results->invocation_id) return fail(fmt::format("{} names no invocation id", args.positional[1]));
  auto snapshot = read_snapshot(args.snapshot);
  if (!snapshot) return fail(snapshot.error());

  std::vector<nuv_state::recorder::NodeRun> runs;
  runs.reserve(results->results.size());
  for (const nuv_provider_dbt::runs::NodeResult& result : results->results) {
    runs.push_back({result.unique_id, status_of(result.status_class), time_of(result.completed_at), false});
  }
  // One time for the whole recording, passed to both the node and the source step so that they
  // agree. It is the time the results were generated, or the current time if that is absent or
  // unreadable.
  const state::Timestamp at = time_of(results->generated_at).value_or(state::Timestamp::now());
  // Source versions are recorded only when a sources file was given, because without one load had
  // no freshness reading to choose them from.
  const bool versions_apply = args.sources.has_value();
  std::optional<state::StateSnapshot> emptied;
  nuv_state::recorder::RecordOutcome outcome =
      nuv_state::recorder::record((*loaded)->project, k_based_on, base_of(*snapshot, args.target_changed, emptied), runs,
                                  *results->invocation_id, at, versions_apply);
  // Has to follow the recording above, since it writes into the snapshot that step produced. It
  // gets the same time and the same versions flag.
  nuv_state::sources::record_source_checks(outcome.snapshot, (*loaded)->project, source_results(**loaded, *results), at,
                                           versions_apply);
  fmt::print("{}\n", state::to_json(outcome.snapshot));
  return 0;
}

// Reports the decision for each selected source without planning any nodes. It passes no selection
// words and gives the recorded snapshot as it is, so --select and --target-changed have no effect
// here.
int sources(const Args& args) {
  auto loaded = load(args.positional[0], args.sources);
  if (!loaded) return fail(loaded.error());
  auto snapshot = read_snapshot(args.snapshot);
  if (!snapshot) return fail(snapshot.error());
  auto selected = nuv_state::selection::select_sources((*loaded)->project, {});
  if (!selected) return fail(nuv_state::selection::to_string(selected.error()));
  const std::vector<nuv_state::sources::SourceCheck> checks = nuv_state::sources::source_checks(
      (*loaded)->project, *snapshot ? &**snapshot : nullptr, *selected, args.all_checks);
  nuv_core::json::Writer out(true);
  out.begin_array();
  for (const nuv_state::sources::SourceCheck& check : checks) nuv_state::sources::write_json(out, check);
  out.end_array();
  fmt::print("{}\n", out.take());
  return 0;
}

using Clock = std::chrono::steady_clock;

// The CPU time of the calling thread: on a shared machine it moves less with the load than the
// wall clock does, so time-explain reports it beside the wall-clock figures.
double thread_cpu_seconds() {
  timespec now{};
  // This clock counts the calling thread alone; work done on other threads doesn't show up in the
  // CPU figures, although the wall clock includes it.
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  // Seconds plus nanoseconds as one number: 2 s and 500000000 ns give 2.5.
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// One timed section: wall-clock and CPU seconds since it started.
struct Stopwatch {
  // The default initialisers start the watch, so declaring one begins the timed section. Keep the
  // declaration directly before the work to be measured.
  Clock::time_point wall = Clock::now();
  double cpu = thread_cpu_seconds();

  // Appends the time since the start to both lists and doesn't stop or reset the watch. It can be
  // called again later for a longer span from the same start, which time_explain does to get
  // lookups alone and then lookups with explanations.
  void add_to(std::vector<double>& wall_samples, std::vector<double>& cpu_samples) const {
    wall_samples.push_back(std::chrono::duration<double>(Clock::now() - wall).count());
    cpu_samples.push_back(thread_cpu_seconds() - cpu);
  }
};

// Takes the samples by value, so sorting leaves the caller's list in round order. The list must
// not be empty. Of 5 samples it returns the third smallest; of an even number the upper of the
// middle two, so index 2 of 4.
double median_seconds(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

// Every source measured at `now` with one version, and a run in which every node succeeded at
// `built_at`: the state both timings start from.
std::vector<nuv_state::recorder::NodeRun> every_node_built(nuv_state::Project& project, state::Timestamp now,
                                                           state::Timestamp built_at) {
  // One reading taken at now that answers for every source. Its answers are filled in below before
  // it is offered, so no source is left without a version.
  nuv_state::versions::VersionReading reading{now, {nuv_core::capability::KnownCapability::SourceFreshness}, {}};
  for (const nuv_state::Source& source : project.sources) {
    reading.answers.emplace(source.id, state::DataVersion{"2026-01-01T00:00:00Z", state::Exactness::Semantic,
                                                          "sources.json max_loaded_at"});
  }
  // Changes the project in place. This has to happen before the project is recorded or planned, so
  // that both see the same source versions.
  nuv_state::versions::choose_source_versions(project.sources, {reading});
  std::vector<nuv_state::recorder::NodeRun> runs;
  for (const nuv_state::Node& node : project.nodes) {
    runs.push_back({node.id, nuv_state::recorder::RunStatus::Succeeded, built_at, false});
  }
  return runs;
}

// Times recording and then planning on the loaded project. The snapshot recorded in the first loop
// is the base of the second, so the plans are made against a state in which everything had just
// succeeded. Loading is measured once and reported apart, and so doesn't enter the medians.
int time_planning(const Args& args) {
  const Clock::time_point load_start = Clock::now();
  auto loaded = load(args.positional[0], std::nullopt);
  if (!loaded) return fail(loaded.error());
  nuv_state::Project& project = (*loaded)->project;
  // Covers reading the manifest, building the fingerprint index and deriving the planner's nodes
  // and sources, as load does all of that.
  const double load_seconds = std::chrono::duration<double>(Clock::now() - load_start).count();

  // Built an hour ago; every source measured now with the version the build read.
  const state::Timestamp now = state::Timestamp::now();
  const state::Timestamp built_at = *state::Timestamp::from_seconds(now.seconds() - 3600);
  const std::vector<nuv_state::recorder::NodeRun> runs = every_node_built(project, now, built_at);

  // Built once before the loops, so the cost of collecting ids isn't part of the planning samples.
  nuv_state::IdSet selected;
  for (const nuv_state::Node& node : project.nodes) selected.insert(selected.end(), node.id);
  std::vector<double> record_samples;
  // Outlives the loop because the planning rounds below read its snapshot. Each round overwrites
  // it, so the last recording is the one used.
  nuv_state::recorder::RecordOutcome recorded;
  for (int round = 0; round < args.repeat; ++round) {
    const Clock::time_point record_start = Clock::now();
    nuv_state::recorder::RecordOutcome made =
        nuv_state::recorder::record(project, k_based_on, nullptr, runs, "bench-run", built_at, true);
    // The sample is taken before the move into recorded, which keeps the release of the previous
    // round's snapshot out of the figure.
    record_samples.push_back(std::chrono::duration<double>(Clock::now() - record_start).count());
    recorded = std::move(made);
  }
  std::vector<double> plan_samples;
  std::size_t reused = 0;
  for (int round = 0; round < args.repeat; ++round) {
    const Clock::time_point plan_start = Clock::now();
    // Both this call and plan_with fall within one sample, so the reported plan time is their sum.
    // The error checks return at once, and no figures are printed for a partly measured run.
    auto candidates = nuv_state::planner::reuse_candidates(project, k_based_on, &recorded.snapshot, now, {});
    if (!candidates) return fail(nuv_state::planner::to_string(candidates.error()));
    auto made = nuv_state::planner::plan_with(project, k_based_on, &recorded.snapshot, selected, now, {});
    if (!made) return fail(nuv_state::planner::to_string(made.error()));
    plan_samples.push_back(std::chrono::duration<double>(Clock::now() - plan_start).count());
    reused = candidates->size();
  }
  // Stdout carries just the one line whose form the usage promises, so a script can parse it; the
  // context goes to stderr.
  fmt::print("nodes {} plan {:.3f} s record {:.3f} s\n", project.nodes.size(), median_seconds(plan_samples),
             median_seconds(record_samples));
  fmt::print(stderr, "sources {}, reuse candidates {}, load and fingerprints {:.3f} s, median of {}\n",
             project.sources.size(), reused, load_seconds, args.repeat);
  return 0;
}

// A run folded from its journal; unreadable lines are counted on stderr and otherwise passed over.
std::expected<nuv_sdk::contracts::run_events::RunSummary, std::string> read_run(const std::string& path) {
  auto read = nuv_sdk::run_journal::read(path);
  if (!read) return std::unexpected(nuv_sdk::run_journal::to_string(read.error()));
  if (!*read) return std::unexpected(fmt::format("{}: there is no such run journal", path));
  if ((*read)->unreadable_lines != 0) {
    fmt::print(stderr, "state_bench: {}: {} unreadable line{}\n", path, (*read)->unreadable_lines,
               (*read)->unreadable_lines == 1 ? "" : "s");
  }
  return plan_input::run_summary((*read)->events);
}

// For callers that can't go on without a snapshot. The string converts to a filled optional, and
// for that read_snapshot returns either an error or a snapshot, so the inner optional always holds
// one when the check below is passed.
std::expected<state::StateSnapshot, std::string> read_required_snapshot(const std::string& path) {
  auto snapshot = read_snapshot(path);
  if (!snapshot) return std::unexpected(snapshot.error());
  return std::move(**snapshot);
}

// Used where the plan should cover the whole project, in place of a selection made from words.
nuv_state::IdSet every_node(const nuv_state::Project& project) {
  nuv_state::IdSet ids;
  for (const nuv_state::Node& node : project.nodes) ids.insert(node.id);
  return ids;
}

// The target directory is where the manifest lies: compiled files are found under it.
std::string target_dir_of(const std::string& manifest_path) {
  const std::string parent = std::filesystem::path(manifest_path).parent_path().string();
  // A bare file name has an empty parent path, which stands for the current directory:
  // "target/manifest.json" gives "target", and "manifest.json" gives ".".
  return parent.empty() ? std::string(".") : parent;
}

nuv_sdk::contracts::error_catalogue::Classification classify(
    const nuv_provider_dbt::error_catalogue::DbtErrorCatalogue& catalogue,
    const nuv_sdk::contracts::run_events::ErrorSummary* error) {
  // A failed node or check may carry no error. It then counts as unrecognised, which spares
  // callers a check before classifying.
  if (error == nullptr) return {nuv_sdk::contracts::error_catalogue::Unrecognised{}};
  return catalogue.classify(*error);
}

// Reads all of its input first, plans the whole project afresh, and then explains the failed nodes
// followed by the failed checks in one array. What is the same for all subjects is gathered in one
// base input; each subject gets a copy with its own fields filled in.
int failures(const Args& args) {
  auto loaded = load(args.positional[0], args.sources);
  if (!loaded) return fail(loaded.error());
  auto run = read_run(args.positional[1]);
  if (!run) return fail(run.error());
  std::vector<nuv_sdk::contracts::run_events::RunSummary> earlier;
  for (const std::string& path : args.earlier) {
    auto summary = read_run(path);
    if (!summary) return fail(summary.error());
    earlier.push_back(std::move(*summary));
  }
  auto snapshot = read_snapshot(args.snapshot);
  if (!snapshot) return fail(snapshot.error());
  // Null when no snapshot was given. The same pointer goes to the planner, the lookups and the
  // explanations, so that all of them speak of one state.
  const state::StateSnapshot* head = *snapshot ? &**snapshot : nullptr;
  auto plan = nuv_state::planner::plan_with((*loaded)->project, k_based_on, head, every_node((*loaded)->project),
                                            state::Timestamp::now(), {});
  if (!plan) return fail(nuv_state::planner::to_string(plan.error()));
  const nuv_sdk::contracts::error_catalogue::ProjectIndex index =
      nuv_provider_dbt::error_catalogue::project_index((*loaded)->manifest, target_dir_of(args.positional[0]));
  const nuv_provider_dbt::error_catalogue::DbtErrorCatalogue catalogue;
  // Built once and shared by all explanations of the run. It is given the addresses of the plan,
  // run, index and snapshot, so these locals are declared before it and aren't changed afterwards.
  const nuv_state::failure::RunLookups lookups(&*plan, &*run, earlier, &index, head);

  nuv_state::failure::FailureInput base;
  base.retry = args.retry;
  if (args.state_db) base.state_db = *args.state_db;
  base.catalogue = catalogue.catalogue();
  base.earlier_runs = earlier;
  base.run = &*run;
  base.plan = &*plan;
  base.snapshot = head;
  base.index = &index;
  base.ran = !run->nodes.empty();
  base.artifacts_from_run = true;
  base.lookups = &lookups;

  nuv_core::json::Writer out(true);
  out.begin_array();
  for (std::string_view node : nuv_state::failure::failed_nodes(*run)) {
    // A fresh copy for each subject, so the error or classification of one failure can't carry
    // over to the next.
    nuv_state::failure::FailureInput input = base;
    input.subject = node;
    input.node = lookups.run_node(node);
    // The error pointer refers into the run's own summary, or is null when the node recorded no
    // error; classify accepts both.
    input.error = input.node->stats.error ? &*input.node->stats.error : nullptr;
    input.classification = classify(catalogue, input.error);
    nuv_core::failure::write_json(out, nuv_state::failure::explain_failure(input));
  }
  for (const nuv_sdk::contracts::run_events::CheckSummary* check : nuv_state::failure::failed_checks(*run)) {
    nuv_state::failure::FailureInput input = base;
    input.subject = check->check;
    // For a failed check the check field is set and the node field stays as it is in base, the
    // reverse of the loop above.
    input.check = check;
    input.error = check->error ? &*check->error : nullptr;
    input.classification = classify(catalogue, input.error);
    nuv_core::failure::write_json(out, nuv_state::failure::explain_failure(input));
  }
  out.end_array();
  fmt::print("{}\n", out.take());
  return 0;
}

int print_diff(const nuv_state::explain::StateDiff& diff) {
  nuv_core::json::Writer out(true);
  nuv_state::explain::write_json(out, diff);
  fmt::print("{}\n", out.take());
  return 0;
}

int diff(const Args& args) {
  // With --project the first argument is a manifest and the second the snapshot. The snapshot is
  // passed as the older side, so the output reads as what has changed in the project since it was
  // recorded.
  if (args.project) {
    auto loaded = load(args.positional[0], args.sources);
    if (!loaded) return fail(loaded.error());
    auto recorded = read_required_snapshot(args.positional[1]);
    if (!recorded) return fail(recorded.error());
    return print_diff(nuv_state::explain::diff_project(*recorded, (*loaded)->project));
  }
  auto older = read_required_snapshot(args.positional[0]);
  if (!older) return fail(older.error());
  auto newer = read_required_snapshot(args.positional[1]);
  if (!newer) return fail(newer.error());
  return print_diff(nuv_state::explain::diff_states(*older, *newer));
}

int history(const Args& args) {
  std::vector<std::pair<state::SnapshotId, state::StateSnapshot>> snapshots;
  // Starts at 1 because the first positional is the node's id. The index serves as snapshot id as
  // well: the first file named after the node becomes snapshot 1, the next snapshot 2.
  for (std::size_t at = 1; at < args.positional.size(); ++at) {
    auto snapshot = read_required_snapshot(args.positional[at]);
    if (!snapshot) return fail(snapshot.error());
    snapshots.emplace_back(state::SnapshotId{at}, std::move(*snapshot));
  }
  nuv_core::json::Writer out(true);
  out.begin_array();
  for (const nuv_state::explain::NodeEvent& event : nuv_state::explain::node_history(snapshots, args.positional[0])) {
    nuv_state::explain::write_json(out, event);
  }
  out.end_array();
  fmt::print("{}\n", out.take());
  return 0;
}

// Plans every node and not just the one asked for, because the explanation traces causes through
// the entries of upstream nodes in the same plan.
int explain(const Args& args) {
  auto loaded = load(args.positional[0], args.sources);
  if (!loaded) return fail(loaded.error());
  auto snapshot = read_snapshot(args.snapshot);
  if (!snapshot) return fail(snapshot.error());
  auto plan = nuv_state::planner::plan_with((*loaded)->project, k_based_on, *snapshot ? &**snapshot : nullptr,
                                            every_node((*loaded)->project), state::Timestamp::now(), {});
  if (!plan) return fail(nuv_state::planner::to_string(plan.error()));
  std::optional<nuv_state::explain::Explanation> explanation = nuv_state::explain::explain(*plan, args.positional[1]);
  if (!explanation) return fail(fmt::format("no plan entry for {}", args.positional[1]));
  nuv_core::json::Writer out(true);
  nuv_state::explain::write_json(out, *explanation);
  fmt::print("{}\n", out.take());
  return 0;
}

// Makes the plan from the run and the recorded states alone; the planner isn't called. The
// manifest is optional and supplies nothing but the upstream ids.
int replan(const Args& args) {
  auto run = read_run(args.positional[0]);
  if (!run) return fail(run.error());
  std::optional<state::StateSnapshot> before;
  std::optional<state::StateSnapshot> after;
  // Reads both optional snapshots through one body: each pair links an option with the variable it
  // fills. A snapshot that wasn't asked for stays empty and is passed on as null below.
  for (auto [path, into] : {std::pair{&args.before, &before}, std::pair{&args.after, &after}}) {
    if (!*path) continue;
    auto snapshot = read_required_snapshot(**path);
    if (!snapshot) return fail(snapshot.error());
    *into = std::move(*snapshot);
  }
  std::unordered_map<std::string, std::vector<std::string>> upstream;
  if (args.manifest) {
    auto loaded = load(*args.manifest, std::nullopt);
    if (!loaded) return fail(loaded.error());
    for (const nuv_state::Node& node : (*loaded)->project.nodes) upstream.emplace(node.id, node.depends_on);
  }
  const state::ExecutionPlan plan = nuv_state::failure::plan_from_states(
      *run, before ? &*before : nullptr, after ? &*after : nullptr, [&](std::string_view node) {
        // The map's keys are strings, so the view is copied for the lookup. A node that isn't in
        // the map, as happens for all of them without a manifest, has an empty list of upstream
        // ids.
        auto found = upstream.find(std::string(node));
        return found == upstream.end() ? std::vector<std::string>{} : found->second;
      });
  nuv_core::json::Writer out(true);
  state::write_json(out, plan);
  fmt::print("{}\n", out.take());
  return 0;
}

// The newer of two full snapshots: every node rebuilt by another run in another target, every
// tenth with other code, every seventh having read another version of its first input.
state::StateSnapshot rebuilt_everything(const state::StateSnapshot& older) {
  state::StateSnapshot newer = older;
  newer.run_id = "bench-b";
  newer.target = state::TargetIdentity{"prod"};
  std::size_t at = 0;
  for (auto& [id, node] : newer.nodes) {
    node.run_id = "bench-b";
    // The parents' run ids change as well, since every parent was rebuilt by the same new run and
    // a node still naming the old one would contradict that.
    for (auto& [parent, run] : node.parents) run = "bench-b";
    if (at % 10 == 0) {
      // Changes one component in a copy of the map and builds a new fingerprint from the whole
      // set, instead of editing the existing fingerprint. With 25 nodes this hits positions 0, 10
      // and 20.
      state::DigestMap components = node.fingerprint.components;
      components.insert_or_assign("sql", state::sha256_hex("changed " + id));
      node.fingerprint = state::Fingerprint::from_digests(std::move(components));
    }
    // Positions 0, 7, 14 and so on, where position 0 also has changed code. Nodes without inputs,
    // or whose first input has no recorded version, are passed over, so fewer than one in seven
    // may change.
    if (at % 7 == 0 && !node.inputs.empty() && node.inputs.begin()->second) node.inputs.begin()->second->value = "changed";
    ++at;
  }
  return newer;
}

// A failed run over the plan: `count` nodes spread evenly over it fail (every fourth through a
// failed test of the node, when it has one), everything downstream of them is skipped, the rest
// succeeds. A skipped node names no blocker, as dbt's log says none, unless `with_blockers`: then
// it names the one failed node that reached it first.
nuv_sdk::contracts::run_events::RunSummary failed_run(const state::ExecutionPlan& plan, const Loaded& loaded,
                                                      std::size_t count, bool with_blockers) {
  using namespace nuv_sdk::contracts::run_events;
  const std::size_t nodes = plan.entries.size();
  // Distance between failures, at least 1. For 10 nodes and 4 failures it is 2, giving positions
  // 0, 2, 4 and 6. If more failures than nodes are asked for, it is 1 and every node is chosen,
  // since the loop below also stops at the end of the plan.
  const std::size_t step = std::max<std::size_t>(1, nodes / std::max<std::size_t>(1, count));
  // The plan lists each node's parents; this turns that round into the positions of the nodes that
  // read a given parent. The keys are views into the plan, which outlives the map.
  std::unordered_map<std::string_view, std::vector<std::size_t>> readers;
  for (std::size_t at = 0; at < nodes; ++at) {
    for (const std::string& parent : plan.entries[at].depends_on) readers[parent].push_back(at);
  }
  // Four arrays indexed by position in the plan. blocker has a meaning only where skipped is set,
  // as its default 0 is also a valid position.
  std::vector<std::uint8_t> failed(nodes, 0);
  std::vector<std::uint8_t> skipped(nodes, 0);
  std::vector<std::size_t> blocker(nodes, 0);
  std::vector<std::string> failed_test(nodes);
  std::vector<std::size_t> stack;
  std::size_t chosen = 0;
  for (std::size_t at = 0; at < nodes && chosen < count; at += step, ++chosen) {
    failed[at] = 1;
    // Holds for the fourth, eighth and later choices, where chosen is 3, 7 and so on. If such a
    // node has no tests, its failed_test stays empty and it fails with an error of its own like
    // the others.
    if (chosen % 4 == 3) {
      const std::vector<std::string_view> tests = loaded.index->checks_of(plan.entries[at].node);
      if (!tests.empty()) failed_test[at] = std::string(tests.front());
    }
    stack.push_back(at);
  }
  // Walks downstream from all failures at once. Each node is pushed at most once as a reader,
  // because skipped is set before the push, so the walk ends after a bounded number of steps and
  // stays cheap when many paths meet.
  while (!stack.empty()) {
    const std::size_t at = stack.back();
    stack.pop_back();
    auto found = readers.find(plan.entries[at].node);
    if (found == readers.end()) continue;
    for (std::size_t reader : found->second) {
      if (skipped[reader] != 0) continue;
      skipped[reader] = 1;
      // Passes the origin along: a direct reader of failed node 4 gets 4, and the readers of that
      // reader get its blocker, also 4. As later arrivals are turned away above, the first failure
      // to reach a node is the one kept.
      blocker[reader] = failed[at] != 0 ? at : blocker[at];
      stack.push_back(reader);
    }
  }
  // Each text takes the node's name twice, in the first line and in the path, so every one of them
  // needs two placeholders to match the call below.
  const char* const messages[] = {
      "Runtime Error in model {} (models/marts/{}.sql)\n  Binder Error: Referenced column \"col_9\" not found in FROM clause!",
      "Database Error in model {} (models/marts/{}.sql)\n  relation \"bench.main.gone\" does not exist",
      "Database Error in model {} (models/marts/{}.sql)\n  canceling statement due to lock timeout",
  };
  RunSummary run;
  run.run_id = "bench-run";
  run.nodes.reserve(nodes);
  for (std::size_t at = 0; at < nodes; ++at) {
    NodeSummary node;
    node.node = plan.entries[at].node;
    node.requested = true;
    // Spreads the durations between 1200 and 6199 ms by position, so they differ between nodes yet
    // are the same in each run of the bench.
    node.stats.duration_ms = 1200 + at % 5000;
    node.stats.compile_ms = 40;
    node.stats.execute_ms = 1100;
    // A node whose failure is a test's has built successfully itself, so it falls through to the
    // last branch and only its check is marked failed.
    if (failed[at] != 0 && failed_test[at].empty()) {
      node.stats.status = NodeRunStatus::Error;
      const std::string& name = plan.entries[at].name;
      // The text is chosen while running, so fmt can't check it at compile time and fmt::runtime
      // is needed.
      node.stats.error = ErrorSummary::from_message(fmt::format(fmt::runtime(messages[at % 3]), name, name));
    } else if (skipped[at] != 0 && failed[at] == 0) {
      node.stats.status = NodeRunStatus::Skipped;
      // A skipped node did no work, so its duration is removed again instead of being left at the
      // value set above.
      node.stats.duration_ms.reset();
      if (with_blockers) node.stats.blocked_by = {plan.entries[blocker[at]].node};
    } else {
      node.stats.status = NodeRunStatus::Success;
    }
    if (!failed_test[at].empty()) {
      // The position is the index the check gets from the push_back that follows, so it has to be
      // taken first.
      run.check_positions.insert_or_assign(failed_test[at], run.checks.size());
      run.checks.push_back(CheckSummary{failed_test[at], {node.node}, CheckStatus::Failed, 3,
                                        ErrorSummary::from_message("Got 3 results, configured to fail if != 0")});
    }
    run.nodes.push_back(std::move(node));
  }
  return run;
}

// Prepares everything that isn't to be measured, namely snapshots, plan, synthetic runs and
// classifications, outside the timed loops. It then times the two diffs and the explanations in
// separate loops and reports wall-clock medians on stdout, with CPU medians and counts on stderr.
int time_explain(const Args& args) {
  auto loaded = load(args.positional[0], std::nullopt);
  if (!loaded) return fail(loaded.error());
  nuv_state::Project& project = (*loaded)->project;
  const state::Timestamp now = state::Timestamp::now();
  const state::Timestamp built_at = *state::Timestamp::from_seconds(now.seconds() - 3600);
  const std::vector<nuv_state::recorder::NodeRun> runs = every_node_built(project, now, built_at);
  state::StateSnapshot older =
      nuv_state::recorder::record(project, k_based_on, nullptr, runs, "bench-a", built_at, true).snapshot;
  // Given a target of its own so that it differs from the one rebuilt_everything sets, and the
  // diff has a change of target to report.
  older.target = state::TargetIdentity{"dev"};
  const state::StateSnapshot newer = rebuilt_everything(older);

  std::vector<double> diff_samples;
  std::vector<double> diff_cpu;
  std::vector<double> project_samples;
  std::vector<double> project_cpu;
  std::size_t changed = 0;
  std::size_t project_changed = 0;
  for (int round = 0; round < args.repeat; ++round) {
    const Stopwatch diff_watch;
    const nuv_state::explain::StateDiff diff = nuv_state::explain::diff_states(older, newer);
    // The sample is taken before the result is looked at. The count read next is for the stderr
    // line and also makes use of the diff that was computed.
    diff_watch.add_to(diff_samples, diff_cpu);
    changed = diff.changed.size();
    const Stopwatch project_watch;
    const nuv_state::explain::StateDiff against = nuv_state::explain::diff_project(newer, project);
    project_watch.add_to(project_samples, project_cpu);
    project_changed = against.changed.size();
  }

  // Planned against the older snapshot, which was recorded from this same project. The run made
  // from it below and the lookups use that snapshot as well.
  auto plan = nuv_state::planner::plan_with(project, k_based_on, &older, every_node(project), now, {});
  if (!plan) return fail(nuv_state::planner::to_string(plan.error()));
  const nuv_sdk::contracts::run_events::RunSummary run = failed_run(*plan, **loaded, *args.failures, args.blockers);
  // Five copies of the run in which the nodes all succeeded, so each failure has earlier successes
  // behind it to look through.
  std::vector<nuv_sdk::contracts::run_events::RunSummary> earlier(5, run);
  for (nuv_sdk::contracts::run_events::RunSummary& summary : earlier) {
    for (nuv_sdk::contracts::run_events::NodeSummary& node : summary.nodes) {
      node.stats.status = nuv_sdk::contracts::run_events::NodeRunStatus::Success;
      // The error goes with the status; a successful node that kept its error would contradict
      // itself.
      node.stats.error.reset();
    }
  }
  const nuv_sdk::contracts::error_catalogue::ProjectIndex index =
      nuv_provider_dbt::error_catalogue::project_index((*loaded)->manifest, std::nullopt);
  const nuv_provider_dbt::error_catalogue::DbtErrorCatalogue catalogue;
  // Classification is the catalogue's work, done once before the timing.
  const std::vector<std::string_view> failed = nuv_state::failure::failed_nodes(run);
  const std::vector<const nuv_sdk::contracts::run_events::CheckSummary*> checks = nuv_state::failure::failed_checks(run);
  std::vector<nuv_sdk::contracts::error_catalogue::Classification> node_classes;
  // failed_run gives every node with the status Error a message, so the error is dereferenced
  // without a check here and in the loop below. Checks are tested for one first.
  for (std::string_view node : failed) node_classes.push_back(classify(catalogue, &*run.get(node)->stats.error));
  std::vector<nuv_sdk::contracts::error_catalogue::Classification> check_classes;
  for (const auto* check : checks) check_classes.push_back(classify(catalogue, check->error ? &*check->error : nullptr));

  std::vector<double> explain_samples;
  std::vector<double> explain_cpu;
  std::vector<double> lookup_samples;
  std::vector<double> lookup_cpu;
  std::size_t blocked = 0;
  for (int round = 0; round < args.repeat; ++round) {
    const Stopwatch watch;
    // Rebuilt in every round, inside the timed section, because a real explanation has to pay for
    // the lookups once per run too.
    const nuv_state::failure::RunLookups lookups(&*plan, &run, earlier, &index, &older);
    // First reading of the watch, which goes on running. The reading at the end of the round
    // therefore contains this time: lookups of 0.1 s and explanations of 0.4 s are reported as 0.1
    // and 0.5.
    watch.add_to(lookup_samples, lookup_cpu);
    nuv_state::failure::FailureInput base;
    base.retry = true;
    base.catalogue = catalogue.catalogue();
    base.earlier_runs = earlier;
    base.run = &run;
    base.plan = &*plan;
    base.snapshot = &older;
    base.index = &index;
    base.artifacts_from_run = true;
    base.lookups = &lookups;
    // Reset in each round, so the printed count is that of one round and not the sum over all of
    // them.
    blocked = 0;
    for (std::size_t at = 0; at < failed.size(); ++at) {
      nuv_state::failure::FailureInput input = base;
      input.subject = failed[at];
      input.node = lookups.run_node(failed[at]);
      input.error = &*input.node->stats.error;
      input.classification = node_classes[at];
      const nuv_core::failure::ErrorExplanation explanation = nuv_state::failure::explain_failure(input);
      // Adds up the blocked entries of all explanations. A node downstream of several failures may
      // be counted more than once, so the sum can exceed the number of nodes.
      if (explanation.impact) blocked += explanation.impact->blocked.size();
    }
    for (std::size_t at = 0; at < checks.size(); ++at) {
      nuv_state::failure::FailureInput input = base;
      input.subject = checks[at]->check;
      input.check = checks[at];
      input.error = checks[at]->error ? &*checks[at]->error : nullptr;
      input.classification = check_classes[at];
      const nuv_core::failure::ErrorExplanation explanation = nuv_state::failure::explain_failure(input);
      if (explanation.impact) blocked += explanation.impact->blocked.size();
    }
    watch.add_to(explain_samples, explain_cpu);
  }
  // The stdout line keeps the form given in the usage; its figures are wall-clock time. The CPU
  // times and the counts go to stderr below.
  fmt::print("nodes {} diff {:.3f} s project {:.3f} s explain {:.3f} s\n", project.nodes.size(),
             median_seconds(diff_samples), median_seconds(project_samples), median_seconds(explain_samples));
  fmt::print(stderr,
             "changed {} (project {}), failures {} nodes + {} checks, blocked entries {}, lookups {:.3f} s, median of {}\n"
             "cpu: diff {:.3f} s project {:.3f} s explain {:.3f} s (lookups {:.3f} s)\n",
             changed, project_changed, failed.size(), checks.size(), blocked, median_seconds(lookup_samples), args.repeat,
             median_seconds(diff_cpu), median_seconds(project_cpu), median_seconds(explain_cpu),
             median_seconds(lookup_cpu));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Only a lone --help or -h is answered, with status 0 and the usage on stdout. In any other
  // position parse_args sees the word, and it doesn't know it as an option.
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    fmt::print("{}", k_usage);
    return 0;
  }
  auto args = parse_args(argc, argv);
  if (!args) {
    fmt::print(stderr, "state_bench: {}\n{}", args.error(), k_usage);
    return 2;
  }
  // Each command's return value is the exit status: 0, or 1 through fail.
  if (args->command == "plan") return plan(*args);
  if (args->command == "record") return record(*args);
  if (args->command == "sources") return sources(*args);
  if (args->command == "time") return time_planning(*args);
  if (args->command == "failures") return failures(*args);
  if (args->command == "diff") return diff(*args);
  if (args->command == "history") return history(*args);
  if (args->command == "explain") return explain(*args);
  if (args->command == "replan") return replan(*args);
  if (args->command == "time-explain") return time_explain(*args);
  // parse_args has already refused names that aren't in k_arities, so this is reached only when a
  // command is in that table and has no branch above.
  fmt::print(stderr, "state_bench: unknown command {}\n{}", args->command, k_usage);
  return 2;
}
