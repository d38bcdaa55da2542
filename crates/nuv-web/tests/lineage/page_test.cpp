// The lineage pages, served and offline: whole documents against golden files (with the inlined
// style sheets and scripts stood in for by their names, so the files show our markup), the JSON
// blocks whatever the names in them hold, and the static site on disk.

#include <nuv_web/lineage/page.hpp>
#include <nuv_web/page.hpp>

#include <nuv_web/dashboard/views.hpp>
#include <nuv_web/fonts.hpp>

#include "dashboard/sample.hpp"
#include "lineage/lineage_assets.hpp"
#include "lineage/lineage_sample.hpp"

#include <nuv_core/json/reader.hpp>
#include <nuv_core/json/writer.hpp>

#include <nuv_testing/golden_file.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

namespace nuv_web::lineage {
namespace {

namespace db = dashboard;
namespace cs = nuv_core::state;
namespace ds = dashboard::sample;
namespace fs = std::filesystem;

// The page with each inlined asset replaced by "[name]"; each must be there exactly once.
std::string masked(std::string page) {
  // The texts are held as strings of their own, so that the font faces, made by a call, can stand
  // in the same table as the built-in assets.
  const std::pair<std::string_view, std::string> assets[] = {
      {"dagre_js", std::string(assets::dagre_js())},       {"lineage_js", std::string(assets::lineage_js())},
      {"lineage_css", std::string(assets::lineage_css())}, {"state_css", std::string(assets::state_css())},
      {"dashboard_css", std::string(assets::dashboard_css())}, {"dashboard_js", std::string(assets::dashboard_js())},
      {"font_faces", fonts::font_faces("")},
  };
  for (const auto& [name, text] : assets) {
    const std::size_t at = page.find(text);
    // The pages don't all inline the same assets. One that isn't found is passed over, and the
    // golden file then simply has no marker for it.
    if (at == std::string::npos) continue;
    // The search goes on after the first copy, so a second one would be reported before the first
    // is replaced.
    EXPECT_EQ(page.find(text, at + text.size()), std::string::npos) << name << " twice";
    page.replace(at, text.size(), "[" + std::string(name) + "]");
  }
  return page;
}

// The text of the script element with this id, up to the next "</script>".
std::optional<std::string> element(const std::string& page, std::string_view id) {
  // The match is on the exact opening tag, so the attributes have to be in this order with nothing
  // between them.
  const std::string open = "<script type=\"application/json\" id=\"" + std::string(id) + "\">";
  const std::size_t at = page.find(open);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t start = at + open.size();
  // If no closing tag follows, find gives npos and the length becomes larger than the rest of the
  // page; substr then stops at the page's end.
  return page.substr(start, page.find("</script>", start) - start);
}

// Moves on by one character after a match, so overlapping matches count too: "aa" is found twice
// in "aaa". The part mustn't be empty.
std::size_t count(std::string_view text, std::string_view part) {
  std::size_t found = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++found;
  return found;
}

// Opened as binary so that the bytes are compared as they are on disk. A file that can't be opened
// reads as an empty string.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Builds a page the way these tests need it: the graph's JSON comes from the snapshot, the overlay
// from the same snapshot at a fixed time, and 4 is the generation that ends up in the page's meta
// tag. The snapshot is a local variable, so it outlives the call that uses its JSON.
std::string served(const db::Dashboard& dashboard, const nuv_lineage::exports::GraphDocument& document,
                   const std::optional<std::string>& selected) {
  const server::Snapshot snapshot = sample::snapshot_of(document);
  return lineage_page(dashboard.shell("lineage"), snapshot.graph_page_json(),
                      dashboard.lineage_overlay_at(snapshot, true, ds::at(0)), selected, 4);
}

// The three pages differ in the store's state and in the selection: a name, no selection at all,
// and an empty string.
TEST(LineagePage, GoldenPages) {
  const nuv_lineage::exports::GraphDocument document = sample::document();
  nuv_testing::expect_golden("pages/lineage_recorded.html",
                             masked(served(ds::recorded_dashboard(), document, "stg_orders")));
  nuv_testing::expect_golden("pages/lineage_no_store.html",
                             masked(served(ds::dashboard(db::NoStore{}), document, std::nullopt)));
  // The store is readable but its plan is an error, so this page shows a failed planner and not a
  // failed store.
  const db::Dashboard failed = ds::dashboard(ds::recorded(std::unexpected(std::string("the planner broke"))));
  nuv_testing::expect_golden("pages/lineage_plan_error.html", masked(served(failed, document, "")));
}

TEST(LineagePage, PillSelectionAndScriptOrder) {
  const nuv_lineage::exports::GraphDocument document = sample::document();
  const std::string recorded = served(ds::recorded_dashboard(), document, std::nullopt);
  EXPECT_NE(recorded.find("<span class=\"dot\"></span>plan against snapshot 7</span>"), std::string::npos);
  // No selection is written as JSON null, while an empty selection is an empty JSON string. The
  // two must stay apart in the page.
  EXPECT_EQ(element(recorded, "nuv-selected"), "null");
  EXPECT_EQ(element(served(ds::recorded_dashboard(), document, ""), "nuv-selected"), "\"\"");
  // A recorded state whose plan has no base still says there is nothing to compare with.
  cs::ExecutionPlan unbased = ds::plan();
  // Only the plan's base is removed; the recorded runs stay. The pill therefore depends on the
  // base and not just on the store's state.
  unbased.based_on.reset();
  const std::string no_base =
      served(ds::dashboard(ds::recorded(std::make_shared<const cs::ExecutionPlan>(unbased))), document, std::nullopt);
  EXPECT_NE(no_base.find("<span class=\"dot none\"></span>no recorded state</span>"), std::string::npos);
  // The layout library, the live-run view, then the explorer; the overlay is the route's document.
  const std::size_t dagre = recorded.find(assets::dagre_js());
  const std::size_t graph = recorded.find("id=\"nuv-graph\"");
  const std::size_t overlay = recorded.find("id=\"nuv-overlay\"");
  const std::size_t selected = recorded.find("id=\"nuv-selected\"");
  // Searched from the end of the page, so that the last copy of the explorer's text is the one
  // compared.
  const std::size_t explorer = recorded.rfind(assets::lineage_js());
  // The five positions have to rise. A classic inline script runs when the parser reaches it, so
  // the explorer can read the graph, overlay and selection blocks only if they stand above it, and
  // the layout library must have run by then too.
  EXPECT_LT(dagre, graph);
  EXPECT_LT(graph, overlay);
  EXPECT_LT(overlay, selected);
  EXPECT_LT(selected, explorer);
  // Makes the same overlay again and escapes it as a script block needs, so the page is shown to
  // hold that document and not some other form of it.
  std::string overlay_json;
  ds::recorded_dashboard().lineage_overlay_at(sample::snapshot_of(document), true, ds::at(0)).write(overlay_json);
  std::string escaped;
  append_script_json(escaped, overlay_json);
  EXPECT_EQ(element(recorded, "nuv-overlay"), escaped);
  // This is the 4 that served passes in; the pages made for use offline carry 0.
  EXPECT_NE(recorded.find("<meta name=\"nuv-generation\" content=\"4\">"), std::string::npos);
  EXPECT_NE(recorded.find("<meta name=\"nuv-source\" content=\"api\">"), std::string::npos);
  EXPECT_EQ(recorded.find("id=\"search\""), std::string::npos);  // the page has its own search
}

// A graph whose names hold text that HTML or JSON treats specially: a closing script tag, a quote,
// comment marks, control characters, and the UTF-8 bytes of the line separator U+2028. Each text
// goes into the id, name, relation, columns and diagnostics of its own node, so each of these
// fields has to be escaped.
nuv_lineage::exports::GraphDocument hostile_document() {
  using nuv_lineage::graph::NodeKind;
  const std::vector<std::string> texts = {"</script><script>alert(1)</script>", "a\"b", "--><!--", "c\x01\n\t\x7f", "\xe2\x80\xa8<!--"};
  nuv_lineage::exports::GraphDocument document;
  for (const std::string& text : texts) {
    nuv_lineage::exports::GraphNode node = sample::graph_node("model.p." + text, NodeKind::Model, {text, "x" + text}, true);
    node.name = text;
    // graph_node puts "main." before the name; the bare text replaces that, so the field begins
    // with the special characters.
    node.relation = text;
    node.diagnostics = {text};
    document.nodes.push_back(std::move(node));
  }
  // The edge repeats two of the ids, which puts the same texts into the edge list as well.
  document.node_edges.push_back({document.nodes[0].id, document.nodes[1].id, nuv_lineage::exports::EdgeSource::Sql});
  return document;
}

// The plain compact JSON, without the escaping for a script block. It is what a parsed block must
// give back, and what graph.json holds on disk.
std::string compact(const nuv_lineage::exports::GraphDocument& document) {
  std::string out;
  document.append_compact_json(out);
  return out;
}

// Checks a page in two ways: the number of closing script tags shows that no name has added one,
// and each block is then parsed and compared with its expected JSON. The caller gives the number
// of scripts the page should have.
void expect_blocks_whole(const std::string& page, const std::vector<std::pair<std::string_view, std::string>>& blocks,
                         std::size_t scripts) {
  EXPECT_EQ(count(page, "</script>"), scripts);
  for (const auto& [id, json] : blocks) {
    SCOPED_TRACE(id);
    const std::optional<std::string> held = element(page, id);
    // This and the ASSERT on the parse guard the dereferences below. On failure they leave this
    // helper but not the test that called it.
    ASSERT_TRUE(held);
    // Without a raw "<" the block can hold neither a closing tag nor the start of a comment, so
    // the HTML parser reads it to its real end.
    EXPECT_EQ(held->find('<'), std::string::npos);
    auto parsed = nuv_core::json::parse(*held);
    ASSERT_TRUE(parsed.has_value()) << *held;
    // Parsing undoes the escapes, so equal compact JSON means the names came through unchanged and
    // not merely harmless.
    EXPECT_EQ(nuv_core::json::to_compact(*parsed), json);
  }
}

TEST(LineagePage, HostileNamesStayInsideTheirBlocks) {
  const nuv_lineage::exports::GraphDocument document = hostile_document();
  const std::string selected = "</script><img src=x onerror=alert(1)>";
  const db::Dashboard dashboard = ds::recorded_dashboard();
  const std::string page = served(dashboard, document, selected);
  std::string overlay;
  dashboard.lineage_overlay_at(sample::snapshot_of(document), true, ds::at(0)).write(overlay);
  // The JSON writer quotes and escapes the selection, which gives the expected value of the third
  // block.
  nuv_core::json::Writer selection;
  selection.string(selected);
  expect_blocks_whole(page, {{"nuv-graph", compact(document)}, {"nuv-overlay", overlay}, {"nuv-selected", selection.take()}},
                      7);  // the six of the page and the dashboard script
  // The block can be made straight from the document or taken from a snapshot; both have to give
  // the same bytes.
  EXPECT_EQ(graph_block(document), sample::snapshot_of(document).graph_page_json());

  // The standalone page has neither overlay nor selection to check, just the graph, and three
  // scripts in all.
  const std::string offline = page::standalone_page(document);
  expect_blocks_whole(offline, {{"nuv-graph", compact(document)}}, 3);
}

// Covers both forms for use without the server: a single page that holds its graph, and a site of
// index.html with graph.json beside it.
TEST(OfflinePage, GoldenPageAndSite) {
  const nuv_lineage::exports::GraphDocument document = sample::document();
  const std::string single = page::standalone_page(document);
  nuv_testing::expect_golden("pages/lineage_offline.html", masked(single));
  // The process id keeps test processes that run at the same time apart. The directory is removed
  // first, in case an earlier process with that id left one behind.
  const fs::path dir = fs::temp_directory_path() / ("nuv-lineage-site-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  // Neither "a" nor "site" exists yet, so the export has to create the missing parent directories
  // as well.
  const auto paths = page::export_site(dir / "a" / "site", document);
  ASSERT_TRUE(paths.has_value()) << paths.error().message();
  EXPECT_EQ(*paths, (std::vector<fs::path>{dir / "a" / "site" / "index.html", dir / "a" / "site" / "graph.json"}));
  const std::string index = read((*paths)[0]);
  nuv_testing::expect_golden("pages/lineage_site_index.html", masked(index));
  nuv_testing::expect_golden("pages/lineage_site_graph.json", read((*paths)[1]));
  // A null document with a file name gives the page that loads its graph: its graph block is there
  // but empty. Its policy therefore allows connections to its own origin, while the standalone
  // page, with nothing to fetch, allows none.
  EXPECT_EQ(index, page::offline_page(nullptr, "graph.json"));
  EXPECT_EQ(element(index, "nuv-graph"), "");
  EXPECT_NE(single.find("connect-src 'none'"), std::string::npos);
  EXPECT_NE(index.find("connect-src 'self'"), std::string::npos);
  for (const std::string* page : {&single, &index}) {
    EXPECT_NE(page->find("<meta name=\"nuv-generation\" content=\"0\">"), std::string::npos);
    // A marker left in the page would mean that a part of the template wasn't filled in.
    EXPECT_EQ(page->find("__NUV_"), std::string::npos);
    EXPECT_EQ(page->find("id=\"lin-overlay\""), std::string::npos);
    EXPECT_EQ(page->find("id=\"lin-impact\""), std::string::npos);
    // These are the ways in which markup or a style sheet would pull in another resource. None may
    // occur, as the pages have to work with what they hold, apart from the site's own graph.json.
    for (const std::string_view outside : {" src=", " href=\"http", "url(", "@import", "<link"}) {
      EXPECT_EQ(page->find(outside), std::string::npos) << outside;
    }
  }
  // The site keeps the names' "<" as they are.
  const auto hostile = page::export_site(dir / "hostile", hostile_document());
  ASSERT_TRUE(hostile.has_value());
  // graph.json isn't embedded in HTML, so it needs no script escaping and must match the compact
  // JSON byte for byte.
  EXPECT_EQ(read(dir / "hostile" / "graph.json"), compact(hostile_document()));
  EXPECT_NE(read(dir / "hostile" / "graph.json").find("</script>"), std::string::npos);
  fs::remove_all(dir);
}

TEST(OfflinePage, AssetsHoldNoMarkerAndCannotCloseTheirElements) {
  for (const std::string_view asset : {assets::dagre_js(), assets::lineage_js(), assets::lineage_css(),
                                       assets::dashboard_css(), assets::state_css()}) {
    // End tags in HTML match in any letter case, so the search runs on a lowered copy. The cast to
    // unsigned char is needed because tolower isn't defined for negative values other than EOF.
    std::string lower(asset);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(lower.find("</script"), std::string::npos);
    EXPECT_EQ(lower.find("</style"), std::string::npos);
    EXPECT_EQ(asset.find("__NUV_"), std::string::npos);
  }
  // Pins the size of the layout library, so replacing it with a text of another length fails here
  // until the number is changed too.
  EXPECT_EQ(assets::dagre_js().size(), 97200U);
}

// Gives each test an empty directory of its own, named after the process and the test, and removes
// it afterwards. Tests can therefore count the entries in it to find a temporary file left behind.
class AtomicWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("nuv-atomic-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(AtomicWrite, ReplacesKeepsPermissionBitsAndLeavesNoTemporary) {
  const fs::path target = dir_ / "index.html";
  // The old text is longer than the new one, so writing over it without cutting it would leave a
  // tail. The stream is a temporary, closed at the end of the statement, so the file is complete
  // before its mode is changed.
  std::ofstream(target) << "an older and much longer page";
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  ASSERT_TRUE(page::write_atomically(target, "new").has_value());
  EXPECT_EQ(read(target), "new");
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  // The mask drops the file type and keeps the permission bits along with set-user-id,
  // set-group-id and sticky.
  EXPECT_EQ(info.st_mode & 07777, 0640U);
  // One entry, the target itself, so the temporary file is gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
  // A new file gets 0666 less the umask.
  const mode_t mask = ::umask(022);
  ASSERT_TRUE(page::write_atomically(dir_ / "fresh", "x").has_value());
  ::umask(mask);
  ASSERT_EQ(::stat((dir_ / "fresh").c_str(), &info), 0);
  // 0666 with the bits of 022 cleared is 0644. The umask belongs to the whole process, which is
  // why it was put back before this check.
  EXPECT_EQ(info.st_mode & 07777, 0644U);
}

// Exports into a directory that already holds a site and a file of another kind. The two files get
// different modes, neither of them the usual default, so keeping them can't be mistaken for
// creating new files.
TEST_F(AtomicWrite, ExportingOverASiteReplacesBothFilesAndKeepsTheirBits) {
  std::ofstream(dir_ / "graph.json") << "an older and much longer graph document";
  std::ofstream(dir_ / "index.html") << "old";
  std::ofstream(dir_ / "notes.txt") << "mine";
  ASSERT_EQ(::chmod((dir_ / "graph.json").c_str(), 0604), 0);
  ASSERT_EQ(::chmod((dir_ / "index.html").c_str(), 0600), 0);
  ASSERT_TRUE(page::export_site(dir_, nuv_lineage::exports::GraphDocument{}).has_value());
  // An empty document still writes all its lists, along with the schema version.
  EXPECT_EQ(read(dir_ / "graph.json"), R"({"schema_version":1,"nodes":[],"node_edges":[],"column_edges":[]})");
  EXPECT_EQ(read(dir_ / "index.html"), page::offline_page(nullptr, "graph.json"));
  EXPECT_EQ(read(dir_ / "notes.txt"), "mine");
  struct stat info {};
  ASSERT_EQ(::stat((dir_ / "graph.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0604U);
  ASSERT_EQ(::stat((dir_ / "index.html").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600U);
  // The two site files and notes.txt: nothing else was added, and nothing removed.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 3);
}

// A bare file name has an empty parent path, which must be taken as the current directory. The old
// working directory is put back before the ASSERT, so a failure can't leave the process inside a
// directory that TearDown removes.
TEST_F(AtomicWrite, APathWithoutADirectoryIsWrittenInTheWorkingDirectory) {
  const fs::path before = fs::current_path();
  fs::current_path(dir_);
  const auto written = page::write_atomically("plain.html", "here");
  fs::current_path(before);
  ASSERT_TRUE(written.has_value()) << written.error().message();
  EXPECT_EQ(read(dir_ / "plain.html"), "here");
}

TEST_F(AtomicWrite, FailuresLeaveTheOldFilesAlone) {
  // A directory in the way of the target: the rename fails and the temporary goes.
  fs::create_directories(dir_ / "taken" / "inside");
  EXPECT_FALSE(page::write_atomically(dir_ / "taken", "x").has_value());
  // The one entry is the directory "taken" itself; a temporary left by the failed rename would
  // make it two.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
  // A site whose graph.json can't be replaced writes no index.html either.
  fs::create_directories(dir_ / "site" / "graph.json" / "inside");
  // graph.json goes first, and its failure stops the export, so no new index.html appears beside
  // data that wasn't written.
  EXPECT_FALSE(page::export_site(dir_ / "site", nuv_lineage::exports::GraphDocument{}).has_value());
  EXPECT_FALSE(fs::exists(dir_ / "site" / "index.html"));
  // A file where the site's directory should be.
  std::ofstream(dir_ / "file") << "x";
  // The path is a regular file, so the directory can't be made; the export reports the error and
  // leaves the file's content as it was.
  EXPECT_FALSE(page::export_site(dir_ / "file", nuv_lineage::exports::GraphDocument{}).has_value());
  EXPECT_EQ(read(dir_ / "file"), "x");
}

}  // namespace
}  // namespace nuv_web::lineage
