// Checks that the TOML reader accepts exactly the documents Python's standard tomllib accepts,
// over a set of valid and invalid documents chosen around the corners of the TOML grammar.
// Two differences are TOML rules rather than reader bugs, and the Python side applies them:
// integers must fit in 64 bits (tomllib allows any size) and a leading byte order mark is
// allowed (tomllib refuses it). The reader's depth limit is tested in read_files_test.cpp.

#include <nuv_config/load.hpp>

#include "temp_tree.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace nuv_config::load {
namespace {

using nuv_config::testing::TempTree;

// Rows carry no expected result, since Python supplies it at run time; a new document can go
// anywhere in the list. Neighbouring literals without a comma form one document. The byte order
// mark is split from `a = 1` on purpose: in a single literal the `a` would be read as another hex
// digit of `\xbf`.
const std::string_view k_documents[] = {
    "",
    "# only a comment\n",
    "a = 1",
    "a = ",
    "a = 1\na = 2",
    "a.b = 1\na.b.c = 2",
    "[a]\nb=1\n[a]\nc=2",
    "[a.b]\n[a]\nc=1",
    "[a]\n[a.b]\n[a]",
    "a = {b = 1}\n[a]\nc = 2",
    "a = {b = 1}\na.c = 2",
    "[[a]]\n[a]",
    "a = [1, \"x\"]",
    "a = [1,]",
    "a = [,]",
    "a = {b=1,}",
    "a = {\nb=1}",
    "a = \"\"\"\nx\"\"\"",
    "a = '''x''''",
    "a = '''x'''''",
    "a = \"\"\"x\"\"\"\"",
    "a = \"\"\"x\"\"\"\"\"",
    "a = 0x_1",
    "a = 1__0",
    "a = 01",
    "a = +0x1",
    "a = 1e",
    "a = .1",
    "a = 1.",
    "a = -nan",
    "a = +inf",
    "a = 1979-05-27 07:32:00",
    "a = 1979-05-27T07:32",
    "a = 1979-02-30",
    "a = 1979-02-29",
    "a = 2000-02-29",
    "a = 1979-05-27T24:00:00",
    "a = 07:32:00.",
    "a = 1979-05-27T07:32:00+25:00",
    "a = 1979-05-27T07:32:00.123456789-07:00",
    "a = \"\\u00e9\"",
    "a = \"\\UFFFFFFFF\"",
    "a = \"\\e\"",
    "a = \"\\x41\"",
    "a = \"\x7f\"",
    "a = \"\t\"",
    "a = \"x\r\"",
    "\"\" = 1",
    "'' = 1",
    "[\"\"]",
    "[ a . b ]\nc=1",
    "a . b = 1",
    "a = true\n[a.b]",
    "# c\x01",
    "# c\x7f",
    "a = 1 # \t ok",
    "a = 9223372036854775807",
    "a = 9223372036854775808",
    "a = -9223372036854775808",
    "a = -9223372036854775809",
    "a = 0o8",
    "a = 0b2",
    "a = 1_000.0_1",
    "a = 1e1_0",
    "a = \"x\" b = 1",
    "a=1\r\nb=2",
    "a=1\rb=2",
    "[a]]\n",
    "[[a]\n",
    "a = [[1,2],[3]]",
    "x.y = 1\n[x]\nz=1",
    "[x]\ny.z=1\n[x.y]",
    "[x.y]\n[x]\ny.w=1",
    "a = 1979-05-27T07:32:00Z\nb = 1979-05-27t07:32:00z",
    "a = 00:00:60",
    "a = 1979-5-27",
    "a = -0.0",
    "a = 1E+2",
    "a = 'x\ny'",
    "a = \"\"\"\\\n  x\"\"\"",
    "a = \"\"\"x\\   y\"\"\"",
    "a = [\n1,\n# c\n2,\n]",
    "a = {}",
    "[tbl]\n[tbl.sub]\n[tbl]",
    "a.b = 1\n[a]",
    "[a]\nb.c = 1\n[a.b]",
    "[[a.b]]\n[a]\nb = 1",
    "a = [{b=1}]\n[[a]]",
    "[a]\nb=1\n[[a]]",
    "=1",
    "a = \"\\u0000\"",
    "a = inf\nb = nan",
    "a = \"\\ud800\"",
    "a = \"\\U0010FFFF\"",
    "a = \"\\U00110000\"",
    "a\f= 1",
    "\u00e9 = 1",
    "\"\u00e9\" = 1",
    "a = {a=1, a=2}",
    "a = {a.b=1, a.c=2}",
    "a = {a.b=1, a=2}",
    "[a]\nb = [1]\n[[a.b]]",
    "a = \"\\",
    "a = \"\"\"",
    "a = '''",
    "a = \"x\" # \x00",
    "a = 0x",
    "a = 1_",
    "a = _1",
    "a = 1.e2",
    "a = 1e2.3",
    "a = -0x1",
    "a = 00",
    "a = tRue",
    "1.2 = 3",
    "['a'.\"b\".c]",
    "a = 2024-01-01T00:00:00+00",
    "x = 3._4",
    "x = 0b1_1",
    "\xef\xbb\xbf"
    "a = 1",
    "a = \"\xff\"",
    "version = 1\n[output]\nformat = \"json\"\nwidth = 100\n[providers.w]\nkind = \"dbt\"\n"
    "settings = { password = { secret = \"env:PW\" }, targets = [\"dev\", \"prod\"] }\n[profiles.ci.output]\nwidth = "
    "80\n",
};

// Prints one line per path, in argument order. The import stands outside the `try`, so a Python
// without tomllib exits with an error instead of printing zeros. Files are opened as bytes because
// text mode would turn the lone carriage return in `a=1\rb=2` into a line break and make it valid.
// `fits` walks nested values, so 9223372036854775807 passes and 9223372036854775808 is refused at
// any depth.
constexpr std::string_view k_python_check = R"(import sys, tomllib
def fits(value):
    stack = [value]
    while stack:
        item = stack.pop()
        if isinstance(item, bool):
            continue
        if isinstance(item, int) and not (-2**63 <= item < 2**63):
            return False
        if isinstance(item, dict):
            stack.extend(item.values())
        elif isinstance(item, list):
            stack.extend(item)
    return True
for path in sys.argv[1:]:
    try:
        text = open(path, 'rb').read().decode('utf-8')
        if text.startswith('\ufeff'):
            text = text[1:]
        accepted = fits(tomllib.loads(text))
    except Exception:
        accepted = False
    print('1' if accepted else '0')
)";

TEST(TomlCrossCheck, SameDocumentsAsPythonTomllib) {
  const std::filesystem::path python = "/usr/bin/python3";
  if (!std::filesystem::exists(python)) GTEST_SKIP() << "no " << python;
  TempTree tree;
  const std::filesystem::path script = tree.write("check.py", k_python_check);
  std::string command = python.string() + " " + script.string();
  // Entry i is the reader's answer for document i; the paths join the command in the same order,
  // which is what lets the two sides be matched by index.
  std::vector<bool> ours;
  for (std::size_t index = 0; index < std::size(k_documents); ++index) {
    const std::filesystem::path file = tree.write("doc" + std::to_string(index) + ".toml", k_documents[index]);
    command += " " + file.string();
    // A fresh Inputs with only `user` set makes each answer depend on a single document.
    Inputs inputs;
    inputs.user = file;
    ours.push_back(read_files(inputs).has_value());
  }
  // One interpreter run handles the whole list. Its error output is dropped, so a missing tomllib
  // shows up as a skip and not as a traceback.
  std::FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  while (std::size_t count = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, count);
  // The exit status is available only here, after the loop has read the output to its end.
  const int status = ::pclose(pipe);
  // Refused documents still print a line and leave the status at zero, so a failure here means
  // that the script itself could not run.
  if (status != 0 || output.empty()) GTEST_SKIP() << python << " has no tomllib (needs Python 3.11)";
  // Each answer takes two bytes, a digit and a newline, so document 3 has its digit at offset 6.
  // The size must be right before the loop indexes into the output.
  ASSERT_EQ(output.size(), 2 * std::size(k_documents)) << output;
  for (std::size_t index = 0; index < std::size(k_documents); ++index) {
    EXPECT_EQ(ours[index], output[2 * index] == '1') << "document " << index << ": «" << k_documents[index] << "»";
  }
}

}  // namespace
}  // namespace nuv_config::load
