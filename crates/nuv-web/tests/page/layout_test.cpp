/*
 * Renders page parts and compares the HTML with expected text. The checks build up from the
 * escaping helpers through single navigation sections to a whole page, then cover the embedded
 * fonts and the small blocks used by the state pages. Shells come either from a dashboard without
 * data or from a recorded sample, which decides whether snapshot details appear in the frame. Many
 * checks search for a fragment instead of comparing the whole output, so markup around those
 * fragments can change freely.
 */
#include <nuv_web/page/layout.hpp>

#include <nuv_web/fonts.hpp>
#include <nuv_web/state_pages/blocks.hpp>

#include "dashboard/sample.hpp"

#include <gtest/gtest.h>

namespace nuv_web::page {
namespace {

namespace db = dashboard;
namespace sample = dashboard::sample;

TEST(Escaping, TextAndAttributes) {
  // Text escapes the ampersand and both angle brackets but leaves quotes alone.
  EXPECT_EQ(escape_text("a<b & \"c\" 'd' >"), "a&lt;b &amp; \"c\" 'd' &gt;");
  // Attributes also escape the double quote, but not the single quote, so a value escaped this way
  // must stand between double quotes.
  EXPECT_EQ(escape_attribute("a<b & \"c\" 'd'"), "a&lt;b &amp; &quot;c&quot; 'd'");
  EXPECT_EQ(escape_text("\u2028\x01 plain"), "\u2028\x01 plain");
  std::string encoded;
  // The encoder appends to the string it is given. It also encodes the dot, underscore, tilde and
  // hyphen, which URLs would allow as they are, so expected links contain forms such as %2E and
  // %5F.
  append_percent_encoded(encoded, "seed.shop.raw_orders ~-");
  EXPECT_EQ(encoded, "seed%2Eshop%2Eraw%5Forders%20%7E%2D");
}

std::string section_markup(const db::Shell& shell, std::string_view key, std::string_view root,
                           const std::optional<std::string>& item) {
  // A key that matches no section gives an empty string. A check that something is absent would
  // then pass for the wrong reason, so it helps to pair it with one that finds the section.
  std::string out;
  for (const auto& section : shell.sections) {
    if (section.key == key) nav_section(out, section, root, item);
  }
  return out;
}

TEST(NavSection, LinksPlannedEntriesAndItems) {
  const db::Shell state = sample::recorded_dashboard().shell("state");
  // With an empty root the home link must be "./", because an empty href would point back at the
  // current page.
  EXPECT_NE(section_markup(state, "home", "", std::nullopt).find("<a href=\"./\" data-section=\"home\">"),
            std::string::npos);
  EXPECT_NE(section_markup(state, "home", "../", std::nullopt).find("<a href=\"../\" data-section=\"home\">"),
            std::string::npos);
  EXPECT_NE(section_markup(state, "catalog", "../", std::nullopt).find("href=\"../catalog\""), std::string::npos);
  // The shell was built for the state section, so the catalog entry is a plain link without its
  // list of items.
  EXPECT_EQ(section_markup(state, "catalog", "../", std::nullopt).find("subnav"), std::string::npos);
  // Naming an item marks two links as current, the section's own and the item's, and both lead to
  // the same address.
  const std::string current = section_markup(state, "state", "../", std::string("plan"));
  EXPECT_NE(current.find("<a href=\"../state/plan\" aria-current=\"page\" data-section=\"state\">"), std::string::npos);
  EXPECT_NE(current.find("<a href=\"../state/plan\" aria-current=\"page\" data-item=\"plan\">Plan</a>"),
            std::string::npos);
  EXPECT_NE(current.find("<a href=\"../state/runs\" data-item=\"runs\">Runs</a>"), std::string::npos);
  // A planned item is a span without an address, so it can be seen but not followed.
  EXPECT_NE(current.find("<span class=\"planned\" title=\"Planned: not built yet\" data-item=\"history\">History"
                         "<span class=\"chip\">Planned</span></span>"),
            std::string::npos);
  // Without an item the section is still rendered, but none of its items may be marked as the
  // current page.
  EXPECT_EQ(section_markup(state, "state", "../", std::nullopt).find("aria-current=\"page\" data-item"),
            std::string::npos);
  EXPECT_NE(section_markup(state, "erd", "", std::nullopt)
                .find("<span class=\"planned\" title=\"ERD pages are planned; the ERD module works from the CLI (nuv erd "
                      "\u2026)\" data-section=\"erd\">"),
            std::string::npos);
  EXPECT_NE(section_markup(state, "usage", "", std::nullopt).find("title=\"Planned: not built yet\""), std::string::npos);
}

TEST(Layout, EscapesTheFrameAndFallsBack) {
  // The project name holds characters that need escaping, and this dashboard has no recorded data,
  // so the frame must show its text for a missing snapshot.
  db::Shell shell = db::Dashboard("a<b & c", "dev").shell("home");
  PageFrame frame;
  frame.title = "Home";
  // A quote inside the root shows that the frame escapes it before writing it into the meta tag,
  // where it would otherwise end the attribute.
  frame.root = "x\"y";
  const std::string page = layout(shell, frame, "<p>body</p>", 7);
  EXPECT_TRUE(page.starts_with("<!doctype html>\n<html lang=\"en\">\n<head>\n"));
  EXPECT_TRUE(page.ends_with("</script>\n</body>\n</html>\n"));
  EXPECT_NE(page.find("<meta name=\"nuv-generation\" content=\"7\">\n<meta name=\"nuv-root\" content=\"x&quot;y\">"),
            std::string::npos);
  EXPECT_NE(page.find("<title>Home \u00b7 a&lt;b &amp; c \u00b7 NUV</title>"), std::string::npos);
  EXPECT_NE(page.find("<span class=\"crumb\">a&lt;b &amp; c</span><span class=\"crumb-sep\">/</span><span "
                      "class=\"crumb-here\">Home</span>"),
            std::string::npos);
  EXPECT_NE(page.find("<span class=\"pill-snap\"><span class=\"dot none\"></span>no snapshot yet</span>"),
            std::string::npos);
  EXPECT_NE(page.find("<span class=\"top-gap\"></span>"), std::string::npos);
  EXPECT_NE(page.find("\n<p>body</p>\n</main>\n</div>\n<script>"), std::string::npos);
  EXPECT_LT(page.find("data-section=\"agent\""), page.find("<div class=\"bottom\">"));
  EXPECT_LT(page.find("<div class=\"bottom\">"), page.find("data-section=\"settings\""));

  // The same frame with recorded data replaces the missing-snapshot text with a number and a UTC
  // time. The body is empty here because only the frame matters.
  const std::string recorded = layout(sample::recorded_dashboard().shell("home"), frame, "", 1);
  EXPECT_NE(recorded.find("snapshot 7 \u00b7 <time datetime=\"2023-11-14T19:28:20Z\" "
                          "data-relative>2023-11-14T19:28:20Z</time>"),
            std::string::npos);
  EXPECT_NE(recorded.find("<span class=\"dot\"></span>dev \u00b7 duckdb</span>"), std::string::npos);
}

TEST(Fonts, TableLookupAndFaces) {
  const fonts::Font* regular = fonts::font("IBMPlexSans-Regular-Latin1.woff2");
  ASSERT_NE(regular, nullptr);
  EXPECT_EQ(regular->weight, 400);
  // These four bytes are the signature that opens a WOFF2 file.
  EXPECT_TRUE(regular->bytes.starts_with("wOF2"));
  // Lookup is by exact name, so a difference in case, or a weight that is not in the table, gives
  // a null pointer.
  EXPECT_EQ(fonts::font("ibmplexsans-regular-latin1.woff2"), nullptr);
  EXPECT_EQ(fonts::font("IBMPlexSans-Bold-Latin1.woff2"), nullptr);
  for (std::string_view file : {"IBMPlexSans-Medium-Latin1.woff2", "IBMPlexSans-SemiBold-Latin1.woff2",
                                "IBMPlexMono-Regular-Latin1.woff2", "IBMPlexMono-Medium-Latin1.woff2"}) {
    ASSERT_NE(fonts::font(file), nullptr) << file;
    EXPECT_GT(fonts::font(file)->bytes.size(), 10000U) << file;
  }
  const std::string faces = fonts::font_faces("../");
  // One line for each of the five font files looked up above.
  EXPECT_EQ(std::count(faces.begin(), faces.end(), '\n'), 5);
  EXPECT_TRUE(faces.starts_with(
      "@font-face { font-family: 'IBM Plex Sans'; font-style: normal; font-weight: 400; font-display: swap; src: "
      "local('IBM Plex Sans'), url('../assets/fonts/IBMPlexSans-Regular-Latin1.woff2') format('woff2'); unicode-range: "
      "U+0000, U+000D, U+0020-007E,"));
}

TEST(Blocks, QueryStringsCrumbsAndLinks) {
  using state_pages::query_string;
  // Pairs with an empty value are dropped, and the separator is placed only between the pairs that
  // remain.
  EXPECT_EQ(query_string({{"outcome", "failed"}, {"target", ""}, {"date", "2024-05-01"}}),
            "?outcome=failed&date=2024%2D05%2D01");
  // When nothing remains, the result is a lone question mark and not an empty string. As a link it
  // clears the current query, while an empty one would keep it.
  EXPECT_EQ(query_string({{"action", ""}, {"node", ""}}), "?");
  EXPECT_EQ(state_pages::crumbs({{"Runs", std::nullopt}}, false), "<span class=\"crumb-here\">Runs</span>");
  // A crumb without an address is the current place and becomes a span. The flag gives that crumb
  // the mono class and repeats its text as a title, escaped for the attribute.
  EXPECT_EQ(state_pages::crumbs({{"State", "../plan"}, {"Runs", "runs"}, {"a\"b", std::nullopt}}, true),
            "<a class=\"crumb\" href=\"../plan\">State</a><span class=\"crumb-sep\">/</span><a class=\"crumb\" "
            "href=\"runs\">Runs</a><span class=\"crumb-sep\">/</span><span class=\"crumb-here mono\" title=\"a&quot;b\">"
            "a&quot;b</span>");
  // The id goes into the address percent-encoded and the name is shown as escaped text, so the two
  // arguments need different treatment.
  EXPECT_EQ(state_pages::node_link("seed.shop.raw_orders", "raw<orders>", "../"),
            "<a class=\"mono\" href=\"../catalog/seed%2Eshop%2Eraw%5Forders\">raw&lt;orders&gt;</a>");
  EXPECT_NE(state_pages::grade_badge("exact").find("st-grade fact"), std::string::npos);
  EXPECT_NE(state_pages::grade_badge("unknown").find("st-grade unknown"), std::string::npos);
  EXPECT_NE(state_pages::grade_badge("proxy").find("st-grade inferred"), std::string::npos);
  // With no commands the wrapping element is still written, just empty.
  EXPECT_EQ(state_pages::empty_card("no_runs", db::EmptyState{"T", "M", {}}),
            "<section class=\"card empty\" data-state=\"no_runs\"><h2>T</h2><p>M</p><div class=\"cmds\"></div></section>");
}

}  // namespace
}  // namespace nuv_web::page
