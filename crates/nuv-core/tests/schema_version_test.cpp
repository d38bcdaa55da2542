/*
 * Pins the JSON form of SchemaVersion in both directions. Writing is compared with one exact text.
 * Reading runs a table of texts, each naming either the value it must give or the kind of error,
 * and for some the message, that it must fail with.
 */
#include <nuv_core/schema_version.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace nuv_core {
namespace {

TEST(SchemaVersionJson, WritesMajorThenMinor) {
  json::Writer out;
  write_json(out, SchemaVersion{1, 2});
  EXPECT_EQ(out.text(), R"({"major":1,"minor":2})");
}

// With `want` set, `error` and `message` are ignored; without it the read must fail with `error`.
// An empty `message` leaves the wording unchecked.
struct ReadCase {
  std::string_view name;
  std::string_view text;
  std::optional<SchemaVersion> want;
  json::ErrorKind error = json::ErrorKind::Syntax;
  std::string_view message = "";
};

// 4294967296 is 2^32, one more than 32 unsigned bits can hold, so like -1 it is a whole number out
// of range and gives InvalidValue. 1.5 and "1" aren't whole numbers at all and give InvalidType.
const ReadCase k_read_cases[] = {
    {"both keys", R"({"major":1,"minor":2})", SchemaVersion{1, 2}},
    {"other keys ignored", R"({"minor":2,"extra":{"a":[1]},"major":1})", SchemaVersion{1, 2}},
    {"minor missing", R"({"major":1})", std::nullopt, json::ErrorKind::MissingField, "missing field `minor`"},
    {"major missing", R"({"minor":1})", std::nullopt, json::ErrorKind::MissingField, "missing field `major`"},
    {"major twice", R"({"major":1,"major":1,"minor":0})", std::nullopt, json::ErrorKind::DuplicateField,
     "duplicate field `major`"},
    {"negative", R"({"major":-1,"minor":0})", std::nullopt, json::ErrorKind::InvalidValue},
    {"too large", R"({"major":4294967296,"minor":0})", std::nullopt, json::ErrorKind::InvalidValue},
    {"fraction", R"({"major":1.5,"minor":0})", std::nullopt, json::ErrorKind::InvalidType},
    {"text", R"({"major":"1","minor":0})", std::nullopt, json::ErrorKind::InvalidType},
    {"no object", R"([1,2])", std::nullopt, json::ErrorKind::InvalidType},
};

TEST(SchemaVersionJson, Reads) {
  for (const ReadCase& c : k_read_cases) {
    SCOPED_TRACE(c.name);
    json::Cursor in(c.text);
    std::expected<SchemaVersion, json::ParseError> read = read_schema_version(in);
    if (c.want) {
      ASSERT_TRUE(read.has_value()) << to_string(read.error());
      EXPECT_EQ(*read, *c.want);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().kind, c.error);
      if (!c.message.empty()) {
        EXPECT_EQ(read.error().message, c.message);
      }
    }
  }
}

}  // namespace
}  // namespace nuv_core
