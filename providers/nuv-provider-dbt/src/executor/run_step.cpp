// The streaming build step: dbt logs JSON at debug level, its standard output is read line by
// line as it comes and each line goes through the events bridge, so the run's events reach the
// sink while dbt works. Only the newest shown lines and (in Capture mode) standard error are kept
// for the failure text, and in Capture mode what dbt said of the failing nodes; however long a
// line is, it is handed on whole.

#include <nuv_provider_dbt/executor/executor.hpp>

#include <nuv_provider_dbt/events/bridge.hpp>
#include <nuv_provider_dbt/executor/line_splitter.hpp>
#include <nuv_provider_dbt/executor/quiet_filter.hpp>
#include <nuv_provider_dbt/executor/tail.hpp>

#include "executor/log_target.hpp"

#include <nuv_core/log/hook.hpp>
#include <nuv_core/text/utf8.hpp>

#include <fmt/format.h>

#include <chrono>
#include <deque>

namespace nuv_provider_dbt::executor {
namespace {

using nuv_core::log::Level;
using nuv_sdk::contracts::executor::ExecutionReport;
using nuv_sdk::contracts::executor::ExecutionRequest;

// Standard output is read in pieces of this size.
constexpr std::size_t k_stdout_piece = 8192;

std::string_view without_line_ending(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

// The newest shown lines, then standard error's pieces; the last 20 of them joined.
std::string streaming_tail(const std::deque<std::string>& shown, std::string_view errors) {
  std::vector<std::string_view> pieces(shown.begin(), shown.end());
  while (true) {
    const std::size_t feed = errors.find('\n');
    pieces.push_back(errors.substr(0, feed));
    if (feed == std::string_view::npos) break;
    errors.remove_prefix(feed + 1);
  }
  const std::size_t first = pieces.size() > k_tail_pieces ? pieces.size() - k_tail_pieces : 0;
  std::string tail;
  for (std::size_t at = first; at < pieces.size(); ++at) {
    if (at > first) tail += '\n';
    tail += pieces[at];
  }
  return tail;
}

}  // namespace

std::expected<DbtRun, ProviderError> DbtExecutor::invoke_streaming(const std::vector<std::string>& args,
                                                                    events::Bridge& bridge) const {
  process::Spawn spawn = command(args);
  const bool capture = output == DbtOutput::Capture;
  spawn.out = process::Stream::Pipe;
  spawn.err = capture ? process::Stream::Pipe : process::Stream::Stderr;
  spawn.read_size = k_stdout_piece;
  nuv_core::log::event(Level::Info, k_log_target, "running dbt", {{"command", display(args)}});

  const auto started = std::chrono::steady_clock::now();
  auto child = process::Child::start(spawn);
  if (!child) {
    return std::unexpected(ProviderError::failed(
        fmt::format("couldn't start `{}`: {}", nuv_core::text::lossy_utf8(program.native()), child.error().message())));
  }
  std::deque<std::string> shown;
  std::string errors;
  if (node_output) node_output->clear();
  LineSplitter lines;
  auto handle_line = [&](std::string_view raw) {
    std::string decoded;
    std::string_view text = raw;
    if (!nuv_core::text::is_valid_utf8(raw)) {
      decoded = nuv_core::text::lossy_utf8(raw);
      text = decoded;
    }
    std::optional<events::DbtLine> line = bridge.line(without_line_ending(text));
    if (!line) return;
    if (capture) {
      if (node_output) node_output->add(*line);
      shown.push_back(std::move(line->text));
      if (shown.size() > k_tail_pieces) shown.pop_front();
    } else if (on_line && *on_line) {
      (*on_line)(std::move(*line));
    }
  };
  const process::ReadFailureSink on_read_failure = [&](bool from_stderr, std::error_code failed) {
    // Standard error is collected only for the failure text: what was read of it is kept.
    if (from_stderr) return;
    nuv_core::log::event(Level::Warn, k_log_target, fmt::format("reading dbt's output failed: {}", failed.message()));
    child->kill();
  };
  auto exit = child->run(
      [&](bool from_stderr, std::string_view bytes) {
        if (from_stderr) {
          errors += bytes;
        } else {
          lines.add(bytes, handle_line);
        }
      },
      stop, &on_read_failure);
  if (!exit) {
    if (exit.error() == std::errc::operation_canceled) {
      if (stopped_dbt) stopped_dbt->store(true);
      return std::unexpected(ProviderError::failed("dbt was stopped"));
    }
    return std::unexpected(ProviderError::failed(
        fmt::format("`{}` failed: {}", nuv_core::text::lossy_utf8(program.native()), exit.error().message())));
  }
  lines.finish(handle_line);
  const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - started;
  const std::string exit_code = exit->code ? std::to_string(*exit->code) : std::string("none");
  nuv_core::log::event(Level::Info, k_log_target, "dbt finished",
                       {{"exit", exit_code}, {"seconds", fmt::format("{:.3f}", seconds.count())}});
  DbtRun run;
  run.tail = streaming_tail(shown, nuv_core::text::lossy_utf8(errors));
  run.succeeded = exit->succeeded();
  return run;
}

std::expected<ExecutionReport, ProviderError> DbtExecutor::execute_with_events(
    const ExecutionRequest& request, nuv_sdk::contracts::run_events::RunEventSink& sink) const {
  auto step_made = step_command(request);
  if (!step_made) return std::unexpected(std::move(step_made.error()));
  StepCommand& made = *step_made;
  const events::LogLevel echo = echo_level(request.engine_args);
  const bool own_format = chooses_log_format(request.engine_args);
  // The request's arguments end the list; dbt logs JSON at debug level unless the user chose a
  // format, and then the log isn't read line by line.
  made.args.resize(made.args.size() - request.engine_args.size());
  for (std::string& arg : with_runner_logging(request.engine_args)) made.args.push_back(std::move(arg));
  const std::string shown = display(made.args);

  events::Bridge bridge(sink, request, made.checks, echo);
  step(made.step);
  auto ran = own_format ? invoke(made.args) : invoke_streaming(made.args, bridge);
  if (!ran) {
    // A stopped run ends here: nothing more is said about it.
    if (!stop.stop_requested()) bridge.close_unfinished();
    return std::unexpected(std::move(ran.error()));
  }
  auto result = step_result(request, made, shown, ran->succeeded, ran->tail);
  if (!result) {
    bridge.close_unfinished();
    return std::unexpected(std::move(result.error()));
  }
  bridge.finish(result->report, result->results);
  return std::move(result->report);
}

}  // namespace nuv_provider_dbt::executor
