// `nuv doctor` end to end: the built program in a scratch directory, with the stand-in dbt first
// on PATH and a temporary copy of the example project, so that dbt is really run.

#include <nuv_store_sqlite/store.hpp>

#include <nuv_core/json/reader.hpp>

#include <nuv_testing/secret_fragments.hpp>
#include <nuv_testing/standin_shop.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nuv_core::json::Value;
using nuv_testing::Outcome;
using nuv_testing::read_file;
using nuv_testing::write_file;

// Runs the built program against a scratch directory and checks what it reports: exit status, JSON
// envelope, plain text, log lines and the files left behind. Most tests call use_shop() first to
// get a parsed copy of the example project, then change one thing (a variable, a flag, a file) and
// run the doctor again. doctor_json() turns a run into a parsed envelope, check_of() picks one
// check from it by id, and text_at() reads a string from that check. Tests that care how dbt was
// called name a file in STANDIN_DBT_CALLS and read the recorded calls back.
class DoctorE2e : public nuv_testing::StandinShop {
 protected:
  // The envelope of `nuv doctor --json {args}`.
  Value doctor_json(const std::string& args, const std::string& env, int expected_status) {
    // `args` is pasted into the shell command unquoted, so one string can carry several flags, as
    // in "--project --provider sqlite".
    const Outcome outcome = run("$NUV doctor --json " + args, env);
    // A mismatch doesn't end the helper: a failing doctor (status 5) must still print an envelope,
    // which the caller goes on to inspect. ASSERT_* can't be used here, because it returns without
    // a value.
    EXPECT_EQ(outcome.status, expected_status) << outcome.out << outcome.err;
    auto parsed = nuv_core::json::parse(outcome.out);
    EXPECT_TRUE(parsed.has_value()) << outcome.out;
    return parsed ? std::move(*parsed) : Value();
  }
};

// Gives null both when the envelope has no list of checks and when no check has this id, so the
// result can go straight to text_at(). The pointer leads into `envelope`, which must outlive it.
const Value* check_of(const Value& envelope, std::string_view id) {
  const Value* checks = envelope.find("result") ? envelope.find("result")->find("checks") : nullptr;
  if (checks == nullptr || checks->as_array() == nullptr) return nullptr;
  for (const Value& check : *checks->as_array()) {
    // Relies on each check having a string `id`; the other keys are read through text_at(), which
    // allows for their absence.
    if (*check.find("id")->as_string() == id) return &check;
  }
  return nullptr;
}

// Null, a missing key and a value that isn't a string all give "(absent)". A failed lookup then
// shows up as a readable mismatch, and a test can expect absence by that word, as the
// STANDIN_DBT_VERSION=1.7.0 case does for `code`.
std::string text_at(const Value* value, std::string_view key) {
  if (value == nullptr || value->find(key) == nullptr || value->find(key)->as_string() == nullptr) return "(absent)";
  return *value->find(key)->as_string();
}


using nuv_testing::call_argv;
using nuv_testing::standin_calls;

// Compares whole arguments, so a flag joined to its value with `=` wouldn't be found.
bool has_arg(const std::vector<std::string>& argv, std::string_view arg) {
  return std::find(argv.begin(), argv.end(), arg) != argv.end();
}

TEST_F(DoctorE2e, EmptyDirectoryWithoutDbtFails) {
  // Without use_shop() there is no project here, and the last argument leaves dbt off PATH, so
  // both the project checks and the tool check have something to fail on.
  const Outcome outcome = run("$NUV doctor", "", false);
  EXPECT_EQ(outcome.status, 5);
  EXPECT_NE(outcome.err.find("error[NUV-E0501]: 4 checks failed: project.dbt_project, project.manifest, tools.dbt, "
                             "target.identity"),
            std::string::npos)
      << outcome.err;
  // A missing state database counts as ok even though the check is required, because a first run
  // is expected to create it.
  EXPECT_NE(outcome.out.find("[ok] state_store.database (required): no state database yet: the first run creates it"),
            std::string::npos)
      << outcome.out;
  EXPECT_NE(outcome.out.find("[error NUV-E0502] tools.dbt"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "work/.nuv")) << "the doctor writes nothing";
}

TEST_F(DoctorE2e, ExampleProjectIsHealthyAndLiveChecksRunOnlyWithConnect) {
  use_shop();
  const Value envelope = doctor_json("", "", 0);
  const Value* checks = envelope.find("result")->find("checks");
  ASSERT_NE(checks, nullptr);
  std::vector<std::string> ids;
  for (const Value& check : *checks->as_array()) ids.push_back(*check.find("id")->as_string());
  // Ids are compared in order, so a check that is added, removed or moved in the catalogue must
  // change here too. Checks that were skipped are still listed.
  const std::vector<std::string> catalogue = {"config.load",
                                              "config.values",
                                              "config.resolution",
                                              "project.dbt_project",
                                              "project.manifest",
                                              "project.name",
                                              "project.freshness",
                                              "tools.dbt",
                                              "tools.adapter",
                                              "target.identity",
                                              "state_store.database",
                                              "capabilities.relation_existence",
                                              "capabilities.relation_versions",
                                              "connectivity.relations",
                                              "connectivity.table_versions"};
  EXPECT_EQ(ids, catalogue);
  // The skipped connectivity check below doesn't spoil the verdict.
  EXPECT_EQ(text_at(envelope.find("result"), "verdict"), "healthy");
  EXPECT_EQ(text_at(check_of(envelope, "connectivity.relations"), "status"), "skipped");
  EXPECT_EQ(text_at(check_of(envelope, "target.identity"), "message"), "dbt builds in target `dev`");
  EXPECT_EQ(text_at(check_of(envelope, "capabilities.relation_versions"), "provider"), "dbt");
  // A check that passes has no `code` key at all, rather than an empty or null one.
  EXPECT_EQ(check_of(envelope, "config.load")->find("code"), nullptr);

  // With --connect the relation check runs through dbt: nothing is built yet, then everything is.
  const Value before = doctor_json("--connect", "", 0);
  EXPECT_EQ(text_at(check_of(before, "connectivity.relations"), "message"),
            "the relation check ran: 0 present, 8 missing (they build on the next run), 0 unknown");
  EXPECT_EQ(text_at(check_of(before, "connectivity.table_versions"), "message"),
            "the `sqlite` adapter has no table versions to read");
  // Building creates the eight relations the manifest names, so the counts swap from 0 present and
  // 8 missing to 8 present and 0 missing.
  ASSERT_EQ(run("dbt build --quiet").status, 0);
  const Value after = doctor_json("--connect", "", 0);
  EXPECT_EQ(text_at(check_of(after, "connectivity.relations"), "message"),
            "the relation check ran: 8 present, 0 missing (they build on the next run), 0 unknown");
}

TEST_F(DoctorE2e, RelationCheckCountsAModelWhoseNameHasAQuote) {
  use_shop();
  ASSERT_EQ(run("dbt build --quiet").status, 0);
  // The quote in the file name becomes part of the model's name, which has to survive being passed
  // to dbt within the text of the relation check.
  write_file(dir_ / "work/models/marts/o'brien.sql", "select 1 as id\n");
  // Parsing puts the new model in the manifest without building it. The eight models built before
  // stay present and only this one is missing; a badly quoted name would break those counts.
  ASSERT_EQ(run("dbt parse --quiet").status, 0);
  const Value envelope = doctor_json("--connect", "", 0);
  EXPECT_EQ(text_at(check_of(envelope, "connectivity.relations"), "message"),
            "the relation check ran: 8 present, 1 missing (they build on the next run), 0 unknown");
}

// The text with each "{}" replaced by `host`.
std::string with_host(std::string_view pattern, std::string_view host) {
  std::string text(pattern);
  for (std::size_t at = text.find("{}"); at != std::string::npos; at = text.find("{}", at + host.size())) {
    text.replace(at, 2, host);
  }
  return text;
}

TEST_F(DoctorE2e, TargetWithCredentialsInItsHostKeepsThemOutOfTheIdentity) {
  use_shop();
  // The original profile is kept so that each with_location() call writes it anew with one `pw`
  // target, instead of piling up targets from earlier calls.
  const std::string profile = read_file(dir_ / "work/profiles.yml");
  // A target whose location is its `host` (the warehouse stays the example's file), or its `path`.
  auto with_location = [&](std::string_view key, std::string_view value) {
    const std::string path = key == "path" ? std::string(value) : "{{ env_var('SHOP_DB', 'shop.db') }}";
    std::string target = "    pw:\n      type: sqlite\n      path: \"" + path + "\"\n      schema: main\n";
    if (key == "host") target += "      host: \"" + std::string(value) + "\"\n";
    write_file(dir_ / "work/profiles.yml", profile + target);
  };
  // First a run through nuv itself, to capture the snippet it hands to dbt. The many other
  // locations are then tried on that snippet directly, without the doctor.
  with_location("host", "alice:s3cret@db.example:5432/shop?sslmode=require");
  const fs::path calls_file = dir_ / "calls.jsonl";
  const Value envelope = doctor_json("", "DBT_TARGET=pw STANDIN_DBT_CALLS='" + calls_file.string() + "'", 0);
  EXPECT_EQ(text_at(check_of(envelope, "target.identity"), "message"), "dbt builds in target `pw`");

  std::string snippet;
  for (const Value& call : standin_calls(calls_file)) {
    const std::vector<std::string> argv = call_argv(call);
    if (argv.empty() || argv[0] != "compile") continue;
    // Position 3 holds the snippet because the arguments are `compile --quiet --inline <snippet>`;
    // a change in their order must be followed here.
    snippet = argv[3];
    const auto target = std::find(argv.begin(), argv.end(), "--target");
    ASSERT_NE(target, argv.end()) << "dbt is told the target as a flag";
    EXPECT_EQ(*std::next(target), "pw");
    EXPECT_EQ(call.find("env")->find("DBT_TARGET"), nullptr) << "and not through its variable";
  }
  // Also guards the loop above: without a recorded `compile` call, none of its expectations would
  // have run.
  ASSERT_FALSE(snippet.empty()) << "the target check ran `dbt compile`";
  // Going through a file spares the snippet from being quoted inside a shell command. The file
  // sits beside the working directory, hence `../snippet.txt` in the command below.
  write_file(dir_ / "snippet.txt", snippet);

  // The snippet nuv passed, run by the stand-in for other locations: the location keeps no user
  // part, password or connection parameter, the digest names the user and that location, so a new
  // password keeps the identity and another host or file gives another one, and no piece of a
  // password is ever printed.
  const std::string compile =
      "dbt compile --quiet --inline \"$(cat ../snippet.txt)\" --output json --log-format json --target pw | "
      "python3 -c \"import json,sys; print(json.loads(sys.stdin.readline())[\\\"data\\\"][\\\"compiled\\\"])\"";
  // The location, the digest and all the snippet printed.
  const auto identity_of = [&](std::string_view key, const std::string& value) {
    // Rewrites the profile before compiling, so each call sees its own location only, and a later
    // call leaves nothing of an earlier one in place.
    with_location(key, value);
    const Outcome compiled = run(compile);
    EXPECT_EQ(compiled.status, 0) << compiled.err;
    auto target = nuv_core::json::parse(compiled.out);
    EXPECT_TRUE(target.has_value()) << compiled.out;
    return std::tuple(target ? text_at(&*target, "location") : "(unreadable)",
                      target ? text_at(&*target, "location_digest") : "(unreadable)", compiled.out);
  };
  // An independent digest to compare with. `printf %s` adds no newline, which would change the
  // sum, and the first 32 characters are the hex digest without the file name md5sum prints after
  // it.
  const auto md5_of = [&](const std::string& text) {
    return run("printf %s \"" + text + "\" | md5sum").out.substr(0, 32);
  };

  // Every shape a location takes, each for two hosts or files ({}).
  struct Shape {
    std::string key;        // "host" or "path"
    std::string value;      // the profile's text
    std::string location;   // what the snippet prints
    std::string digest_of;  // the text digested; empty: no digest
    std::string secret;     // never in the output, in whole or in pieces
  };
  // A relative `path` is expected back as an absolute one under the project directory, so the
  // expected texts of the path shapes start with it.
  const std::string project = (dir_ / "work").string();
  const Shape shapes[] = {
      {"host", "alice:s3cret@{}.example:5432/shop?sslmode=require", "{}.example:5432/shop",
       "alice@{}.example:5432/shop", "s3cret"},
      {"host", "alice:s3cr3t/pw#1@{}.example:5432/shop", "{}.example:5432/shop", "alice@{}.example:5432/shop",
       "s3cr3t/pw#1"},
      {"host", "alice:Pq7/Sw3@{}.example", "{}.example", "alice@{}.example", "Pq7/Sw3"},
      {"host", "alice:Pq7?Sw3@{}.example", "{}.example", "alice@{}.example", "Pq7?Sw3"},
      {"host", "alice:Pq7#Sw3@{}.example", "{}.example", "alice@{}.example", "Pq7#Sw3"},
      {"host", "alice:Pq7;Sw3@{}.example", "{}.example", "alice@{}.example", "Pq7;Sw3"},
      {"host", "alice:Pq7@Sw3@{}.example", "{}.example", "alice@{}.example", "Pq7@Sw3"},
      {"host", "alice:Pq7%40Sw3%2F@{}.example", "{}.example", "alice@{}.example", "Pq7%40Sw3%2F"},
      {"host", "{}.example;password=Se7/Cr3@Et5", "{}.example", "{}.example", "Se7/Cr3@Et5"},
      {"host", "{}.example;PWD=Se7/Cr3@Et5;Encrypt=yes", "{}.example", "{}.example", "Se7/Cr3@Et5"},
      {"host", "{}.example?sslmode=require&password=Zq9@Xy7", "{}.example", "{}.example", "Zq9@Xy7"},
      {"host", "postgresql://{}.example/shop?user=alice&password=Zq9@Xy7", "postgresql://{}.example/shop",
       "postgresql://{}.example/shop", "Zq9@Xy7"},
      {"host", "postgres://alice:Pq7/Sw3#1@{}.example:5432/shop?sslmode=require", "postgres://{}.example:5432/shop",
       "alice@postgres://{}.example:5432/shop", "Pq7/Sw3#1"},
      {"host", "postgres://alice:Pq7/Sw3+c@{}.example/shop", "postgres://{}.example/shop",
       "alice@postgres://{}.example/shop", "Pq7/Sw3+c"},
      {"host", "https://{}.example/path?x=a@b", "https://{}.example/path", "https://{}.example/path", ""},
      {"path", "d{}@x/wh.db", project + "/d{}@x/wh.db", project + "/d{}@x/wh.db", ""},
      {"path", "d{}@x/wh.db?motherduck_token=Tk7@Kn3", project + "/d{}@x/wh.db", project + "/d{}@x/wh.db", "Tk7@Kn3"},
  };
  // With "db1" and "db2" filled in, the pattern "d{}@x/wh.db" lies in these two directories.
  fs::create_directories(dir_ / "work/ddb1@x");
  fs::create_directories(dir_ / "work/ddb2@x");
  for (const Shape& shape : shapes) {
    std::string first_digest;
    // Each shape runs for two hosts, to show that the digest follows the location and isn't the
    // same for every target of that shape.
    for (const std::string_view host : {"db1", "db2"}) {
      const std::string value = with_host(shape.value, host);
      SCOPED_TRACE(value);
      const auto [location, digest, printed] = identity_of(shape.key, value);
      EXPECT_EQ(location, with_host(shape.location, host));
      EXPECT_EQ(digest, md5_of(with_host(shape.digest_of, host)));
      if (!shape.secret.empty()) {
        // Pieces are searched for as well as the whole, since a location split at the wrong
        // character could print half a password that a search for the full text would miss. The
        // search covers all that was printed, not just the two fields.
        for (const std::string& fragment : nuv_testing::secret_fragments(shape.secret, 2)) {
          EXPECT_EQ(printed.find(fragment), std::string::npos) << fragment;
        }
      }
      // The first host's digest is kept and the second's is compared with it; the variable starts
      // empty again for each shape.
      if (first_digest.empty()) {
        first_digest = digest;
      } else {
        EXPECT_NE(digest, first_digest) << "two hosts are two targets";
      }
    }
  }
  // A new password keeps the identity.
  EXPECT_EQ(std::get<1>(identity_of("host", "alice:s3cret@db1.example:5432/shop?sslmode=require")),
            std::get<1>(identity_of("host", "alice:other-secret@db1.example:5432/shop?sslmode=require")));

  // Locations without a user part.
  struct Case {
    std::string host;
    std::string location;
    std::string digest_of;  // empty: no digest
  };
  const Case cases[] = {
      {"db.example", "db.example", "db.example"},
      {"postgres://bob@db.example/shop", "postgres://db.example/shop", "bob@postgres://db.example/shop"},
      // Where the text before the last '@' isn't a plain user name, the location is digested alone.
      {"db.example;application_name=x/y@z", "z", "z"},
      {"bob@", "", ""},
  };
  // For "bob@" nothing follows the user part: the location is printed as an empty string, while
  // the digest key is left out, which text_at() reports as "(absent)".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    const auto [location, digest, printed] = identity_of("host", c.host);
    EXPECT_EQ(location, c.location);
    EXPECT_EQ(digest, c.digest_of.empty() ? "(absent)" : md5_of(c.digest_of));
  }
}

TEST_F(DoctorE2e, DbtVariablesAreRefusedOrOverridden) {
  use_shop();
  const fs::path calls_file = dir_ / "calls.jsonl";
  const std::string calls = " STANDIN_DBT_CALLS='" + calls_file.string() + "'";
  // A refused variable whose value isn't UTF-8 still counts as set.
  const Value refused = doctor_json("", "DBT_SAMPLE=\"$(printf '\\377')\"" + calls, 5);
  EXPECT_EQ(text_at(check_of(refused, "target.identity"), "message"),
            "unset DBT_SAMPLE for NUV runs; DBT_SAMPLE: it makes dbt build something other than the real thing "
            "(empty, sampled or one time window), which NUV can't record as a build");
  // Other calls may be recorded, but the refusal has to come before dbt is asked to compile
  // anything.
  for (const Value& call : standin_calls(calls_file)) EXPECT_NE(call_argv(call).at(0), "compile") << "dbt never compiled";

  // Drops the calls of the refused run, so the count below covers the next run alone.
  fs::remove(calls_file);
  // Unlike DBT_SAMPLE, this variable isn't refused: the run succeeds, and a flag on the dbt
  // command line overrides it.
  doctor_json("--connect", "DBT_ENGINE_DEFER=yes" + calls, 0);
  // Counted so that the test can't pass merely because no call matched: one `compile` and one
  // `show` are expected.
  std::size_t checked = 0;
  for (const Value& call : standin_calls(calls_file)) {
    const std::vector<std::string> argv = call_argv(call);
    if (argv.at(0) != "compile" && argv.at(0) != "show") continue;
    EXPECT_TRUE(has_arg(argv, "--no-defer")) << argv.at(0);
    ++checked;
  }
  EXPECT_EQ(checked, 2u) << "the target check and the relation check";
}

TEST_F(DoctorE2e, EveryDbtRunIsLoggedWithoutSecrets) {
  use_shop();
  // Debug level is needed for the settings line checked below. The variable plants a known value
  // that must not turn up in the log.
  const Outcome outcome = run("$NUV doctor --connect --json", "NUV_LOG=debug DBT_ENV_SECRET_PASSWORD=hunter2");
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_NE(outcome.err.find(" INFO running dbt command=\"dbt --version\"\n"), std::string::npos) << outcome.err;
  EXPECT_NE(outcome.err.find("DEBUG dbt settings env=[] output=Capture\n"), std::string::npos) << outcome.err;
  // The match stops at `seconds=` because the duration differs from run to run.
  EXPECT_NE(outcome.err.find(" INFO dbt finished exit=0 seconds="), std::string::npos) << outcome.err;
  EXPECT_NE(outcome.err.find(" INFO running dbt command=\"dbt show --quiet --inline "), std::string::npos);
  EXPECT_EQ(outcome.err.find("hunter2"), std::string::npos);
}

TEST_F(DoctorE2e, StandInControlsGiveTheirCodes) {
  use_shop();
  struct Case {
    std::string env;
    std::string args;
    std::string check;
    std::string status;
    std::string code;
    int exit;
  };
  // The versions sit on both sides of the limits: 1.6.9 is an error, 1.7.0 is ok and 2.0.0 a
  // warning. With --strict the same warning keeps its status and code, but the exit becomes 5. An
  // unknown `tools.dbt` fails the run while an unknown `tools.adapter` doesn't, since unknown
  // results fail only for required checks unless --strict is given.
  const Case cases[] = {
      {"STANDIN_DBT_VERSION=1.6.9", "", "tools.dbt", "error", "NUV-E0503", 5},
      {"STANDIN_DBT_VERSION=1.7.0", "", "tools.dbt", "ok", "(absent)", 0},
      {"STANDIN_DBT_VERSION=2.0.0", "", "tools.dbt", "warning", "NUV-W0504", 0},
      {"STANDIN_DBT_VERSION=2.0.0", "--strict", "tools.dbt", "warning", "NUV-W0504", 5},
      {"STANDIN_DBT_VERSION=not-a-version", "", "tools.dbt", "unknown", "NUV-U0505", 5},
      {"STANDIN_DBT_PLUGINS=snowflake=1.9.0", "", "tools.adapter", "error", "NUV-E0506", 5},
      {"STANDIN_DBT_PLUGINS=", "", "tools.adapter", "unknown", "NUV-U0508", 0},
      {"", "--dbt false", "tools.dbt", "error", "NUV-E0502", 5},
      {"", "--target nosuch", "target.identity", "error", "NUV-E0509", 5},
      {"DBT_SAMPLE=1", "", "target.identity", "error", "NUV-E0509", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env + " " + c.args);
    const Value envelope = doctor_json(c.args, c.env, c.exit);
    const Value* check = check_of(envelope, c.check);
    EXPECT_EQ(text_at(check, "status"), c.status);
    EXPECT_EQ(text_at(check, "code"), c.code);
    const Value* diagnostics = envelope.find("diagnostics");
    ASSERT_NE(diagnostics, nullptr);
    // A failed run adds a single diagnostic however the check failed; a warning that doesn't fail
    // the run stays in the list of checks and adds none.
    EXPECT_EQ(diagnostics->as_array()->size(), c.exit == 0 ? 0u : 1u);
  }
}

TEST_F(DoctorE2e, ModelSavedAfterTheManifestWarns) {
  use_shop();
  const fs::path model = dir_ / "work/models/staging/stg_orders.sql";
  ASSERT_TRUE(fs::exists(model));
  // The time is set from the manifest's own, five seconds later, so the result depends neither on
  // the speed of the test nor on the file system's time resolution.
  fs::last_write_time(model, fs::last_write_time(dir_ / "work/target/manifest.json") + std::chrono::seconds(5));
  // A newer file under target/ or a hidden directory is not a project file.
  fs::create_directories(dir_ / "work/.git");
  write_file(dir_ / "work/.git/late.sql", "select 1");
  // Written after the manifest too, yet the message must name the model and not this file.
  write_file(dir_ / "work/notes.md", "later");
  const Value envelope = doctor_json("--project", "", 0);
  const Value* freshness = check_of(envelope, "project.freshness");
  EXPECT_EQ(text_at(freshness, "code"), "NUV-W0206");
  EXPECT_EQ(text_at(freshness, "message"),
            "the manifest is older than `./models/staging/stg_orders.sql`: plans would describe code that isn't what runs");
  // `--project` keeps just the four `project.*` checks.
  EXPECT_EQ(envelope.find("result")->find("checks")->as_array()->size(), 4u);
}

TEST_F(DoctorE2e, ConfigurationProblemsBecomeOutcomes) {
  use_shop();
  // Two providers of the same kind leave config.resolution without a single answer, though the
  // file itself is valid TOML.
  write_file(dir_ / "work/nuv.toml",
             "version = 1\n[providers.one]\nkind = \"dbt\"\n[providers.two]\nkind = \"dbt\"\n");
  const Value two = doctor_json("", "", 5);
  EXPECT_EQ(text_at(check_of(two, "config.resolution"), "code"), "NUV-E0102");
  // A check that depends on a failed one isn't dropped from the list: its message names the check
  // that stopped it.
  EXPECT_EQ(text_at(check_of(two, "tools.dbt"), "message"), "not checked: `config.resolution` failed");
  EXPECT_EQ(text_at(check_of(two, "connectivity.relations"), "status"), "skipped");

  // The array is never closed, so this time the file can't even be parsed and config.load fails
  // instead.
  write_file(dir_ / "work/nuv.toml", "version = [\n");
  const Outcome broken = run("$NUV doctor --json");
  EXPECT_EQ(broken.status, 5);
  // With --json the failure is told in the envelope alone. The whole of stdout is then parsed as
  // one value, so a second envelope after the first would fail the test.
  EXPECT_EQ(broken.err, "");
  auto envelope = nuv_core::json::parse(broken.out);
  ASSERT_TRUE(envelope.has_value()) << broken.out << " (exactly one envelope)";
  const Value* load = check_of(*envelope, "config.load");
  EXPECT_EQ(text_at(load, "status"), "error");
  EXPECT_EQ(text_at(load, "code"), "NUV-E0101");
  EXPECT_EQ(text_at(check_of(*envelope, "project.manifest"), "code"), "NUV-U0001");
  const Value* diagnostics = envelope->find("diagnostics");
  // The one diagnostic is the summary NUV-E0501; the parse error NUV-E0101 is found in its own
  // check, not repeated here.
  ASSERT_EQ(diagnostics->as_array()->size(), 1u);
  EXPECT_EQ(text_at(&diagnostics->as_array()->front(), "code"), "NUV-E0501");
}

TEST_F(DoctorE2e, DamagedStateDatabaseIsReportedAndLeftAsItWas) {
  use_shop();
  const fs::path db = dir_ / "work/.nuv/state.db";
  {
    // Opening creates the database, and the block closes it again before the doctor and the
    // sqlite3 tool use the file.
    auto store = nuv_store_sqlite::SqliteStateStore::open(db);
    ASSERT_TRUE(store.has_value());
    std::move(*store).close();
  }
  const Value sound = doctor_json("--provider sqlite", "", 0);
  EXPECT_EQ(text_at(check_of(sound, "state_store.database"), "message"), "sound");

  struct Case {
    std::string sql;
    std::string code;
  };
  // The rows build on each other, as the database isn't restored between them: the second runs
  // with the bad head still there and expects the unknown migration to be the one reported.
  const Case cases[] = {
      {"INSERT INTO heads VALUES (\"shop/default\", 42);", "NUV-E0405"},
      {"INSERT INTO nuv_migrations VALUES (99, \"2030-01-01T00:00:00Z\");", "NUV-E0401"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // Each '\'' ends the outer single quote, adds a literal one and opens it again, so the inner
    // shell gets the SQL as one argument. That is why the SQL has its strings in double quotes.
    ASSERT_EQ(run("sqlite3 .nuv/state.db '\\''" + c.sql + "'\\''").status, 0);
    // The names in the directory are compared as well as the bytes, to catch side files, such as a
    // journal, that SQLite can leave next to a database.
    std::vector<std::string> before;
    for (const auto& entry : fs::directory_iterator(db.parent_path())) before.push_back(entry.path().filename());
    const std::string bytes = read_file(db);
    const Value envelope = doctor_json("--provider sqlite", "", 5);
    EXPECT_EQ(text_at(check_of(envelope, "state_store.database"), "code"), c.code);
    EXPECT_EQ(read_file(db), bytes) << "the database is unchanged";
    std::vector<std::string> after;
    for (const auto& entry : fs::directory_iterator(db.parent_path())) after.push_back(entry.path().filename());
    // A directory iterator gives no fixed order, so both lists are sorted before they are
    // compared.
    std::sort(before.begin(), before.end());
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, before);
  }
}

TEST_F(DoctorE2e, SelectionAndAttribution) {
  use_shop();
  // The two options narrow the selection together, and no project check belongs to sqlite. An
  // empty selection counts as healthy and exits with 0.
  const Value none = doctor_json("--project --provider sqlite", "", 0);
  EXPECT_EQ(none.find("result")->find("checks")->as_array()->size(), 0u);
  EXPECT_EQ(text_at(none.find("result"), "verdict"), "healthy");
  // Both version checks are attributed to dbt in a SQLite project.
  const Value databricks = doctor_json("--provider databricks", "", 0);
  EXPECT_EQ(databricks.find("result")->find("checks")->as_array()->size(), 0u);

  // The plain view has to say that nothing matched, and with which options, where the JSON form
  // shows an empty list.
  const Outcome plain = run("$NUV doctor --project --provider sqlite");
  EXPECT_NE(plain.out.find("no check matches these options"), std::string::npos) << plain.out;
  EXPECT_NE(plain.out.find("options: --project --provider sqlite"), std::string::npos) << plain.out;
}

}  // namespace
