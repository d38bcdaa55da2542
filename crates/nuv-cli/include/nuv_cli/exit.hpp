#pragma once
// The one failure value that ends a command, and the exit statuses of the program.

#include <nuv_cli/io.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nuv_cli::exit {

// The number of each value is the process exit status.
enum class ExitCode : std::uint8_t {
  Success = 0,
  Failure = 1,
  Usage = 2,
  NotImplemented = 3,
  Config = 4,
  CheckFailed = 5,
};

// The name of a status as the top-level long help lists it ("success", ..., "check failed").
std::string_view status_name(ExitCode code);

inline constexpr std::array<ExitCode, 6> k_exit_codes = {ExitCode::Success, ExitCode::Failure,
                                                         ExitCode::Usage,   ExitCode::NotImplemented,
                                                         ExitCode::Config,  ExitCode::CheckFailed};

[[nodiscard]] constexpr int to_int(ExitCode code) {
  return static_cast<int>(code);
}

struct CliError {
  std::string message;              // what happened, no trailing line break
  std::optional<std::string> hint;  // what the user can do next
  std::string_view code;            // "NUV-E" and four digits; always a string literal
  bool reported = false;            // already written inside the command's JSON envelope
  ExitCode exit = ExitCode::Failure;
  std::optional<io::IoKind> io_kind;  // set only when the failure came from writing output
  // The failure came from a dbt invocation before any node ran (preparing, the target check), so
  // the run commands may explain it from dbt's output.
  bool dbt_failure = false;

  // A failure with no hint, not reported and with no I/O kind; line breaks at the end of
  // `message` are dropped.
  static CliError make(ExitCode exit, std::string_view code, std::string message);
  // The failure of writing or flushing output: "failed to write output: {}", NUV-E0001, status 1.
  static CliError from_io(const io::IoError& error);

  // Replaces the hint; an earlier one is dropped.
  [[nodiscard]] CliError with_hint(std::string hint) &&;
  [[nodiscard]] CliError with_hint(std::string hint) const&;
  // Marks the failure as dbt's (`dbt_failure`).
  [[nodiscard]] CliError from_dbt() &&;
};

// The display form: "error[{code}]: {message}", then "\n  hint: {hint}" when there is a hint;
// no line break at the end.
std::string to_string(const CliError& error);

}  // namespace nuv_cli::exit
