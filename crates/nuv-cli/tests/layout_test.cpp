// The command families' include rules, read from the sources: a header private to a family (under
// src/commands/<family>/) is included only by that family's own files and tests, a public header
// includes no private one, and what the families share includes none of them.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <string_view>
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
  fs::path file;               // relative to the module
  std::string target;          // the included path, as written
  std::string target_family;   // the family the included header belongs to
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
      if (!std::regex_search(line, match, k_include)) continue;
      const std::string target = match[2].str();
      const std::string_view marker = "commands/";
      found.push_back({fs::relative(entry.path(), k_module), target,
                       family_of(target.substr(target.find(marker) + marker.size())), match[1].str() == "\""});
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
      if (file.starts_with("include/")) {
        faults.push_back(file + ": a public header includes the private " + include.target);
      } else if (!file.starts_with("src/commands/")) {
        faults.push_back(file + ": the shell includes the private " + include.target);
      } else if (family_of(file.substr(std::string("src/commands/").size())) != include.target_family) {
        faults.push_back(file + ": includes another family's private " + include.target);
      }
    }
  }
  EXPECT_EQ(faults, std::vector<std::string>{});
}

TEST(Layout, SharedIncludesNoFamily) {
  std::vector<std::string> faults;
  for (const fs::path& root : {fs::path("src/commands/shared"), fs::path("include/nuv_cli/commands/shared")}) {
    for (const Include& include : includes_under(root)) {
      if (include.target_family != "shared") {
        faults.push_back(include.file.generic_string() + ": includes " + include.target);
      }
    }
  }
  EXPECT_EQ(faults, std::vector<std::string>{});
}

}  // namespace
