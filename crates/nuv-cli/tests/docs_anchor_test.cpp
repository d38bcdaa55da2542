// Every `docs/<file>.md#<anchor>` the program prints must lead somewhere: the named file exists and
// has a heading with that anchor. The program's own sources are scanned for such references, so a
// new hint is checked as soon as it is written.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The anchor GitHub gives a heading: lower case; letters, digits, spaces, `-` and `_` kept, every
// other character dropped; spaces become `-`; a repeated anchor gets "-1", "-2", … appended.
std::set<std::string> heading_anchors(const std::string& markdown) {
  std::set<std::string> anchors;
  std::map<std::string, int> seen;
  std::istringstream lines(markdown);
  bool in_code = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("```")) in_code = !in_code;
    if (in_code || !line.starts_with('#')) continue;
    const std::size_t text_start = line.find_first_not_of('#');
    if (text_start == std::string::npos || text_start > 6 || line[text_start] != ' ') continue;
    std::string anchor;
    for (const char letter : line.substr(text_start + 1)) {
      const auto byte = static_cast<unsigned char>(letter);
      if (std::isalnum(byte) || letter == '-' || letter == '_' || byte >= 0x80) {
        anchor.push_back(static_cast<char>(std::tolower(byte)));
      } else if (letter == ' ') {
        anchor.push_back('-');
      }
    }
    const int repeats = seen[anchor]++;
    anchors.insert(repeats == 0 ? anchor : anchor + "-" + std::to_string(repeats));
  }
  return anchors;
}

TEST(HeadingAnchors, FollowGithubRules) {
  EXPECT_EQ(heading_anchors("# A `b` c\n## nuv doctor\n```\n# not a heading\n```\n### Where: it's (1.2)\n## nuv doctor\n"),
            (std::set<std::string>{"a-b-c", "nuv-doctor", "where-its-12", "nuv-doctor-1"}));
}

// The references in `text`: "docs/", a path ending in ".md", "#" and an anchor.
std::vector<std::string> references_in_text(std::string_view text) {
  const auto is_path_char = [](char letter) {
    return std::isalnum(static_cast<unsigned char>(letter)) || letter == '_' || letter == '.' || letter == '/' ||
           letter == '-';
  };
  const auto is_anchor_char = [](char letter) {
    return std::isalnum(static_cast<unsigned char>(letter)) || letter == '_' || letter == '-';
  };
  std::vector<std::string> found;
  for (std::size_t at = text.find("docs/"); at != std::string_view::npos; at = text.find("docs/", at + 1)) {
    std::size_t end = at + 5;
    while (end < text.size() && is_path_char(text[end])) ++end;
    if (end >= text.size() || text[end] != '#' || !text.substr(at, end - at).ends_with(".md")) continue;
    std::size_t anchor_end = end + 1;
    while (anchor_end < text.size() && is_anchor_char(text[anchor_end])) ++anchor_end;
    if (anchor_end > end + 1) found.emplace_back(text.substr(at, anchor_end - at));
  }
  return found;
}

TEST(ReferencesInText, FindsEachReference) {
  EXPECT_EQ(references_in_text("see docs/cli.md#nuv-doctor; docs/a/b.md#x_1. docs/none.md docs/cli.md#"),
            (std::vector<std::string>{"docs/cli.md#nuv-doctor", "docs/a/b.md#x_1"}));
}

// Each reference in the sources of the program (not its tests), with the file that holds it.
std::multimap<std::string, std::string> references_in(const fs::path& source_dir) {
  std::multimap<std::string, std::string> found;
  for (const char* root : {"crates", "providers"}) {
    for (const auto& entry : fs::recursive_directory_iterator(source_dir / root)) {
      const fs::path& path = entry.path();
      if (!entry.is_regular_file() || (path.extension() != ".cpp" && path.extension() != ".hpp")) continue;
      // Tests are left out by their place in the tree, whatever the tree's own path holds.
      const std::string relative = fs::relative(path, source_dir).string();
      if (relative.find("/tests/") != std::string::npos) continue;
      for (std::string& reference : references_in_text(read_file(path))) found.emplace(std::move(reference), relative);
    }
  }
  return found;
}

TEST(DocsAnchors, EveryReferenceTheProgramPrintsLeadsToAHeading) {
  const char* source_dir = std::getenv("NUV_SOURCE_DIR");
  if (source_dir == nullptr) GTEST_SKIP() << "NUV_SOURCE_DIR is not set";
  const std::multimap<std::string, std::string> references = references_in(source_dir);
  ASSERT_TRUE(references.contains("docs/cli.md#recovering-state"));
  ASSERT_TRUE(references.contains("docs/cli.md#where-source-versions-come-from"));
  std::map<std::string, std::set<std::string>> anchors_of;
  for (const auto& [reference, holder] : references) {
    const std::size_t hash = reference.find('#');
    const std::string file = reference.substr(0, hash);
    if (!anchors_of.contains(file)) anchors_of[file] = heading_anchors(read_file(fs::path(source_dir) / file));
    EXPECT_TRUE(anchors_of[file].contains(reference.substr(hash + 1))) << reference << " (in " << holder << ")";
  }
}

}  // namespace
