// The state planner on real artifacts, without the state commands: plans a manifest against a
// snapshot file, records a dbt run into the next snapshot, decides the source tests, and times
// planning on a large project. See `state_bench --help`.

#include <nuv_cli/commands/state_plan/planner_input.hpp>

#include <nuv_provider_dbt/artifacts/manifest.hpp>
#include <nuv_provider_dbt/fingerprint.hpp>
#include <nuv_provider_dbt/runs/run_results.hpp>
#include <nuv_provider_dbt/state_config.hpp>

#include <nuv_state/planner.hpp>
#include <nuv_state/project.hpp>
#include <nuv_state/recorder.hpp>
#include <nuv_state/selection.hpp>
#include <nuv_state/sources/source_tests.hpp>
#include <nuv_state/versions.hpp>

#include <nuv_core/json/writer.hpp>
#include <nuv_core/state/snapshot_json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <expected>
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

constexpr std::string_view k_usage = R"(usage:
  state_bench plan MANIFEST [--sources SOURCES_JSON] [--snapshot FILE] [--target-changed]
                            [--full-refresh] [--select WORD]...
  state_bench record MANIFEST RUN_RESULTS [--sources SOURCES_JSON] [--snapshot FILE] [--target-changed]
  state_bench sources MANIFEST [--sources SOURCES_JSON] [--snapshot FILE] [--all-checks]
  state_bench time MANIFEST [--repeat K]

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

A plan or selection error goes to stderr with exit status 1; so does an artifact or snapshot that
can't be read. Wrong arguments exit 2.
)";

struct Args {
  std::string command;
  std::vector<std::string> positional;
  std::optional<std::string> sources;
  std::optional<std::string> snapshot;
  std::vector<std::string> select;
  bool target_changed = false;
  bool full_refresh = false;
  bool all_checks = false;
  int repeat = 5;
};

std::expected<Args, std::string> parse_args(int argc, char** argv) {
  if (argc < 2) return std::unexpected(std::string("no command"));
  Args args;
  args.command = argv[1];
  const std::vector<std::string_view> valued = {"--sources", "--snapshot", "--select", "--repeat"};
  for (int at = 2; at < argc; ++at) {
    const std::string_view arg = argv[at];
    if (std::find(valued.begin(), valued.end(), arg) != valued.end()) {
      if (at + 1 >= argc) return std::unexpected(fmt::format("{} needs a value", arg));
      const std::string value = argv[++at];
      if (arg == "--sources") args.sources = value;
      if (arg == "--snapshot") args.snapshot = value;
      if (arg == "--select") args.select.push_back(value);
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
    } else if (arg.starts_with("--")) {
      return std::unexpected(fmt::format("unknown option {}", arg));
    } else {
      args.positional.emplace_back(arg);
    }
  }
  const std::size_t wanted = args.command == "record" ? 2 : 1;
  if (args.positional.size() != wanted) return std::unexpected(fmt::format("{} takes {} file(s)", args.command, wanted));
  return args;
}

// The manifest with the index over it: planner nodes and the checks of sources both need it.
struct Loaded {
  Manifest manifest;
  std::unique_ptr<FingerprintIndex> index;
  nuv_state::Project project;
};

std::expected<std::unique_ptr<Loaded>, std::string> load(const std::string& manifest_path,
                                                        const std::optional<std::string>& sources_path) {
  auto manifest = Manifest::read(manifest_path);
  if (!manifest) return std::unexpected(nuv_provider_dbt::artifacts::to_string(manifest.error()));
  auto loaded = std::make_unique<Loaded>();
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
  nuv_state::versions::choose_source_versions(loaded->project.sources, readings);
  return loaded;
}

std::expected<std::optional<state::StateSnapshot>, std::string> read_snapshot(const std::optional<std::string>& path) {
  if (!path) return std::optional<state::StateSnapshot>();
  std::ifstream in(*path, std::ios::binary);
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

const state::StateSnapshot* base_of(const std::optional<state::StateSnapshot>& snapshot, bool target_changed,
                                    std::optional<state::StateSnapshot>& emptied) {
  if (!snapshot) return nullptr;
  if (!target_changed) return &*snapshot;
  emptied = nuv_state::emptied_base(*snapshot);
  return &*emptied;
}

int fail(std::string_view message) {
  fmt::print(stderr, "state_bench: {}\n", message);
  return 1;
}

int plan(const Args& args) {
  auto loaded = load(args.positional[0], args.sources);
  if (!loaded) return fail(loaded.error());
  auto snapshot = read_snapshot(args.snapshot);
  if (!snapshot) return fail(snapshot.error());
  auto selected = nuv_state::selection::select((*loaded)->project, args.select);
  if (!selected) return fail(nuv_state::selection::to_string(selected.error()));
  std::optional<state::StateSnapshot> emptied;
  auto made = nuv_state::planner::plan_with((*loaded)->project, k_based_on, base_of(*snapshot, args.target_changed, emptied),
                                            *selected, state::Timestamp::now(),
                                            {.full_refresh = args.full_refresh, .target_changed = args.target_changed});
  if (!made) return fail(nuv_state::planner::to_string(made.error()));
  nuv_core::json::Writer out(true);
  state::write_json(out, *made);
  fmt::print("{}\n", out.take());
  return 0;
}

nuv_state::recorder::RunStatus status_of(std::optional<nuv_provider_dbt::runs::StatusClass> status) {
  using nuv_provider_dbt::runs::StatusClass;
  if (status == StatusClass::Success) return nuv_state::recorder::RunStatus::Succeeded;
  if (status == StatusClass::Skipped) return nuv_state::recorder::RunStatus::Skipped;
  return nuv_state::recorder::RunStatus::Failed;
}

std::optional<state::Timestamp> time_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto parsed = state::Timestamp::parse(*text);
  return parsed ? std::optional(*parsed) : std::nullopt;
}

// A source passed when every one of its tests that the results name passed; the latest of their
// times is when.
std::vector<nuv_state::sources::SourceTestResult> source_results(const Loaded& loaded,
                                                                 const nuv_provider_dbt::runs::RunResults& results) {
  std::unordered_map<std::string_view, const nuv_provider_dbt::runs::NodeResult*> by_id;
  for (const nuv_provider_dbt::runs::NodeResult& result : results.results) by_id.insert_or_assign(result.unique_id, &result);
  std::vector<nuv_state::sources::SourceTestResult> outcomes;
  for (const nuv_state::Source& source : loaded.project.sources) {
    std::optional<nuv_state::sources::SourceTestResult> outcome;
    for (std::string_view check : loaded.index->checks_of(source.id)) {
      auto result = by_id.find(check);
      if (result == by_id.end()) continue;
      if (!outcome) outcome = nuv_state::sources::SourceTestResult{source.id, true};
      outcome->passed = outcome->passed && result->second->status_class == nuv_provider_dbt::runs::StatusClass::Success;
      const std::optional<state::Timestamp> at = time_of(result->second->completed_at);
      if (at && (!outcome->at || *outcome->at < *at)) outcome->at = at;
    }
    if (outcome) outcomes.push_back(std::move(*outcome));
  }
  return outcomes;
}

int record(const Args& args) {
  auto loaded = load(args.positional[0], args.sources);
  if (!loaded) return fail(loaded.error());
  auto results = nuv_provider_dbt::runs::RunResults::read(args.positional[1]);
  if (!results) return fail(nuv_provider_dbt::artifacts::to_string(results.error()));
  if (!results->invocation_id) return fail(fmt::format("{} names no invocation id", args.positional[1]));
  auto snapshot = read_snapshot(args.snapshot);
  if (!snapshot) return fail(snapshot.error());

  std::vector<nuv_state::recorder::NodeRun> runs;
  runs.reserve(results->results.size());
  for (const nuv_provider_dbt::runs::NodeResult& result : results->results) {
    runs.push_back({result.unique_id, status_of(result.status_class), time_of(result.completed_at), false});
  }
  const state::Timestamp at = time_of(results->generated_at).value_or(state::Timestamp::now());
  const bool versions_apply = args.sources.has_value();
  std::optional<state::StateSnapshot> emptied;
  nuv_state::recorder::RecordOutcome outcome =
      nuv_state::recorder::record((*loaded)->project, k_based_on, base_of(*snapshot, args.target_changed, emptied), runs,
                                  *results->invocation_id, at, versions_apply);
  nuv_state::sources::record_source_checks(outcome.snapshot, (*loaded)->project, source_results(**loaded, *results), at,
                                           versions_apply);
  fmt::print("{}\n", state::to_json(outcome.snapshot));
  return 0;
}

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

double median_seconds(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

int time_planning(const Args& args) {
  const Clock::time_point load_start = Clock::now();
  auto loaded = load(args.positional[0], std::nullopt);
  if (!loaded) return fail(loaded.error());
  nuv_state::Project& project = (*loaded)->project;
  const double load_seconds = std::chrono::duration<double>(Clock::now() - load_start).count();

  // Built an hour ago; every source measured now with the version the build read.
  const state::Timestamp now = state::Timestamp::now();
  const state::Timestamp built_at = *state::Timestamp::from_seconds(now.seconds() - 3600);
  nuv_state::versions::VersionReading reading{now, {nuv_core::capability::KnownCapability::SourceFreshness}, {}};
  for (const nuv_state::Source& source : project.sources) {
    reading.answers.emplace(source.id, state::DataVersion{"2026-01-01T00:00:00Z", state::Exactness::Semantic,
                                                          "sources.json max_loaded_at"});
  }
  nuv_state::versions::choose_source_versions(project.sources, {reading});
  std::vector<nuv_state::recorder::NodeRun> runs;
  for (const nuv_state::Node& node : project.nodes) {
    runs.push_back({node.id, nuv_state::recorder::RunStatus::Succeeded, built_at, false});
  }

  nuv_state::IdSet selected;
  for (const nuv_state::Node& node : project.nodes) selected.insert(selected.end(), node.id);
  std::vector<double> record_samples;
  nuv_state::recorder::RecordOutcome recorded;
  for (int round = 0; round < args.repeat; ++round) {
    const Clock::time_point record_start = Clock::now();
    nuv_state::recorder::RecordOutcome made =
        nuv_state::recorder::record(project, k_based_on, nullptr, runs, "bench-run", built_at, true);
    record_samples.push_back(std::chrono::duration<double>(Clock::now() - record_start).count());
    recorded = std::move(made);
  }
  std::vector<double> plan_samples;
  std::size_t reused = 0;
  for (int round = 0; round < args.repeat; ++round) {
    const Clock::time_point plan_start = Clock::now();
    auto candidates = nuv_state::planner::reuse_candidates(project, k_based_on, &recorded.snapshot, now, {});
    if (!candidates) return fail(nuv_state::planner::to_string(candidates.error()));
    auto made = nuv_state::planner::plan_with(project, k_based_on, &recorded.snapshot, selected, now, {});
    if (!made) return fail(nuv_state::planner::to_string(made.error()));
    plan_samples.push_back(std::chrono::duration<double>(Clock::now() - plan_start).count());
    reused = candidates->size();
  }
  fmt::print("nodes {} plan {:.3f} s record {:.3f} s\n", project.nodes.size(), median_seconds(plan_samples),
             median_seconds(record_samples));
  fmt::print(stderr, "sources {}, reuse candidates {}, load and fingerprints {:.3f} s, median of {}\n",
             project.sources.size(), reused, load_seconds, args.repeat);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    fmt::print("{}", k_usage);
    return 0;
  }
  auto args = parse_args(argc, argv);
  if (!args) {
    fmt::print(stderr, "state_bench: {}\n{}", args.error(), k_usage);
    return 2;
  }
  if (args->command == "plan") return plan(*args);
  if (args->command == "record") return record(*args);
  if (args->command == "sources") return sources(*args);
  if (args->command == "time") return time_planning(*args);
  fmt::print(stderr, "state_bench: unknown command {}\n{}", args->command, k_usage);
  return 2;
}
