/*
 * Checks how failures of the state store turn into command line errors with a code, a message, a
 * hint and an exit status. The first test hands ready-made provider errors to store_error, while
 * the second lets open_store_at fail on real files in a scratch directory, which also covers the
 * hint that names the path.
 */
#include "commands/state/store_access.hpp"
#include "state_support.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

namespace {

using nuv_cli::commands::state_plan::open_store_at;
using nuv_cli::commands::state_plan::store_error;
using nuv_sdk::error::ProviderError;

// The busy and the other kind share NUV-E0401, so only the "temporarily unavailable: " prefix of
// the message tells them apart.
TEST(StoreError, OneCodePerKind) {
  const struct {
    std::string_view name;
    ProviderError error;
    std::string_view code;
    std::string_view message;
    std::optional<std::string> hint;
  } cases[] = {
      {"conflict", ProviderError::conflict("`shop/dev` is at 3, not 2: another run committed first"), "NUV-E0402",
       "conflict: `shop/dev` is at 3, not 2: another run committed first", std::nullopt},
      {"damaged", ProviderError::damaged("the state database can't be read: file is not a database"), "NUV-E0405",
       "the state database can't be read: file is not a database",
       "nothing was changed; `nuv state doctor` says what is wrong and how to recover"},
      {"busy", ProviderError::unavailable("the state database is busy: database is locked"), "NUV-E0401",
       "temporarily unavailable: the state database is busy: database is locked", std::nullopt},
      {"other", ProviderError::failed("state database: disk I/O error"), "NUV-E0401",
       "state database: disk I/O error", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const nuv_cli::exit::CliError failure = store_error(c.error);
    EXPECT_EQ(failure.code, c.code);
    EXPECT_EQ(failure.message, c.message);
    EXPECT_EQ(failure.hint, c.hint);
    EXPECT_EQ(failure.exit, nuv_cli::exit::ExitCode::Failure);
  }
}

TEST(OpenStore, HintsDependOnWhatWentWrong) {
  state_support::ScratchDir dir;
  const std::filesystem::path text = dir / "text.db";
  state_support::write_file(text, "this is not a database, only some text that is long enough to be read\n");
  auto unreadable = open_store_at(text);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().code, "NUV-E0405");
  EXPECT_EQ(unreadable.error().hint, "nothing was changed; `nuv state doctor` says what is wrong and how to recover");

  // A database written by a newer program: its migrations table names a version this one lacks.
  const std::filesystem::path newer = dir / "newer.db";
  {
    // This first open creates the file and the nuv_migrations table that the insert below needs.
    // The block ends the store's lifetime before the raw connection writes.
    auto store = open_store_at(newer);
    ASSERT_TRUE(store) << store.error().message;
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(newer.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "INSERT INTO nuv_migrations VALUES (99, 'x')", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  auto refused = open_store_at(newer);
  ASSERT_FALSE(refused);
  // The file is readable, so this isn't NUV-E0405, and the hint names the path instead of the
  // doctor.
  EXPECT_EQ(refused.error().code, "NUV-E0401");
  EXPECT_EQ(refused.error().hint, "check `--state-db " + newer.string() + "`");
}

}  // namespace
