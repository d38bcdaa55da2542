// The state views end to end, as a new user meets them: the built program on a temporary copy of
// the example project with the stand-in dbt first on PATH. `state` itself and its refusals, the
// questions before anything is recorded and after builds, node histories, differences, graphs
// fed to their real consumers (the pinned mermaid parser and Graphviz's dot), and policies.

#include <nuv_core/json/reader.hpp>

#include <nuv_testing/standin_shop.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nuv_core::json::Value;
using nuv_testing::Outcome;
using nuv_testing::read_file;
using nuv_testing::write_file;

// Writes a copy of target/manifest.json into DIR with one change: "version" renames
// model.shop.dim_customers to its version 2; "name" gives stg_orders a name with an escape
// sequence, a line feed, a quote and a backslash; "hostile" gives it a Mermaid directive and
// stg_payments and stg_customers ids that only a control character tells apart.
constexpr std::string_view k_manifest_copy = R"(import json, os, sys
kind, out = sys.argv[1], sys.argv[2]
with open("target/manifest.json") as f:
    text = f.read()
if kind == "version":
    text = text.replace('"model.shop.dim_customers"', '"model.shop.dim_customers.v2"')
if kind == "hostile":
    text = text.replace('"model.shop.stg_payments"', json.dumps("model.shop.stg\x01x"))
    text = text.replace('"model.shop.stg_customers"', json.dumps("model.shop.stg\x02x"))
manifest = json.loads(text)
if kind == "version":
    manifest["nodes"]["model.shop.dim_customers.v2"]["version"] = 2
elif kind == "hostile":
    manifest["nodes"]["model.shop.stg_orders"]["name"] = "stg %%{init: {'theme':'dark','themeCSS':'x'}}%%"
else:
    manifest["nodes"]["model.shop.stg_orders"]["name"] = 'stg\x1b[31m"o\\rd\ners'
os.makedirs(out, exist_ok=True)
with open(os.path.join(out, "manifest.json"), "w") as f:
    json.dump(manifest, f)
)";

// Runs the built program through a shell in a fresh copy of the shop and reads its output. The
// lookup helpers below never dereference a missing value, so chained lookups in a test end in a
// failed comparison, not in a crash.
class StateViewsE2e : public nuv_testing::StandinShop {
 protected:
  void SetUp() override {
    StandinShop::SetUp();
    // A skip in the base class only returns from its own SetUp, so it has to be asked for here
    // before the shop is used.
    if (IsSkipped()) return;
    use_shop();
    // Placed one level above the work directory, which is why copy_manifest reaches it as
    // ../manifest_copy.py and the project itself stays unchanged.
    write_file(dir_ / "manifest_copy.py", k_manifest_copy);
  }

  // `args` is shell text, so callers can add a redirection such as "> g.mmd". A wrong status is
  // recorded but doesn't stop the test; wrap the call in an ASSERT where later steps depend on it.
  Outcome nuv(const std::string& args, int expected_status) {
    Outcome outcome = run("$NUV " + args);
    EXPECT_EQ(outcome.status, expected_status) << args << "\n" << outcome.out << outcome.err;
    return outcome;
  }
  // The envelope's result of `nuv --json {args}`, expecting success.
  Value result_of(const std::string& args) {
    const Outcome outcome = nuv("--json " + args, 0);
    auto parsed = nuv_core::json::parse(outcome.out);
    EXPECT_TRUE(parsed.has_value()) << outcome.out << outcome.err;
    // The failure is already recorded; a null value lets the caller's lookups come back as absent.
    if (!parsed) return Value();
    // The first six characters are "state.", which every view's command name must start with.
    EXPECT_EQ(text_at(*parsed, "command").substr(0, 6), "state.");
    const Value* result = parsed->find("result");
    // Returned by value, because `parsed` owns the result and ends with this function.
    return result != nullptr ? *result : Value();
  }
  std::string plain(const std::string& args, int expected_status = 0) {
    return nuv("--output plain " + args, expected_status).out;
  }
  void copy_manifest(const std::string& kind, const std::string& out) {
    // An ASSERT in a helper leaves only the helper, so the calling test goes on after a failed
    // copy. `out` is relative to the directory the commands run in.
    ASSERT_EQ(run("python3 ../manifest_copy.py " + kind + " " + out).status, 0);
  }
  // Compared before and after the views to show that they leave the database file as it was. Both
  // digests cover the same path, so the file name in the output doesn't disturb the comparison.
  std::string db_digest() { return run("sha256sum .nuv/state.db").out; }
  fs::path work() const { return dir_ / "work"; }

  static std::string text_at(const Value& value, std::string_view key) {
    const Value* found = value.find(key);
    // A missing key and a value that isn't a string give the same marker, which then shows up in
    // the failure message.
    return found != nullptr && found->as_string() != nullptr ? *found->as_string() : "(absent)";
  }
  // Returns a reference into `value`, or to a shared null if the key is missing. The value must
  // outlive the reference: a temporary from result_of is fine within one expression, but has to be
  // kept in a variable for longer use.
  static const Value& at(const Value& value, std::string_view key) {
    static const Value k_none;
    const Value* found = value.find(key);
    return found != nullptr ? *found : k_none;
  }
  static const Value& item(const Value& value, std::size_t index) {
    static const Value k_none;
    const auto* array = value.as_array();
    // An index past the end, or a value that isn't an array, gives null under the same lifetime
    // rule as `at`.
    return array != nullptr && index < array->size() ? (*array)[index] : k_none;
  }
  static std::size_t size_of(const Value& value) {
    // A missing array counts as 0, just like an empty one.
    return value.as_array() != nullptr ? value.as_array()->size() : 0;
  }
};

TEST_F(StateViewsE2e, TheCommandTreeAndWhatItRefuses) {
  const std::string not_implemented =
      "error[NUV-E0003]: `nuv state` is not implemented yet\n"
      "  hint: planned for M1 State MVP (v0.0.1); see docs/ROADMAP.md\n";
  for (const std::string args : {"state", "state frobnicate plan", "state frobnicate"}) {
    SCOPED_TRACE(args);
    // Status 3 is the one for what isn't implemented, and an unknown subcommand gets the same text
    // as bare `state`, without being named.
    const Outcome outcome = nuv(args, 3);
    EXPECT_EQ(outcome.err, not_implemented);
  }

  const std::string help = nuv("state --help", 0).out;
  // The search starts at the heading, as words such as `run` or `build` may also appear in the
  // text before it.
  std::size_t at = help.find("\nCommands:\n");
  ASSERT_NE(at, std::string::npos) << help;
  for (const std::string_view name :
       {"policies", "compile", "run", "seed", "snapshot", "build", "test", "plan", "record", "history", "retry",
        "explain", "why-build", "why-skip", "diff", "graph", "doctor", "backup", "reset", "export", "help"}) {
    // Each name is looked for from the place of the one before, so the order is checked as well.
    // The spaces around it keep a name from matching inside a longer one. After a miss `at` stays
    // put, so that one missing command doesn't make the rest fail.
    const std::size_t next = help.find("\n  " + std::string(name) + " ", at);
    EXPECT_NE(next, std::string::npos) << name << " missing or out of order in\n" << help;
    if (next != std::string::npos) at = next;
  }
  EXPECT_EQ(help.find("--now"), std::string::npos);
  EXPECT_EQ(help.find("ARGS"), std::string::npos);
  EXPECT_NE(help.find("[preview: `run`, `plan`,"), std::string::npos) << help;
  for (const std::string sub : {"explain", "why-skip", "diff", "graph"}) {
    EXPECT_EQ(nuv("state " + sub + " --help", 0).out.find("--now"), std::string::npos) << sub;
  }

  // Refused by the parser, before anything is read.
  for (const std::string args : {"state history stg_orders --run r1", "state diff --from 1", "state diff --to 1",
                                 "state diff --from -1 --to 2", "state diff --from=-1 --to 2",
                                 "state graph --format svg", "state explain"}) {
    SCOPED_TRACE(args);
    // `--from` and `--to` are refused without each other, and a negative number is refused both as
    // a word of its own and joined with `=`, as a parser may treat the two spellings differently.
    const Outcome outcome = nuv(args, 2);
    EXPECT_EQ(outcome.out, "");
  }
  // Not even the directory may be created by a refused command.
  EXPECT_FALSE(fs::exists(work() / ".nuv"));
}

TEST_F(StateViewsE2e, BeforeAnyBuild) {
  const Outcome json = nuv("--json state why-skip stg_orders", 0);
  auto envelope = nuv_core::json::parse(json.out);
  ASSERT_TRUE(envelope.has_value()) << json.out;
  // `why-skip` reports itself as the explain command; only "question" tells which one was asked.
  EXPECT_EQ(text_at(*envelope, "command"), "state.explain");
  const Value& result = at(*envelope, "result");
  EXPECT_EQ(text_at(result, "question"), "why_skip");
  EXPECT_EQ(text_at(result, "verdict"), "stg_orders isn't reused: it would be built");
  EXPECT_TRUE(at(result, "based_on").is_null());
  // Looked up with find, because `at` gives null for a missing key as well and couldn't tell the
  // two apart.
  EXPECT_EQ(result.find("last_build"), nullptr);
  // The short name given on the command line has been resolved to the unique id.
  EXPECT_EQ(text_at(at(at(result, "explanation"), "entry"), "node"), "model.shop.stg_orders");

  const std::string explained = plain("state explain stg_orders");
  EXPECT_TRUE(explained.starts_with("stg_orders would be built\n\nscope: shop/default\ncompared with: no recorded "
                                    "state\n\nstg_orders: build\n"))
      << explained;

  // A difference needs something to compare with, so this fails with status 1, while a history
  // without builds is a plain success that prints only the header row.
  const Outcome diff = nuv("state diff", 1);
  EXPECT_EQ(diff.err,
            "error[NUV-E0403]: shop/default has no recorded state to compare with\n"
            "  hint: build first with `nuv state run`, or record a dbt run with `nuv state record`\n");

  EXPECT_EQ(plain("state history stg_orders"), "History of stg_orders in shop/default\n\nsnapshot\tevent\tat\trun\twhy\n");
  // A name that isn't in the project is a mistake in the arguments, hence status 2.
  const Outcome unknown = nuv("state history stg_nothing", 2);
  EXPECT_EQ(unknown.err,
            "error[NUV-E0203]: no model, seed or snapshot is named `stg_nothing`\n"
            "  hint: use its name or unique id, as `nuv state plan` lists them\n");
  // Asking questions must not create the database.
  EXPECT_FALSE(fs::exists(work() / ".nuv/state.db"));
}

TEST_F(StateViewsE2e, Policies) {
  const std::string shown = plain("state policies");
  EXPECT_NE(shown.find("dbt State: not configured: rebuild on any new upstream data\n"), std::string::npos) << shown;
  const Value report = result_of("state policies");
  // Compared as an optional, so that a missing key isn't taken for false.
  EXPECT_EQ(at(report, "uses_dbt_state").as_bool(), std::optional<bool>(false));
  std::vector<std::string> ids;
  for (std::size_t index = 0; index < size_of(at(report, "models")); ++index) {
    const Value& model = item(at(report, "models"), index);
    ids.push_back(text_at(model, "unique_id"));
    EXPECT_EQ(text_at(at(model, "origin"), "kind"), "conservative_default");
    // The line feed and the tab pin the whole first cell, so an id can't match inside a longer one
    // that starts the same way.
    const std::string row = "\n" + ids.back() + "\t";
    EXPECT_NE(shown.find(row), std::string::npos) << row;
    // The first and the last match are the same only if the row occurs once.
    EXPECT_EQ(shown.find(row), shown.rfind(row)) << "one row per model: " << row;
  }
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  // An empty list would pass both the loop and the check of the order, so one known model has to
  // be there.
  EXPECT_NE(std::find(ids.begin(), ids.end(), "model.shop.stg_orders"), ids.end());
  EXPECT_GT(size_of(at(report, "sources")), 0U);

  const Value one = result_of("state policies --model stg_orders");
  EXPECT_EQ(size_of(at(one, "models")), 1U);
  EXPECT_EQ(size_of(at(one, "sources")), 0U);
  // `stg` is only the beginning of real names, and a partial name must not match.
  EXPECT_EQ(nuv("state policies --model stg", 2).err, "error[NUV-E0203]: no model or snapshot is called `stg`\n");

  // The directory exists but holds no manifest, which fails with status 1, unlike the mistyped
  // name above.
  ASSERT_TRUE(fs::create_directory(work() / "empty"));
  EXPECT_TRUE(nuv("state policies --target-dir empty", 1).err.starts_with("error[NUV-E0201]: "));

  // The copy renames the model to its version 2, so it has to be found as `dim_customers.v2`.
  copy_manifest("version", "versioned");
  const Value versioned = result_of("state policies --target-dir versioned --model dim_customers.v2");
  ASSERT_EQ(size_of(at(versioned, "models")), 1U);
  EXPECT_EQ(text_at(item(at(versioned, "models"), 0), "unique_id"), "model.shop.dim_customers.v2");
  // The other views name it the same way.
  const Value explained = result_of("state explain --target-dir versioned dim_customers.v2");
  EXPECT_EQ(text_at(explained, "verdict"), "dim_customers.v2 would be built");
  EXPECT_FALSE(fs::exists(work() / ".nuv/state.db"));
}

// As a user would: build, then measure the sources and compile again (the plan asks for both);
// the example's incremental model was recorded as dbt compiles it once it exists, so nothing is
// to build. The measure waits a second: times are whole seconds, and a measure in the build's own
// second is not after it.
TEST_F(StateViewsE2e, AfterBuildsAndAnEdit) {
  // All that follows needs this first snapshot, so a failed build ends the test here.
  ASSERT_EQ(nuv("state build", 0).status, 0);
  const std::string first_run = text_at(item(at(result_of("state history"), "snapshots"), 0), "run_id");
  ASSERT_EQ(run("sleep 1 && dbt source freshness --quiet && dbt compile --quiet").status, 0);
  // Taken after the sources are measured and the project compiled, so only views run between this
  // digest and the two comparisons with it.
  const std::string built = db_digest();

  const Value reused = result_of("state explain stg_orders");
  EXPECT_EQ(text_at(reused, "verdict"), "stg_orders would be reused");
  EXPECT_EQ(at(reused, "based_on").as_uint(), std::optional<std::uint64_t>(1));
  EXPECT_EQ(text_at(at(reused, "last_build"), "run_id"), first_run);
  // `state build` runs the tests along with the builds, so both fields name the same run.
  EXPECT_EQ(text_at(at(reused, "last_build"), "tested_in"), first_run);
  const std::string shown = plain("state explain stg_orders");
  EXPECT_NE(shown.find("\ncompared with: snapshot 1\nlast build: "), std::string::npos) << shown;
  EXPECT_NE(shown.find(" in run " + first_run + ", tested in run " + first_run + "\n"), std::string::npos) << shown;
  // Asked why a reused node is built, the view corrects the question instead of failing.
  EXPECT_EQ(text_at(result_of("state why-build stg_orders"), "verdict"), "stg_orders isn't built: it would be reused");
  EXPECT_EQ(plain("state diff"), "the project now compared with snapshot 1\n\nscope: shop/default\n\nnothing differs\n");
  EXPECT_EQ(db_digest(), built) << "a view changed the database";

  std::string sql = read_file(work() / "models/staging/stg_orders.sql");
  // "    status," is 11 characters long. The alias changes the code but not the column's name. If
  // the example no longer has this text, find gives npos and replace throws.
  sql.replace(sql.find("    status,"), 11, "    status as status,");
  write_file(work() / "models/staging/stg_orders.sql", sql);
  // The views read the compiled project, so the edit counts only after this.
  ASSERT_EQ(run("dbt compile --quiet").status, 0);

  const std::string changed = plain("state diff");
  EXPECT_NE(changed.find("\nstg_orders\tchanged\tcode: "), std::string::npos) << changed;
  // The SQL of fct_orders itself is untouched: its own reason is the change upstream, and the list
  // of causes leads on to stg_orders, whose code did change.
  const Value fct = result_of("state explain fct_orders");
  EXPECT_EQ(text_at(fct, "verdict"), "fct_orders would be built");
  // `entry` and `cause` refer into `fct`, so it has to stay alive as long as they are used.
  const Value& entry = at(at(fct, "explanation"), "entry");
  EXPECT_EQ(text_at(item(at(entry, "reasons"), 0), "code"), "upstream_code_changed");
  const Value& cause = item(at(at(fct, "explanation"), "causes"), 0);
  EXPECT_EQ(text_at(at(cause, "entry"), "node"), "model.shop.stg_orders");
  EXPECT_EQ(text_at(item(at(at(cause, "entry"), "reasons"), 0), "code"), "code_changed");
  EXPECT_NE(plain("state why-build fct_orders").find("\n  stg_orders: build\n"), std::string::npos);
  EXPECT_EQ(plain("state graph").substr(0, 9), "graph LR\n");
  EXPECT_EQ(db_digest(), built) << "a view changed the database";

  ASSERT_EQ(nuv("state build", 0).status, 0);
  // The second build writes snapshot 2, so the earlier digest no longer holds and a new one is
  // needed for the views below.
  const std::string third = db_digest();
  const Value history = result_of("state history stg_orders");
  ASSERT_EQ(size_of(at(history, "events")), 2U);
  // Events come newest first: item 0 is snapshot 2 with a code change, item 1 is snapshot 1, the
  // first recorded build.
  const Value& newest = item(at(history, "events"), 0);
  EXPECT_EQ(text_at(newest, "event"), "built");
  EXPECT_EQ(at(newest, "snapshot").as_uint(), std::optional<std::uint64_t>(2));
  EXPECT_EQ(at(newest, "first").as_bool(), std::optional<bool>(false));
  EXPECT_EQ(text_at(item(at(newest, "changes"), 0), "kind"), "code");
  EXPECT_EQ(at(item(at(history, "events"), 1), "snapshot").as_uint(), std::optional<std::uint64_t>(1));
  EXPECT_EQ(at(item(at(history, "events"), 1), "first").as_bool(), std::optional<bool>(true));
  const std::string rows = plain("state history stg_orders");
  EXPECT_NE(rows.find("\n2\tbuilt\t"), std::string::npos) << rows;
  EXPECT_NE(rows.find("\tcode: "), std::string::npos) << rows;
  EXPECT_NE(rows.find("\n1\tbuilt\t"), std::string::npos) << rows;
  EXPECT_NE(rows.find("\tfirst recorded build\n"), std::string::npos) << rows;
  EXPECT_EQ(size_of(at(result_of("state history stg_orders --limit 1"), "events")), 1U);

  // Between two snapshots a node is "rebuilt"; in the comparison of the project with a snapshot
  // above, the same edit was only "changed".
  const std::string between = plain("state diff --from 1 --to 2");
  EXPECT_TRUE(between.starts_with("snapshot 2 compared with snapshot 1\n")) << between;
  EXPECT_NE(between.find("\nstg_orders\trebuilt\tcode: "), std::string::npos) << between;
  // Only snapshots 1 and 2 exist. The code is the one for having no recorded state at all, but the
  // status is 2, since the number came from the arguments.
  const Outcome missing = nuv("state diff --from 1 --to 9", 2);
  EXPECT_EQ(missing.err,
            "error[NUV-E0403]: snapshot 9 isn't in shop/default\n  hint: `nuv state history` lists them\n");
  EXPECT_EQ(db_digest(), third) << "a view changed the database";
}

// The consumers the graph texts are written for: the pinned mermaid parser and Graphviz's dot.
class StateGraphE2e : public StateViewsE2e {
 protected:
  void SetUp() override {
    StateViewsE2e::SetUp();
    // Needed again at this level: after a skip in the parent there is no shop to run commands in.
    if (IsSkipped()) return;
    checker_ = source_ / "testing/mermaid-check/check.mjs";
    if (!fs::exists(source_ / "testing/mermaid-check/node_modules/mermaid/package.json") ||
        run("command -v node").status != 0) {
      GTEST_SKIP() << "the mermaid checker isn't installed (scripts/install-deps installs it)";
    }
    if (run("command -v dot").status != 0) GTEST_SKIP() << "Graphviz's dot isn't installed (scripts/install-deps)";
  }
  // Whether the consumer accepts `file`.
  Outcome mermaid_check(const std::string& file) { return run("node \"" + checker_.string() + "\" " + file); }
  Outcome dot_check(const std::string& file) { return run("dot -Tsvg " + file + " > /dev/null"); }

  fs::path checker_;
};

TEST_F(StateGraphE2e, TheConsumersAcceptTheGraphs) {
  // A build followed by an edit gives a mix of nodes to build and nodes to reuse, which the
  // `--changed` comparison below depends on.
  ASSERT_EQ(nuv("state build", 0).status, 0);
  std::string sql = read_file(work() / "models/staging/stg_orders.sql");
  sql.replace(sql.find("    status,"), 11, "    status as status,");
  write_file(work() / "models/staging/stg_orders.sql", sql);
  ASSERT_EQ(run("dbt compile --quiet").status, 0);

  // The shell sends the graph to the file, so what remains to check is that nothing was written to
  // standard error.
  ASSERT_EQ(nuv("state graph > g.mmd", 0).err, "");
  const std::string mermaid = read_file(work() / "g.mmd");
  EXPECT_TRUE(mermaid.starts_with("graph LR\n")) << mermaid;
  EXPECT_NE(mermaid.find("\"stg_orders: build\"]:::build\n"), std::string::npos) << mermaid;
  Outcome checked = mermaid_check("g.mmd");
  EXPECT_EQ(checked.status, 0) << checked.err << mermaid;
  ASSERT_EQ(nuv("state graph --format dot > g.dot", 0).err, "");
  checked = dot_check("g.dot");
  EXPECT_EQ(checked.status, 0) << checked.err << read_file(work() / "g.dot");

  const Value all = result_of("state graph");
  const Value changed = result_of("state graph --changed --format dot");
  EXPECT_EQ(text_at(changed, "format"), "dot");
  EXPECT_EQ(at(changed, "changed_only").as_bool(), std::optional<bool>(true));
  ASSERT_GT(size_of(at(changed, "nodes")), 0U);
  // Without the build and the edit above, this could not be strictly less: the filter must leave
  // out the reused nodes, and the loop shows that only nodes to build remain.
  EXPECT_LT(size_of(at(changed, "nodes")), size_of(at(all, "nodes")));
  for (std::size_t index = 0; index < size_of(at(changed, "nodes")); ++index) {
    EXPECT_EQ(text_at(item(at(changed, "nodes"), index), "action"), "build");
  }

  // Gives stg_orders a name with characters that mean something to a terminal, to Mermaid or to
  // DOT.
  copy_manifest("name", "odd");
  ASSERT_EQ(nuv("state graph --target-dir odd > odd.mmd", 0).err, "");
  ASSERT_EQ(nuv("state graph --target-dir odd --format dot > odd.dot", 0).err, "");
  for (const std::string file : {"odd.mmd", "odd.dot"}) {
    SCOPED_TRACE(file);
    const std::string text = read_file(work() / file);
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    // The three bytes are U+FFFD in UTF-8, which takes the place of the escape character; the
    // harmless rest, "[31m", stays.
    EXPECT_NE(text.find("stg\xEF\xBF\xBD[31m"), std::string::npos) << text;
    checked = file.ends_with(".mmd") ? mermaid_check(file) : dot_check(file);
    EXPECT_EQ(checked.status, 0) << checked.err << text;
  }
  // The literal is split because a hex escape takes in all hex digits that follow, and the "e" of
  // "ers" is one. Mermaid gets the quote as #quot; and the backslash unchanged, whereas DOT needs
  // a backslash before both.
  EXPECT_NE(read_file(work() / "odd.mmd").find("#quot;o\\rd\xEF\xBF\xBD" "ers: build"), std::string::npos);
  EXPECT_NE(read_file(work() / "odd.dot").find("\\\"o\\\\rd\xEF\xBF\xBD" "ers: build"), std::string::npos);
}

// A name can't configure the Mermaid diagram, and ids that only control characters tell apart
// stay two nodes in DOT.
TEST_F(StateGraphE2e, NamesSetNoConfigurationAndIdsStayApart) {
  copy_manifest("hostile", "h");
  ASSERT_EQ(nuv("state graph --target-dir h > h.mmd", 0).err, "");
  const std::string mermaid = read_file(work() / "h.mmd");
  // The name contains an init directive between %% marks. No such mark may be left in the graph,
  // so Mermaid has no directive to read.
  EXPECT_EQ(mermaid.find("%%"), std::string::npos) << mermaid;
  Outcome checked = run("node \"" + checker_.string() + "\" --no-config h.mmd");
  EXPECT_EQ(checked.status, 0) << checked.err << mermaid;

  ASSERT_EQ(nuv("state graph --target-dir h --format dot > h.dot", 0).err, "");
  const std::string dot = read_file(work() / "h.dot");
  EXPECT_NE(dot.find("  \"model.shop.stg\xEF\xBF\xBDx\" [label="), std::string::npos) << dot;
  EXPECT_NE(dot.find("  \"model.shop.stg\xEF\xBF\xBDx~2\" [label="), std::string::npos) << dot;
  checked = run("dot -Tsvg h.dot > h.svg");
  EXPECT_EQ(checked.status, 0) << checked.err << dot;
}

TEST_F(StateViewsE2e, TheGraphsWriteFailures) {
  // `true` exits without reading, so the program may find its pipe closed. PIPESTATUS, a feature
  // of bash, gives the program's own status rather than that of `true`; a reader that leaves early
  // is not an error.
  const Outcome closed = run("$NUV state graph | true; echo \"status ${PIPESTATUS[0]}\"");
  EXPECT_EQ(closed.out, "status 0\n") << closed.err;
  // On Linux every write to /dev/full fails for lack of space, so unlike the closed pipe this must
  // be reported, with status 1.
  const Outcome full = run("$NUV state graph > /dev/full");
  EXPECT_EQ(full.status, 1);
  EXPECT_TRUE(full.err.starts_with("error[NUV-E0001]: failed to write output: ")) << full.err;
}

}  // namespace
