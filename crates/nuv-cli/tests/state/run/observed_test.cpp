#include "commands/state/run/observed.hpp"

#include <gtest/gtest.h>

#include "state_support.hpp"

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <stdlib.h>

namespace nuv_cli::commands::state_run {
namespace {

namespace fs = std::filesystem;
namespace events = nuv_sdk::contracts::run_events;
using nuv_sdk::contracts::executor::ExecutionMode;

using TempDir = state_support::ScratchDir;

std::size_t line_count(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string text(std::istreambuf_iterator<char>(in), {});
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Standard error that notes, at each status line, how far the journal and the collector got.
class WitnessWriter final : public io::ByteWriter {
 public:
  const Observed* observed = nullptr;
  std::string text;
  std::vector<std::pair<std::size_t, std::size_t>> seen;  // journal lines, collected events

  std::expected<void, io::IoError> write_all(std::string_view bytes) override {
    text += bytes;
    const std::optional<fs::path> journal = observed->journal().journal_path();
    seen.emplace_back(journal ? line_count(*journal) : 0, observed->events().events().size());
    return {};
  }
  std::expected<void, io::IoError> flush() override { return {}; }
};

events::RunEvent event_of(events::RunEventKind kind) {
  events::RunEvent event;
  event.run_id = "run-1";
  event.scope = "shop/dev";
  event.at = *nuv_core::state::TimestampMs::from_millis(1'772'357'400'000);
  event.kind = std::move(kind);
  return event;
}

events::RunEvent finished_with_secret() {
  events::NodeRunStats stats;
  stats.status = events::NodeRunStatus::Error;
  stats.duration_ms = 300;
  stats.error =
      events::ErrorSummary{std::nullopt, std::nullopt, "login failed: password=hunter2", std::nullopt, std::nullopt};
  return event_of({events::NodeFinished{"model.shop.orders", stats}});
}

TEST(Observed, PrintsAFinishedNodeBeforeJournalingAndCollectingIt) {
  TempDir dir;
  auto err = std::make_shared<WitnessWriter>();
  const Progress progress(true, false, 4, err);
  Observed observed(dir.path() / "state.db", progress, ExecutionMode::Build);
  err->observed = &observed;

  observed.emit(event_of({events::RunStarted{{"model.shop.orders"}, ExecutionMode::Build, true}}));
  observed.emit(finished_with_secret());
  observed.emit(event_of({events::RunFinished{events::RunOutcome::Failed}}));

  // One line, for the finished node only, written while the journal and the collector held only
  // run_started.
  EXPECT_EQ(err->seen, (std::vector<std::pair<std::size_t, std::size_t>>{{1, 1}}));
  const std::vector<events::RunEvent> collected = observed.events().events();
  ASSERT_EQ(collected.size(), 3U);
  EXPECT_EQ(line_count(*observed.journal().journal_path()), 3U);
  // What is printed, journaled and kept is the sanitized event.
  EXPECT_EQ(collected[1], finished_with_secret().sanitized());
  EXPECT_NE(collected[1], finished_with_secret());
  EXPECT_EQ(err->text, "nuv ▸ orders failed in 300ms (" +
                           std::get<events::NodeFinished>(collected[1].kind.value).stats.error->message + ")\n");
  EXPECT_EQ(err->text.find("hunter2"), std::string::npos);
}

TEST(Observed, WithStatusLinesOffItStillJournalsAndCollects) {
  TempDir dir;
  auto err = std::make_shared<io::BufferWriter>();
  const Progress progress(false, false, 4, err);
  Observed observed(dir.path() / "state.db", progress, ExecutionMode::Test);
  observed.emit(event_of({events::RunStarted{{"model.shop.orders"}, ExecutionMode::Test, true}}));
  observed.emit(finished_with_secret());
  EXPECT_EQ(err->text(), "");
  EXPECT_EQ(observed.events().events().size(), 2U);
  EXPECT_EQ(line_count(*observed.journal().journal_path()), 2U);
}

}  // namespace
}  // namespace nuv_cli::commands::state_run
