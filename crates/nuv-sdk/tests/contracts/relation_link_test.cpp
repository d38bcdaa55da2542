/*
 * Covers the way from a relation's name to a warehouse link, or to the sentence that says why
 * there is none. A dotted name is split into parts, a part is percent-encoded as one segment of a
 * URL, and a refusal is worded by to_string. RelationLinkFields then flattens the link or the
 * reason into JSON members. Errors of the split and the encoding start with "has", so they read on
 * from the name put before them.
 */
#include <nuv_sdk/contracts/relation_link.hpp>

#include <gtest/gtest.h>

namespace nuv_sdk::contracts::relation_link {
namespace {

using Parts = std::vector<std::string>;

TEST(SplitRelation, ReadsDottedAndQuotedNames) {
  struct SplitCase {
    std::string_view text;
    Parts want;
  };
  // Whitespace around a part is dropped, the wide space U+3000 included, while dots and spaces
  // inside backquotes belong to the part. A doubled backquote stands for one, so "`a``b`.c" gives
  // "a`b" and "c". A byte that isn't UTF-8 becomes U+FFFD and doesn't fail the split.
  const SplitCase cases[] = {
      {"main.shop.orders", {"main", "shop", "orders"}},
      {"  main .\tshop\u3000.  orders ", {"main", "shop", "orders"}},
      {"`my.catalog`.shop.orders", {"my.catalog", "shop", "orders"}},
      {"`a``b`.c", {"a`b", "c"}},
      {"`with space` . x", {"with space", "x"}},
      {"caf\xc3\xa9", {"caf\xc3\xa9"}},
      {"bad\xff", {"bad\uFFFD"}},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.text);
    std::expected<Parts, std::string> parts = split_relation(c.text, U'`');
    ASSERT_TRUE(parts.has_value()) << parts.error();
    EXPECT_EQ(*parts, c.want);
  }
}

TEST(SplitRelation, RefusesWithAReasonThatFollowsTheName) {
  struct BadCase {
    std::string_view text;
    std::string_view reason;
  };
  const std::string_view separated = "has text that isn't separated by `.` (whitespace or text after a quoted name)";
  // A part may not be empty at the start, in the middle or at the end, nor as a pair of quotes
  // with nothing inside. A quote opens a quoted name only at the start of a part, so "a`b" is
  // refused.
  const BadCase cases[] = {
      {"", "has an empty name"},
      {"   ", "has an empty name"},
      {"a.b.", "has an empty name"},
      {"a..b", "has an empty name"},
      {".a", "has an empty name"},
      {"``.a", "has an empty name"},
      {"two words.x", separated},
      {"`q`x", separated},
      {"`open.x", "has a quote that isn't closed"},
      {"a`b", "has a quote inside an unquoted name"},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.text);
    std::expected<Parts, std::string> parts = split_relation(c.text, U'`');
    ASSERT_FALSE(parts.has_value());
    EXPECT_EQ(parts.error(), c.reason);
  }
}

TEST(PathSegment, EncodesAllButUnreservedBytes) {
  EXPECT_EQ(path_segment("aZ09-._~"), "aZ09-._~");
  // An unescaped `/` would make two segments of one name. Encoding goes byte by byte, so `é`, C3
  // A9 in UTF-8, becomes `%C3%A9`.
  EXPECT_EQ(path_segment("a b/c"), "a%20b%2Fc");
  EXPECT_EQ(path_segment("caf\xc3\xa9"), "caf%C3%A9");
  EXPECT_EQ(path_segment("..."), "...");
  // `.` and `..` consist of unreserved characters, so encoding leaves them as they are, and a URL
  // parser would take them as steps in the path. `...` has no such meaning and passes above.
  for (std::string_view part : {"", ".", ".."}) {
    SCOPED_TRACE(part);
    EXPECT_EQ(path_segment(part).error(), "has a name, `" + std::string(part) + "`, that can't be one segment of a link");
  }
}

TEST(NoRelationLinkText, WordsEveryReason) {
  struct TextCase {
    NoRelationLink reason;
    std::string_view text;
  };
  // WrongPartCount holds the parts found, the parts needed and the name. Of the counts 0, 1 and 2,
  // only 1 takes the singular "part".
  const TextCase cases[] = {
      {{UnsupportedTarget{"postgres"}}, "no warehouse link for `postgres` targets"},
      {{UnsupportedTarget{std::nullopt}}, "no warehouse link: the project doesn't name its warehouses"},
      {{NotConfigured{"workspace_url"}}, "no warehouse link: `workspace_url` isn't configured"},
      {{BadSetting{"workspace_url", "isn't an https URL"}}, "no warehouse link: `workspace_url` isn't an https URL"},
      {{WrongPartCount{1, 3, "orders"}}, "no warehouse link: orders has 1 part, and a link needs 3"},
      {{WrongPartCount{0, 3, ""}}, "no warehouse link:  has 0 parts, and a link needs 3"},
      {{WrongPartCount{2, 3, "shop.orders"}}, "no warehouse link: shop.orders has 2 parts, and a link needs 3"},
      {{UnlinkableName{"a..b", "has an empty name"}}, "no warehouse link: a..b has an empty name"},
      {{NoLinks{"dbt"}}, "no warehouse link: the `dbt` provider doesn't offer links"},
      {{NoRelation{}}, "no warehouse link: it builds no relation"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(to_string(c.reason), c.text);
  }
}

TEST(RelationLinkFields, FlattenALinkOrItsReason) {
  // write_json_members writes members without braces, so the helper opens and closes the object
  // around them.
  auto json_of = [](const RelationLinkFields& fields) {
    nuv_core::json::Writer out;
    out.begin_object();
    write_json_members(out, fields);
    out.end_object();
    return out.take();
  };
  const RelationLinkFields linked = RelationLinkFields::from(RelationLink{"https://x/explore/data/a/b/c", "Open in Catalog Explorer"});
  EXPECT_EQ(json_of(linked), R"({"relation_url":"https://x/explore/data/a/b/c","relation_url_label":"Open in Catalog Explorer"})");
  // A reason replaces both link members, and they are left out rather than written as null.
  const RelationLinkFields missing =
      RelationLinkFields::from(std::unexpected(NoRelationLink{NoRelation{}}));
  EXPECT_EQ(missing.relation_url, std::nullopt);
  EXPECT_EQ(json_of(missing), R"({"relation_url_unavailable":"no warehouse link: it builds no relation"})");
}

}  // namespace
}  // namespace nuv_sdk::contracts::relation_link
