/*
 * Checks the JSON form of a last-run record in both directions. The writing tests build a record,
 * serialise it with write_json, compare the exact text, then parse that text with read_last_run
 * and expect an equal record. The reading tests start from literal JSON and check what the reader
 * tolerates, such as unknown keys and nulls, and which error kind and message it gives for damaged
 * input. Because whole texts are compared, a change to key order, to omitted keys or to the
 * default schema version shows up here.
 */
#include "commands/state/retry/record.hpp"

#include <nuv_testing/golden_file.hpp>

#include <gtest/gtest.h>

#include <string>

namespace {

namespace retry = nuv_cli::commands::state_retry;
using nuv_core::json::ErrorKind;

// Two tests share this record, so changing a value here affects both the golden file and the
// literal holder text in the lock holder test. It leaves lock_holder unset and schema_version at
// its default.
retry::LastRun finished_run() {
  retry::LastRun record;
  record.command = "build";
  record.args = {"--select", "orders+", "--full-refresh"};
  record.withheld = {"vars", "--"};
  record.recorded_at = *nuv_core::state::Timestamp::parse("2026-03-01T09:30:00Z");
  // The third list stays empty on purpose of coverage: in the lock holder text this outcome
  // appears with only `failed` and `skipped`, so an empty list gets no key.
  record.outcome = retry::LastOutcome{{"model.shop.orders"}, {"model.shop.revenue"}, {}};
  record.scope = "shop/dev";
  record.run_id = "3f2a9c1e-0000-4000-8000-000000000001";
  return record;
}

std::string pretty(const retry::LastRun& record) {
  nuv_core::json::Writer out(true);
  retry::write_json(out, record);
  return out.take();
}

TEST(LastRunJson, FinishedRunWritesEveryKeyAndReadsBack) {
  const retry::LastRun record = finished_run();
  const std::string text = pretty(record);
  nuv_testing::expect_golden("records/last_run.json", text + "\n");
  const auto read = retry::read_last_run(text);
  // ASSERT ends the test on failure, so `*read` below is reached only when a record exists.
  ASSERT_TRUE(read.has_value()) << nuv_core::json::to_string(read.error());
  EXPECT_EQ(*read, record);
}

TEST(LastRunJson, UnfinishedRunLeavesOutWhatItHasNot) {
  retry::LastRun record;
  record.command = "test";
  record.recorded_at = *nuv_core::state::Timestamp::parse("2026-03-01T09:30:00Z");
  nuv_core::json::Writer out(false);
  retry::write_json(out, record);
  // An empty `args` is still written as `[]`, while withheld, outcome, scope, run_id and
  // lock_holder get no key when unset.
  EXPECT_EQ(out.text(),
            R"({"schema_version":{"major":1,"minor":3},"command":"test","args":[],"recorded_at":"2026-03-01T09:30:00Z"})");
  const auto read = retry::read_last_run(out.text());
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, record);
}

TEST(LastRunJson, ALockHolderIsWrittenLastAndReadBack) {
  retry::LastRun record;
  record.command = "build";
  record.args = {"--select", "orders"};
  record.recorded_at = *nuv_core::state::Timestamp::parse("2026-03-01T09:31:00Z");
  const retry::LastRun holder = finished_run();
  // The holder takes five values by position and carries no scope or run_id, so neither appears
  // inside `lock_holder` below.
  record.lock_holder =
      retry::LockHolder{holder.command, holder.args, holder.withheld, holder.recorded_at, holder.outcome};
  nuv_core::json::Writer out(false);
  retry::write_json(out, record);
  EXPECT_EQ(out.text(), R"({"schema_version":{"major":1,"minor":3},"command":"build","args":["--select","orders"],)"
                        R"("recorded_at":"2026-03-01T09:31:00Z","lock_holder":{"command":"build",)"
                        R"("args":["--select","orders+","--full-refresh"],"withheld":["vars","--"],)"
                        R"("recorded_at":"2026-03-01T09:30:00Z","outcome":{"failed":["model.shop.orders"],)"
                        R"("skipped":["model.shop.revenue"]}}})");
  const auto read = retry::read_last_run(out.text());
  ASSERT_TRUE(read.has_value()) << nuv_core::json::to_string(read.error());
  EXPECT_EQ(*read, record);
  // The outer record has its command, but the nested holder does not. That alone fails the whole
  // read, and the outer `run` is not used in its place.
  const auto without_command = retry::read_last_run(
      R"({"schema_version":{"major":1,"minor":3},"command":"run","args":[],"recorded_at":"2026-03-01T09:30:00Z",)"
      R"("lock_holder":{"args":[],"recorded_at":"2026-03-01T09:30:00Z"}})");
  ASSERT_FALSE(without_command.has_value());
  EXPECT_EQ(without_command.error().message, "missing field `command`");
}

TEST(LastRunJson, UnknownKeysAreIgnored) {
  const auto read = retry::read_last_run(
      R"({"schema_version":{"major":1,"minor":1},"note":{"deep":[1,2]},"command":"run","args":["--vars","x"],)"
      R"("recorded_at":"2026-03-01T09:30:00Z","outcome":{}})");
  ASSERT_TRUE(read.has_value());
  // The version is kept as read: 1.1 stays 1.1 and is not raised to the 1.3 that new records
  // carry.
  EXPECT_EQ(read->schema_version, (nuv_core::SchemaVersion{1, 1}));
  EXPECT_EQ(read->args, (std::vector<std::string>{"--vars", "x"}));
  // An empty object yields an outcome that is present with nothing in it; an unset optional would
  // not compare equal here.
  EXPECT_EQ(read->outcome, retry::LastOutcome{});
  EXPECT_TRUE(retry::names_state_db(std::vector<std::string>{"--state-db", "a.db"}));
  EXPECT_FALSE(retry::names_dry_run(read->args));
}

TEST(LastRunJson, NullMeansAbsentForWhatAFinishedCommandAdds) {
  const auto read = retry::read_last_run(
      R"({"schema_version":{"major":1,"minor":3},"command":"run","args":[],"recorded_at":"2026-03-01T09:30:00Z",)"
      R"("outcome":null,"scope":null,"run_id":null})");
  ASSERT_TRUE(read.has_value()) << nuv_core::json::to_string(read.error());
  EXPECT_FALSE(read->outcome);
  EXPECT_FALSE(read->scope);
  EXPECT_FALSE(read->run_id);
}

// The views point at string literals, which outlive the table.
struct BadRecordCase {
  std::string_view name;
  std::string_view text;
  ErrorKind kind;
  std::string_view message;
};

// Messages are matched in full, so rewording a reader error means updating its row. A repeated key
// is an error even though both values are valid: `run` followed by `test` does not resolve to
// either.
const BadRecordCase k_bad_records[] = {
    {"recorded_at not RFC 3339",
     R"({"schema_version":{"major":1,"minor":3},"command":"run","args":[],"recorded_at":"yesterday"})",
     ErrorKind::InvalidValue, "`yesterday` is not an RFC 3339 timestamp"},
    {"recorded_at missing", R"({"schema_version":{"major":1,"minor":3},"command":"run","args":[]})",
     ErrorKind::MissingField, "missing field `recorded_at`"},
    {"command missing", R"({"schema_version":{"major":1,"minor":3},"args":[],"recorded_at":"2026-03-01T09:30:00Z"})",
     ErrorKind::MissingField, "missing field `command`"},
    {"key twice",
     R"({"schema_version":{"major":1,"minor":3},"command":"run","command":"test","args":[],"recorded_at":"2026-03-01T09:30:00Z"})",
     ErrorKind::DuplicateField, "duplicate field `command`"},
    {"args not texts",
     R"({"schema_version":{"major":1,"minor":3},"command":"run","args":[1],"recorded_at":"2026-03-01T09:30:00Z"})",
     ErrorKind::InvalidType, "expected a string"},
    {"trailing text", R"({"schema_version":{"major":1,"minor":3},"command":"run","args":[],"recorded_at":"2026-03-01T09:30:00Z"} x)",
     ErrorKind::Syntax, "trailing characters"},
};

TEST(LastRunJson, DamagedRecordsCannotBeRead) {
  for (const BadRecordCase& c : k_bad_records) {
    SCOPED_TRACE(c.name);
    const auto read = retry::read_last_run(c.text);
    // A record that unexpectedly reads ends the whole loop, whereas a wrong kind or message lets
    // later cases run; the trace names the case.
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind, c.kind);
    EXPECT_EQ(read.error().message, c.message);
  }
}

}  // namespace
