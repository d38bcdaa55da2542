/*
 * Tests the step before merging, in which the configuration files are located, read and parsed. It
 * covers which files are listed and which are parsed, how profiles are split from the rest, which
 * paths are refused, and what a parse error may say. The last two tests feed in oversized keys and
 * expect an ordinary error back.
 */
#include <nuv_config/load.hpp>

#include "temp_tree.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <string_view>

namespace nuv_config::load {
namespace {

using nuv_config::testing::TempTree;
using source::FileKind;

TEST(ReadFiles, MissingProjectIsListedForTheWorkingDirectory) {
  TempTree tree;
  const std::filesystem::path user = tree.write("config.toml", "");
  Inputs inputs;
  inputs.user = user;
  // No project path is given, so the reader falls back to `nuv.toml` in this directory and lists
  // it as not found. The directory itself is not created here.
  inputs.cwd = tree.root() / "w";
  auto read = read_files(inputs);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->files, (std::vector<FileStatus>{{user, true, FileKind::User},
                                                  {tree.root() / "w/nuv.toml", false, FileKind::Project}}));
  // Missing files are listed but not parsed, so positions in `files` and `parsed` need not match.
  // An empty file does count as parsed.
  ASSERT_EQ(read->parsed.size(), 1u);
  EXPECT_TRUE(read->parsed[0].table.empty());
  EXPECT_EQ(read->parsed[0].profiles, std::nullopt);
}

TEST(ReadFiles, ProfilesAreTakenApart) {
  TempTree tree;
  Inputs inputs;
  inputs.project = tree.write("nuv.toml", "[profiles.dev]\n");
  inputs.local = tree.root() / ".nuv/local.toml";
  auto read = read_files(inputs);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->files, (std::vector<FileStatus>{{tree.root() / "nuv.toml", true, FileKind::Project},
                                                  {tree.root() / ".nuv/local.toml", false, FileKind::Local}}));
  ASSERT_EQ(read->parsed.size(), 1u);
  // The file's sole content is a profile, and that is moved out of the main table. An empty `dev`
  // table is kept, unlike the absent `profiles` key in the test above, which gives an empty
  // optional.
  EXPECT_TRUE(read->parsed[0].table.empty());
  EXPECT_EQ(read->parsed[0].profiles, (TomlTable{{"dev", TomlTable{}}}));
}

TEST(ReadFiles, DirectoryIsUnreadable) {
  TempTree tree;
  Inputs inputs;
  inputs.user = tree.mkdir("config.toml");
  auto read = read_files(inputs);
  ASSERT_FALSE(read);
  EXPECT_EQ(error::to_string(read.error()),
            "cannot read " + inputs.user->string() + ": it is a directory, not a regular file");
}

TEST(ReadFiles, FifoIsUnreadable) {
  TempTree tree;
  Inputs inputs;
  inputs.local = tree.root() / "local.toml";
  // Opening a FIFO for reading normally blocks until something writes to it, and nothing does
  // here. A reader that opened it like a regular file would hang the test.
  ASSERT_EQ(::mkfifo(inputs.local->c_str(), 0600), 0);
  auto read = read_files(inputs);
  ASSERT_FALSE(read);
  EXPECT_EQ(error::to_string(read.error()),
            "cannot read " + inputs.local->string() + ": it is a FIFO, not a regular file");
}

struct ParseCase {
  std::string_view name;
  std::string_view text;
  std::string_view message;
};

// The reader's own words survive; whatever it quoted from the file does not.
const ParseCase k_parse_cases[] = {
    {"end of file", "a = ", "line 1, column 5: Error while parsing key-value pair: encountered end-of-file"},
    {"columns count characters", "a = \"\u00e9\u00e9\" hunter2",
     "line 1, column 10: Error while parsing key-value pair: expected a comment or whitespace"},
    {"second line", "a = 1\nb = tru", "line 2, column 8: Error while parsing boolean: encountered end-of-file"},
    {"redefined key", "password = 1\npassword = 2",
     "line 2, column 12: Error while parsing key-value pair: cannot redefine existing integer"},
    {"redefined table", "[hunter2]\n[hunter2]",
     "line 2, column 1: Error while parsing table header: cannot redefine existing table"},
    {"table over a value", "hunter2 = 1\n[hunter2]",
     "line 2, column 1: Error while parsing table header: cannot redefine existing integer as table"},
    {"too large", "x = 99999999999999999999",
     "line 1, column 25: Error while parsing decimal integer: the value is not representable in 64 bits"},
    {"unknown escape", "x = \"\\q\"", "line 1, column 7: Error while parsing string: unknown escape sequence"},
    {"date out of range", "x = 1979-13-01",
     "line 1, column 12: Error while parsing date: expected month between 1 and 12 (inclusive)"},
    {"fixed quotes kept", "x = [1 2]", "line 1, column 8: Error while parsing array: expected comma or closing ']'"},
};

TEST(ReadFiles, ParseMessages) {
  TempTree tree;
  for (const ParseCase& c : k_parse_cases) {
    SCOPED_TRACE(c.name);
    Inputs inputs;
    inputs.project = tree.write("nuv.toml", c.text);
    auto read = read_files(inputs);
    ASSERT_FALSE(read);
    // Checked first because `std::get` throws if the error holds another kind.
    ASSERT_EQ(read.error().kind(), error::ConfigErrorKind::Parse);
    // Columns count characters, not bytes. In the row with two `é`, the stray word starts at
    // column 10, where a byte count would give 12.
    EXPECT_EQ(std::get<error::Parse>(read.error().detail).message, c.message);
    // Rows put `hunter2` where a parser tends to quote its input, such as a table name or stray
    // text after a value.
    EXPECT_EQ(error::to_string(read.error()).find("hunter2"), std::string::npos);
  }
}

TEST(ReadFiles, DeeplyDottedKeysAreRefusedNotFatal) {
  TempTree tree;
  std::string text;
  for (int segment = 0; segment < 50000; ++segment) text += "a.";
  text += "b = 1";
  Inputs inputs;
  inputs.project = tree.write("nuv.toml", text);
  auto read = read_files(inputs);
  ASSERT_FALSE(read);
  // Each `a.` takes two columns, so dot number n sits at column 2n. The first dot over the limit
  // is number 4097, at column 8194.
  EXPECT_EQ(std::get<error::Parse>(read.error().detail).message,
            "line 1, column 8194: more than 4096 dotted key segments and dots outside strings");
}

TEST(ReadFiles, DeepNestingIsRefused) {
  TempTree tree;
  std::string text = "[";
  // 4090 segments need 4089 dots, which stays below the limit of 4096, so the text gets past that
  // check and meets the one on nesting.
  for (int segment = 0; segment < 4090; ++segment) text += segment == 0 ? "a" : ".a";
  text += "]\nb = 1\n";
  Inputs inputs;
  inputs.project = tree.write("nuv.toml", text);
  auto read = read_files(inputs);
  ASSERT_FALSE(read);
  const std::string message = std::get<error::Parse>(read.error().detail).message;
  // The exact column is left open; just the line and the reason are fixed.
  EXPECT_TRUE(message.starts_with("line 1, column ")) << message;
  EXPECT_TRUE(message.ends_with(": tables and arrays nest deeper than 128 levels")) << message;
}

}  // namespace
}  // namespace nuv_config::load
