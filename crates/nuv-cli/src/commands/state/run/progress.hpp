#pragma once
// The status lines of the state commands on standard error: "nuv ▸ ", an optional step counter
// "{step}/{total} ", then the text. The command handlers, the dbt executor's step listener and the
// live run sink all print through one `Progress`; its copies share one step counter, so two dbt
// steps never get one number, and every line is formatted whole and written with one write, so
// lines from different sources never interleave inside a line.

#include <nuv_cli/io.hpp>

#include <nuv_provider_dbt/executor/executor.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace nuv_cli::commands::state_run {

class Progress {
 public:
  // `enabled`: the log level lets status lines through (warn or more verbose); `styled`: standard
  // error takes colour; `total`: the counted steps the command expects, 0 when it doesn't know.
  // Lines go to `err`, standard error when none is given.
  Progress(bool enabled, bool styled, std::uint64_t total, std::shared_ptr<io::ByteWriter> err = nullptr);

  // Writes one line, counted when a step is given; does nothing when disabled. The text is made
  // display-safe and kept on one line. A write error is dropped: status lines never fail a command.
  void line(std::optional<std::uint64_t> step, std::string_view text) const;
  // Counts one more step and returns its number; the first step is 1.
  [[nodiscard]] std::uint64_t next_step() const;

  // The executor with a step listener that counts and prints each dbt invocation it starts; the
  // listener holds a copy of this printer, so its steps share this counter.
  [[nodiscard]] nuv_provider_dbt::executor::DbtExecutor observe_steps(
      nuv_provider_dbt::executor::DbtExecutor executor) const;

  [[nodiscard]] bool enabled() const { return enabled_; }

 private:
  std::shared_ptr<std::atomic<std::size_t>> counter_;  // shared by every copy
  std::uint64_t total_ = 0;
  bool enabled_ = true;
  bool styled_ = false;
  std::shared_ptr<io::ByteWriter> err_;
};

// The bytes of one status line, line feed included. The total shown is the larger of `total` and
// the step, so a step beyond what was expected raises the total, never the other way round.
// Styled, the prefix is bold cyan and the counter bold (an empty bold pair without a counter).
[[nodiscard]] std::string status_line(std::optional<std::uint64_t> step, std::uint64_t total, std::string_view text,
                                      bool styled);

// The status text of one dbt invocation, such as "dbt build: 12 nodes and their tests, and the
// tests of 2 sources".
[[nodiscard]] std::string step_text(const nuv_provider_dbt::executor::DbtStep& step);

// "{n} {word}", with "s" appended to the word unless n is 1.
[[nodiscard]] std::string count_of(std::uint64_t count, std::string_view word);

// The source part of a dbt step line: empty for no sources, else ", and the tests of {n} source(s)".
[[nodiscard]] std::string sources_suffix(std::uint64_t sources);

}  // namespace nuv_cli::commands::state_run
