/*
 * Builds dbt's command lines and environment, runs dbt as a child process and turns the outcome
 * into a DbtRun or a ProviderError. Arguments start in common_args_in, command adds the program
 * and the child's environment, and run_dbt starts the child and sorts its output as it arrives. A
 * dbt that ran and failed is still a DbtRun, with succeeded false; a failed start, a failed read
 * or a stop is a ProviderError. The methods are const, yet run_dbt writes to shown_output and
 * stopped_dbt, state that a caller can read after the run.
 */
#include <nuv_provider_dbt/executor/executor.hpp>

#include <nuv_provider_dbt/executor/process.hpp>
#include <nuv_provider_dbt/executor/tail.hpp>

#include "executor/dbt_env.hpp"
#include "executor/log_target.hpp"
#include "util/provider_info.hpp"
#include "util/trim.hpp"

#include <nuv_core/log/hook.hpp>
#include <nuv_core/text/utf8.hpp>
#include <nuv_core/text/white_space.hpp>

#include <fmt/format.h>

#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <system_error>

namespace nuv_provider_dbt::executor {

namespace {

using nuv_core::log::Level;

std::string path_text(const std::filesystem::path& path) {
  return nuv_core::text::lossy_utf8(path.native());
}

// Looks at code points rather than bytes, so that white space outside ASCII can be recognised too.
bool has_white_space(std::string_view word) {
  for (char32_t code_point : nuv_core::text::decode_utf8(word)) {
    if (nuv_core::text::is_white_space(code_point)) return true;
  }
  return false;
}


std::optional<std::string> as_text(const std::optional<std::filesystem::path>& path) {
  if (!path) return std::nullopt;
  return path_text(*path);
}

}  // namespace

// Consumes the executor and hands it back, so these calls chain on a temporary; a named executor
// has to be moved in.
DbtExecutor DbtExecutor::with_project_dir(std::filesystem::path dir) && {
  project_dir = std::move(dir);
  return std::move(*this);
}

DbtExecutor DbtExecutor::with_profiles_dir(std::filesystem::path dir) && {
  profiles_dir = std::move(dir);
  return std::move(*this);
}

DbtExecutor DbtExecutor::with_step_listener(std::function<void(DbtStep)> listener) && {
  on_step = std::make_shared<const std::function<void(DbtStep)>>(std::move(listener));
  return std::move(*this);
}

DbtExecutor DbtExecutor::with_line_listener(std::function<void(events::DbtLine)> listener) && {
  on_line = std::make_shared<const std::function<void(events::DbtLine)>>(std::move(listener));
  return std::move(*this);
}

std::string_view to_string(DbtOutput output) {
  return output == DbtOutput::Stderr ? "Stderr" : "Capture";
}

// The index of the active alternative picks the name, so the table has to follow the order of the
// variant's alternatives. The assertion catches a missing name, but not two that are swapped.
std::string_view step_name(const DbtStep& step) {
  static constexpr std::string_view k_names[] = {"SourceFreshness", "Compile",       "Run",          "Test",
                                                 "TargetCheck",     "RelationCheck", "RelationProbe"};
  static_assert(std::size(k_names) == std::variant_size_v<decltype(DbtStep::value)>);
  return k_names[step.value.index()];
}

void DbtExecutor::step(const DbtStep& report) const {
  // Both checks are needed: there may be no listener at all, or one built from an empty function,
  // and calling that would throw.
  if (on_step && *on_step) (*on_step)(report);
}

nuv_sdk::provider::ProviderInfo DbtExecutor::info() const {
  using nuv_core::capability::KnownCapability;
  return provider_info("dbt", "0.0.1",
                       {KnownCapability::RunEvents, KnownCapability::RelationProbe, KnownCapability::RelationExistence});
}

// Makes the directory absolute against the current one and drops `.` parts: in `/work`,
// `./out/./x/` becomes `/work/out/x/`. A `..` part stays, because removing it by text could name
// another directory when a symbolic link is involved.
std::filesystem::path DbtExecutor::target_path() const {
  // An empty directory stays empty, so artifact then gives the bare relative file name.
  if (target_dir.empty()) return {};
  std::error_code failed;
  std::filesystem::path base = target_dir.is_absolute() ? std::filesystem::path() : std::filesystem::current_path(failed);
  // Without a readable current directory the relative path is returned as it was set.
  if (failed) return target_dir;
  std::filesystem::path joined = base / target_dir;
  std::filesystem::path cleaned;
  bool trailing = false;
  for (const auto& part : joined) {
    if (part == ".") continue;
    // Iterating a path yields an empty last part for a trailing slash; it is remembered here and
    // put back after the loop.
    if (part.empty()) {
      trailing = true;
      continue;
    }
    cleaned /= part;
  }
  if (trailing) cleaned += "/";
  return cleaned;
}

std::filesystem::path DbtExecutor::artifact(std::string_view file) const {
  return target_path() / std::filesystem::path(file);
}

// The detail is usually a run's tail. Streams that run_dbt forwarded to standard error add nothing
// to that tail, so a blank detail refers the reader to what was already shown.
ProviderError DbtExecutor::failure(std::string_view message, std::string_view detail) {
  if (is_blank(detail)) return ProviderError::failed(fmt::format("{}; see dbt's output above", message));
  return ProviderError::failed(fmt::format("{}:\n{}", message, detail));
}

// Text for logs and messages, not for a shell: quotes inside a word aren't escaped. The value of
// `--vars` is withheld in both spellings, so `run --vars {a: 1}` is shown as `dbt run --vars
// '[value removed]'`, quoted because the replacement holds a space.
std::string DbtExecutor::display(const std::vector<std::string>& args) const {
  std::string shown = path_text(program);
  bool withhold_next = false;
  for (const std::string& arg : args) {
    std::string word;
    if (withhold_next) {
      word = "[value removed]";
      withhold_next = false;
    } else if (arg.size() > 6 && arg.starts_with("--vars=")) {
      word = "--vars=[value removed]";
    } else {
      word = arg;
      // The word after a bare `--vars` is its value, so it is withheld on the next turn whatever
      // it looks like.
      withhold_next = arg == "--vars";
    }
    if (word.empty() || has_white_space(word)) word = "'" + word + "'";
    shown += " " + word;
  }
  return shown;
}

// An entry in the executor's env hides the process's variable even when it is empty, so an empty
// entry works as unset. An empty process variable counts as unset too.
std::optional<std::string> DbtExecutor::variable(const std::string& name) const {
  if (auto found = env.find(name); found != env.end()) {
    if (found->second.empty()) return std::nullopt;
    return found->second;
  }
  const char* value = std::getenv(name.c_str());
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// The arguments shared by dbt commands, to be appended after the subcommand. The directory is a
// parameter so that a side run can write its artifacts away from the main target.
std::vector<std::string> DbtExecutor::common_args_in(std::string_view command,
                                                     const std::filesystem::path& directory) const {
  std::vector<std::string> args = {"--target-path", path_text(directory)};
  // A setting from the executor's field, else from its variable.
  auto setting = [&](const std::optional<std::string>& field, const std::string& name) {
    return field ? field : variable(name);
  };
  // With no target field and DBT_TARGET set to `prod`, this gives `--target prod`; with the field
  // set, the variable isn't consulted. A setting found in neither place adds no flag, which leaves
  // the choice to dbt.
  const std::pair<const char*, std::optional<std::string>> settings[] = {
      {"--project-dir", setting(as_text(project_dir), "DBT_PROJECT_DIR")},
      {"--profiles-dir", setting(as_text(profiles_dir), "DBT_PROFILES_DIR")},
      {"--profile", setting(profile, "DBT_PROFILE")},
      {"--target", setting(target, "DBT_TARGET")},
  };
  for (const auto& [flag, value] : settings) {
    if (!value) continue;
    args.emplace_back(flag);
    args.push_back(*value);
  }
  if (vars) {
    args.emplace_back("--vars");
    args.push_back(*vars);
  }
  for (std::string& flag : settings::override_args(env_report(), command)) args.push_back(std::move(flag));
  return args;
}

// The executor's env is laid over the process's variables, the same precedence as in variable and
// child_environment; the three have to agree, or the report would describe other settings than dbt
// receives.
settings::EnvReport DbtExecutor::env_report() const {
  settings::DbtVariables variables = settings::dbt_variables(process::current_environment());
  for (const auto& [name, value] : env) variables[name] = value;
  return settings::EnvReport::of(variables);
}

// Meant to be called before dbt is started: prepare and compile_after_build return this error
// before they touch an artifact.
std::optional<ProviderError> DbtExecutor::refuse_env() const {
  if (auto refusal = env_report().refusal()) return ProviderError::failed(std::move(*refusal));
  return std::nullopt;
}

std::vector<std::string> DbtExecutor::env_warnings() const {
  return settings::warning_lines(env_report().overridden);
}

// The child gets exactly these entries and inherits nothing else. The map leaves one entry per
// name, with the executor's env winning over the process's.
std::vector<std::string> DbtExecutor::child_environment() const {
  // Variables of this class are kept from dbt, whether they come from the process or from the
  // executor's env.
  auto own_option = [](std::string_view name) {
    auto cls = settings::class_of(name);
    return cls && cls->first == settings::SettingClass::OwnOption;
  };
  std::map<std::string, std::string> merged;
  for (const std::string& entry : process::current_environment()) {
    // Splits at the first equals sign, so `A=1=2` is the name `A` with the value `1=2`. An entry
    // without one is skipped.
    const std::size_t equals = entry.find('=');
    if (equals == std::string::npos) continue;
    std::string name = entry.substr(0, equals);
    if (own_option(name)) continue;
    merged[std::move(name)] = entry.substr(equals + 1);
  }
  for (const auto& [name, value] : env) {
    if (!own_option(name)) merged[name] = value;
  }
  std::vector<std::string> entries;
  entries.reserve(merged.size());
  for (const auto& [name, value] : merged) entries.push_back(name + "=" + value);
  return entries;
}

process::Spawn DbtExecutor::command(const std::vector<std::string>& args) const {
  process::Spawn spawn;
  spawn.program = program.native();
  spawn.args = args;
  spawn.env = child_environment();
  return spawn;
}

// One flag sets both halves: standard output isn't forwarded to standard error, and it is kept
// whole in stdout_text.
std::expected<DbtRun, ProviderError> DbtExecutor::invoke_with(const std::vector<std::string>& args,
                                                              bool capture_stdout) const {
  return run_dbt(args, capture_stdout, capture_stdout);
}

std::expected<DbtRun, ProviderError> DbtExecutor::invoke(const std::vector<std::string>& args) const {
  return run_dbt(args, false, false);
}

// Blocks until dbt has ended. The two flags differ: pipe_stdout stops standard output from being
// forwarded, while keep_stdout stores all of it and works just for output that isn't forwarded.
std::expected<DbtRun, ProviderError> DbtExecutor::run_dbt(const std::vector<std::string>& args, bool pipe_stdout,
                                                          bool keep_stdout) const {
  process::Spawn spawn = command(args);
  const bool capture = output == DbtOutput::Capture;
  // In Stderr mode what dbt shows passes through this process on its way to standard error, so
  // that the tail of a failure can still be explained.
  const bool forward_out = !capture && !pipe_stdout;
  const bool forward_err = !capture;
  // Both streams are piped in either mode; the modes differ in what the callback below does with
  // the bytes.
  spawn.out = process::Stream::Pipe;
  spawn.err = process::Stream::Pipe;
  // Cleared before the start, so that text from an earlier failure can't be taken for this run's.
  if (shown_output) shown_output->clear();

  const std::string shown = display(args);
  nuv_core::log::event(Level::Info, k_log_target, "running dbt", {{"command", shown}});
  std::string names;
  // The log gets the names alone, since the values may be confidential.
  for (const auto& [name, value] : env) names += (names.empty() ? "" : ", ") + name;
  const std::string env_names = "[" + names + "]";
  nuv_core::log::event(Level::Debug, k_log_target, "dbt settings", {{"env", env_names}, {"output", to_string(output)}});

  const auto started = std::chrono::steady_clock::now();
  // A program that can't be found or executed is reported here as an error, not later as an exit
  // code.
  auto child = process::Child::start(spawn);
  if (!child) {
    return std::unexpected(
        ProviderError::failed(fmt::format("couldn't start `{}`: {}", path_text(program), child.error().message())));
  }
  // Only the tails of the streams stay in memory, and standard output whole when asked for.
  std::string kept_stdout;
  PieceTail out_tail;
  PieceTail err_tail;
  PieceTail shown_tail;
  // The callback runs on this thread, and its view points into a buffer that the next read
  // overwrites, so bytes must not be kept beyond the call.
  auto exit = child->run(
      [&](bool from_stderr, std::string_view bytes) {
        if (from_stderr ? forward_err : forward_out) {
          shown_tail.add(bytes);
          // Shown as a courtesy: a closed standard error fails nothing.
          while (!bytes.empty()) {
            // A write may take part of the bytes: if 60 of 100 go out, the next turn writes the
            // other 40. An interrupted write is repeated; another failure drops the rest of this
            // chunk.
            const ssize_t written = ::write(STDERR_FILENO, bytes.data(), bytes.size());
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) break;
            bytes.remove_prefix(static_cast<std::size_t>(written));
          }
          return;
        }
        if (from_stderr) {
          err_tail.add(bytes);
          return;
        }
        if (keep_stdout) kept_stdout += bytes;
        out_tail.add(bytes);
      },
      stop);
  if (!exit) {
    // Child::run gives this error after a stop request, once the child has been ended. The flag
    // lets a caller tell a stop from other failures, which have the same error type.
    if (exit.error() == std::errc::operation_canceled) {
      if (stopped_dbt) stopped_dbt->store(true);
      return std::unexpected(ProviderError::failed("dbt was stopped"));
    }
    return std::unexpected(
        ProviderError::failed(fmt::format("`{}` failed: {}", path_text(program), exit.error().message())));
  }
  const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - started;
  // There is no code when dbt was ended by a signal.
  const std::string exit_code = exit->code ? std::to_string(*exit->code) : std::string("none");
  const std::string elapsed = fmt::format("{:.3f}", seconds.count());
  nuv_core::log::event(Level::Info, k_log_target, "dbt finished", {{"exit", exit_code}, {"seconds", elapsed}});

  DbtRun run;
  // Decoded after the run rather than per chunk, because a multi-byte character can be split
  // between two reads.
  run.stdout_text = nuv_core::text::lossy_utf8(kept_stdout);
  run.tail = output_tail(nuv_core::text::lossy_utf8(out_tail.text()) + nuv_core::text::lossy_utf8(err_tail.text()));
  run.succeeded = exit->succeeded();
  // Left empty after a successful run, so text here means that this run failed.
  if (shown_output && !run.succeeded) *shown_output = output_tail(nuv_core::text::lossy_utf8(shown_tail.text()));
  return run;
}

// Prepares a directory below the target for a side run, so that its artifacts don't replace the
// main ones. The old manifest is removed first: otherwise a run that wrote none would leave a
// stale one to be read as new.
std::expected<std::filesystem::path, ProviderError> DbtExecutor::side_directory(std::string_view name,
                                                                                std::string_view label) const {
  const std::filesystem::path directory = target_path() / std::filesystem::path(name);
  const std::filesystem::path manifest = directory / "manifest.json";
  std::error_code failed;
  std::filesystem::remove(manifest, failed);
  if (failed && failed != std::errc::no_such_file_or_directory) {
    return std::unexpected(ProviderError::failed(
        fmt::format("can't clear `{}` for the {}: {}", path_text(manifest), label, failed.message())));
  }
  failed.clear();
  std::filesystem::create_directories(directory, failed);
  // The copied parse state can spare dbt a full parse. It is merely a speed-up, so a failure here
  // isn't reported and the directory is returned all the same.
  if (!failed) {
    std::filesystem::copy_file(artifact("partial_parse.msgpack"), directory / "partial_parse.msgpack",
                               std::filesystem::copy_options::overwrite_existing, failed);
  }
  return directory;
}

}  // namespace nuv_provider_dbt::executor
