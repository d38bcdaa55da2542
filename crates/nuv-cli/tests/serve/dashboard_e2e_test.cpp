// The dashboard as a new user meets it: the probe loads a temp copy of the example shop as
// `nuv serve` does and answers its routes, before and after the first recorded build, after an
// edit, and with a store that isn't a database.

#include <nuv_testing/standin_shop.hpp>

#include <nuv_core/json/reader.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace {

using nuv_core::json::Value;

class DashboardProbe : public nuv_testing::StandinShop {
 protected:
  void SetUp() override {
    StandinShop::SetUp();
    if (IsSkipped()) return;
    probe_ = nuv_.parent_path().parent_path().parent_path() / "tools/nuv-dashboard-probe";
    if (!std::filesystem::exists(probe_)) GTEST_SKIP() << "no probe at " << probe_;
    use_shop();
  }

  nuv_testing::Outcome answer(const std::string& words, int status = 0) {
    nuv_testing::Outcome outcome = run("\"$PROBE\" " + words, "PROBE='" + probe_.string() + "'");
    EXPECT_EQ(outcome.status, status) << words << "\n" << outcome.err;
    return outcome;
  }

  Value document(const std::string& words) {
    auto parsed = nuv_core::json::parse(answer(words).out);
    EXPECT_TRUE(parsed.has_value()) << words;
    return parsed ? std::move(*parsed) : Value();
  }

  std::filesystem::path probe_;
};

std::string probe_text(const Value& value, std::string_view key) {
  const Value* found = value.find(key);
  return found != nullptr && found->as_string() ? std::string(*found->as_string()) : std::string("<none>");
}

std::int64_t probe_number(const Value& value, std::string_view key) {
  const Value* found = value.find(key);
  return found != nullptr && found->as_int() ? *found->as_int() : -1;
}

TEST_F(DashboardProbe, FromNoStoreToARecordedBuildAndAnEdit) {
  // No store yet.
  const Value empty = document("json home");
  EXPECT_EQ(probe_text(empty, "state"), "no_store");
  EXPECT_EQ(probe_text(*empty.find("empty"), "title"), "No runs recorded yet");
  const auto& hints = *empty.find("empty")->find("commands")->as_array();
  ASSERT_EQ(hints.size(), 2U);
  EXPECT_EQ(probe_text(hints[0], "command"), "nuv state build");
  EXPECT_EQ(probe_text(hints[1], "command"), "nuv state record");
  EXPECT_TRUE(empty.find("plan")->is_null());
  const Value planned_nodes = *nuv_core::json::parse(run("$NUV --json state plan").out);
  const auto entries = planned_nodes.find("result")->find("plan")->find("entries")->as_array()->size();
  EXPECT_EQ(probe_number(empty.find("tiles")->as_array()->front(), "value"), static_cast<std::int64_t>(entries));
  const Value no_plan = document("json plan");
  EXPECT_TRUE(no_plan.find("rows")->as_array()->empty());
  EXPECT_EQ(probe_text(no_plan, "state"), "no_store");

  // The first build.
  ASSERT_EQ(run("$NUV state build").status, 0);
  const Value recorded = document("json home");
  EXPECT_EQ(probe_text(recorded, "state"), "recorded");
  const Value head = *nuv_core::json::parse(run("$NUV --json state plan").out);
  const Value& result = *head.find("result");
  EXPECT_EQ(probe_text(*recorded.find("last_run"), "short_run_id"), probe_text(*recorded.find("last_run"), "run_id").substr(0, 8));
  const Value& summary = *recorded.find("plan");
  EXPECT_EQ(probe_number(summary, "build") + probe_number(summary, "reuse"),
            static_cast<std::int64_t>(result.find("plan")->find("entries")->as_array()->size()));
  EXPECT_EQ(probe_number(summary, "based_on"), probe_number(result, "based_on"));

  // Fresh source measures, then an edit of one staging model.
  ASSERT_EQ(run("sleep 1 && dbt source freshness --quiet --target-path ../fresh").status, 0);
  ASSERT_EQ(run("sed -i \"s/    status,/    lower(status) as status,/\" models/staging/stg_orders.sql && "
                "dbt compile --quiet")
                .status,
            0);
  const std::string sources = "--sources ../fresh/sources.json ";
  const Value plan = document(sources + "json plan");
  const auto& rows = *plan.find("rows")->as_array();
  ASSERT_GE(rows.size(), 5U);
  for (std::size_t index = 0; index < 4; ++index) EXPECT_EQ(probe_text(rows[index], "action"), "build") << index;
  EXPECT_EQ(probe_text(rows[4], "action"), "reuse");
  EXPECT_EQ(probe_text(rows[0], "name"), "stg_orders");
  EXPECT_EQ(probe_text(rows[0], "code"), "code_changed");
  const Value& selected = *plan.find("selected");
  EXPECT_EQ(probe_text(selected, "name"), "stg_orders");
  EXPECT_EQ(selected.find("fingerprint")->find("compared")->as_bool(), std::optional<bool>(true));
  EXPECT_EQ(probe_text(*selected.find("fingerprint"), "summary"), "differs in one part");

  // The why route answers the plan's `selected` byte for byte.
  const std::string plan_text = answer(sources + "--now 2026-06-01T00:00:10Z json plan").out;
  const std::string why_text = answer(sources + "--now 2026-06-01T00:00:10Z json why stg_orders").out;
  const auto at = plan_text.rfind("\"selected\":{");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(plan_text.substr(at + 11, plan_text.size() - at - 12), why_text);
  answer(sources + "json why no_such_model", 1);

  // Both pages render from the same views.
  const std::string page = answer(sources + "page plan").out;
  EXPECT_NE(page.find("<aside class=\"st-side w380 st-why\" id=\"why\" aria-label=\"Why stg_orders builds\">"),
            std::string::npos);
  EXPECT_NE(answer("page home").out.find("<h1>Project health</h1>"), std::string::npos);

  // The plan query: the rows shown, the node explained, and the page's JSON form.
  const std::string second = probe_text(rows[1], "name");
  const Value builds = document(sources + "json plan \"action=build&node=" + second + "&other=1\"");
  const auto& build_rows = *builds.find("rows")->as_array();
  EXPECT_EQ(build_rows.size(), 4U);
  for (const Value& row : build_rows) EXPECT_EQ(probe_text(row, "action"), "build");
  EXPECT_EQ(probe_text(*builds.find("selected"), "name"), second);
  const std::string json_page = answer(sources + "page plan \"view=json&node=" + second + "\"").out;
  EXPECT_NE(json_page.find("<pre class=\"st-json\">"), std::string::npos);
  EXPECT_NE(json_page.find("aria-label=\"Why " + second + " builds\""), std::string::npos);
  EXPECT_EQ(answer(sources + "page plan view=JSON").out.find("<pre class=\"st-json\">"), std::string::npos);
  EXPECT_EQ(answer("json plan \"node=a&node=b\"", 2).out, "Failed to deserialize query string: duplicate field `node`");
  EXPECT_EQ(answer("page plan \"view=json&view=json\"", 2).out,
            "Failed to deserialize query string: duplicate field `view`");
  EXPECT_TRUE(answer("font IBMPlexMono-Medium-Latin1.woff2").out.starts_with("wOF2"));
  answer("font IBMPlexMono-Bold-Latin1.woff2", 1);
}

TEST_F(DashboardProbe, TheLineageOverlayFollowsTheStore) {
  const std::string lineage = "--dialect generic ";
  // No store: every model, seed and snapshot builds for the first time; sources have no entry.
  const Value before = document(lineage + "json overlay");
  EXPECT_EQ(probe_text(before, "state"), "no_store");
  EXPECT_TRUE(before.find("based_on")->is_null());
  const auto& nodes_before = *before.find("nodes")->as_object();
  ASSERT_FALSE(nodes_before.empty());
  for (const nuv_core::json::Member& node : nodes_before) {
    EXPECT_FALSE(node.key.view().starts_with("source.")) << node.key.view();
    EXPECT_EQ(probe_text(node.value, "decision"), "never_built") << node.key.view();
  }
  const std::string empty_page = answer(lineage + "page lineage").out;
  EXPECT_NE(empty_page.find("<span class=\"dot none\"></span>no recorded state</span>"), std::string::npos);
  EXPECT_NE(empty_page.find("<script type=\"application/json\" id=\"nuv-selected\">null</script>"),
            std::string::npos);

  // After the first build the plan reuses everything it built, against the new snapshot.
  ASSERT_EQ(run("$NUV state build").status, 0);
  const Value after = document(lineage + "--now 2026-06-01T00:00:10Z json overlay");
  EXPECT_EQ(probe_text(after, "state"), "recorded");
  const std::int64_t snapshot = probe_number(after, "based_on");
  EXPECT_GT(snapshot, 0);
  const auto& nodes_after = *after.find("nodes")->as_object();
  EXPECT_EQ(nodes_after.size(), nodes_before.size());
  for (const nuv_core::json::Member& node : nodes_after) {
    if (probe_text(node.value, "decision") != "reuse") continue;
    EXPECT_EQ(probe_number(*node.value.find("last_built"), "snapshot"), snapshot) << node.key.view();
  }
  EXPECT_GT(probe_number(*after.find("counts"), "reuse"), 0);
  // The page embeds the same document, with the node asked for.
  const std::string page = answer(lineage + "--now 2026-06-01T00:00:10Z page lineage node=stg_orders").out;
  EXPECT_NE(page.find("plan against snapshot " + std::to_string(snapshot) + "</span>"), std::string::npos);
  EXPECT_NE(page.find("<script type=\"application/json\" id=\"nuv-selected\">\"stg_orders\"</script>"),
            std::string::npos);
  const std::string overlay_text = answer(lineage + "--now 2026-06-01T00:00:10Z json overlay").out;
  EXPECT_NE(page.find("id=\"nuv-overlay\">" + overlay_text.substr(0, 200)), std::string::npos);
  EXPECT_EQ(answer("page lineage \"node=a&node=b\"", 2).out,
            "Failed to deserialize query string: duplicate field `node`");
}

TEST_F(DashboardProbe, AStoreThatIsNoDatabase) {
  std::filesystem::create_directories(dir_ / "work/.nuv");
  nuv_testing::write_file(dir_ / "work/.nuv/state.db", std::string(4096, 'x'));
  const Value local = document("json home");
  EXPECT_EQ(probe_text(local, "state"), "unreadable");
  const std::string message = probe_text(*local.find("empty"), "message");
  EXPECT_TRUE(message.ends_with(". Nothing was changed.")) << message;
  EXPECT_NE(message, "See the server log. Nothing was changed.");
  const Value remote = document("--remote json home");
  EXPECT_EQ(probe_text(*remote.find("empty"), "message"), "See the server log. Nothing was changed.");
  EXPECT_TRUE(remote.find("store")->is_null());
  EXPECT_EQ(nuv_testing::read_file(dir_ / "work/.nuv/state.db"), std::string(4096, 'x'));
}

TEST_F(DashboardProbe, AProjectThatCantBeRead) {
  const Value home = document("--target-dir nowhere json home");
  EXPECT_EQ(probe_text(home, "state"), "project_unreadable");
  EXPECT_EQ(probe_text(home, "scope"), "project/default");
  EXPECT_TRUE(home.find("store")->is_null());
  EXPECT_TRUE(home.find("empty")->find("commands")->as_array()->empty());
  const auto& modules = *home.find("modules")->as_array();
  ASSERT_EQ(modules.size(), 4U);
  EXPECT_EQ(probe_text(modules[1], "state"), "not_set_up");
  const std::string remote = probe_text(*document("--remote --target-dir nowhere json home").find("empty"), "message");
  EXPECT_TRUE(remote.starts_with("See the server log. The state store wasn't opened")) << remote;
  EXPECT_NE(remote.find(" To fix it: "), std::string::npos) << remote;
  answer("--target-dir nowhere json why stg_orders", 1);
}

// Every route's query record as the routes read it, and the texts of the ones they refuse.
TEST_F(DashboardProbe, QueryRecordsOfTheRoutes) {
  const std::vector<std::pair<std::string, std::string>> read = {
      {"record search \"q=orders&limit=%2B2\"", R"({"q":"orders","limit":2})"},
      {"record search \"q=&x=1\"", R"({"q":"","limit":20})"},
      {"record plan \"view=json&node=stg_orders\"", R"({"node":"stg_orders","action":null,"view":"json"})"},
      {"record run-page tab=nodes", R"({"tab":"nodes"})"},
      {"record runs \"outcome=failed&run=a+b\"", R"({"outcome":"failed","target":null,"date":null,"run":"a b"})"},
      {"record card node=model.shop.orders", R"({"node":"model.shop.orders"})"},
      {"record events since=18446744073709551615", R"({"since":18446744073709551615})"},
      {"record events \"\"", R"({"since":null})"},
      {"record lineage node=orders", R"({"node":"orders"})"},
      {"record node \"id=%C3%A9\"", "{\"id\":\"\u00e9\"}"},
      {"record impact \"node=orders&kind=modified\"", R"({"node":"orders","column":null,"kind":"modified"})"},
  };
  for (const auto& [words, json] : read) EXPECT_EQ(answer(words).out, json) << words;
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"record search limit=3", "missing field `q`"},
      {"record search \"q=x&limit=+2\"", "invalid digit found in string"},
      {"record search \"q=x&limit=-1\"", "invalid digit found in string"},
      {"record search \"q=x&limit=\"", "cannot parse integer from empty string"},
      {"record events since=18446744073709551616", "number too large to fit in target type"},
      {"record node \"id=a&id=b\"", "duplicate field `id`"},
      {"record card tab=x", "missing field `node`"},
  };
  for (const auto& [words, error] : refused) {
    EXPECT_EQ(answer(words, 2).out, "Failed to deserialize query string: " + error) << words;
  }
  EXPECT_NE(answer("record catalog tag=a", 2).err.find("usage: nuv-dashboard-probe"), std::string::npos);
}

// Both pages in Debian's chromium through the pinned playwright-core, from a local server on
// 127.0.0.1; then again from a shop whose manifest holds texts that would be markup.
TEST_F(DashboardProbe, PagesInChromium) {
  const std::filesystem::path checker = source_ / "testing/page-check";
  if (!std::filesystem::exists("/usr/bin/chromium") || !std::filesystem::exists("/usr/bin/node") ||
      !std::filesystem::exists(checker / "node_modules/playwright-core")) {
    GTEST_SKIP() << "chromium, node or the pinned playwright-core is not installed";
  }
  ASSERT_EQ(run("$NUV state build").status, 0);
  const auto check = [&](const std::string& label) {
    answer("--generation 1 page home >home.html");
    answer("--generation 1 page plan >plan.html");
    const nuv_testing::Outcome checked =
        run("/usr/bin/node '" + (checker / "dashboard.mjs").string() + "' --chromium /usr/bin/chromium --home home.html " +
                "--plan plan.html --fonts '" + (source_ / "crates/nuv-web/assets/fonts").string() + "'",
            "", false);
    ASSERT_EQ(checked.status, 0) << label << checked.err;
    auto parsed = nuv_core::json::parse(checked.out);
    ASSERT_TRUE(parsed.has_value()) << checked.out;
    const Value& report = *parsed;
    EXPECT_TRUE(report.find("offsite")->as_array()->empty()) << label << checked.out;
    for (std::string_view page : {"home", "plan"}) {
      const Value& seen = *report.find(page);
      EXPECT_TRUE(seen.find("errors")->as_array()->empty()) << label << " " << page << checked.out;
      EXPECT_TRUE(seen.find("dialogs")->as_array()->empty()) << label << " " << page << checked.out;
      EXPECT_TRUE(seen.find("unreached")->as_array()->empty()) << label << " " << page << checked.out;
      EXPECT_GE(seen.find("fonts")->as_array()->size(), 3U) << label << " " << page << checked.out;
      const Value& elements = *seen.find("elements");
      EXPECT_EQ(probe_number(elements, "script"), 1) << label << " " << page;
      for (std::string_view tag : {"img", "iframe", "dialog", "object", "embed"}) {
        EXPECT_EQ(probe_number(elements, tag), 0) << label << " " << page << " " << tag;
      }
    }
    const auto& relative = *report.find("home")->find("relative")->as_array();
    ASSERT_EQ(relative.size(), 1U) << checked.out;
    const std::string age(*relative.front().as_string());
    EXPECT_TRUE(age == "just now" || age.ends_with(" ago")) << age;
    EXPECT_EQ(probe_text(report, "search"), "/lineage#q=orders");
    EXPECT_EQ(probe_text(*report.find("copied"), "clipboard"), probe_text(*report.find("copied"), "expected"));
    EXPECT_EQ(probe_number(*report.find("held"), "reloads"), 0);
    EXPECT_EQ(report.find("held")->find("pending")->as_bool(), std::optional<bool>(true));
    EXPECT_EQ(report.find("reloaded")->as_bool(), std::optional<bool>(true));
  };
  check("shop");

  // Texts a manifest may carry that would be markup, in the project's name and a model's.
  nuv_testing::write_file(dir_ / "work/hostile.py",
                          "import json\n"
                          "path = 'target/manifest.json'\n"
                          "manifest = json.load(open(path))\n"
                          "hostile = '<script>alert(1)</script>\"--> & \\u2028\\u0001<img src=x onerror=alert(2)>'\n"
                          "manifest['nodes']['model.shop.stg_orders']['name'] = 'stg_orders' + hostile\n"
                          "json.dump(manifest, open(path, 'w'))\n");
  ASSERT_EQ(run("/usr/bin/python3 hostile.py", "", false).status, 0);
  check("hostile");
  EXPECT_NE(nuv_testing::read_file(dir_ / "work/plan.html").find("stg_orders&lt;script&gt;"), std::string::npos);
}


// The runs, run and card pages of a failed first build, answered by the state routes' jobs.
TEST_F(DashboardProbe, RunPagesOfAFailedBuild) {
  ASSERT_EQ(run("STANDIN_DBT_FAIL=model.shop.fct_orders $NUV state build").status, 1);
  const Value runs = document("json runs");
  ASSERT_EQ(runs.find("runs")->as_array()->size(), 1U);
  const std::string id = probe_text(runs.find("runs")->as_array()->front(), "run_id");
  ASSERT_GE(id.size(), 8U);
  const std::string listed = answer("page runs run=" + id).out;
  EXPECT_NE(listed.find("<h1>Runs</h1>"), std::string::npos);
  EXPECT_NE(listed.find("<h3 class=\"st-label\">Failed node</h3>"), std::string::npos);
  const std::string page = answer("page run " + id).out;
  EXPECT_NE(page.find("<h1 class=\"mono\">run " + id.substr(0, 8) + "</h1>"), std::string::npos);
  EXPECT_NE(page.find("class=\"tl-bar failed\""), std::string::npos);
  EXPECT_NE(page.find("<div class=\"st-explain\" data-confidence=\""), std::string::npos);
  const std::string nodes = answer("page run " + id + " tab=nodes").out;
  EXPECT_NE(nodes.find("<table class=\"st-nodes st-stats\">"), std::string::npos);
  EXPECT_NE(nodes.find("<tr class=\"failed\" data-node=\"model.shop.fct_orders\" data-status=\"failed\">"),
            std::string::npos);
  // Seven characters name no run; the missing-run page says so with a 404.
  EXPECT_NE(answer("page run " + id.substr(0, 7), 1).out.find("No listed run has the id <code>" + id.substr(0, 7)),
            std::string::npos);
  // With lineage loaded, the card names the node's relation.
  const std::string card = answer("--dialect postgres page card " + id + " node=model.shop.fct_orders").out;
  EXPECT_NE(card.find("<section class=\"lv-card\" data-status=\"error\""), std::string::npos);
  EXPECT_NE(card.find("<span class=\"mono lv-rel\">main.<wbr>fct_orders</span>"), std::string::npos);
  EXPECT_EQ(answer("page card " + id + " node=model.shop.nope", 1).out, "no such node in this run");
  EXPECT_EQ(answer("page card " + id + " tab=x", 2).out, "Failed to deserialize query string: missing field `node`");
}

// The runs and run pages in Debian's chromium through the pinned playwright-core, from `nuv serve`
// on 127.0.0.1, for a run whose hand-written journal holds markup in an error summary.
TEST_F(DashboardProbe, RunPagesInChromium) {
  const std::filesystem::path checker = source_ / "testing/page-check";
  if (!std::filesystem::exists("/usr/bin/chromium") || !std::filesystem::exists("/usr/bin/node") ||
      !std::filesystem::exists(checker / "node_modules/playwright-core")) {
    GTEST_SKIP() << "chromium, node or the pinned playwright-core is not installed";
  }
  ASSERT_EQ(run("STANDIN_DBT_FAIL=model.shop.fct_orders $NUV state build").status, 1);
  const std::string id = "handwritten-0001";
  const std::string head = "{\"schema_version\":{\"major\":1,\"minor\":2},\"run_id\":\"" + id +
                           "\",\"scope\":\"shop/default\",\"at\":\"2024-05-01T12:00:0";
  nuv_testing::write_file(
      dir_ / "work/.nuv/state.db.runs" / (id + ".jsonl"),
      head + "0.000Z\",\"kind\":\"run_started\",\"nodes\":[\"model.shop.stg_orders\"],\"mode\":\"build\",\"live\":true}\n" +
          head + "1.000Z\",\"kind\":\"node_finished\",\"node\":\"model.shop.stg_orders\",\"stats\":{\"status\":\"error\"," +
          "\"started_at\":\"2024-05-01T12:00:00.100Z\",\"finished_at\":\"2024-05-01T12:00:01.000Z\",\"duration_ms\":900," +
          "\"error\":{\"kind\":\"Database Error\",\"message\":\"<b id=\\\"nuv-marker\\\">nuv-marker</b> & <script>x</script>\"}}}\n" +
          head + "2.000Z\",\"kind\":\"run_finished\",\"outcome\":\"failed\"}\n");
  // `nuv serve` on a free port; the checker runs once it has said where it listens.
  nuv_testing::write_file(dir_ / "work/check.sh",
                          nuv_testing::serve_in_background("--dialect generic") +
                          "/usr/bin/node \"$CHECKER\" --chromium /usr/bin/chromium --base \"$url\" --run-id " + id +
                              " --marker nuv-marker\n"
                          "status=$?\n"
                          "kill -TERM $pid\n"
                          "wait $pid\n"
                          "exit $status\n");
  const nuv_testing::Outcome checked =
      run("/bin/bash check.sh", "CHECKER='" + (checker / "runs.mjs").string() + "'", false);
  ASSERT_EQ(checked.status, 0) << checked.err << nuv_testing::read_file(dir_ / "work/serve-err.txt");
  auto parsed = nuv_core::json::parse(checked.out);
  ASSERT_TRUE(parsed.has_value()) << checked.out;
  const Value& report = *parsed;
  EXPECT_TRUE(report.find("offsite")->as_array()->empty()) << checked.out;
  for (std::string_view page : {"runs", "run", "nodes"}) {
    const Value& seen = *report.find(page);
    EXPECT_TRUE(seen.find("errors")->as_array()->empty()) << page << checked.out;
    EXPECT_TRUE(seen.find("unreached")->as_array()->empty()) << page << checked.out;
    EXPECT_EQ(probe_number(seen, "injected"), 0) << page << checked.out;
    EXPECT_GE(probe_number(seen, "texts"), 1) << page << checked.out;
  }
  const std::string copied = probe_text(*report.find("copied"), "clipboard");
  EXPECT_EQ(copied, probe_text(*report.find("copied"), "expected"));
  EXPECT_EQ(copied.substr(0, 5), "{\n  \"");
  EXPECT_EQ(report.find("facets")->find("first")->as_bool(), std::optional<bool>(false)) << checked.out;
  EXPECT_EQ(report.find("facets")->find("second")->as_bool(), std::optional<bool>(true)) << checked.out;
  const Value* tab = report.find("tab");
  ASSERT_NE(tab, nullptr) << checked.out;
  EXPECT_EQ(probe_text(*tab, "path"), "/state/runs/handwritten%2D0001?tab=nodes");
  EXPECT_EQ(tab->find("table")->as_bool(), std::optional<bool>(true));
  EXPECT_EQ(probe_text(*tab, "current"), "Nodes");
}

// `nuv serve` itself on a temp copy of the shop, driven through its dashboard by curl and
// Python's http.client (testing/serve-check/dashboard_check.py), one scenario per test.
class ServeDashboardE2e : public nuv_testing::StandinShop {
 protected:
  void SetUp() override {
    StandinShop::SetUp();
    if (IsSkipped()) return;
    if (run("command -v curl", "", false).status != 0) GTEST_SKIP() << "curl is not installed";
    use_shop();
    ASSERT_EQ(run("dbt build --quiet && dbt docs generate --quiet && dbt compile --quiet").status, 0)
        << nuv_testing::read_file(dir_ / "err.txt");
  }

  void scenario(const std::string& name) {
    const std::string driver = (source_ / "testing/serve-check/dashboard_check.py").string();
    const nuv_testing::Outcome outcome = run("/usr/bin/python3 \"" + driver + "\" " + name);
    EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err << nuv_testing::read_file(dir_ / "serve-err.txt");
    EXPECT_EQ(outcome.out, "ok\n");
  }
};

// Before any run: the home, shell, version and graph documents, the pages (lineage and catalog
// among them), the redirects, the not-found and rejected queries, an escaped node name and the
// fonts; no state database appears.
TEST_F(ServeDashboardE2e, BeforeAnyRunEveryRouteAnswersFromTheArtifacts) { scenario("fresh"); }

// A build recorded beside the server: it reloads by itself to the recorded run, then holds still
// and leaves state.db as it was; a broken manifest keeps the last good snapshot with its error.
TEST_F(ServeDashboardE2e, ARecordedRunReloadsTheDashboardAndTheStoreIsNeverWritten) { scenario("recorded"); }

// Beyond loopback the version document shows neither the source nor the reload error's text.
TEST_F(ServeDashboardE2e, BeyondLoopbackTheVersionHidesTheSourceAndTheError) { scenario("exposed"); }

// A store that is no database, then artifacts without a project name: 200 pages that say so, and
// the lineage graph still served.
TEST_F(ServeDashboardE2e, AnUnreadableStoreAndAnUnnamedProjectStillAnswer) { scenario("unreadable"); }

// A state database a newer NUV wrote: not readable by this version and why, as the state
// commands say, with no run listed and nothing planned from it.
TEST_F(ServeDashboardE2e, AStoreOfANewerSchemaIsShownAsTheStateCommandsSeeIt) { scenario("newer_schema"); }

// A FIFO, then a link to /dev/zero, where the retry record belongs: the server still starts,
// answers, reloads and stops on SIGTERM, and names the file it couldn't read.
TEST_F(ServeDashboardE2e, ARetryRecordThatIsntAFileNeitherBlocksNorFloodsTheServer) {
  scenario("side_files");
}

// A shop run's document, nodes tab and live card carry each node's reason for having no warehouse
// link; with the artifacts made a Databricks project's and a workspace, its Catalog Explorer link.
TEST_F(ServeDashboardE2e, TheRunDocumentLinksItsNodesOrSaysWhyNot) { scenario("links"); }

// A model of version 2.1 is `sales_summary.v2.1` in the graph, the search and the node document.
TEST_F(ServeDashboardE2e, AVersionedModelIsNamedByItsNameAndVersion) { scenario("names"); }

// The home, lineage, catalog and plan pages of `nuv serve` on 127.0.0.1 in Debian's chromium
// through the pinned playwright-core: no error, no policy violation, the five faces loaded; then a
// touch of the manifest reloads the open home page by itself.
TEST_F(ServeDashboardE2e, PagesInChromiumReloadOnAChangedManifest) {
  const std::filesystem::path checker = source_ / "testing/page-check";
  if (!std::filesystem::exists("/usr/bin/chromium") || !std::filesystem::exists("/usr/bin/node") ||
      !std::filesystem::exists(checker / "node_modules/playwright-core")) {
    GTEST_SKIP() << "chromium, node or the pinned playwright-core is not installed";
  }
  ASSERT_EQ(run("$NUV state build").status, 0);
  nuv_testing::write_file(dir_ / "work/check.sh",
                          nuv_testing::serve_in_background("--dialect generic") +
                          "curl -s -o /dev/null -w '%{http_code}' \"${url}api/runs/live\" >live-status.txt\n"
                          "/usr/bin/node \"$CHECKER\" --chromium /usr/bin/chromium --base \"$url\" --pages ,lineage,catalog,state/plan "
                          "--touch target/manifest.json\n"
                          "status=$?\n"
                          "kill -TERM $pid\n"
                          "wait $pid\n"
                          "exit $status\n");
  const nuv_testing::Outcome checked =
      run("/bin/bash check.sh", "CHECKER='" + (checker / "served.mjs").string() + "'");
  ASSERT_EQ(checked.status, 0) << checked.err << nuv_testing::read_file(dir_ / "work/serve-err.txt");
  auto parsed = nuv_core::json::parse(checked.out);
  ASSERT_TRUE(parsed.has_value()) << checked.out;
  const Value& report = *parsed;
  EXPECT_TRUE(report.find("offsite")->as_array()->empty()) << checked.out;
  // The live-runs list the home page asks for is served by its own routes; where this build has
  // none, its 404 (and the console line the browser writes for it) is the only one allowed.
  const bool live_served = nuv_testing::read_file(dir_ / "work/live-status.txt") == "200";
  const auto failures = [&](const Value& failed, const Value& errors) {
    std::vector<std::string> left;
    std::size_t live = 0;
    for (const Value& entry : *failed.as_array()) {
      const std::string text(*entry.as_string());
      if (!live_served && text == "/api/runs/live 404") {
        ++live;
      } else {
        left.push_back(text);
      }
    }
    for (const Value& entry : *errors.as_array()) {
      const std::string text(*entry.as_string());
      if (live > 0 && text == "console: Failed to load resource: the server responded with a status of 404 (Not Found)") {
        --live;
      } else {
        left.push_back(text);
      }
    }
    return left;
  };
  for (std::string_view path : {"", "lineage", "catalog", "state/plan"}) {
    const Value* seen = report.find("pages")->find(path);
    ASSERT_NE(seen, nullptr) << path << checked.out;
    EXPECT_EQ(probe_number(*seen, "status"), 200) << path;
    EXPECT_EQ(failures(*seen->find("failed"), *seen->find("errors")), std::vector<std::string>()) << path << checked.out;
    EXPECT_TRUE(seen->find("csp")->as_array()->empty()) << path << checked.out;
    EXPECT_EQ(seen->find("fonts")->as_array()->size(), 5U) << path << checked.out;
  }
  const Value& reload = *report.find("reload");
  EXPECT_EQ(reload.find("reloaded")->as_bool(), std::optional<bool>(true)) << checked.out;
  EXPECT_GT(std::stoll(probe_text(reload, "after")), std::stoll(probe_text(reload, "before"))) << checked.out;
}

}  // namespace
