// The explorer page and the static site: the document comes back whole from the page whatever
// its names hold, the page reaches for nothing outside itself, and the site's two files are
// replaced through temporaries.

#include <nuv_web/page.hpp>

#include "page_assets.hpp"

#include <nuv_core/json/reader.hpp>
#include <nuv_core/json/writer.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace {

namespace fs = std::filesystem;
using nuv_lineage::exports::GraphDocument;
using nuv_lineage::exports::GraphNode;
using nuv_web::page::export_site;
using nuv_web::page::site_page;
using nuv_web::page::standalone_page;

GraphDocument document_named(std::vector<std::string> names) {
  GraphDocument document;
  for (std::string& name : names) {
    GraphNode node;
    // The id comes from the node's position, so documents with repeated or odd names still have
    // distinct ids. The size must be read before the node is added.
    node.id = "model.p." + std::to_string(document.nodes.size());
    node.name = std::move(name);
    // The name has already been moved into the node, so it is copied from there. The awkward text
    // then sits in three fields, and each of them has to survive embedding.
    node.relation = node.name;
    node.columns = {node.name};
    document.nodes.push_back(std::move(node));
  }
  return document;
}

// Stops right after the opening quote of the source attribute, so the marker is the text that
// follows, up to the next quote.
constexpr std::string_view k_holder = R"(<script type="application/json" id="nuv-graph" data-source=")";

// The text between the holder's opening tag and the next "</script>", and the source marker.
std::pair<std::string, std::string> holder_of(const std::string& page) {
  // A page without the holder gives two empty strings. Otherwise the body is cut at the first
  // closing script tag, as a browser would do: a name that managed to close the element would
  // leave a cut-off document that fails to parse.
  const std::size_t open = page.find(k_holder);
  if (open == std::string::npos) return {};
  const std::size_t quote = page.find('"', open + k_holder.size());
  const std::size_t body = page.find('>', quote) + 1;
  const std::size_t close = page.find("</script>", body);
  return {page.substr(body, close - body), page.substr(open + k_holder.size(), quote - open - k_holder.size())};
}

std::size_t count(std::string_view text, std::string_view part) {
  std::size_t found = 0;
  // Moving on by one character also counts overlapping matches.
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++found;
  return found;
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ExplorerPage, TheEmbeddedDocumentReadsBackWhateverItsNamesHold) {
  // The documents cover an empty graph, closing tags in two spellings, a comment opening followed
  // by template markers, and characters that JSON or JavaScript treat specially.
  const GraphDocument documents[] = {
      GraphDocument{},
      document_named({"</script><script>alert(1)</script>", "</SCRIPT >"}),
      document_named({"<!-- @@SCRIPT@@ @@GRAPH@@", "\u2028 \xe2\x80\xa8 \"q\" \\ \n"}),
  };
  for (const GraphDocument& document : documents) {
    SCOPED_TRACE(document.nodes.empty() ? "empty" : document.nodes[0].name);
    const std::string page = standalone_page(document);
    const auto [held, marker] = holder_of(page);
    EXPECT_EQ(marker, "embedded");
    // No "<" may appear in the held text at all. That rules out closing tags in any letter case as
    // well as comment openings, with no need to list them.
    EXPECT_EQ(held.find('<'), std::string::npos);
    auto got = nuv_core::json::parse(held);
    ASSERT_TRUE(got.has_value()) << held;
    // Both sides go through the same compact writer, so the comparison is about content and not
    // about how the page spelled its escapes.
    EXPECT_EQ(nuv_core::json::to_compact(*got), nuv_core::json::to_compact(document.to_json_value()));
    // The holder and the explorer's script are the page's only two script elements, and the
    // script is there once: markers inside the document are not filled.
    EXPECT_EQ(count(page, "</script>"), 2U);
    EXPECT_EQ(count(page, nuv_web::assets::explorer_js()), 1U);
  }
}

TEST(ExplorerPage, ThePageReachesForNothingOutsideItself) {
  struct Case {
    const char* name;
    std::string page;
    std::string_view marker;
    std::string_view connect;
  };
  const Case cases[] = {
      {"embedded", standalone_page(GraphDocument{}), "embedded", "connect-src 'none'"},
      {"site", site_page(), "graph.json", "connect-src 'self'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(holder_of(c.page).second, c.marker);
    EXPECT_NE(c.page.find(c.connect), std::string::npos);
    EXPECT_NE(c.page.find("default-src 'none'"), std::string::npos);
    // The leading space limits the first two to whole attribute names, so an attribute that merely
    // ends in the same letters does not match.
    for (const std::string_view outside : {" src=", " href=", "url(", "@import", "//cdn", "<link"}) {
      EXPECT_EQ(c.page.find(outside), std::string::npos) << outside;
    }
    // A leftover marker would mean that a slot in the page template was not filled.
    EXPECT_EQ(c.page.find("@@"), std::string::npos);
  }
  // The site page's holder has no content, since its data lives in the separate file.
  EXPECT_TRUE(holder_of(site_page()).first.empty());
}

TEST(ExplorerPage, AssetsCannotCloseTheirOwnElements) {
  for (const std::string_view asset : {nuv_web::assets::explorer_css(), nuv_web::assets::explorer_js()}) {
    std::string lower(asset);
    // HTML matches closing tags without regard to case, so the search runs on lower-cased text.
    // The cast matters because tolower is undefined for negative values, which a plain char can
    // hold for non-ASCII bytes.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(lower.find("</script"), std::string::npos);
    EXPECT_EQ(lower.find("</style"), std::string::npos);
    EXPECT_EQ(lower.find("@@"), std::string::npos);
  }
}

class Site : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("nuv-site-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The directory is removed but not created, so a test that needs it in place must make it
    // first.
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(Site, CreatesMissingParentsAndWritesBothFiles) {
  // None of these levels exists yet, so the export has to create the whole chain.
  const fs::path site = dir_ / "a" / "b" / "site";
  const GraphDocument document = document_named({"a", "b"});
  const auto paths = export_site(site, document);
  ASSERT_TRUE(paths.has_value()) << paths.error().message();
  ASSERT_EQ(paths->size(), 2U);
  EXPECT_EQ((*paths)[0], site / "index.html");
  EXPECT_EQ((*paths)[1], site / "graph.json");
  std::string compact;
  document.append_compact_json(compact);
  EXPECT_EQ(read(site / "graph.json"), compact);
  EXPECT_EQ(read(site / "index.html"), site_page());
  // Exactly two entries also shows that no temporary file is left beside the results.
  EXPECT_EQ(std::distance(fs::directory_iterator(site), fs::directory_iterator()), 2);
}

TEST_F(Site, ReplacesAnEarlierSiteAndKeepsOtherFiles) {
  fs::create_directories(dir_);
  // The old text differs from the new document, so the comparison below fails if any of it
  // remains.
  std::ofstream(dir_ / "graph.json") << "an older and much longer graph document";
  std::ofstream(dir_ / "notes.txt") << "mine";
  ASSERT_TRUE(export_site(dir_, GraphDocument{}).has_value());
  EXPECT_EQ(read(dir_ / "graph.json"), R"({"schema_version":1,"nodes":[],"node_edges":[],"column_edges":[]})");
  EXPECT_EQ(read(dir_ / "notes.txt"), "mine");
  // The three entries are the two exported files and the unrelated note.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 3);
}

TEST_F(Site, AFileInTheWayIsTheError) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "taken") << "x";
  // The file blocks the export in two ways: once as the target directory itself, and once as a
  // parent of it. Both must return an error with a message and leave the file's contents
  // untouched.
  for (const fs::path& site : {dir_ / "taken", dir_ / "taken" / "site"}) {
    SCOPED_TRACE(site.string());
    const auto paths = export_site(site, GraphDocument{});
    ASSERT_FALSE(paths.has_value());
    EXPECT_FALSE(paths.error().message().empty());
  }
  EXPECT_EQ(read(dir_ / "taken"), "x");
}

}  // namespace
