// The rendered diagrams as the tools people feed them to read them: Graphviz's `dot` and the
// pinned mermaid parser under testing/mermaid-check. A test whose tool is not installed is skipped
// with the reason (scripts/install-deps installs both).
#include <nuv_erd/erd.hpp>

#include "sample_erd.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// A directory that lives as long as the object. The process id and test name in its path keep
// parallel test processes apart. It has to be created inside a running test, because
// current_test_info() is null outside one.
struct Scratch {
  Scratch() {
    dir = fs::temp_directory_path() / ("nuv-erd-check-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
  }
  ~Scratch() {
    // The error_code overload reports a failed removal instead of throwing, since an exception
    // leaving a destructor would end the program.
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  fs::path write(const std::string& name, const std::string& text) const {
    const fs::path path = dir / name;
    // The temporary stream is destroyed at the end of this statement, so the text is flushed and
    // the file closed before a tool opens it.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // A file that cannot be opened reads as an empty string.
  std::string read(const std::string& name) const {
    std::ifstream in(dir / name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  fs::path dir;
};

int run(const std::string& command) {
  // std::system returns a wait status, not an exit code: a command that exits with 3 gives 3 here,
  // and a shell ended by a signal gives -1.
  const int raw = std::system(command.c_str());
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

bool on_path(const std::string& program) { return run("command -v " + program + " >/dev/null 2>&1") == 0; }

// Counts matches that do not overlap, so "aa" is found twice in "aaaa". The part must not be
// empty, or the search would never move forward.
std::size_t count(const std::string& text, std::string_view part) {
  std::size_t found = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++found;
  return found;
}

void expect_dot_draws(const nuv_erd::Erd& erd) {
  // GTEST_SKIP returns from this helper only, so a test calling it should have nothing after the
  // call that needs the tool.
  if (!on_path("dot")) GTEST_SKIP() << "Graphviz `dot` is not installed (scripts/install-deps installs graphviz)";
  const Scratch scratch;
  const fs::path input = scratch.write("erd.dot", erd.to_dot());
  const int status = run("dot -Tsvg '" + input.string() + "' -o '" + (scratch.dir / "erd.svg").string() + "' 2>'" +
                         (scratch.dir / "err.txt").string() + "'");
  EXPECT_EQ(status, 0) << scratch.read("err.txt");
  // Graphviz can warn and still exit with 0, so any text on stderr fails the check too.
  EXPECT_EQ(scratch.read("err.txt"), "");
  const std::string svg = scratch.read("erd.svg");
  // A misspelt edge end would make Graphviz add a node of its own, which this count reveals. The
  // edge count holds only if both ends of each relationship are in the diagram, as the renderer
  // drops the others.
  EXPECT_EQ(count(svg, "class=\"node\""), erd.entities.size());
  EXPECT_EQ(count(svg, "class=\"edge\""), erd.relationships.size());
}

void expect_mermaid_parses(const nuv_erd::Erd& erd) {
  const char* source = std::getenv("NUV_SOURCE_DIR");
  // With the variable unset the path is relative, so the checker is looked up from the working
  // directory.
  const fs::path checker = fs::path(source == nullptr ? "" : source) / "testing/mermaid-check";
  if (!on_path("node") || !fs::exists(checker / "node_modules/mermaid/package.json")) {
    GTEST_SKIP() << "the mermaid checker is not installed (node, and `npm ci` in testing/mermaid-check)";
  }
  const Scratch scratch;
  const fs::path input = scratch.write("erd.mmd", erd.to_mermaid());
  const int status = run("node '" + (checker / "check.mjs").string() + "' --expect er '" + input.string() + "' 2>'" +
                         (scratch.dir / "err.txt").string() + "'");
  EXPECT_EQ(status, 0) << scratch.read("err.txt");
}

TEST(ErdExternalCheck, DotDrawsTheSample) { expect_dot_draws(nuv_erd::testing::sample_erd()); }

TEST(ErdExternalCheck, DotDrawsAwkwardNames) { expect_dot_draws(nuv_erd::testing::awkward_erd()); }

TEST(ErdExternalCheck, MermaidParsesTheSample) { expect_mermaid_parses(nuv_erd::testing::sample_erd()); }

TEST(ErdExternalCheck, MermaidParsesAwkwardNames) { expect_mermaid_parses(nuv_erd::testing::awkward_erd()); }

// Needs no outside tool, so it runs even where the other checks are skipped.
TEST(ErdExternalCheck, AwkwardNamesPrintNoControlCharacters) {
  const nuv_erd::Erd erd = nuv_erd::testing::awkward_erd();
  for (const std::string& text : {erd.to_mermaid(), erd.to_dot(), erd.to_json()}) {
    for (std::size_t at = 0; at < text.size(); ++at) {
      // Plain char may be signed, and bytes from 0x80 up would then be negative and pass for
      // control characters below 0x20.
      const auto byte = static_cast<unsigned char>(text[at]);
      EXPECT_FALSE((byte < 0x20 && byte != '\n') || byte == 0x7F) << "byte " << int(byte) << " at " << at;
      // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
      EXPECT_FALSE(byte == 0xC2 && at + 1 < text.size() && static_cast<unsigned char>(text[at + 1]) <= 0x9F)
          << "a C1 control at " << at;
    }
  }
}

}  // namespace
