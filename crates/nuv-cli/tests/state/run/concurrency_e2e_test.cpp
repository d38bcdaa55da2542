// What the building state commands do when they are interrupted, and when two of them run at once
// on one project: the built program on a temporary copy of the example project with the stand-in
// dbt, whose build step is slowed down by a wrapper so that it can be caught running.

#include <nuv_testing/standin_shop.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

namespace concurrency_e2e {

namespace fs = std::filesystem;
using nuv_testing::Outcome;
using nuv_testing::read_file;

class StateRunConcurrencyE2e : public nuv_testing::StandinShop {
 protected:
  void SetUp() override {
    StandinShop::SetUp();
    if (IsSkipped()) return;
    use_shop();
    // dbt, with each node of a build step taking `SLOW_BUILD` seconds; `building` marks its start.
    nuv_testing::write_file(dir_ / "work/slow-dbt",
                            "#!/bin/sh\n"
                            "if [ \"$1\" = build ]; then touch \"$MARKS/building.$$\"; "
                            "export STANDIN_DBT_SLEEP=\"${SLOW_BUILD:-30}\"; fi\n"
                            "exec dbt \"$@\"\n");
    fs::permissions(dir_ / "work/slow-dbt", fs::perms::owner_all);
    fs::create_directories(dir_ / "marks");
  }

  std::string env() const { return "MARKS='" + (dir_ / "marks").string() + "'"; }

  // Script lines that hold the lock file `file` in the background as `$holder`, until it is
  // killed: the process that holds it is `$holder` itself, so that nothing outlives the test.
  static std::string hold_lock(const std::string& file) {
    return "(exec 9>>" + file + "; flock -x 9; touch ../held; exec sleep 3600) & holder=$!; ";
  }

  // Script lines that wait until `count` build steps have started.
  static std::string await_builds(int count) {
    return nuv_testing::wait_until("[ $(ls \"$MARKS\" | wc -l) -ge " + std::to_string(count) + " ]",
                                   "the build steps to start");
  }
};

TEST_F(StateRunConcurrencyE2e, AnInterruptEndsDbtRecordsNothingAndTheNextBuildIsRight) {
  struct Case {
    std::string signal;
    int status;              // of nuv
    bool says_interrupted;   // nuv lived to say so
    bool twice = false;      // a second signal while stopping
  };
  const Case cases[] = {{"INT", 130, true},  {"TERM", 143, true},       {"HUP", 129, true},
                        {"KILL", 137, false}, {"INT", 130, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signal);
    fs::remove_all(dir_ / "marks");
    fs::create_directories(dir_ / "marks");
    fs::remove_all(dir_ / "work/.nuv");
    // Job control keeps the background job's SIGINT from being ignored, as in a terminal.
    const Outcome outcome = run(
        "set -m; $NUV state build --dbt \"$PWD/slow-dbt\" --dbt-output capture >nuv.out 2>nuv.err & nuv=$!; " +
            await_builds(1) +
            // Once dbt has started the run (its journal exists), so that there is a run to end.
            nuv_testing::wait_until("ls .nuv/state.db.runs/*.jsonl >/dev/null 2>&1", "the journal of the run") +
            "dbt=$(pgrep -P $nuv | head -1); kill -" + c.signal +
            " $nuv; " + (c.twice ? "sleep 0.05; kill -" + c.signal + " $nuv; " : std::string()) +
            "wait $nuv; echo \"status $?\"; " +
            // After a SIGKILL of nuv, dbt ends by its parent-death signal, a moment later.
            nuv_testing::wait_until("[ -z \"$dbt\" ] || ! ps -o stat= -p $dbt | grep -qv Z", "dbt to end",
                                    "echo \"dbt $dbt is still running\"") +
            "ps -o stat= -p $dbt | grep -qv Z || echo \"dbt is gone\"; [ -n \"$dbt\" ] && echo \"dbt was running\"; "
            "cat nuv.err",
        env());
    EXPECT_NE(outcome.out.find("status " + std::to_string(c.status) + "\n"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("dbt was running\n"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("dbt is gone\n"), std::string::npos) << outcome.out;
    if (c.says_interrupted) {
      const std::string line = "error[NUV-E0404]: interrupted by SIG" + c.signal +
                               ": dbt was stopped and nothing was recorded\n";
      EXPECT_NE(outcome.out.find(line), std::string::npos) << outcome.out;
      // The run's journal ends with the run, so that no reader takes it for one still going.
      const Outcome journal = run("tail -n 1 .nuv/state.db.runs/*.jsonl");
      EXPECT_NE(journal.out.find(R"("kind":"run_finished","outcome":"unknown")"), std::string::npos)
          << journal.out;
    }
    // Nothing was recorded, so the next build builds everything and records it.
    const Outcome next = run("$NUV --json state build --dbt-output capture");
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_NE(next.out.find(R"("outcome": "succeeded")"), std::string::npos) << next.out;
    EXPECT_NE(next.out.find(R"("build": 8,)"), std::string::npos) << next.out;
  }
}

TEST_F(StateRunConcurrencyE2e, ASecondRunWaitsForTheFirstOrRefusesBeforeDbtRuns) {
  // The first build holds the lock from its start to its end; each node takes a little while.
  const Outcome outcome = run(
      "$NUV state build --dbt \"$PWD/slow-dbt\" --dbt-output capture >first.out 2>first.err & first=$!; " +
          await_builds(1) +
          "STANDIN_DBT_CALLS=\"$PWD/refused.calls\" $NUV state build --lock-wait 0 --dbt-output capture "
          ">refused.out 2>refused.err; echo \"refused $?\"; "
          "STANDIN_DBT_CALLS=\"$PWD/waited.calls\" $NUV state build --lock-wait 900 --dbt-output capture "
          ">waited.out 2>waited.err & waited=$!; "
          "wait $first; echo \"first $? pid $first\"; wait $waited; echo \"waited $?\"; " +
          // A command that only reads never waits for the lock: it answers while the lock is held
          // for good (a wait would end only at the five-minute bound).
          hold_lock(".nuv/state.db.lock") +
          nuv_testing::wait_until("[ -e ../held ]", "the lock to be held", "kill $holder") +
          "timeout 300 $NUV state history >/dev/null 2>&1; echo \"history $?\"; kill $holder; wait $holder; "
          "[ -e refused.calls ] && echo \"refused ran dbt\"; cat refused.err",
      env() + " SLOW_BUILD=0.3");
  EXPECT_NE(outcome.out.find("refused 1\n"), std::string::npos) << outcome.out;
  EXPECT_NE(outcome.out.find("waited 0\n"), std::string::npos) << outcome.out;
  EXPECT_NE(outcome.out.find("history 0\n"), std::string::npos) << outcome.out;
  EXPECT_EQ(outcome.out.find("refused ran dbt"), std::string::npos) << outcome.out;
  const std::size_t at = outcome.out.find("first 0 pid ");
  ASSERT_NE(at, std::string::npos) << outcome.out;
  const std::string first_pid = outcome.out.substr(at + 12, outcome.out.find('\n', at) - at - 12);
  // The holder is named with the options it was given.
  EXPECT_NE(outcome.out.find("error[NUV-E0402]: another nuv run (pid " + first_pid + ", `nuv state build --dbt " +
                             (dir_ / "work/slow-dbt").string() + " --dbt-output capture`) holds the lock `"),
            std::string::npos)
      << outcome.out;
  EXPECT_NE(outcome.out.find("  hint: wait for it to finish, or pass --lock-wait SECONDS to wait longer\n"),
            std::string::npos)
      << outcome.out;
  // Both recorded what they built: no work was lost.
  const Outcome errors = run("cat first.err waited.err");
  EXPECT_EQ(errors.out.find("nothing was recorded"), std::string::npos) << errors.out;
  const Outcome reports = run("cat first.out");
  EXPECT_NE(reports.out.find("recorded: snapshot 1: 8 nodes advanced"), std::string::npos) << reports.out;
}

TEST_F(StateRunConcurrencyE2e, AStateDatabaseThatCantBeWrittenIsFoundBeforeDbtRuns) {
  // The database's directory can't exist: its parent is a file.
  nuv_testing::write_file(dir_ / "work/afile", "");
  const Outcome blocked = run("STANDIN_DBT_CALLS=\"$PWD/calls\" $NUV state build --state-db \"$PWD/afile/state.db\"");
  EXPECT_EQ(blocked.status, 1) << blocked.err;
  EXPECT_EQ(blocked.err.rfind("error[NUV-E0401]: the state database `", 0), 0U) << blocked.err;
  EXPECT_NE(blocked.err.find("` can't be written: Not a directory\n"), std::string::npos) << blocked.err;
  EXPECT_FALSE(fs::exists(dir_ / "work/calls")) << "dbt never started";

  // A read-only database file; root may write anything, so the run drops to nobody then.
  ASSERT_EQ(run("$NUV state build --dbt-output capture").status, 0);
  ASSERT_EQ(run("chmod -R a+rwX \"$PWD/..\" && chmod 0444 .nuv/state.db").status, 0);
  const Outcome read_only =
      run(as_nobody() + "env STANDIN_DBT_CALLS=\"$PWD/calls\" $NUV state build --full-refresh --dbt-output capture");
  EXPECT_EQ(read_only.status, 1) << read_only.err;
  EXPECT_NE(read_only.err.find("error[NUV-E0401]: the state database `"), std::string::npos) << read_only.err;
  EXPECT_NE(read_only.err.find("` can't be written: Permission denied\n"), std::string::npos) << read_only.err;
  EXPECT_FALSE(fs::exists(dir_ / "work/calls")) << "dbt never started";
}

// A command refused because another run holds the lock is the one `nuv state retry` runs once
// that run has ended; `nuv state retry --failed` retries what the holder left failed, and says
// so truly while the holder still runs.
TEST_F(StateRunConcurrencyE2e, TheCommandTheLockRefusedIsTheOneRetried) {
  const Outcome outcome =
      run("STANDIN_DBT_FAIL=dim_customers $NUV state build --dbt \"$PWD/slow-dbt\" --dbt-output capture "
          ">first.out 2>first.err & first=$!; " +
              await_builds(1) +
              "$NUV state build --select stg_orders --lock-wait 0 --dbt-output capture >refused.out 2>refused.err; "
              "echo \"refused $?\"; "
              "$NUV state retry --failed --dry-run >early.out 2>early.err; echo \"early $?\"; "
              "wait $first; echo \"first $?\"; "
              "$NUV state retry --dry-run >retried.out 2>retried.err; echo \"retried $?\"; "
              "$NUV state retry --failed --dry-run >failed.out 2>failed.err; echo \"failed $?\"; "
              "cat early.err retried.err failed.err",
          env() + " SLOW_BUILD=0.3");
  EXPECT_NE(outcome.out.find("refused 1\n"), std::string::npos) << outcome.out;
  EXPECT_NE(outcome.out.find("early 1\n"), std::string::npos) << outcome.out;
  EXPECT_NE(outcome.out.find("first 1\n"), std::string::npos) << outcome.out;
  EXPECT_NE(outcome.out.find("retried 0\n"), std::string::npos) << outcome.out;
  EXPECT_NE(outcome.out.find("failed 0\n"), std::string::npos) << outcome.out;
  const std::string holder = "nuv state build --dbt " + (dir_ / "work/slow-dbt").string() + " --dbt-output capture";
  EXPECT_NE(outcome.out.find("error[NUV-E0403]: nothing is recorded to retry from the last run, `nuv state build "
                             "--select stg_orders --dbt-output capture --lock-wait 0`: the lock of `" +
                             holder + "` refused it, and it hasn't finished yet (another nuv run (pid "),
            std::string::npos)
      << outcome.out;
  EXPECT_NE(
      outcome.out.find("nuv ▸ retrying `nuv state build --select stg_orders --dbt-output capture --lock-wait 0`\n"),
      std::string::npos)
      << outcome.out;
  EXPECT_NE(outcome.out.find("nuv ▸ retrying what failed in `" + holder + "`\n"), std::string::npos) << outcome.out;
  // What failed in the holder's build is what the retry plans: dim_customers and what reads it.
  const Outcome plan = run("cat failed.out");
  EXPECT_NE(plan.out.find("dim_customers\tbuild"), std::string::npos) << plan.out;
}

// Where the state database's file system can't lock files (a library makes flock fail with
// ENOLCK there, as NFS without its lock service does), a command that writes it refuses with the
// way out, before dbt runs; a dry run and a plan need no lock; --lock-dir keeps the lock elsewhere
// and --no-lock goes without it, saying what that risks.
TEST_F(StateRunConcurrencyE2e, WhereFilesCantBeLockedACommandRefusesWithTheWayOut) {
  const fs::path shim = nuv_.parent_path().parent_path().parent_path() / "tools/libnuv-test-nolock.so";
  if (!fs::exists(shim)) GTEST_SKIP() << "no " << shim;
  const std::string no_locks = "LD_PRELOAD='" + shim.string() +
                               "' ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0 NUV_TEST_NOLOCK_DIR='" +
                               (dir_ / "work/.nuv").string() + "'";
  const std::string refusal =
      "can't lock files (No locks available), so NUV can't keep another run out of this state "
      "database meanwhile: nothing was run\n";
  const std::string way_out =
      "  hint: keep the lock on a local file system with --lock-dir DIR (every nuv command on "
      "this state database must pass the same one), or pass --no-lock if no other nuv command "
      "uses it meanwhile: two runs at once build into one target directory, and neither is "
      "recorded\n";

  const Outcome refused = run("STANDIN_DBT_CALLS=\"$PWD/calls\" $NUV state build", no_locks);
  EXPECT_EQ(refused.status, 1) << refused.err;
  EXPECT_NE(refused.err.find("error[NUV-E0401]: the file system of `" + (dir_ / "work/.nuv").string() + "` " + refusal),
            std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find(way_out), std::string::npos) << refused.err;
  EXPECT_FALSE(fs::exists(dir_ / "work/calls")) << "dbt never started";

  const Outcome dry = run("$NUV state build --dry-run --dbt-output capture", no_locks);
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_NE(dry.out.find("can't lock files (No locks available): this command went without the run lock"),
            std::string::npos)
      << dry.out;
  EXPECT_EQ(run("$NUV state plan", no_locks).status, 0);

  // The lock in a directory of its own: a build holds it there, and another build that passes the
  // same directory waits for it.
  const Outcome elsewhere = run(
      "mkdir ../locks && $NUV state build --lock-dir ../locks --dbt-output capture >built.out 2>&1; echo \"built $?\"; "
      "lock=$(ls ../locks/*.lock); " + hold_lock("\"$lock\"") +
          nuv_testing::wait_until("[ -e ../held ]", "the lock to be held", "kill $holder") +
          "$NUV state build --lock-dir ../locks --lock-wait 0 >waiting.out 2>&1; echo \"waiting $?\"; "
          "kill $holder; wait $holder; cat waiting.out; ls ../locks",
      no_locks);
  EXPECT_NE(elsewhere.out.find("built 0\n"), std::string::npos) << elsewhere.out << read_file(dir_ / "work/built.out");
  EXPECT_NE(elsewhere.out.find("waiting 1\n"), std::string::npos) << elsewhere.out;
  EXPECT_NE(elsewhere.out.find("holds the lock `../locks/state.db-"), std::string::npos) << elsewhere.out;

  const Outcome unlocked = run("$NUV state build --no-lock --full-refresh --dbt-output capture", no_locks);
  EXPECT_EQ(unlocked.status, 0) << unlocked.err;
  EXPECT_NE(unlocked.out.find("warning: ran without the run lock (--no-lock): another nuv command on this state "
                              "database at the same time would build into the same target directory, and neither "
                              "would be recorded\n"),
            std::string::npos)
      << unlocked.out;

  const Outcome reset = run("$NUV state reset --yes", no_locks);
  EXPECT_EQ(reset.status, 1) << reset.err;
  EXPECT_NE(reset.err.find(refusal), std::string::npos) << reset.err;
  EXPECT_TRUE(fs::exists(dir_ / "work/.nuv/state.db")) << "nothing was set aside";
  EXPECT_EQ(run("$NUV state reset --yes --no-lock", no_locks).status, 0);
  EXPECT_FALSE(fs::exists(dir_ / "work/.nuv/state.db"));
}

// Whichever lock options each command got, two runs on one state database, or into one target
// directory, never run at once: --lock-dir only adds a place for where the default one can't
// lock, and a run on another state database that builds into the same target directory meets the
// first run there.
TEST_F(StateRunConcurrencyE2e, TwoRunsMeetWhateverTheirLockOptionsOrDatabases) {
  const Outcome outcome =
      run("mkdir ../locks && $NUV state build --dbt \"$PWD/slow-dbt\" --lock-dir ../locks --dbt-output capture "
          ">first.out 2>first.err & first=$!; " +
              await_builds(1) +
              "STANDIN_DBT_CALLS=\"$PWD/calls\" $NUV state build --lock-wait 0 >plain.out 2>&1; echo \"plain $?\"; "
              "STANDIN_DBT_CALLS=\"$PWD/calls\" $NUV state build --state-db other/state.db --lock-wait 0 "
              ">other.out 2>&1; echo \"other $?\"; "
              "wait $first; echo \"first $?\"; ls ../locks | wc -l; cat plain.out other.out",
          env() + " SLOW_BUILD=0.3");
  EXPECT_NE(outcome.out.find("plain 1\nother 1\nfirst 0\n0\n"), std::string::npos) << outcome.out;
  const std::string holder = "`nuv state build --dbt " + (dir_ / "work/slow-dbt").string() +
                             " --dbt-output capture --lock-dir ../locks`) holds the lock `";
  const std::string work = fs::weakly_canonical(dir_ / "work").string();
  EXPECT_NE(outcome.out.find(holder + work + "/.nuv/state.db.lock` on this state database: nothing was run\n"),
            std::string::npos)
      << outcome.out;
  EXPECT_NE(outcome.out.find(holder + work + "/target/.nuv-run.lock` on this target directory: nothing was run\n"),
            std::string::npos)
      << outcome.out;
  EXPECT_FALSE(fs::exists(dir_ / "work/calls")) << "dbt never started";
}

// A FIFO or a link to a device where a lock file belongs is refused by name, at once.
TEST_F(StateRunConcurrencyE2e, ALockFileThatIsntAFileIsRefusedByName) {
  const std::string lock = fs::weakly_canonical(dir_ / "work").string() + "/.nuv/state.db.lock";
  for (const std::string make : {"mkfifo .nuv/state.db.lock", "ln -s /dev/zero .nuv/state.db.lock"}) {
    SCOPED_TRACE(make);
    const Outcome outcome = run("mkdir -p .nuv && rm -f .nuv/state.db.lock && " + make +
                                " && STANDIN_DBT_CALLS=\"$PWD/calls\" timeout 300 $NUV state build");
    EXPECT_EQ(outcome.status, 1) << outcome.err;
    const std::string kind = make.starts_with("mkfifo") ? "a FIFO" : "a character device";
    EXPECT_EQ(outcome.err, "error[NUV-E0401]: can't lock `" + lock + "`: it is " + kind +
                               ", not a regular file\n"
                               "  hint: nothing was run; remove `" +
                               lock + "`: NUV makes it again as an empty file\n");
    EXPECT_FALSE(fs::exists(dir_ / "work/calls")) << "dbt never started";
  }
}

// The lock is the database's, whichever path names it: a link to it takes the same lock.
TEST_F(StateRunConcurrencyE2e, ALinkToTheDatabaseTakesItsLock) {
  const Outcome outcome =
      run("mkdir -p .nuv && ln -s .nuv/state.db alias.db; " + hold_lock(".nuv/state.db.lock") +
              nuv_testing::wait_until("[ -e ../held ]", "the lock to be held", "kill $holder") +
              "STANDIN_DBT_CALLS=\"$PWD/calls\" $NUV state build --state-db alias.db --lock-wait 0 >linked.out 2>&1; "
              "echo \"linked $?\"; kill $holder; wait $holder; cat linked.out",
          env());
  EXPECT_NE(outcome.out.find("linked 1\n"), std::string::npos) << outcome.out;
  EXPECT_NE(outcome.out.find("error[NUV-E0402]: another nuv run holds the lock `" +
                             fs::weakly_canonical(dir_ / "work/.nuv").string() +
                             "/state.db.lock` on this state "
                             "database: nothing was run\n"),
            std::string::npos)
      << outcome.out;
  EXPECT_FALSE(fs::exists(dir_ / "work/calls")) << "dbt never started";
}

// A signal that comes while no dbt runs (here: while the commit waits for a database another
// process keeps locked) ends the wait at once, while the other process still holds the database,
// and doesn't turn the command's own failure into "dbt was stopped".
TEST_F(StateRunConcurrencyE2e, ASignalEndsTheWaitForABusyDatabaseAndIsNotADbtStopped) {
  ASSERT_EQ(run("$NUV state build --dbt-output capture").status, 0);
  nuv_testing::write_file(dir_ / "work/hold.py",
                          "import sqlite3, sys, time\n"
                          "c = sqlite3.connect('.nuv/state.db', isolation_level=None)\n"
                          "c.execute('BEGIN IMMEDIATE')\n"
                          "open('../held', 'w').close()\n"
                          "time.sleep(3600)\n");
  const Outcome outcome = run(
      "/usr/bin/python3 hold.py & holder=$!; " +
          nuv_testing::wait_until("[ -e ../held ]", "the database to be held", "kill $holder") +
          "set -m; $NUV state build --no-compile --full-refresh --dbt-output capture >nuv.out 2>nuv.err & nuv=$!; " +
          // dbt's build has ended (its journal says so) and no dbt runs: what is left is the commit.
          nuv_testing::wait_until("[ $(ls .nuv/state.db.runs | wc -l) -ge 2 ] && "
                                  "grep -qs run_finished $(ls -t .nuv/state.db.runs/*.jsonl | head -1) && "
                                  "[ -z \"$(pgrep -P $nuv)\" ]",
                                  "the build to end", "kill $holder; kill $nuv") +
          "kill -INT $nuv; wait $nuv; echo \"status $?\"; kill -0 $holder && echo \"still held\"; kill $holder; "
          "wait $holder; cat nuv.err",
      env());
  EXPECT_NE(outcome.out.find("status 130\nstill held\n"), std::string::npos) << outcome.out;
  EXPECT_NE(outcome.out.find("error[NUV-E0401]: the build ran but was not recorded: SIGINT ended the wait for the "
                             "state database `.nuv/state.db`, which another process was writing\n"
                             "  hint: the next run builds again what this one built\n"),
            std::string::npos)
      << outcome.out;
  EXPECT_EQ(outcome.out.find("dbt was stopped"), std::string::npos) << outcome.out;
}

}  // namespace concurrency_e2e
