/*
 * Checks what the serve dashboard gathers before it draws anything: how paths are shown, which
 * files are watched, how stored history is read and held between reads, and how later plans run
 * without the loaded manifest. The command line is parsed into matches,
 * `DashboardSource::from_args` turns those into settings, and the settings name the state database
 * that the reads and plans use. The store tests commit snapshots to real SQLite files in temporary
 * directories, close the store, and then read through `read_state` or a `StateMemo`. The path
 * tests change the working directory and HOME of the whole process, so they can't share it with
 * code running at the same time.
 */
#include <nuv_cli/commands/serve/command.hpp>
#include <nuv_cli/commands/serve/dashboard.hpp>
#include <nuv_cli/commands/state/served_project.hpp>

#include "commands/state/workspace.hpp"
#include "state_support.hpp"

#include <nuv_config/load.hpp>

#include <nuv_provider_dbt/artifacts/artifacts.hpp>

#include <nuv_store_sqlite/store.hpp>

#include <nuv_core/state/snapshot.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace nuv_cli::commands::serve_dashboard {
namespace {

// Runs `body` with the working directory and HOME given, restoring both afterwards.
template <class Body>
void with_places(const std::filesystem::path& cwd, const char* home, Body body) {
  const std::filesystem::path before = std::filesystem::current_path();
  const char* old_home = std::getenv("HOME");
  // Copied into a string because the pointer from `getenv` may stop being valid once `setenv` or
  // `unsetenv` changes the variable.
  const std::optional<std::string> kept = old_home != nullptr ? std::optional<std::string>(old_home) : std::nullopt;
  std::filesystem::current_path(cwd);
  // A null `home` removes the variable, while an empty string sets it to nothing; callers use
  // both, as they are separate cases for a path lookup.
  if (home != nullptr) {
    ::setenv("HOME", home, 1);
  } else {
    ::unsetenv("HOME");
  }
  // A fatal assertion inside the body returns from the body alone, so the restoring lines below
  // still run.
  body();
  std::filesystem::current_path(before);
  if (kept) {
    ::setenv("HOME", kept->c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

// The three forms are tried in order: relative to the working directory, then `~` for HOME, then
// the full path. The database file is never created, so the answer has to come from the path and
// not from the file's existence.
TEST(ShownPath, RelativeUnderTheWorkingDirectoryOrHome) {
  const std::filesystem::path root = std::filesystem::temp_directory_path() / "nuv-shown-path";
  std::filesystem::create_directories(root / "home/u/p");
  std::filesystem::create_directories(root / "elsewhere");
  const std::filesystem::path db = root / "home/u/p/.nuv/state.db";
  // Both the working directory and HOME are prefixes of the database path here. The working
  // directory wins, giving `.nuv/state.db` and not `~/p/.nuv/state.db`.
  with_places(root / "home/u/p", (root / "home/u").c_str(), [&] {
    EXPECT_EQ(shown_path(db).shown, ".nuv/state.db");
    // A path given as relative is shown as it was typed, leading `./` included, while its absolute
    // form is joined to the working directory with the `./` dropped.
    const ShownPath relative = shown_path("./.nuv/state.db");
    EXPECT_EQ(relative.shown, "./.nuv/state.db");
    EXPECT_EQ(relative.absolute, (root / "home/u/p/.nuv/state.db").string());
  });
  with_places(root / "elsewhere", (root / "home/u").c_str(),
              [&] { EXPECT_EQ(shown_path(db).shown, "~/p/.nuv/state.db"); });
  // An empty HOME has to count as no home at all: taken as a prefix it would match any path. It
  // gives the same full path as the unset HOME below.
  with_places(root / "elsewhere", "", [&] { EXPECT_EQ(shown_path(db).shown, db.string()); });
  with_places(root / "elsewhere", nullptr, [&] { EXPECT_EQ(shown_path(db).shown, db.string()); });
  // An empty path stays empty in both forms and doesn't become the working directory.
  EXPECT_EQ(shown_path("").shown, "");
  EXPECT_EQ(shown_path("").absolute, "");
  std::filesystem::remove_all(root);
}

TEST(Modules, StateIsReadyOnlyWithARecordedRun) {
  const auto ready = modules(true);
  // Fatal, because the lines below index by position; the order of the modules is therefore part
  // of what is checked.
  ASSERT_EQ(ready.size(), 4U);
  EXPECT_EQ(ready[0].name, "Lineage (column-level)");
  EXPECT_EQ(ready[1].state, nuv_web::dashboard::ModuleState::Ready);
  EXPECT_FALSE(ready[1].note);
  EXPECT_EQ(ready[2].note, "nuv erd");
  EXPECT_EQ(ready[3].state, nuv_web::dashboard::ModuleState::Planned);
  // Without a recorded run the same entry moves from Ready to NotSetUp and gains a note telling
  // the user what to do, where the ready one carries none.
  const auto unset = modules(false);
  EXPECT_EQ(unset[1].state, nuv_web::dashboard::ModuleState::NotSetUp);
  EXPECT_EQ(unset[1].note, "record a first run");
}


// The serve command's matches for `words`, with no configuration and no variables.
cli::Matches serve_matches(std::vector<std::string> words) {
  // The command's own name goes in front of its arguments. `words` is taken by value, so the
  // caller's list stays as it was.
  words.insert(words.begin(), "serve");
  const cli::Command command = serve::Serve().command();
  auto parsed = cli::parse(command, words, {});
  EXPECT_TRUE(parsed.has_value());
  // After a failed parse this returns empty matches, so the failure is reported above without
  // dereferencing a result that isn't there.
  return parsed ? std::move(*parsed) : cli::Matches();
}

// The expected lists are compared whole, so the order of the watched files counts as well as their
// names. The `-wal` file is SQLite's write-ahead log: a commit can land there before the main file
// changes, so watching the database alone could miss it.
TEST(WatchedFiles, TheStoreItsLogTheFreshnessResultsAndTheRetryRecord) {
  const nuv_config::load::Loaded config;
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> watched;
  };
  // The second case shows `--sources` winning over `--target-dir`: the result is `other.json`, not
  // a path under `t2`. The third shows that the suffixes are added to the full database name
  // without replacing its extension, so `s/x.sqlite` gives `s/x.sqlite-wal` and
  // `s/x.sqlite.last-run.json`.
  const std::vector<Case> cases = {
      {{}, {".nuv/state.db", ".nuv/state.db-wal", "target/sources.json", ".nuv/state.db.last-run.json"}},
      {{"--sources", "other.json", "--target-dir", "t2"},
       {".nuv/state.db", ".nuv/state.db-wal", "other.json", ".nuv/state.db.last-run.json"}},
      {{"--target-dir", "t2", "--state-db", "s/x.sqlite"},
       {"s/x.sqlite", "s/x.sqlite-wal", "t2/sources.json", "s/x.sqlite.last-run.json"}},
  };
  for (const Case& each : cases) {
    auto source = DashboardSource::from_args(serve_matches(each.words), config);
    ASSERT_TRUE(source.has_value()) << each.watched[0];
    std::vector<std::string> watched;
    for (const auto& path : (*source)->watched_files()) watched.push_back(path.string());
    EXPECT_EQ(watched, each.watched);
  }
  // With no arguments the settings fall back to the `default` environment and to a database under
  // the working directory.
  auto plain = DashboardSource::from_args(serve_matches({}), config);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ((*plain)->settings.environment.value, "default");
  EXPECT_EQ(shown_path((*plain)->settings.state_db.value).shown, ".nuv/state.db");
  EXPECT_EQ(shown_path((*plain)->settings.state_db.value).absolute,
            (std::filesystem::current_path() / ".nuv/state.db").string());
}

// A language other than exactly `sql` decides the reason first; otherwise the diagnostic is used,
// and with neither a general sentence is given.
TEST(OpaqueModels, TheLanguageThenTheFirstDiagnosticThenTheAnalysis) {
  // `model.p.py` carries a diagnostic that must not appear, since its language already explains
  // it. `model.p.bare` is left out of the language map on purpose, to reach the last fallback.
  const std::vector<OpaqueCandidate> candidates = {
      {"model.p.py", "py", "ignored"},      {"model.p.upper", "upper", std::nullopt},
      {"model.p.sql", "sql", "parse error"}, {"model.p.bare", "bare", std::nullopt},
      {"model.p.r", "r", std::nullopt},
  };
  // `SQL` in capitals doesn't match `sql`, so it is reported like a foreign language. The sharp s
  // checks that the first letter is raised by Unicode rules, where one letter can become two: `ßr`
  // turns into `SSr`.
  const std::map<std::string, std::string, std::less<>> languages = {
      {"model.p.py", "python"}, {"model.p.upper", "SQL"}, {"model.p.sql", "sql"}, {"model.p.r", "\u00dfr"}};
  const auto rows = opaque_models(candidates, languages);
  ASSERT_EQ(rows.size(), 5U);
  const std::vector<std::string> notes = {"Python model: column lineage unknown", "SQL model: column lineage unknown",
                                          "column lineage unknown: parse error",
                                          "its SQL couldn't be analyzed: column lineage unknown",
                                          "SSr model: column lineage unknown"};
  // Rows come back in the order of the candidates, which lets the three lists be matched by index.
  for (std::size_t index = 0; index < rows.size(); ++index) {
    EXPECT_EQ(rows[index].id, candidates[index].id);
    EXPECT_EQ(rows[index].name, candidates[index].name);
    EXPECT_EQ(rows[index].reason, notes[index]) << index;
  }
}

// Builds a snapshot with one node whose contents depend only on `index`, so tests can recognise it
// by its run id. Times lie one second apart: index 3 is three seconds after index 0. The code
// digest changes with the index too, so no two indexes give the same fingerprint. A missing
// `parent` makes the first snapshot of a chain.
nuv_core::state::StateSnapshot small_snapshot(std::optional<std::uint64_t> parent, std::size_t index) {
  nuv_core::state::StateSnapshot made;
  if (parent) made.parent = nuv_core::state::SnapshotId{*parent};
  made.created_at = *nuv_core::state::Timestamp::from_seconds(1717243200 + static_cast<std::int64_t>(index));
  made.run_id = "run-" + std::to_string(index);
  nuv_core::state::NodeState node;
  node.fingerprint = nuv_core::state::Fingerprint::from_digests({{"code", std::to_string(index)}, {"scheme", "dbt/2"}});
  node.built_at = made.created_at;
  node.run_id = made.run_id;
  made.nodes.emplace("model.shop.m", std::move(node));
  return made;
}

TEST(ReadState, ABoundedSliceOfTheScopesHistory) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("nuv-read-state-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto scope = *nuv_sdk::contracts::state_store::StateScope::create("shop", "dev");
  const auto other = *nuv_sdk::contracts::state_store::StateScope::create("shop", "prod");
  struct Case {
    std::size_t count;
    std::uint64_t listed;
    std::size_t recent;
  };
  // The counts sit around two limits: at most 51 snapshots are listed and at most 5 are recent.
  // With 53 commits, 51 are listed and 5 are recent, while the summaries still cover all 53.
  for (const Case& each : std::vector<Case>{{0, 0, 0}, {3, 3, 3}, {50, 50, 5}, {51, 51, 5}, {53, 51, 5}}) {
    const std::filesystem::path db = dir / ("s" + std::to_string(each.count) + ".db");
    {
      auto store = nuv_store_sqlite::SqliteStateStore::open(db);
      ASSERT_TRUE(store.has_value());
      // Another scope's run, which the read never shows.
      ASSERT_TRUE(store->commit(other, small_snapshot(std::nullopt, 999)).has_value());
      std::optional<std::uint64_t> parent;
      for (std::size_t index = 0; index < each.count; ++index) {
        auto id = store->commit(scope, small_snapshot(parent, index));
        ASSERT_TRUE(id.has_value());
        // Chains the snapshots: each commit names the id that the store gave the one before.
        parent = id->value;
      }
      // Closed before the bytes are taken below, so a difference found afterwards can't come from
      // this writer.
      std::move(*store).close();
    }
    // The whole file is kept to compare after the read, which must not change the database.
    const std::string before = [&] {
      std::ifstream in(db, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    auto read = read_state(db, scope);
    ASSERT_TRUE(read.has_value()) << each.count << ": " << read.error();
    EXPECT_EQ(read->listed, each.listed) << each.count;
    EXPECT_EQ(read->snapshots.size(), each.listed) << each.count;
    EXPECT_EQ(read->recent.size(), each.recent) << each.count;
    EXPECT_EQ(read->summaries.size(), each.count) << each.count;
    // An empty scope is a successful read without a head, not an error.
    EXPECT_EQ(read->head.has_value(), each.count > 0) << each.count;
    if (each.count > 0) {
      const std::string newest = "run-" + std::to_string(each.count - 1);
      EXPECT_EQ(read->recent.front().run_id, newest);
      EXPECT_EQ(read->snapshots.front()->run_id, newest);
      EXPECT_EQ(read->head->stored().snapshot.run_id, newest);
      EXPECT_EQ(read->head->id, read->snapshots.front()->id);
      // The head and the front of the list hold the same snapshot.
      EXPECT_EQ(read->head->held, read->snapshots.front());
    }
    // Newest first, as listed, however many readers read them.
    for (std::size_t index = 0; index < read->snapshots.size(); ++index) {
      EXPECT_EQ(read->snapshots[index]->id, read->summaries[index].id) << each.count << " " << index;
      EXPECT_EQ(read->snapshots[index]->run_id, "run-" + std::to_string(each.count - 1 - index)) << each.count;
    }
    const std::string after = [&] {
      std::ifstream in(db, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    EXPECT_EQ(before, after) << each.count;
  }

  // Neither a database nor there at all: the store's own texts, nothing created.
  {
    std::ofstream(dir / "junk.db") << std::string(4096, 'x');
  }
  // The file exists but isn't a SQLite database. Only the presence of an error text is checked
  // here, while the missing file below has its exact wording fixed.
  auto junk = read_state(dir / "junk.db", scope);
  ASSERT_FALSE(junk.has_value());
  EXPECT_FALSE(junk.error().empty());
  auto missing = read_state(dir / "gone.db", scope);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "there is no state database at `" + (dir / "gone.db").string() + "`");
  // SQLite can create a database on opening it, so a read of a missing path has to be shown to
  // leave nothing behind.
  EXPECT_FALSE(std::filesystem::exists(dir / "gone.db"));
  std::filesystem::remove_all(dir);
}


std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes the bytes over the file, then gives it back the modification time it had.
void write_keeping_time(const std::filesystem::path& path, const std::string& bytes) {
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  {
    // The inner block closes the stream before the times are set; a flush at a later close would
    // move the modification time again.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  // `utimensat` takes the access time first and the modification time second.
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// What a read gives, compared whole: each snapshot made back from what is held.
void expect_same_read(const DashboardState& got, const DashboardState& fresh, const std::string& label) {
  EXPECT_EQ(got.listed, fresh.listed) << label;
  EXPECT_EQ(got.recent, fresh.recent) << label;
  EXPECT_EQ(got.summaries, fresh.summaries) << label;
  EXPECT_EQ(got.head, fresh.head) << label;
  // Fatal, since the loop indexes both lists by the same position.
  ASSERT_EQ(got.snapshots.size(), fresh.snapshots.size()) << label;
  for (std::size_t index = 0; index < got.snapshots.size(); ++index) {
    EXPECT_EQ(got.snapshots[index]->id, fresh.snapshots[index]->id) << label << " " << index;
    EXPECT_EQ(got.snapshots[index]->full(), fresh.snapshots[index]->full()) << label << " " << index;
  }
}

// Follows one memo through a first read, an unchanged file, a grown history, a change of scope, a
// failed read and an explicit forget. `reused` tells whether the held state was handed back.
TEST(StateMemo, AnUnchangedStoreIsNotReadAgainAndANewSnapshotIsReadAlone) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("nuv-state-memo-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::filesystem::path db = dir / "state.db";
  const auto scope = *nuv_sdk::contracts::state_store::StateScope::create("shop", "dev");
  const auto other = *nuv_sdk::contracts::state_store::StateScope::create("shop", "prod");
  std::optional<std::uint64_t> parent;
  // Opens and closes its own store on each call, so no writer is left open while the memo reads.
  // `parent` is captured by reference, so the later `commit(3)` continues the same chain.
  const auto commit = [&](std::size_t index) {
    auto store = nuv_store_sqlite::SqliteStateStore::open(db);
    ASSERT_TRUE(store.has_value());
    auto id = store->commit(scope, small_snapshot(parent, index));
    ASSERT_TRUE(id.has_value());
    parent = id->value;
    // The other scope gets its single snapshot along with the first commit, ready for the change
    // of scope further down.
    if (index == 0) {
      ASSERT_TRUE(store->commit(other, small_snapshot(std::nullopt, 999)).has_value());
    }
    std::move(*store).close();
  };
  for (std::size_t index = 0; index < 3; ++index) commit(index);

  const std::shared_ptr<StateMemo> memo = new_state_memo();
  auto first = memo->read(db, scope);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_FALSE(first->reused);
  ASSERT_EQ(first->state->snapshots.size(), 3U);

  // The same signature: the read is taken again, even over bytes that are no database any more.
  auto again = memo->read(db, scope);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_TRUE(again->reused);
  EXPECT_EQ(again->state, first->state);
  const std::string bytes = file_bytes(db);
  // Same length and same modification time, but no longer a database. A read that opened the file
  // would fail, so success here shows that the held state was used.
  write_keeping_time(db, std::string(bytes.size(), 'x'));
  auto unread = memo->read(db, scope);
  ASSERT_TRUE(unread.has_value()) << unread.error();
  EXPECT_TRUE(unread->reused);
  EXPECT_EQ(unread->state, first->state);
  // The real bytes must be back before the next commit, which opens this file as a database.
  write_keeping_time(db, bytes);

  // One more snapshot: only it is read; the others are the ones held, and the whole read is what a
  // fresh one gives.
  commit(3);
  auto grown = memo->read(db, scope);
  ASSERT_TRUE(grown.has_value()) << grown.error();
  EXPECT_FALSE(grown->reused);
  ASSERT_EQ(grown->state->snapshots.size(), 4U);
  for (std::size_t index = 0; index < 3; ++index) {
    // The list is newest first, so the new snapshot takes index 0 and the held ones move down by
    // one: `run-2` was at 0 and is now at 1.
    EXPECT_EQ(grown->state->snapshots[index + 1], first->state->snapshots[index]) << index;
  }
  EXPECT_EQ(grown->state->snapshots[0]->pool, first->state->snapshots[0]->pool);
  EXPECT_EQ(grown->state->snapshots[0]->run_id, "run-3");
  // Read without the memo, as the reference for what a state built partly from held snapshots must
  // equal. It stays valid for the later comparisons because nothing is committed after it.
  auto fresh = read_state(db, scope);
  ASSERT_TRUE(fresh.has_value()) << fresh.error();
  expect_same_read(*grown->state, *fresh, "grown");

  // Another scope is read for itself; a store that can't be read forgets the last read.
  auto prod = memo->read(db, other);
  ASSERT_TRUE(prod.has_value()) << prod.error();
  EXPECT_FALSE(prod->reused);
  ASSERT_EQ(prod->state->snapshots.size(), 1U);
  EXPECT_EQ(prod->state->snapshots[0]->run_id, "run-999");
  // Renaming keeps the database's contents and modification time, so it comes back below just as
  // it was.
  std::filesystem::rename(db, dir / "kept.db");
  std::ofstream(db) << std::string(4096, 'y');
  EXPECT_FALSE(memo->read(db, scope).has_value());
  std::filesystem::rename(dir / "kept.db", db);
  auto back = memo->read(db, scope);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_FALSE(back->reused);
  expect_same_read(*back->state, *fresh, "back");
  // Forgotten (the database was gone): read again, though nothing changed.
  memo->forget();
  auto after_forget = memo->read(db, scope);
  ASSERT_TRUE(after_forget.has_value()) << after_forget.error();
  EXPECT_FALSE(after_forget->reused);
  expect_same_read(*after_forget->state, *fresh, "forgotten");
  std::filesystem::remove_all(dir);
}

// The last run from the retry record: a failed-only retry unless the command was `test`.
// The workspace every later plan shares keeps the manifest's adapter type, the one part of the
// artifacts a plan reads, and not the manifest: that goes with the load.
TEST(ServedProject, LaterPlansKeepTheAdapterButNotTheManifest) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("nuv-served-project-" + std::to_string(::getpid()));
  // Clears anything an earlier process with the same id may have left, so the manifest written
  // below is the only input.
  std::filesystem::remove_all(dir);
  const std::string source =
      R"("source.shop.raw.orders":{"unique_id":"source.shop.raw.orders","resource_type":"source","name":"orders",)"
      R"("source_name":"raw","config":{},"depends_on":{"nodes":[],"macros":[]}})";
  state_support::write_file(dir / "target" / "manifest.json",
                            state_support::manifest_text(state_support::model("model.shop.stg", R"("source.shop.raw.orders")"),
                                                         source, "", R"("project_name":"shop","adapter_type":"databricks")"));
  const nuv_config::load::Loaded config;
  // No database is created at the `--state-db` path, so the plan below has to work without any
  // recorded state.
  auto dashboard = DashboardSource::from_args(
      serve_matches({"--target-dir", (dir / "target").string(), "--state-db", (dir / "state.db").string()}), config);
  ASSERT_TRUE(dashboard.has_value());
  auto served = state_plan::load_served_project((*dashboard)->matches, (*dashboard)->settings);
  ASSERT_TRUE(served.has_value()) << served.error().message;
  ASSERT_NE(served->artifacts, nullptr);
  // The model and the source it depends on are both counted as nodes.
  EXPECT_EQ(served->artifacts->manifest.nodes.size(), 2U);
  EXPECT_EQ(served->project_name, "shop");
  // The workspace is already without the manifest's nodes while the load still holds them; the two
  // don't share one manifest.
  EXPECT_TRUE(served->workspace->artifacts.manifest.nodes.empty());
  EXPECT_FALSE(served->workspace->artifacts.catalog.has_value());
  EXPECT_EQ(served->workspace->artifacts.manifest.adapter_type, std::optional<std::string>("databricks"));

  // Dropping the load's artifacts before planning shows that a plan needs nothing from them.
  served->artifacts.reset();
  // The time is passed in as a fixed value, so the plan doesn't depend on the clock.
  auto plan = state_plan::plan_served_project(*served, (*dashboard)->settings, nullptr,
                                              *nuv_core::state::Timestamp::parse("2024-06-02T00:00:00Z"));
  ASSERT_TRUE(plan.has_value()) << plan.error().message;
  // Two nodes were loaded but one entry is planned: the model gets one and the source doesn't.
  ASSERT_EQ(plan->first.entries.size(), 1U);
  EXPECT_TRUE(std::any_of(plan->second.begin(), plan->second.end(), [](const std::string& warning) {
    return warning.starts_with("sources' table versions weren't read");
  })) << plan->second.size();
  std::filesystem::remove_all(dir);
}

TEST(LastRunView, ATestRunGetsOnlyThePlainRetry) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("nuv-last-run-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::filesystem::path db = dir / "state.db";
  // Without a record beside the database path there is no view. The database itself is never
  // created in this test, so the record alone is enough.
  EXPECT_FALSE(state_plan::served_last_run(db));
  for (const std::string command : {"test", "build", "run"}) {
    // Each pass replaces the record, as opening the stream truncates the file. The temporary
    // stream closes at the end of the statement, so the record is complete before it is read.
    std::ofstream(dir / "state.db.last-run.json")
        << R"({"schema_version":{"major":1,"minor":3},"command":")" << command
        << R"(","args":["--select","orders"],"recorded_at":"2026-03-01T09:30:00Z"})";
    const auto view = state_plan::served_last_run(db);
    ASSERT_TRUE(view) << command;
    EXPECT_EQ(view->command, "nuv state " + command);
    EXPECT_NE(view->command_line.find("--select orders"), std::string::npos) << view->command_line;
    ASSERT_TRUE(view->retry) << command;
    EXPECT_TRUE(view->retry->starts_with("nuv state retry")) << *view->retry;
    // `build` and `run` offer a second retry limited to failures, and `test` doesn't, though all
    // three get the plain one.
    EXPECT_EQ(view->retry_failed.has_value(), command != "test") << command;
    if (view->retry_failed) {
      EXPECT_NE(view->retry_failed->find("--failed"), std::string::npos) << *view->retry_failed;
    }
  }
  std::filesystem::remove_all(dir);
}
}  // namespace
}  // namespace nuv_cli::commands::serve_dashboard
