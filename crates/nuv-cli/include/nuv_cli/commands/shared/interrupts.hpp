#pragma once
// The interrupt handling of the commands that run dbt: while an `Interrupts` lives, SIGINT,
// SIGTERM and SIGHUP (each unless the process started with it ignored) don't end the process but
// request a stop of its token, which the dbt
// executor watches (it then ends dbt and waits for it). The command checks `received` and ends
// with `interrupted_error`, recording nothing.

#include <nuv_cli/exit.hpp>

#include <optional>
#include <stop_token>
#include <string>

namespace nuv_cli::commands {

class Interrupts {
 public:
  // Installs the handlers. One set is in place at a time: a guard made while another lives
  // shares the outer one's stop source and leaves the handlers alone.
  Interrupts();
  // Puts the earlier handlers back, unless a signal came: the command is ending because of it, so
  // a further one is only noted and can't end the process before the command reports the first.
  ~Interrupts();
  Interrupts(const Interrupts&) = delete;
  Interrupts& operator=(const Interrupts&) = delete;

  // Stopped at the first of the three signals.
  [[nodiscard]] std::stop_token token() const;
  // The first signal received while handlers were in place; none when none came.
  [[nodiscard]] std::optional<int> received() const;

 private:
  bool owner_ = false;
};

// The failure of a command ended by `signal`: "interrupted by {name}: dbt was stopped and nothing
// was recorded" (NUV-E0404), with the exit status a shell gives a process ended by that signal
// (128 plus its number).
[[nodiscard]] exit::CliError interrupted_error(int signal);

// The failure of a command that failed after `signal` came: `interrupted_error` when the signal
// ended a running dbt; otherwise the command's own failure (a busy database, say, or the end of a
// wait for a lock), which the signal didn't cause, with the signal's exit status.
[[nodiscard]] exit::CliError interrupted(int signal, bool dbt_stopped, exit::CliError failure);

// The failure of a run whose build finished and was recorded, ended by `signal` while dbt compiled
// the code it built: "interrupted by {name} during the compile after the build: dbt was stopped;
// the build's results were recorded" (NUV-E0404), with the same exit status.
[[nodiscard]] exit::CliError interrupted_after_build_error(int signal);

// "SIGINT", "SIGTERM", "SIGHUP", else "signal {n}".
[[nodiscard]] std::string signal_name(int signal);

}  // namespace nuv_cli::commands
