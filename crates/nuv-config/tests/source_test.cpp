/*
 * Pins how the origin of a setting is shown to people and written as JSON, from built-in defaults
 * to command-line flags. The two forms part ways on a path that is not valid UTF-8: the text form
 * still gives a result, the JSON form an error. The ordering of file kinds and the lookup of a
 * source's file are checked as well.
 */
#include <nuv_config/source.hpp>

#include <nuv_core/json/writer.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>
#include <vector>

namespace nuv_config::source {
namespace {

struct SourceCase {
  Source source;
  std::string_view text;
  std::string_view json;
};

const SourceCase k_cases[] = {
    {Source{Default{}}, "default", R"({"layer":"default"})"},
    {Source{File{FileKind::User, "/home/a/.config/nuv/config.toml"}}, "user file /home/a/.config/nuv/config.toml",
     R"({"layer":"file","kind":"user","path":"/home/a/.config/nuv/config.toml"})"},
    {Source{Profile{"ci", FileKind::Project, "/work/shop/nuv.toml"}},
     "profile `ci` in project file /work/shop/nuv.toml",
     R"({"layer":"profile","name":"ci","kind":"project","path":"/work/shop/nuv.toml"})"},
    {Source{Env{"NUV__OUTPUT__WIDTH"}}, "environment NUV__OUTPUT__WIDTH",
     R"({"layer":"env","var":"NUV__OUTPUT__WIDTH"})"},
    {Source{Flag{"--width"}}, "flag --width", R"({"layer":"flag","flag":"--width"})"},
};

TEST(Source, TextAndJson) {
  for (const SourceCase& c : k_cases) {
    EXPECT_EQ(to_string(c.source), c.text);
    auto json = to_json(c.source);
    ASSERT_TRUE(json) << json.error();
    // Comparing compact text pins the order of the members, not just their values.
    EXPECT_EQ(nuv_core::json::to_compact(*json), c.json);
  }
}

TEST(Source, PathThatIsNotUtf8) {
  // The byte 0xff never occurs in UTF-8. The text shows U+FFFD in its place.
  const Source source{File{FileKind::Local, "/w/\xff/local.toml"}};
  EXPECT_EQ(to_string(source), "local file /w/\ufffd/local.toml");
  auto json = to_json(source);
  ASSERT_FALSE(json);
  EXPECT_EQ(json.error(), "path contains invalid UTF-8 characters");
}

TEST(Source, FileKindsSortInReadingOrder) {
  std::vector<FileKind> kinds = {FileKind::Local, FileKind::User, FileKind::Project};
  // Sorting uses `<` on FileKind, so reordering its values would break this.
  std::sort(kinds.begin(), kinds.end());
  EXPECT_EQ(kinds, (std::vector<FileKind>{FileKind::User, FileKind::Project, FileKind::Local}));
  EXPECT_EQ(file_of(Source{Profile{"ci", FileKind::Local, "/w/.nuv/local.toml"}}), "/w/.nuv/local.toml");
  EXPECT_EQ(file_of(Source{Env{"NUV__X"}}), std::nullopt);
}

}  // namespace
}  // namespace nuv_config::source
