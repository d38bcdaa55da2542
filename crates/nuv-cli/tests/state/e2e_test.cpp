// The state commands end to end: the built program on a temporary copy of the example project,
// with the stand-in dbt first on PATH.

#include <nuv_store_sqlite/store.hpp>

#include <nuv_core/json/reader.hpp>

#include <nuv_testing/standin_shop.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace {

namespace fs = std::filesystem;
using nuv_testing::Outcome;
using nuv_testing::read_file;
using nuv_testing::write_file;
using nuv_core::json::Value;

// Commands start in `dir_/work`, as the `../` paths in the tests show, so the relative paths they
// print, such as `.nuv/state.db`, name the files the tests reach through `dir_ / "work/..."`.
class StateE2e : public nuv_testing::StandinShop {
 protected:
  // The envelope `nuv --json {args}` printed; the status is checked.
  Value json_of(const std::string& args, int expected_status, const std::string& env = "") {
    // `--json` goes before the arguments, so `args` starts with the subcommand, as in `state plan
    // --sources x`.
    const Outcome outcome = run("$NUV --json " + args, env);
    // Expectations rather than assertions, since a gtest assertion can't return from a function
    // that gives back a value: a wrong status marks the test failed and the output is still
    // parsed.
    EXPECT_EQ(outcome.status, expected_status) << outcome.out << outcome.err;
    auto parsed = nuv_core::json::parse(outcome.out);
    EXPECT_TRUE(parsed.has_value()) << outcome.out << outcome.err;
    return parsed ? std::move(*parsed) : Value();
  }

  fs::path state_db() const { return dir_ / "work/.nuv/state.db"; }

  // Opening the store creates the file and its tables. The store is local, so this process no
  // longer holds it once the function returns, which the test of a busy database relies on.
  void make_state_db() {
    auto store = nuv_store_sqlite::SqliteStateStore::open(state_db());
    ASSERT_TRUE(store.has_value());
  }
};

// A missing key and a value that isn't a string both give "(absent)", so a comparison fails with
// readable text instead of reading through a null pointer. Two absent fields compare equal.
std::string text_at(const Value& value, std::string_view key) {
  const Value* found = value.find(key);
  return found != nullptr && found->as_string() != nullptr ? *found->as_string() : "(absent)";
}

// A missing key or a value that isn't an array gives an empty list, the same as an empty array. An
// item that isn't a string becomes "?", so the count still matches the array's.
std::vector<std::string> texts_at(const Value& value, std::string_view key) {
  std::vector<std::string> texts;
  const Value* found = value.find(key);
  if (found == nullptr || found->as_array() == nullptr) return texts;
  for (const Value& item : *found->as_array()) texts.push_back(item.as_string() != nullptr ? *item.as_string() : "?");
  return texts;
}

// Gives the first diagnostic, or a null value when there is none. The reference points into
// `envelope`, so callers keep the envelope in a variable instead of passing a temporary.
const Value& envelope_diagnostic(const Value& envelope) {
  static const Value none;
  const Value* diagnostics = envelope.find("diagnostics");
  if (diagnostics == nullptr || diagnostics->as_array() == nullptr || diagnostics->as_array()->empty()) return none;
  return diagnostics->as_array()->front();
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  // A directory iterator gives its entries in no set order; sorting makes two listings comparable.
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(StateE2e, DamagedDatabaseAdviceNamesTheCopyWrittenLast) {
  fs::create_directories(dir_ / "work/.nuv");
  // Plain text where SQLite expects its file header, so the file exists but can't be opened as a
  // database.
  write_file(state_db(), "not a database: some text long enough for SQLite to read a header from it\n");
  write_file(dir_ / "work/.nuv/state.db.v1-100-7.bak", "older");
  write_file(dir_ / "work/.nuv/state.db.1700000000.bak", "newer");
  // The two copies are written moments apart. Setting this one two hours back makes the order of
  // their times certain, whatever the clock's resolution.
  fs::last_write_time(dir_ / "work/.nuv/state.db.v1-100-7.bak",
                      fs::file_time_type::clock::now() - std::chrono::hours(2));
  // The doctor exits with 1 for a damaged database, yet its envelope still carries a full result
  // beside the diagnostic.
  const Value envelope = json_of("state doctor", 1);
  const Value& result = *envelope.find("result");
  EXPECT_EQ(texts_at(result, "copies"),
            (std::vector<std::string>{".nuv/state.db.1700000000.bak", ".nuv/state.db.v1-100-7.bak"}));
  const std::vector<std::string> advice = texts_at(result, "advice");
  // Stops the test before `advice[1]` could be read past the end.
  ASSERT_EQ(advice.size(), 3u);
  // The advice names the first of the copies listed above, the one with the later modification
  // time.
  EXPECT_EQ(advice[1],
            "to go back to a copy: `nuv state reset --yes --state-db .nuv/state.db`, then copy "
            "`.nuv/state.db.1700000000.bak` to `.nuv/state.db`, and check again");
  const Value& diagnostic = envelope.find("diagnostics")->as_array()->front();
  EXPECT_EQ(text_at(diagnostic, "code"), "NUV-E0405");
  EXPECT_EQ(text_at(diagnostic, "message"), "the state database has 1 problem");
  EXPECT_EQ(text_at(diagnostic, "hint"), "see what to do above; docs/cli.md#recovering-state");
}

// A process that keeps the database open, idle, as a long `nuv` command would.
TEST_F(StateE2e, ResetMovesNothingWhileAnotherProcessHasTheDatabaseOpen) {
  make_state_db();
  // Taken before either reset and compared at the end, once the second reset has moved the
  // database.
  const std::vector<std::string> before = names_in(dir_ / "work/.nuv");
  // SQLite puts off reading the file until the first statement, so the script runs a query, and
  // fetches all its rows so that no statement stays active. The `holding` file is made after that,
  // and so marks the moment the database is really open.
  write_file(dir_ / "hold.py",
             "import sqlite3, time\n"
             "connection = sqlite3.connect('.nuv/state.db')\n"
             "connection.execute('select count(*) from snapshots').fetchall()\n"
             "open('../holding', 'w').close()\n"
             "time.sleep(3600)\n");
  // The holder keeps the database open until it is killed, however slow the machine.
  const Outcome refused = run(
      "/usr/bin/python3 ../hold.py & holder=$!; " +
      nuv_testing::wait_until("[ -e ../holding ]", "the holder to open the database", "kill $holder; exit 124") +
      "$NUV state reset --yes; status=$?; kill $holder; wait $holder; exit $status");
  // The shell line saves the reset's status before `kill` and `wait` overwrite `$?`, and exits
  // with it, so this 1 is the reset's own.
  EXPECT_EQ(refused.status, 1) << refused.out;
  EXPECT_EQ(refused.err, "error[NUV-E0401]: temporarily unavailable: the state database is busy: another process "
                         "has `.nuv/state.db` open\n  hint: stop the other `nuv` command first; nothing was moved\n");
  EXPECT_TRUE(fs::exists(state_db()));

  // The holder has been killed and waited for by now, so the same command goes through.
  const Value envelope = json_of("state reset --yes", 0);
  EXPECT_FALSE(fs::exists(state_db()));
  const std::vector<std::string> moved = texts_at(*envelope.find("result"), "set_aside");
  ASSERT_FALSE(moved.empty());
  EXPECT_TRUE(moved.front().starts_with(".nuv/state.db-")) << moved.front();
  EXPECT_TRUE(moved.front().ends_with(".set-aside")) << moved.front();
  EXPECT_NE(before, names_in(dir_ / "work/.nuv"));
}

// The reference points into `envelope`. Callers that pass `json_of(...)` directly must copy the
// result into a `Value`, or use it within the same expression; a reference kept from it would
// dangle.
const Value& result_of(const Value& envelope) {
  static const Value none;
  const Value* result = envelope.find("result");
  return result != nullptr ? *result : none;
}

// Gives a pointer into `plan_result`, or null when no entry has the name, so the plan must outlive
// it. The result must hold `plan.entries`; that path is followed without a check.
const Value* entry_named(const Value& plan_result, std::string_view name) {
  for (const Value& entry : *plan_result.find("plan")->find("entries")->as_array()) {
    if (text_at(entry, "name") == name) return &entry;
  }
  return nullptr;
}

// One line per entry in the plan's order, such as `stg_orders build never_built`, with the code of
// the entry's first reason. Each entry must have at least one reason, since `front()` of an empty
// list is undefined.
std::vector<std::string> reason_codes(const Value& plan_result) {
  std::vector<std::string> codes;
  for (const Value& entry : *plan_result.find("plan")->find("entries")->as_array()) {
    codes.push_back(text_at(entry, "name") + " " + text_at(entry, "action") +
                    " " + text_at(entry.find("reasons")->as_array()->front(), "code"));
  }
  return codes;
}

TEST_F(StateE2e, PlanBeforeAndAfterTheFirstBuild) {
  use_shop();
  // The manifest is removed first, so the plan has nothing to read and must say which dbt command
  // makes one.
  const Outcome none = run("rm -f target/manifest.json; $NUV state plan");
  EXPECT_EQ(none.status, 1);
  // `rfind` with position 0 can match at the start alone, which makes this a test for a prefix.
  EXPECT_EQ(none.err.rfind("error[NUV-E0201]: ", 0), 0u) << none.err;
  EXPECT_NE(none.err.find("  hint: run `dbt compile` (or `run`/`build`) first\n"), std::string::npos) << none.err;

  ASSERT_EQ(run("dbt source freshness --quiet && sleep 1 && dbt build --quiet").status, 0);
  // dbt has built everything by now, but outside `nuv` and with nothing recorded, so each node
  // still counts as never built.
  const Value plan = result_of(json_of("state plan", 0));
  EXPECT_EQ(reason_codes(plan),
            (std::vector<std::string>{"stg_customers build never_built", "stg_orders build never_built",
                                      "stg_payments build never_built", "country_codes build never_built",
                                      "fct_orders build never_built", "customers_snapshot build never_built",
                                      "dim_customers build never_built", "customer_orders_wide build never_built"}));
  EXPECT_EQ(entry_named(plan, "int_order_payments"), nullptr) << "an ephemeral model is never planned";
  // The parents are nodes that are themselves planned; the ephemeral model isn't listed among
  // them.
  EXPECT_EQ(texts_at(*entry_named(plan, "fct_orders"), "depends_on"),
            (std::vector<std::string>{"model.shop.stg_orders", "model.shop.stg_payments"}));
  // Planning without a state database leaves none behind, not even its directory.
  EXPECT_FALSE(fs::exists(dir_ / "work/.nuv"));
}

// A state database this user can't write (the file, or the directory SQLite keeps its log in):
// the commands that only read state say so, and why they open it for writing, instead of
// SQLite's "attempt to write a readonly database".
TEST_F(StateE2e, ADatabaseThatCantBeWrittenIsSaidSoByTheCommandsThatReadIt) {
  use_shop();
  ASSERT_EQ(run("$NUV state build --dbt-output capture").status, 0);
  // Root may write anything, so the commands run as nobody then.
  const std::string as_user = as_nobody();
  struct Case {
    std::string modes;  // chmod lines, run with the checkout writable by everyone
    std::string why;
  };
  // In the first case the file itself is read-only; in the second the file may be written but the
  // directory may not, and the message then puts "its directory: " before the reason.
  const Case cases[] = {
      {"chmod 0444 .nuv/state.db && chmod 0555 .nuv", "Permission denied"},
      {"chmod 0666 .nuv/state.db && chmod 0555 .nuv", "its directory: Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.modes);
    // The order matters: `chmod -R` first undoes the modes of the case before, since files can't
    // be removed from a read-only directory; then SQLite's side files go, so that they would have
    // to be created anew; the case's own modes come last.
    ASSERT_EQ(run("chmod -R a+rwX \"$PWD/..\" && rm -f .nuv/state.db-wal .nuv/state.db-shm && " + c.modes).status, 0);
    for (const std::string command : {"plan", "history", "diff"}) {
      SCOPED_TRACE(command);
      // The outer shell expands `$HOME` before the user changes, so the command keeps the home
      // this test runs with.
      const Outcome refused = run(as_user + "env HOME=\"$HOME\" $NUV state " + command);
      EXPECT_EQ(refused.status, 1) << refused.out;
      // The whole of stderr is compared, so SQLite's own wording can't appear beside this message.
      EXPECT_EQ(refused.err, "error[NUV-E0401]: the state database `.nuv/state.db` can't be written (" + c.why +
                                 "): NUV opens it for writing, to bring a database of an older schema up to date "
                                 "and to keep SQLite's log beside it\n"
                                 "  hint: make it and its directory writable, or pass --state-db with a copy that "
                                 "is; `nuv state doctor` reads it without writing\n");
    }
  }
  // Gives the owner write access again: the entries of a directory left at 0555 can't be deleted
  // by an ordinary user.
  ASSERT_EQ(run("chmod -R u+rwX \"$PWD/..\"").status, 0);
}

// The warning about sources measured before the last build is given only where the plan does
// build for it: right after a build, whose own measurement came before it built, but not after a
// later run that measured them again and built only a node reading none of them.
TEST_F(StateE2e, TheFreshnessWarningAgreesWithThePlan) {
  use_shop();
  ASSERT_EQ(run("$NUV state build --dbt-output capture").status, 0);
  const std::string warning = "warning: sources.json was measured at ";
  const Outcome first = run("$NUV state plan");
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.out.find("stg_orders\tbuild\tno usable evidence of the data in shop_raw.orders (its version was "
                           "measured before the last build)"),
            std::string::npos)
      << first.out;
  EXPECT_NE(first.out.find(warning), std::string::npos) << first.out;

  // No other model is rebuilt for an edit of this one, and it reads no source itself.
  const fs::path model = dir_ / "work/models/marts/customer_orders_wide.sql";
  write_file(model, read_file(model) + "\nwhere 1 = 1\n");
  // A later second, so that this run's measurement comes after the first run's builds.
  ASSERT_EQ(run("sleep 1 && $NUV state build --dbt-output capture").status, 0);
  const Outcome later = run("$NUV state plan");
  EXPECT_EQ(later.status, 0) << later.err;
  // All eight nodes are reused: seven kept from the first build, and the edited model from the
  // second.
  EXPECT_NE(later.out.find("decision: 0 to build, 8 to reuse\n"), std::string::npos) << later.out;
  // The measurement is still older than the last build, but that build was of a model reading no
  // source, so the warning would contradict a plan that reuses everything.
  EXPECT_EQ(later.out.find(warning), std::string::npos) << later.out;
}

TEST_F(StateE2e, RecordedRunIsReusedAndAnEditRebuildsDownstream) {
  use_shop();
  // Two builds, so that the incremental model's SQL is the one later compiles give.
  ASSERT_EQ(run("dbt source freshness --quiet && sleep 1 && dbt build --quiet && dbt build --quiet").status, 0);
  const Value recorded = result_of(json_of("state record", 0));
  // The first recorded run has no snapshot before it to build on.
  EXPECT_TRUE(recorded.find("parent")->is_null());
  EXPECT_EQ(texts_at(recorded, "advanced").size(), 8u);
  EXPECT_EQ(recorded.find("sources_recorded")->as_bool(), std::optional<bool>(true));
  // Recording the same artifacts twice is refused, with the run id in the message, instead of
  // adding a second snapshot.
  const Value again = json_of("state record", 1);
  const Value& refusal = envelope_diagnostic(again);
  EXPECT_EQ(text_at(refusal, "code"), "NUV-E0403");
  EXPECT_EQ(text_at(refusal, "message"), "run " + text_at(recorded, "run_id") + " is already recorded");

  // `sources.json` was measured before the builds, so the plan warns that it is out of date. The
  // JSON warnings come without the `warning: ` prefix of the text output.
  const std::vector<std::string> stale = texts_at(result_of(json_of("state plan", 0)), "warnings");
  ASSERT_FALSE(stale.empty());
  EXPECT_EQ(stale.front().rfind("sources.json was measured at ", 0), 0u) << stale.front();

  // Measured again, in a directory of its own, so that the build's manifest stays; a second
  // later, since times are whole seconds and a measure in the build's own second is not after it.
  ASSERT_EQ(run("sleep 1 && dbt source freshness --quiet --target-path ../fresh").status, 0);
  const std::string sources = "--sources ../fresh/sources.json";
  const Value reused = result_of(json_of("state plan " + sources, 0));
  for (const Value& entry : *reused.find("plan")->find("entries")->as_array()) {
    EXPECT_EQ(text_at(entry, "action"), "reuse") << text_at(entry, "name");
    EXPECT_EQ(text_at(entry.find("reasons")->as_array()->front(), "message"),
              "code and inputs unchanged since run " + text_at(recorded, "run_id"));
  }
  // The list is compared whole: with the fresh measurement the warning about `sources.json` is
  // gone, and the one about the unknown target is all that remains.
  EXPECT_EQ(texts_at(reused, "warnings"),
            (std::vector<std::string>{"the recorded state doesn't say which target it was built in: reuse assumes "
                                      "dbt still builds in the same one (`nuv state run` checks, and rebuilds if it "
                                      "can't tell)"}));
  const Outcome plain = run("$NUV --output plain state plan " + sources);
  EXPECT_NE(plain.out.find("\nstg_orders\treuse\tcode and inputs unchanged since run "), std::string::npos) << plain.out;

  // `sed` exits with 0 even when nothing matched, so a changed model file would show up in the
  // checks below, not here. The compile rewrites the manifest without building, which leaves the
  // edit unbuilt.
  ASSERT_EQ(run("sed -i \"s/    status,/    lower(status) as status,/\" models/staging/stg_orders.sql && "
                "dbt compile --quiet")
                .status,
            0);
  const Value edited = result_of(json_of("state plan " + sources, 0));
  // The edited model and the three downstream of it are selected; the other four of the eight
  // nodes are left out.
  EXPECT_EQ(text_at(edited, "dbt_command"),
            "dbt build --select stg_orders fct_orders dim_customers customer_orders_wide");
  const Value& changed = *entry_named(edited, "stg_orders");
  EXPECT_EQ(text_at(changed.find("reasons")->as_array()->front(), "code"), "code_changed");
  EXPECT_EQ(text_at(changed.find("evidence")->as_array()->front(), "kind"), "fingerprint");
  EXPECT_EQ(texts_at(changed, "changed_components"), std::vector<std::string>{"sql"});
  // If both fields were missing, both would read "(absent)" and this would fail, so it also checks
  // that at least one is there.
  EXPECT_NE(text_at(changed, "before"), text_at(changed, "after"));
  for (std::string_view name : {"fct_orders", "dim_customers", "customer_orders_wide"}) {
    const Value& downstream = *entry_named(edited, name);
    EXPECT_EQ(text_at(downstream.find("reasons")->as_array()->front(), "code"), "upstream_code_changed") << name;
    // A downstream entry may carry several pieces of evidence, in an order not fixed here, so it
    // is enough that one of them points at a parent's decision.
    const auto& evidence = *downstream.find("evidence")->as_array();
    EXPECT_TRUE(std::any_of(evidence.begin(), evidence.end(),
                            [](const Value& item) { return text_at(item, "kind") == "parent_decision"; }))
        << name;
  }
  // `--now` fixes the plan's clock, so two runs over the same inputs must print the same bytes.
  const Outcome first = run("$NUV --json state plan " + sources + " --now 2026-01-01T00:00:00Z");
  const Outcome second = run("$NUV --json state plan " + sources + " --now 2026-01-01T00:00:00Z");
  EXPECT_EQ(first.out, second.out);
  // State is kept per environment: the run was recorded under `default`, so `prod` has no head to
  // base a plan on.
  EXPECT_TRUE(result_of(json_of("state plan --environment prod " + sources, 0)).find("based_on")->is_null());

  // A copy, the doctor's view of it, then a reset: the next plan has no head.
  const Value backup = result_of(json_of("state backup", 0));
  const std::string copy = text_at(backup, "copy");
  EXPECT_TRUE(copy.starts_with(".nuv/state.db.") && copy.ends_with(".bak")) << copy;
  EXPECT_EQ(run("sqlite3 " + copy + " \"PRAGMA integrity_check\"").out, "ok\n");
  // A file already at the target makes the backup fail, and its content must stay as it was.
  write_file(dir_ / "work/taken", "keep");
  EXPECT_EQ(run("$NUV state backup --to taken").status, 1);
  EXPECT_EQ(read_file(dir_ / "work/taken"), "keep");
  const Value doctor = result_of(json_of("state doctor", 0));
  EXPECT_EQ(text_at(doctor.find("scopes")->as_array()->front(), "scope"), "shop/default");
  // The head is still 1: the refused second `state record` didn't advance it.
  EXPECT_EQ(doctor.find("scopes")->as_array()->front().find("head")->as_int(), std::optional<std::int64_t>(1));
  EXPECT_EQ(texts_at(doctor, "copies"), std::vector<std::string>{copy});
  EXPECT_TRUE(texts_at(doctor, "advice").empty());
  // Without `--yes` the reset is a usage error, status 2, and the database stays in place.
  EXPECT_EQ(run("$NUV state reset").status, 2);
  EXPECT_TRUE(fs::exists(state_db()));
  // The printed result isn't needed; `json_of` still checks the status.
  json_of("state reset --yes", 0);
  EXPECT_TRUE(result_of(json_of("state plan " + sources, 0)).find("based_on")->is_null());
}

TEST_F(StateE2e, UsageAndInputErrors) {
  use_shop();
  // Gives `state plan` a manifest to read, so that each case fails for its argument and not for a
  // missing manifest.
  ASSERT_EQ(run("dbt build --quiet").status, 0);
  const struct {
    std::string args;
    int status;
    std::string err_start;
  } cases[] = {
      {"--select nosuch", 2, "error[NUV-E0203]: no node matches nosuch\n"},
      {"--now yesterday", 2, "error[NUV-E0403]: `yesterday` is not an RFC 3339 timestamp\n"},
      {"--environment a/b", 2, "error[NUV-E0403]: the environment name `a/b` must not contain `/`"},
      {"--artifacts parquet", 2, "error: invalid value "},
      {"--sources missing.json", 1, "error[NUV-E0403]: cannot read `missing.json`: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const Outcome outcome = run("$NUV state plan " + c.args);
    EXPECT_EQ(outcome.status, c.status);
    // Compared by prefix, because some of the messages go on with details the cases leave out,
    // such as the reason a file can't be read.
    EXPECT_EQ(outcome.err.rfind(c.err_start, 0), 0u) << outcome.err;
  }
  // Written after the loop, since this configuration makes even a plain `state plan` fail, with
  // status 4.
  write_file(dir_ / "work/nuv.toml", "version = 1\n[providers.a]\nkind = \"dbt\"\n[providers.b]\nkind = \"dbt\"\n");
  const Outcome providers = run("$NUV state plan");
  EXPECT_EQ(providers.status, 4);
  EXPECT_EQ(providers.err.rfind("error[NUV-E0102]: more than one dbt provider is configured (a, b)", 0), 0u)
      << providers.err;
}

// A hand-edited manifest in which an ephemeral model reads itself.
TEST_F(StateE2e, EphemeralModelReadingItselfPlans) {
  use_shop();
  ASSERT_EQ(run("dbt compile --quiet").status, 0);
  const fs::path manifest = dir_ / "work/target/manifest.json";
  std::string text = read_file(manifest);
  const std::string id = "\"model.shop.int_order_payments\"";
  // The id also appears in lists and as a key of other maps; followed by `: {` it is the key of
  // the node's own object.
  const std::size_t node = text.find(id + ": {");
  ASSERT_NE(node, std::string::npos);
  // Finds the first `depends_on` after the node's start, then the first `nodes` list after that.
  // If the inner search fails it gives npos, the outer one then fails too, and the assertion below
  // catches both.
  const std::size_t nodes = text.find("\"nodes\": [", text.find("\"depends_on\"", node));
  ASSERT_NE(nodes, std::string::npos);
  // Inserts the id with a comma after it, giving `"nodes": ["model.shop.int_order_payments", ...`.
  // That is valid JSON because the list already has an entry to follow the comma.
  text.insert(nodes + std::string("\"nodes\": [").size(), id + ", ");
  write_file(manifest, text);
  const Value plan = result_of(json_of("state plan", 0));
  // The parents are the same as without the loop: following the ephemeral model must end, and must
  // add nothing for its reading itself.
  EXPECT_EQ(texts_at(*entry_named(plan, "fct_orders"), "depends_on"),
            (std::vector<std::string>{"model.shop.stg_orders", "model.shop.stg_payments"}));
}

// Right after `nuv state build` the target directory holds the manifest compiled after the build:
// `state record` says the run is recorded already, or, where it isn't, that the manifest is that
// compile's, not that the two come from unrelated dbt runs.
TEST_F(StateE2e, RecordRightAfterAStateBuildSaysWhatTheArtifactsAre) {
  use_shop();
  const Value built = result_of(json_of("state build --dbt-output capture", 0));
  const std::string run_id = text_at(*built.find("execution"), "run_id");
  const Value again = json_of("state record", 1);
  EXPECT_EQ(text_at(envelope_diagnostic(again), "message"), "run " + run_id + " is already recorded");

  // The same artifacts, recorded into another database.
  const Value elsewhere = json_of("state record --state-db ../other.db", 1);
  const Value& refusal = envelope_diagnostic(elsewhere);
  EXPECT_EQ(text_at(refusal, "message"),
            "the manifest in the target directory is the one `nuv state` compiled after its last build, not the one "
            "of the dbt run whose results are there, so NUV can't tell which code that run built");
  EXPECT_EQ(text_at(refusal, "hint"),
            "the builds of `nuv state` record their own runs; record a dbt run right after it, before another command "
            "rewrites the target directory");
}

}  // namespace
