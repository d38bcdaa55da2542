// Writes a generated run journal, reads it back and folds it into a run summary, reporting the
// time of each step. The run has 20,000 nodes and 20,000 checks, each reported twice, so a fold
// that looks checks or nodes up by scanning would show up as quadratic; the smaller run printed
// first shows how the times scale.
//
//   run_summary_bench [directory]

#include <nuv_cli/commands/state/history/run_summary.hpp>
#include <nuv_sdk/run_journal.hpp>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace events = nuv_sdk::contracts::run_events;

// Callers pass the time point they took just before a step. The clock is steady, so a change to
// the system's wall clock during a step can't distort the figure.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// All events share one run id and scope, so the journal reads as a single run; only the time and
// the kind differ between calls.
events::RunEvent event_at(std::int64_t millis, events::RunEventKind kind) {
  events::RunEvent event;
  event.run_id = "bench-run";
  event.scope = "bench/dev";
  event.at = events::TimestampMs::from_millis(millis).value();
  event.kind = std::move(kind);
  return event;
}

// The number is padded to six digits, so node 42 becomes model.bench.model_000042. Ids keep one
// length, and their text order matches their numeric order, up to 999,999.
std::string node_id(std::size_t node) { return fmt::format("model.bench.model_{:06d}", node); }

// run_started, queued/started/finished per node, two reports per check, run_finished.
std::vector<events::RunEvent> generate_run(std::size_t node_count, std::size_t check_count) {
  std::vector<events::RunEvent> run;
  // This is the exact number of events: two for the run, three for each node and two for each
  // check. 5,000 nodes with 5,000 checks give 25,002, and 20,000 with 20,000 give 100,002.
  run.reserve(2 + 3 * node_count + 2 * check_count);
  // Each event takes the next millisecond, so times rise strictly in journal order and no two
  // events share one.
  std::int64_t clock = 1'700'000'000'000;
  std::vector<std::string> nodes;
  nodes.reserve(node_count);
  for (std::size_t node = 0; node < node_count; ++node) nodes.push_back(node_id(node));
  // The node list is copied into the event, not moved, because the loops below still index it.
  run.push_back(event_at(clock++, {events::RunStarted{nodes, events::ExecutionMode::Build, true}}));
  for (std::size_t node = 0; node < node_count; ++node) run.push_back(event_at(clock++, {events::NodeQueued{nodes[node]}}));
  std::size_t next_check = 0;
  for (std::size_t node = 0; node < node_count; ++node) {
    run.push_back(event_at(clock++, {events::NodeStarted{nodes[node], fmt::format("Thread-{}", node % 8)}}));
    events::NodeRunStats stats;
    // Nodes 0, 50, 100 and so on fail, which makes 100 errors among 5,000 nodes and 400 among
    // 20,000.
    stats.status = node % 50 == 0 ? events::NodeRunStatus::Error : events::NodeRunStatus::Success;
    stats.rows_affected = node;
    stats.duration_ms = 10 + node % 100;
    stats.adapter = {{"code", "SUCCESS"}, {"query_id", fmt::format("q{}", node)}};
    run.push_back(event_at(clock++, {events::NodeFinished{nodes[node], std::move(stats)}}));
    // Checks of the nodes built so far, each covering two nodes.
    const std::size_t due = check_count * (node + 1) / node_count;
    // next_check carries on from the node before, so each check is emitted once. With equal counts
    // due is node + 1, one check after each node; at the last node due equals check_count, so none
    // is left over.
    for (; next_check < due; ++next_check) {
      // The remainder keeps the index in range when there are more checks than nodes, and below it
      // wraps the second node: of 5,000 nodes, check 4,999 covers nodes 4,999 and 0.
      const std::size_t covered = next_check % node_count;
      std::vector<std::string> covers = {nodes[covered], nodes[(covered + 1) % node_count]};
      const std::string check = fmt::format("test.bench.check_{:06d}", next_check);
      // The first report copies covers because the second still needs it; only the second may move
      // it away. Both carry the same check id, first failed and then passed.
      run.push_back(event_at(clock++, {events::CheckFinished{check, covers, events::CheckStatus::Failed, 1, std::nullopt}}));
      run.push_back(event_at(clock++, {events::CheckFinished{check, std::move(covers), events::CheckStatus::Passed, std::nullopt, std::nullopt}}));
    }
  }
  run.push_back(event_at(clock++, {events::RunFinished{events::RunOutcome::Failed}}));
  return run;
}

// The events are generated before the first timer starts, so their cost is in none of the figures.
// The event count names the file, which keeps the two runs of main apart: bench-25002.jsonl and
// bench-100002.jsonl.
void measure(const std::filesystem::path& directory, std::size_t node_count, std::size_t check_count) {
  const std::vector<events::RunEvent> run = generate_run(node_count, check_count);
  const std::filesystem::path path = directory / fmt::format("bench-{}.jsonl", run.size());

  auto start = std::chrono::steady_clock::now();
  {
    // The inner block closes the stream, so buffered lines are written out before the write time
    // is taken and the file's size is read.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (const events::RunEvent& event : run) out << events::to_json_line(event) << '\n';
  }
  const double write_seconds = seconds_since(start);
  const std::uintmax_t bytes = std::filesystem::file_size(path);

  start = std::chrono::steady_clock::now();
  std::expected<std::optional<nuv_sdk::run_journal::JournalRead>, nuv_sdk::run_journal::JournalError> read =
      nuv_sdk::run_journal::read(path);
  const double read_seconds = seconds_since(start);
  // The result has two layers, an error or an optional journal, and both must hold a value before
  // the events can be used.
  if (!read || !*read) {
    fmt::print(stderr, "reading the journal failed\n");
    return;
  }

  start = std::chrono::steady_clock::now();
  const events::RunSummary summary = nuv_cli::commands::state_plan::run_summary((*read)->events);
  const double fold_seconds = seconds_since(start);

  fmt::print("{} events ({} nodes, {} checks, {:.1f} MB): write {:.3f} s, read {:.3f} s ({} unreadable), fold {:.3f} s; "
             "summary has {} nodes, {} checks, {} errors\n",
             run.size(), node_count, check_count, static_cast<double>(bytes) / 1e6, write_seconds, read_seconds,
             (*read)->unreadable_lines, fold_seconds, summary.nodes.size(), summary.checks.size(),
             summary.totals.count(events::NodeRunStatus::Error));
  std::filesystem::remove(path);
}

}  // namespace

int main(int argc, char** argv) {
  // A single argument other than the help flags is the directory. Too many arguments print the
  // usage to stderr and return 2; asking for help prints it to stdout and returns 0.
  if (argc > 2 || (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h"))) {
    fmt::print(argc > 2 ? stderr : stdout,
               "usage: run_summary_bench [DIRECTORY]\n"
               "Writes generated run journals of 5,000 and 20,000 nodes in DIRECTORY (default: the\n"
               "temporary directory), reads and folds each, and prints the time of each step.\n");
    return argc > 2 ? 2 : 0;
  }
  const std::filesystem::path directory = argc > 1 ? std::filesystem::path(argv[1]) : std::filesystem::temp_directory_path();
  // The second run has about four times the events of the first, so a linear step should take
  // about four times as long and a quadratic one about sixteen times.
  measure(directory, 5'000, 5'000);
  measure(directory, 20'000, 20'000);
  return 0;
}
