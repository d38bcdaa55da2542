// The catalog and one node's page in Debian's chromium through the pinned playwright-core, from
// `nuv serve` on 127.0.0.1 over a temp copy of the example shop built with the stand-in dbt; then
// again from a shop whose manifest holds texts that would be markup.

#include <nuv_testing/standin_shop.hpp>

#include <nuv_core/json/reader.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

using nuv_core::json::Value;

// Fixture for a browser check over a built shop. SetUp finds the tools and skips when one is
// missing, checked() runs one browser pass and returns its JSON report, and text_ keeps that
// report's raw text for failure messages.
class CatalogPages : public nuv_testing::StandinShop {
 protected:
  void SetUp() override {
    StandinShop::SetUp();
    // A skip in the base SetUp returns from that function alone, so without this test the code
    // below would go on with a shop that was never set up.
    if (IsSkipped()) return;
    checker_ = source_ / "testing/page-check";
    if (!std::filesystem::exists("/usr/bin/chromium") || !std::filesystem::exists("/usr/bin/node") ||
        !std::filesystem::exists(checker_ / "node_modules/playwright-core")) {
      GTEST_SKIP() << "chromium, node or the pinned playwright-core is not installed";
    }
    // Three parents up from the binary is the root both tools share: b/x/y/nuv gives
    // b/tools/nuv-dashboard-probe.
    probe_ = nuv_.parent_path().parent_path().parent_path() / "tools/nuv-dashboard-probe";
    use_shop();
  }

  // `nuv serve` on a free port, the checker once it has said where it listens, then SIGTERM.
  Value checked(const std::string& node, const std::string& column) {
    // The checker's status is saved first because kill and wait overwrite $?. Waiting for the
    // server before the exit means it has ended when run() returns. node and column stand between
    // single quotes unescaped, so neither may hold a single quote.
    nuv_testing::write_file(dir_ / "work/check.sh",
                            nuv_testing::serve_in_background("--dialect postgres") +
                            "/usr/bin/node \"$CHECKER\" --chromium /usr/bin/chromium --base \"$url\" --node '" + node +
                                "' --column '" + column + "' --marker nuv-marker\n"
                            "status=$?\n"
                            "kill -TERM $pid\n"
                            "wait $pid\n"
                            "exit $status\n");
    const nuv_testing::Outcome outcome =
        run("/bin/bash check.sh", "CHECKER='" + (checker_ / "catalog.mjs").string() + "'", false);
    // EXPECT rather than ASSERT, since gtest's ASSERT macros can't be used in a function that
    // returns a value. A failed pass therefore still returns, with an empty Value if the output
    // didn't parse.
    EXPECT_EQ(outcome.status, 0) << outcome.err << nuv_testing::read_file(dir_ / "work/serve-err.txt");
    auto parsed = nuv_core::json::parse(outcome.out);
    EXPECT_TRUE(parsed.has_value()) << outcome.out;
    text_ = outcome.out;
    return parsed ? std::move(*parsed) : Value();
  }

  std::filesystem::path checker_;
  std::filesystem::path probe_;
  std::string text_;
};

// The integer under key, or -1 when it is missing or no integer, so an absent count never passes
// for the expected 0.
std::int64_t number(const Value& value, std::string_view key) {
  const Value* found = value.find(key);
  return found != nullptr && found->as_int() ? *found->as_int() : -1;
}

std::string text(const Value& value, std::string_view key) {
  const Value* found = value.find(key);
  return found != nullptr && found->as_string() ? std::string(*found->as_string()) : std::string("<none>");
}

// What has to hold for both the plain and the hostile shop. An ASSERT here leaves this helper
// alone; the calling test goes on.
void expect_clean_pages(const Value& report, const std::string& label, const std::string& raw) {
  // Stops at a report without this key, such as one that didn't parse, before the lookups below
  // dereference their results.
  ASSERT_NE(report.find("offsite"), nullptr) << raw;
  EXPECT_TRUE(report.find("offsite")->as_array()->empty()) << label << raw;
  for (std::string_view page : {"catalog", "overview", "columns"}) {
    const Value& seen = *report.find(page);
    EXPECT_TRUE(seen.find("errors")->as_array()->empty()) << label << " " << page << raw;
    EXPECT_TRUE(seen.find("dialogs")->as_array()->empty()) << label << " " << page << raw;
    EXPECT_TRUE(seen.find("unreached")->as_array()->empty()) << label << " " << page << raw;
    EXPECT_EQ(number(seen, "injected"), 0) << label << " " << page;
    const Value& elements = *seen.find("elements");
    // The count is exact, so a script element added by a manifest text fails as surely as a
    // missing one.
    EXPECT_EQ(number(elements, "script"), 2) << label << " " << page;
    for (std::string_view tag : {"img", "iframe", "object", "embed"}) {
      EXPECT_EQ(number(elements, tag), 0) << label << " " << page << " " << tag;
    }
  }
  // Comparing with an optional makes a value that is no boolean fail as well, since as_bool() then
  // gives nullopt.
  EXPECT_EQ(report.find("slash")->as_bool(), std::optional<bool>(true)) << label;
  const Value& facet = *report.find("facet");
  // The address keeps an empty q beside the chosen type.
  EXPECT_EQ(text(facet, "path"), "/catalog?type=seed&q=") << label << raw;
  EXPECT_EQ(text(facet, "focused"), "f-type-1") << label << raw;
  EXPECT_EQ(facet.find("checked")->as_bool(), std::optional<bool>(true)) << label;
  EXPECT_EQ(number(facet, "shown"), 1) << label;
  const Value& filter = *report.find("filter");
  // The filter has to narrow the list without emptying it: 5 before and 2 after passes, while 5
  // and 5 or 5 and 0 fail. A missing "after" reads as -1 and fails the next line.
  EXPECT_GT(number(filter, "before"), number(filter, "after")) << label << raw;
  EXPECT_GE(number(filter, "after"), 1) << label << raw;
  EXPECT_EQ(filter.find("matching")->as_bool(), std::optional<bool>(true)) << label;
}

TEST_F(CatalogPages, InChromium) {
  ASSERT_EQ(run("dbt docs generate --quiet").status, 0);
  ASSERT_EQ(run("$NUV state build").status, 0);
  // The untouched shop goes first because the script below rewrites target/manifest.json in place.
  const Value shop = checked("model.shop.fct_orders", "order");
  expect_clean_pages(shop, "shop", text_);

  // Descriptions, tags and column names that would be markup, in the model the pages open.
  nuv_testing::write_file(
      dir_ / "work/hostile.py",
      "import json\n"
      "path = 'target/manifest.json'\n"
      "manifest = json.load(open(path))\n"
      "hostile = '<img src=x onerror=alert(1)></script><b id=\"nuv-marker\">\"--></b>'\n"
      "node = manifest['nodes']['model.shop.stg_orders']\n"
      "node['description'] = 'orders ' + hostile\n"
      "node['tags'] = ['t' + hostile]\n"
      "node['config']['tags'] = ['t' + hostile]\n"
      "name = 'order_' + hostile\n"
      "node['columns'][name] = {'name': name, 'description': hostile, 'data_type': hostile, 'meta': {}, 'tags': [],\n"
      "                         'constraints': [], 'quote': None}\n"
      "json.dump(manifest, open(path, 'w'))\n");
  ASSERT_EQ(run("/usr/bin/python3 hostile.py", "", false).status, 0);
  // Opens stg_orders, the node just rewritten. Its planted image would break the zero img count if
  // it were parsed as markup, and its </script> would end a script block it was copied into.
  const Value hostile = checked("model.shop.stg_orders", "order");
  expect_clean_pages(hostile, "hostile", text_);
  // The texts reached the pages, as text.
  const nuv_testing::Outcome page =
      run("\"$PROBE\" page model model.shop.stg_orders tab=columns", "PROBE='" + probe_.string() + "'");
  // The probe's output is the page's source, where the escaping itself can be searched for; the
  // browser pass sees only the parsed result.
  ASSERT_EQ(page.status, 0) << page.err;
  EXPECT_NE(page.out.find("order_&lt;img src=x onerror=alert(1)&gt;&lt;/script&gt;"), std::string::npos);
  // Inside an attribute the double quotes must be escaped too, or the one before --> would end the
  // value early.
  EXPECT_NE(page.out.find("data-column=\"order_&lt;img src=x onerror=alert(1)&gt;&lt;/script&gt;&lt;b "
                          "id=&quot;nuv-marker&quot;&gt;&quot;--&gt;&lt;/b&gt;\""),
            std::string::npos);
  // The planted tag starts with t, so its facet label on the catalog page does as well.
  const nuv_testing::Outcome listed = run("\"$PROBE\" page catalog", "PROBE='" + probe_.string() + "'");
  EXPECT_NE(listed.out.find("<span class=\"f-label\">t&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
}

}  // namespace
