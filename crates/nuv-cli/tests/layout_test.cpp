// The command families' include rules, read from the sources: a header private to a family (under
// src/commands/<family>/) is included only by that family's own files and tests, a public header
// includes no private one, and the families' public includes of each other form no cycle.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path k_module = NUV_MODULE_DIR;

// The family of a path below `commands/`: its first folder, or "(top)" for the files beside them.
std::string family_of(const std::string& below_commands) {
  const std::size_t slash = below_commands.find('/');
  return slash == std::string::npos ? "(top)" : below_commands.substr(0, slash);
}

struct Include {
  fs::path file;        // relative to the module
  std::string target;   // the included path, as written
  bool is_private = false;
};

std::vector<Include> includes_under(const fs::path& root) {
  static const std::regex k_include(R"re(^#include\s+([<"])(nuv_cli/commands/[^>"]+|commands/[^>"]+)[>"])re");
  std::vector<Include> found;
  for (const auto& entry : fs::recursive_directory_iterator(k_module / root)) {
    if (!entry.is_regular_file()) continue;
    const std::string extension = entry.path().extension().string();
    if (extension != ".cpp" && extension != ".hpp") continue;
    std::ifstream in(entry.path());
    std::string line;
    std::smatch match;
    while (std::getline(in, line)) {
      if (std::regex_search(line, match, k_include)) {
        found.push_back({fs::relative(entry.path(), k_module), match[2].str(), match[1].str() == "\""});
      }
    }
  }
  return found;
}

TEST(Layout, PrivateHeadersStayInTheirFamily) {
  std::vector<std::string> faults;
  for (const fs::path& root : {fs::path("src"), fs::path("include")}) {
    for (const Include& include : includes_under(root)) {
      if (!include.is_private) continue;
      const std::string file = include.file.generic_string();
      const std::string wanted = family_of(include.target.substr(std::string("commands/").size()));
      if (file.starts_with("include/")) {
        faults.push_back(file + ": a public header includes the private " + include.target);
      } else if (!file.starts_with("src/commands/")) {
        faults.push_back(file + ": the shell includes the private " + include.target);
      } else if (family_of(file.substr(std::string("src/commands/").size())) != wanted) {
        faults.push_back(file + ": includes another family's private " + include.target);
      }
    }
  }
  EXPECT_EQ(faults, std::vector<std::string>{});
}

TEST(Layout, FamiliesDependOneWay) {
  std::map<std::string, std::set<std::string>> uses;
  for (const fs::path& root : {fs::path("src/commands"), fs::path("include/nuv_cli/commands")}) {
    for (const Include& include : includes_under(root)) {
      if (include.is_private) continue;
      const std::string file = include.file.generic_string();
      const std::string prefix = file.starts_with("src/") ? "src/commands/" : "include/nuv_cli/commands/";
      const std::string from = family_of(file.substr(prefix.size()));
      const std::string to = family_of(include.target.substr(std::string("nuv_cli/commands/").size()));
      if (from != to && to != "shared" && to != "(top)" && from != "(top)") uses[from].insert(to);
    }
  }
  // Depth-first search for a cycle, with an explicit stack of (family, next neighbour).
  std::map<std::string, int> state;  // 1 on the current path, 2 done
  for (const auto& [start, ignored] : uses) {
    if (state[start] != 0) continue;
    std::vector<std::pair<std::string, std::set<std::string>::const_iterator>> path;
    path.emplace_back(start, uses[start].cbegin());
    state[start] = 1;
    while (!path.empty()) {
      auto& [family, next] = path.back();
      if (next == uses[family].cend()) {
        state[family] = 2;
        path.pop_back();
        continue;
      }
      const std::string neighbour = *next++;
      ASSERT_NE(state[neighbour], 1) << family << " and " << neighbour << " include each other's headers";
      if (state[neighbour] == 0) {
        state[neighbour] = 1;
        path.emplace_back(neighbour, uses[neighbour].cbegin());
      }
    }
  }
}

}  // namespace
