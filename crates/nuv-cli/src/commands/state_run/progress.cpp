/*
 * Writes the one-line progress messages of a state run and holds the small wording helpers that go
 * with them. A caller takes a number from next_step and passes it to line, which formats it with
 * status_line.
 */
#include <nuv_cli/commands/state_run/progress.hpp>

#include <nuv_cli/present/view.hpp>

#include <fmt/format.h>

#include <algorithm>

#include <unistd.h>

namespace nuv_cli::commands::state_run {

Progress::Progress(bool enabled, bool styled, std::uint64_t total, std::shared_ptr<io::ByteWriter> err)
    : counter_(std::make_shared<std::atomic<std::size_t>>(0)),
      total_(total),
      enabled_(enabled),
      styled_(styled),
      err_(err ? std::move(err) : std::make_shared<io::FdWriter>(STDERR_FILENO)) {}

void Progress::line(std::optional<std::uint64_t> step, std::string_view text) const {
  if (!enabled_) return;
  // Names in these lines come from dbt's log events: the display-safe one-line form keeps
  // terminal controls in them from reaching the terminal, and leaves normal text unchanged.
  (void)err_->write_all(status_line(step, total_, present::view::one_line(text), styled_));
}

// fetch_add returns the old value, so the first step is 1, and concurrent callers get different
// numbers.
std::uint64_t Progress::next_step() const { return counter_->fetch_add(1) + 1; }

std::string status_line(std::optional<std::uint64_t> step, std::uint64_t total, std::string_view text, bool styled) {
  // The total grows with the step: step 6 of 5 shows "6/6".
  const std::string counter = step ? fmt::format("{}/{} ", *step, std::max(total, *step)) : std::string();
  if (!styled) return fmt::format("nuv ▸ {}{}\n", counter, text);
  return fmt::format("\x1b[1;36mnuv ▸\x1b[0m \x1b[1m{}\x1b[0m{}\n", counter, text);
}

std::string count_of(std::uint64_t count, std::string_view word) {
  return fmt::format("{} {}{}", count, word, count == 1 ? "" : "s");
}

std::string sources_suffix(std::uint64_t sources) {
  if (sources == 0) return {};
  return ", and the tests of " + count_of(sources, "source");
}

}  // namespace nuv_cli::commands::state_run
