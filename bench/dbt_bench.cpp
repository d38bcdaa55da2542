// The dbt executor's runs from the command line, to time them and to try them by hand: the
// preparation, the relation probe, one dbt invocation through the bounded-tail reader and one
// build step with its run events; and two timings without dbt: dbt's log lines through the
// events bridge, and the exact selectors of a manifest's nodes.
// Each step report goes to standard error as "step <Variant>", a failure as its text (exit 1).

#include <nuv_cli/present/execution_json.hpp>

#include <nuv_provider_dbt/artifacts/manifest.hpp>
#include <nuv_provider_dbt/events/bridge.hpp>
#include <nuv_provider_dbt/executor/executor.hpp>
#include <nuv_provider_dbt/executor/line_splitter.hpp>
#include <nuv_provider_dbt/selection/exact.hpp>
#include <nuv_provider_dbt/state_export/export.hpp>

#include <nuv_sdk/contracts/run_events.hpp>

#include <nuv_core/json/writer.hpp>

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace executor = nuv_provider_dbt::executor;
namespace probe = nuv_sdk::contracts::probe;
namespace contract = nuv_sdk::contracts::executor;
namespace run_events = nuv_sdk::contracts::run_events;

// main prints this whole: to standard output with exit 0 for `--help`, to standard error below the
// message with exit 2 for a bad command line. parse_options spells the options and commands out
// again, so a change in one has to be made in the other.
constexpr std::string_view k_usage =
    "usage: dbt_bench [--dbt PROGRAM] [--target-dir DIR] [--project-dir DIR] [--output capture|stderr] COMMAND\n"
    "\n"
    "Runs the dbt executor once; the answer goes to standard output as JSON, each step report to\n"
    "standard error as `step <Variant>`, a failure to standard error as its text (exit 1).\n"
    "\n"
    "options:\n"
    "  --dbt PROGRAM          the dbt program (default: dbt, looked up on PATH)\n"
    "  --target-dir DIR       dbt's target directory (default: target)\n"
    "  --project-dir DIR      the dbt project directory (default: dbt's own choice)\n"
    "  --output MODE          capture (default) or stderr: where dbt's own output goes\n"
    "  --help                 this text\n"
    "\n"
    "commands:\n"
    "  prepare [--freshness]\n"
    "      `dbt source freshness` when asked, then `dbt compile`: {sources_measured, warnings}\n"
    "  probe --kind K... [--format F] --statement SQL --column C... [--source ID]...\n"
    "      the relation probe of the sources named (default: every source of the target directory's\n"
    "      manifest); each --statement takes the --column names after it; `{relation}` in SQL names\n"
    "      the source's relation: [{source, answer, rows | reason}]\n"
    "  invoke [--stop-after SECONDS] -- ARGS...\n"
    "      dbt once with ARGS, its output read for the tail only; --stop-after stops it:\n"
    "      {succeeded, tail}\n"
    "  step --mode build|run|test --node ID... [--source ID]... [--full-refresh] [--events FILE]\n"
    "       [--stop-after SECONDS] [-- ENGINE_ARGS...]\n"
    "      one build step of the nodes (and the sources' tests) with ENGINE_ARGS passed through:\n"
    "      the execution report; each run event as one journal line in FILE; each line dbt shows\n"
    "      as `line [HH:MM:SS] TEXT` on standard error (with --output stderr)\n"
    "  bridge LOG [--node ID]...\n"
    "      every line of LOG (dbt's JSON log) through the events bridge of a build of the nodes:\n"
    "      `lines N events M seconds S`\n"
    "  selectors MANIFEST --every K\n"
    "      the exact selectors of every K-th model and data test of MANIFEST:\n"
    "      `ids N selectors M seconds S`\n";

// Filled by parse_options and only read afterwards. One struct serves every command, and an option
// that the chosen command doesn't read is accepted without effect: `prepare --node a` runs as
// `prepare`.
struct Options {
  std::string program = "dbt";
  std::string target_dir = "target";
  std::optional<std::string> project_dir;
  executor::DbtOutput output = executor::DbtOutput::Capture;
  std::string command;
  bool freshness = false;
  std::vector<std::string> kinds;
  std::optional<std::string> format;
  // Each entry starts with its SQL and no columns; a `--column` always fills the last entry.
  std::vector<probe::ProbeStatement> statements;
  std::vector<std::string> sources;
  std::optional<double> stop_after;
  std::vector<std::string> dbt_args;
  std::optional<contract::ExecutionMode> mode;
  std::vector<std::string> nodes;
  bool full_refresh = false;
  std::optional<std::string> events_file;
  std::optional<std::string> file;  // the LOG or MANIFEST of bridge and selectors
  // The divisor of a remainder in run_selectors, so it must never be 0; parse_options refuses that
  // value.
  std::size_t every = 1;
};

// Returned, not thrown; main turns it into exit 2, which sets a bad command line apart from a
// failed run (exit 1).
struct UsageError {
  std::string message;
};

// Values of a repeatable option: those after it up to the next argument that begins with "--";
// `at` moves to the last one taken.
std::size_t take_values(const std::vector<std::string_view>& args, std::size_t& at, std::vector<std::string>& into) {
  // With `--node a b --mode run` and `at` on `--node` (0), this takes `a` and `b`, leaves `at` on
  // 2 and returns 2; the caller's loop then steps to `--mode`. A bare `--` ends the values too, as
  // it also begins with "--".
  std::size_t taken = 0;
  while (at + 1 < args.size() && !args[at + 1].starts_with("--")) {
    into.emplace_back(args[++at]);
    ++taken;
  }
  return taken;
}

// Walks the arguments once, with `at` shared by the loop and the helpers that take values, then
// checks what the command needs. The checks come last so that options may stand before or after
// the command. The run functions dereference `mode` and `file` on the strength of these checks.
std::optional<UsageError> parse_options(const std::vector<std::string_view>& args, Options& options) {
  for (std::size_t at = 0; at < args.size(); ++at) {
    const std::string_view arg = args[at];
    // Takes the next argument whatever it looks like, unlike take_values, so a `--statement` whose
    // SQL opens with a `--` comment gets through.
    auto value = [&]() -> std::optional<std::string> {
      if (at + 1 >= args.size()) return std::nullopt;
      return std::string(args[++at]);
    };
    // `arg` is a copy of the view, so the message still names the option after `at` has moved on
    // to its value.
    auto missing = [&] { return UsageError{fmt::format("{} needs a value", arg)}; };
    if (arg == "--") {
      // Everything after the first `--` goes to dbt unread, even words that are options here. When
      // `--` is the last argument the range is empty.
      options.dbt_args.assign(args.begin() + static_cast<std::ptrdiff_t>(at) + 1, args.end());
      break;
    }
    if (arg == "--dbt" || arg == "--target-dir" || arg == "--project-dir" || arg == "--output" || arg == "--format" ||
        arg == "--statement" || arg == "--stop-after" || arg == "--mode" || arg == "--events" || arg == "--every") {
      std::optional<std::string> given = value();
      if (!given) return missing();
      if (arg == "--dbt") options.program = *given;
      if (arg == "--target-dir") options.target_dir = *given;
      if (arg == "--project-dir") options.project_dir = *given;
      if (arg == "--format") options.format = *given;
      // Opens a new statement, to which the `--column` names that follow belong until the next
      // `--statement`.
      if (arg == "--statement") options.statements.push_back({*given, {}});
      if (arg == "--events") options.events_file = *given;
      if (arg == "--mode") {
        auto mode = contract::parse_execution_mode(*given);
        if (!mode) return UsageError{"--mode is build, run or test"};
        options.mode = *mode;
      }
      if (arg == "--every") {
        std::size_t every = 0;
        // from_chars stops at the first character it can't use and still reports success, so the
        // end is compared as well: `10x` would otherwise pass as 10.
        const auto [end, failed] = std::from_chars(given->data(), given->data() + given->size(), every);
        if (failed != std::errc() || end != given->data() + given->size() || every == 0)
          return UsageError{"--every takes a whole number from 1"};
        options.every = every;
      }
      if (arg == "--output") {
        if (*given != "capture" && *given != "stderr") return UsageError{"--output is capture or stderr"};
        options.output = *given == "capture" ? executor::DbtOutput::Capture : executor::DbtOutput::Stderr;
      }
      if (arg == "--stop-after") {
        double seconds = 0;
        const auto [end, failed] = std::from_chars(given->data(), given->data() + given->size(), seconds);
        if (failed != std::errc() || end != given->data() + given->size() || seconds < 0)
          return UsageError{"--stop-after takes a number of seconds"};
        options.stop_after = seconds;
      }
    } else if (arg == "--kind" || arg == "--source" || arg == "--node") {
      std::vector<std::string>& into = arg == "--kind" ? options.kinds : arg == "--source" ? options.sources : options.nodes;
      // These options take all the bare words that follow, the command or file included: `bridge
      // --node a dbt.log` reads `dbt.log` as a second node and then fails for want of a file. The
      // file has to come before `--node`, or after an option that takes one value.
      if (take_values(args, at, into) == 0) return missing();
    } else if (arg == "--column") {
      // Without this check, back() on an empty list of statements would be undefined behaviour.
      if (options.statements.empty()) return UsageError{"--column follows the --statement it reads"};
      if (take_values(args, at, options.statements.back().columns) == 0) return missing();
    } else if (arg == "--freshness") {
      options.freshness = true;
    } else if (arg == "--full-refresh") {
      options.full_refresh = true;
    } else if (!arg.starts_with("--") && options.command.empty()) {
      // The first bare word is the command, whatever it is; whether it exists is checked after the
      // loop.
      options.command = arg;
    } else if (!arg.starts_with("--") && !options.file && (options.command == "bridge" || options.command == "selectors")) {
      // Only reached once the command is known, so the file must follow it. The other commands
      // take no bare word, and a second file falls through to the error below.
      options.file = std::string(arg);
    } else {
      return UsageError{fmt::format("unexpected argument `{}`", arg)};
    }
  }
  const std::string_view commands[] = {"prepare", "probe", "invoke", "step", "bridge", "selectors"};
  if (std::find(std::begin(commands), std::end(commands), options.command) == std::end(commands))
    return UsageError{options.command.empty() ? "no command" : fmt::format("unknown command `{}`", options.command)};
  // run_step dereferences `mode` without a check of its own, so this must stay ahead of it.
  if (options.command == "step" && (!options.mode || (options.nodes.empty() && options.sources.empty())))
    return UsageError{"step needs --mode and a --node or --source"};
  if ((options.command == "bridge" || options.command == "selectors") && !options.file)
    return UsageError{fmt::format("{} needs a file", options.command)};
  return std::nullopt;
}

// Builds the one executor a run uses. Both listeners write to standard error, which leaves
// standard output to the JSON answer.
executor::DbtExecutor make_executor(const Options& options, std::stop_token stop) {
  executor::DbtExecutor dbt(options.program, options.target_dir, options.output);
  // Left unset when the option wasn't given, so that the default applies and not an empty path.
  if (options.project_dir) dbt.project_dir = *options.project_dir;
  dbt.stop = std::move(stop);
  return std::move(dbt)
      .with_step_listener([](executor::DbtStep step) { fmt::print(stderr, "step {}\n", executor::step_name(step)); })
      .with_line_listener([](nuv_provider_dbt::events::DbtLine line) {
        // The time is optional; a line without one is printed straight after `line `, with no gap
        // for it.
        fmt::print(stderr, "line {}{}\n", line.time ? *line.time + " " : std::string(), line.text);
      });
}

// Returns the exit status so that a caller can report and leave in one statement, `return
// failed(...)`.
int failed(const nuv_sdk::error::ProviderError& error) {
  fmt::print(stderr, "{}\n", nuv_sdk::error::to_string(error));
  return 1;
}

void print(const nuv_core::json::Writer& out) {
  fmt::print("{}\n", out.text());
}

// Only `--freshness` has a say in the request; arguments after `--` aren't passed on here.
int run_prepare(const executor::DbtExecutor& dbt, const Options& options) {
  auto prepared = dbt.prepare({.measure_sources = options.freshness});
  if (!prepared) return failed(prepared.error());
  nuv_core::json::Writer out(true);
  nuv_cli::present::records::write_json(out, *prepared);
  print(out);
  return 0;
}

// The sources to probe: those named, else every source of the target directory's manifest.
std::expected<std::vector<nuv_sdk::contracts::changes::RequestedSource>, std::string> sources_of(
    const executor::DbtExecutor& dbt, const Options& options) {
  std::vector<nuv_sdk::contracts::changes::RequestedSource> sources;
  // Named sources carry just their id, and the manifest isn't opened at all, so an id that it
  // lacks goes unnoticed here.
  if (!options.sources.empty()) {
    for (const std::string& id : options.sources) sources.push_back({id, ""});
    return sources;
  }
  // The manifest comes from the executor's target directory, so `--target-dir` decides which
  // sources are probed by default.
  auto manifest = nuv_provider_dbt::artifacts::Manifest::read(dbt.artifact("manifest.json"));
  if (!manifest) return std::unexpected(to_string(manifest.error()));
  for (const auto& node : manifest->nodes) {
    if (node.resource_type != nuv_provider_dbt::artifacts::ResourceType::Source) continue;
    auto relation = nuv_provider_dbt::exporting::RelationFields::of(node);
    // A source without relation fields is still listed, not skipped, so that it reaches the probe
    // along with the others.
    sources.push_back({node.unique_id, relation ? relation->relation_name : std::string()});
  }
  return sources;
}

// Writes one object into the array that run_probe has opened. The key `answer` is written first
// without its value; each branch then supplies that value and the fields that go with it, so a new
// branch must begin with a string.
void write_answer(nuv_core::json::Writer& out, const probe::ProbedSource& probed) {
  using Answer = probe::ProbeAnswer;
  out.begin_object().key("source").string(probed.unique_id).key("answer");
  if (const auto* rows = std::get_if<Answer::Rows>(&probed.answer.value)) {
    out.string("rows").key("rows").begin_array();
    for (const auto& row : rows->rows) {
      out.begin_object();
      // One object per row, its keys being the columns in the order the row holds them.
      for (const auto& [column, value] : row) out.key(column).string(value);
      out.end_object();
    }
    out.end_array();
  } else if (const auto* other = std::get_if<Answer::NotApplicable>(&probed.answer.value)) {
    out.string("not_applicable").key("reason").string(other->reason);
  } else {
    // The last branch takes whatever is neither rows nor not_applicable to be Unanswered; std::get
    // would throw if the variant gained another alternative.
    out.string("unanswered").key("reason").string(std::get<Answer::Unanswered>(probed.answer.value).reason);
  }
  out.end_object();
}

// The request is validated before the sources are looked up, so a bad `--kind` or `--statement` is
// reported without reading the manifest.
int run_probe(const executor::DbtExecutor& dbt, const Options& options) {
  auto request = probe::ProbeRequest::make({options.kinds, options.format}, options.statements);
  if (!request) return failed(nuv_sdk::error::ProviderError::failed(probe::to_string(request.error())));
  auto sources = sources_of(dbt, options);
  // This error is already a text, not a ProviderError, so it is printed here and doesn't go
  // through failed().
  if (!sources) {
    fmt::print(stderr, "{}\n", sources.error());
    return 1;
  }
  auto answers = dbt.probe(*request, *sources);
  if (!answers) return failed(answers.error());
  nuv_core::json::Writer out(true);
  out.begin_array();
  for (const probe::ProbedSource& probed : *answers) write_answer(out, probed);
  out.end_array();
  print(out);
  return 0;
}

int run_invoke(const executor::DbtExecutor& dbt, const Options& options) {
  // An error here means that there is no result to show. A result whose `succeeded` is false is
  // still an answer: it is printed like any other and the exit status stays 0.
  auto run = dbt.invoke(options.dbt_args);
  if (!run) return failed(run.error());
  nuv_core::json::Writer out(true);
  out.begin_object().key("succeeded").boolean(run->succeeded).key("tail").string(run->tail).end_object();
  print(out);
  return 0;
}

// Each event as one journal line in a file, or nowhere.
class JournalLines final : public run_events::RunEventSink {
 public:
  // Without a path the stream stays closed and emit drops each event. An existing file is emptied
  // first, so it holds the events of one run only.
  explicit JournalLines(const std::optional<std::string>& path) {
    if (path) out_.open(*path, std::ios::binary | std::ios::trunc);
  }
  void emit(run_events::RunEvent event) override {
    // The event is sanitized before it is written. The flush after each line lets the file be
    // followed during the step and keeps what was written if the process dies midway.
    if (out_.is_open()) out_ << run_events::to_json_line(std::move(event).sanitized()) << '\n' << std::flush;
  }

 private:
  std::ofstream out_;
};

// Turns the command line into an execution request and runs it with the journal as its event sink.
// The exit status tells only whether a report came back: a report is printed with exit 0 whatever
// it says about the nodes.
int run_step(const executor::DbtExecutor& dbt, const Options& options) {
  std::vector<contract::RequestedNode> nodes;
  // The command line gives one text per node, so it serves as both fields of the request.
  for (const std::string& id : options.nodes) nodes.push_back({id, id});
  std::vector<nuv_sdk::contracts::changes::RequestedSource> sources;
  for (const std::string& id : options.sources) sources.push_back({id, ""});
  contract::ExecutionRequest request =
      contract::ExecutionRequest::make(std::move(nodes), *options.mode).with_sources(std::move(sources)).with_engine_args(options.dbt_args);
  request.full_refresh = options.full_refresh;
  // Passed by reference to the call below, so it must live until that call returns; its file is
  // closed when this function ends.
  JournalLines journal(options.events_file);
  auto report = dbt.execute_with_events(request, journal);
  if (!report) return failed(report.error());
  nuv_core::json::Writer out(true);
  nuv_cli::present::records::write_json(out, *report);
  print(out);
  return 0;
}

// Counts events and drops them, so that the bridge's timing doesn't include writing them as JSON.
class CountedEvents final : public run_events::RunEventSink {
 public:
  void emit(run_events::RunEvent) override { ++count; }
  std::size_t count = 0;
};

// The log is read as the build step reads dbt's output: in pieces, cut into lines as they come,
// each without its line ending. The time counts the reading too; the pieces are larger than the
// step's 8192 bytes, as a file has no writer to keep pace with.
int run_bridge(const Options& options) {
  // The deleter closes the file on every way out; unique_ptr doesn't call it when fopen gave null.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(options.file->c_str(), "rb"), &std::fclose);
  if (!file) {
    fmt::print(stderr, "can't read {}\n", *options.file);
    return 1;
  }
  std::vector<contract::RequestedNode> nodes;
  for (const std::string& id : options.nodes) nodes.push_back({id, id});
  // The mode is always Build here; `--mode` isn't consulted.
  const contract::ExecutionRequest request = contract::ExecutionRequest::make(std::move(nodes), contract::ExecutionMode::Build);
  CountedEvents events;
  // Given the sink and the request declared above it, which therefore outlive it.
  nuv_provider_dbt::events::Bridge bridge(events, request, {}, nuv_provider_dbt::events::LogLevel::Info);
  std::size_t lines = 0;
  auto on_line = [&](std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    ++lines;
    static_cast<void>(bridge.line(line));  // what would be shown is not the question here
  };
  const auto started = std::chrono::steady_clock::now();
  executor::LineSplitter splitter;
  // 1 MiB, 128 times the step's 8192 bytes. It is allocated once and refilled, so a line's view is
  // good only during the callback.
  std::vector<char> piece(std::size_t{1} << 20);
  // fread returns 0 at the end of the file and on an error alike; the ferror check below tells
  // them apart.
  while (const std::size_t read = std::fread(piece.data(), 1, piece.size(), file.get())) {
    splitter.add(std::string_view(piece.data(), read), on_line);
  }
  // A log need not end in a newline; this hands over what the splitter still holds, and belongs
  // inside the timed span as that line is work too.
  splitter.finish(on_line);
  const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - started;
  // Checked before the figures are printed, so that a log read only in part never passes for a
  // full measurement.
  if (std::ferror(file.get())) {
    fmt::print(stderr, "can't read {}\n", *options.file);
    return 1;
  }
  fmt::print("lines {} events {} seconds {:.3f}\n", lines, events.count, seconds.count());
  return 0;
}

// The manifest is read and the ids are picked before the clock starts; the time covers
// exact_selectors alone.
int run_selectors(const Options& options) {
  auto manifest = nuv_provider_dbt::artifacts::Manifest::read(*options.file);
  if (!manifest) {
    fmt::print(stderr, "{}\n", to_string(manifest.error()));
    return 1;
  }
  using nuv_provider_dbt::artifacts::ResourceType;
  std::vector<std::string> ids;
  std::size_t seen = 0;
  for (const auto& node : manifest->nodes) {
    if (node.resource_type != ResourceType::Model && node.resource_type != ResourceType::Test) continue;
    // The counter moves only for models and tests, as other nodes have been skipped above. With
    // `--every 3` and seven such nodes it runs from 0 to 6 and picks those at 0, 3 and 6; the
    // first is always among them.
    if (seen++ % options.every == 0) ids.push_back(node.unique_id);
  }
  const auto started = std::chrono::steady_clock::now();
  auto selectors = nuv_provider_dbt::selection::exact_selectors(*manifest, ids);
  const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - started;
  if (!selectors) {
    fmt::print(stderr, "{}\n", selectors.error());
    return 1;
  }
  fmt::print("ids {} selectors {} seconds {:.3f}\n", ids.size(), selectors->size(), seconds.count());
  return 0;
}

}  // namespace

// Checks for help, parses the options, starts the timer if asked, then runs the one command and
// returns its status.
int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  for (std::string_view arg : args) {
    // Help is looked for ahead of parsing, so it wins over a faulty command line; but `invoke --
    // --help` is meant for dbt, so the search ends at `--`.
    if (arg == "--") break;
    if (arg == "--help" || arg == "-h") {
      fmt::print("{}", k_usage);
      return 0;
    }
  }
  Options options;
  if (auto error = parse_options(args, options)) {
    fmt::print(stderr, "dbt_bench: {}\n\n{}", error->message, k_usage);
    return 2;
  }

  // --stop-after: a timer thread that requests the stop, and that ends early when the run does.
  std::stop_source stop;
  // Declared after `stop`, which its thread uses by reference: locals are destroyed in reverse
  // order, so the jthread is joined while `stop` still exists. Its destructor also requests the
  // stop that `finished` reports, so a run that ends early doesn't wait the time out.
  std::jthread timer;
  if (options.stop_after) {
    timer = std::jthread([&stop, seconds = *options.stop_after](std::stop_token finished) {
      std::mutex mutex;
      // The _any variant is needed because std::condition_variable has no wait that takes a stop
      // token. Nothing notifies it: the time running out or the token ends the wait.
      std::condition_variable_any wake;
      std::unique_lock lock(mutex);
      // Fractions are kept down to the millisecond: 2.5 becomes 2500 ms.
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(seconds));
      // The predicate is always false, so a spurious wake-up goes back to waiting, and the wait
      // returns false both when the time is up and when the run has ended. The second test
      // separates the two, and only the first requests the stop.
      if (!wake.wait_for(lock, finished, wait, [] { return false; }) && !finished.stop_requested()) stop.request_stop();
    });
  }
  const executor::DbtExecutor dbt = make_executor(options, stop.get_token());
  int status = 0;
  // parse_options has let only known commands through, so exactly one of these lines runs.
  // `bridge` and `selectors` get no executor, and so `--stop-after` doesn't cut them short.
  if (options.command == "prepare") status = run_prepare(dbt, options);
  if (options.command == "probe") status = run_probe(dbt, options);
  if (options.command == "invoke") status = run_invoke(dbt, options);
  if (options.command == "step") status = run_step(dbt, options);
  if (options.command == "bridge") status = run_bridge(options);
  if (options.command == "selectors") status = run_selectors(options);
  return status;
}
