/*
 * Formats the status lines and writes them out. Text given to `line` is made display-safe, framed
 * by status_line and handed to the writer in one call. A dbt step arrives through the listener
 * that observe_steps installs, which takes its number from next_step and its wording from
 * step_text. The wording helpers are free functions without state; what copies of a printer share
 * is the counter and the writer.
 */
#include "commands/state/run/progress.hpp"

#include <nuv_cli/present/view.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <variant>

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

std::uint64_t Progress::next_step() const {
  // fetch_add returns the value before the addition, so the first call gives 0 + 1 = 1. Being
  // atomic, it gives concurrent callers different numbers.
  return counter_->fetch_add(1) + 1;
}

nuv_provider_dbt::executor::DbtExecutor Progress::observe_steps(
    nuv_provider_dbt::executor::DbtExecutor executor) const {
  // Captures a copy and not `this`, so the listener stays usable after this printer is gone. The
  // number is taken before `line` checks whether printing is enabled, so steps are counted even
  // when nothing is shown.
  return std::move(executor).with_step_listener([progress = *this](nuv_provider_dbt::executor::DbtStep step) {
    progress.line(progress.next_step(), step_text(step));
  });
}

std::string step_text(const nuv_provider_dbt::executor::DbtStep& step) {
  using Step = nuv_provider_dbt::executor::DbtStep;
  // One overload for each kind of step: std::visit needs a match for every alternative, so a kind
  // added to the variant without one here is a compile error.
  struct Text {
    std::string operator()(const Step::SourceFreshness&) const {
      return "dbt source freshness: how new each source's data is";
    }
    std::string operator()(const Step::Compile& compile) const {
      return compile.after_build ? "dbt compile: the code as built, for the next plan"
                                 : "dbt compile: the code as it is now, for the plan";
    }
    std::string operator()(const Step::Run& run) const {
      // Only `build` says "without tests", because dbt's build normally runs them; for the other
      // commands a missing test part is nothing unusual and adds no words.
      const std::string_view tests = run.with_tests           ? " and their tests"
                                     : run.command == "build" ? ", without tests"
                                                              : "";
      // With no reused nodes to test, sources_suffix supplies its own ", and the tests of"; below,
      // those words are already there, so the sources join with a plain " and ".
      if (run.tested == 0) {
        return fmt::format("dbt {}: {}{}{}", run.command, count_of(run.nodes, "node"), tests,
                           sources_suffix(run.sources));
      }
      // A build of 12 nodes with tests, 3 reused nodes and 2 sources reads "dbt build: 12 nodes
      // and their tests, and the tests of 3 reused nodes and 2 sources".
      return fmt::format("dbt {}: {}{}, and the tests of {}{}", run.command, count_of(run.nodes, "node"), tests,
                         count_of(run.tested, "reused node"),
                         run.sources == 0 ? std::string() : " and " + count_of(run.sources, "source"));
    }
    std::string operator()(const Step::Test& test) const {
      return fmt::format("dbt test: the tests of {}{}", count_of(test.nodes, "node"), sources_suffix(test.sources));
    }
    std::string operator()(const Step::TargetCheck&) const {
      return "dbt compile --inline: which target dbt builds in";
    }
    std::string operator()(const Step::RelationCheck& check) const {
      return fmt::format("dbt show: are the tables of {} NUV would reuse still there?", count_of(check.nodes, "node"));
    }
    std::string operator()(const Step::RelationProbe& probe) const {
      return fmt::format("dbt show: reading table versions for {}", count_of(probe.sources, "source"));
    }
  };
  return std::visit(Text{}, step.value);
}

std::string status_line(std::optional<std::uint64_t> step, std::uint64_t total, std::string_view text, bool styled) {
  // A fourth step where 3 were expected shows "4/4 ", and with an unknown total of 0 the first
  // step shows "1/1 ".
  const std::string counter = step ? fmt::format("{}/{} ", *step, std::max(total, *step)) : std::string();
  if (!styled) return fmt::format("nuv ▸ {}{}\n", counter, text);
  return fmt::format("\x1b[1;36mnuv ▸\x1b[0m \x1b[1m{}\x1b[0m{}\n", counter, text);
}

std::string count_of(std::uint64_t count, std::string_view word) {
  // Zero takes the plural, as in "0 nodes". Only an "s" is ever added, so the word must form its
  // plural that way.
  return fmt::format("{} {}{}", count, word, count == 1 ? "" : "s");
}

std::string sources_suffix(std::uint64_t sources) {
  if (sources == 0) return {};
  return ", and the tests of " + count_of(sources, "source");
}

}  // namespace nuv_cli::commands::state_run
