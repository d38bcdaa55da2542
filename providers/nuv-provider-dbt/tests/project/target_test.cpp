#include <nuv_provider_dbt/project/target.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace nuv_provider_dbt::target {
namespace {

using nuv_core::state::TargetIdentity;

// One dbt JSON log line of the CompiledNode event whose compiled text is `compiled` (already
// escaped for JSON).
std::string compiled_line(std::string_view compiled) {
  return R"({"info":{"name":"CompiledNode","level":"info"},"data":{"compiled":")" + std::string(compiled) + "\"}}";
}

constexpr std::string_view k_target =
    R"({\"nuv_target\": 1, \"name\": \"dev\", \"profile\": \"shop\", \"type\": \"postgres\", \"location\": \"bob:secret@db.example.com:5432/shop?sslmode=require\", \"location_digest\": \"9f\", \"database\": \"shop\"})";

TEST(TargetParse, ReadsTheFirstCompiledNodeLine) {
  std::string output = "Running with dbt=1.9.0\nnot json {\n" +
                       std::string(R"({"info":{"name":"MainReportVersion"},"data":{}})") + "\r\n" +
                       compiled_line("\\n  " + std::string(k_target) + "  \\n\\n") + "\n" +
                       compiled_line(R"({\"nuv_target\": 1, \"name\": \"other\"})");
  auto identity = parse(output);
  ASSERT_TRUE(identity.has_value()) << identity.error();
  TargetIdentity want{"dev", "shop", "postgres", "db.example.com:5432/shop", "9f", "shop"};
  EXPECT_EQ(*identity, want);
}

struct ParseCase {
  std::string_view name;
  std::string output;
  std::string error;  // empty: parses
  std::optional<TargetIdentity> identity = std::nullopt;
};

TEST(TargetParse, FailuresAndAbsentFields) {
  const ParseCase cases[] = {
      {"no lines", "", "dbt printed no compiled query"},
      {"no compiled line", R"({"info":{"name":"Other"}})", "dbt printed no compiled query"},
      {"compiled is a number, later line ignored",
       R"({"info":{"name":"CompiledNode"},"data":{"compiled":5}})" "\n" + compiled_line(k_target),
       "dbt printed no compiled query"},
      {"first line decides even when not the target", compiled_line("select 1") + "\n" + compiled_line(k_target),
       "unreadable target: expected value at line 1 column 1"},
      {"marker 2", compiled_line(R"({\"nuv_target\": 2, \"name\": \"dev\"})"), "the compiled query isn't NUV's target check"},
      {"marker text", compiled_line(R"({\"nuv_target\": \"1\", \"name\": \"dev\"})"), "the compiled query isn't NUV's target check"},
      {"marker float", compiled_line(R"({\"nuv_target\": 1.0, \"name\": \"dev\"})"), "the compiled query isn't NUV's target check"},
      {"no marker", compiled_line(R"({\"name\": \"dev\"})"), "the compiled query isn't NUV's target check"},
      {"not an object", compiled_line("[1]"), "the compiled query isn't NUV's target check"},
      {"empty name", compiled_line(R"({\"nuv_target\": 1, \"name\": \"\"})"), "dbt's target has no name"},
      {"null name", compiled_line(R"({\"nuv_target\": 1, \"name\": null})"), "dbt's target has no name"},
      {"empty and odd optional fields, user-only location",
       compiled_line(R"({\"nuv_target\": 1, \"name\": \"ci\", \"profile\": \"\", \"type\": 3, \"location\": \"bob@\", \"database\": null})"),
       "", TargetIdentity{"ci", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto identity = parse(c.output);
    if (c.error.empty()) {
      ASSERT_TRUE(identity.has_value()) << identity.error();
      EXPECT_EQ(*identity, *c.identity);
    } else {
      ASSERT_FALSE(identity.has_value());
      EXPECT_EQ(identity.error(), c.error);
    }
  }
}

struct StripCase {
  std::string_view location;
  std::string_view stripped;
};

const StripCase k_strip_cases[] = {
    {"bob:secret@db.example.com:5432/shop?sslmode=require", "db.example.com:5432/shop"},
    {"db.example.com", "db.example.com"},
    {"db.example.com?sslmode=require", "db.example.com"},
    {"bob@", ""},
    {"a@b@db.example.com/x", "db.example.com/x"},
    {"postgres://bob@db.example.com/shop", "db.example.com/shop"},
    {"", ""},
    // A password may hold '/', '?', '#', ';', '@' or percent escapes: it ends before the last '@'.
    {"user:s3cr3t/pw#1@db1", "db1"},
    {"postgres://bob:pa#ss@db/shop", "db/shop"},
    {"bob:pa?ss@db/shop?sslmode=require", "db/shop"},
    {"postgres://bob:12;34@db", "db"},
    {"bob:p@ss@db:5432", "db:5432"},
    {"bob:p%40ss%2Fx@db", "db"},
    {"bob:pw@db:5432#x@y", "y"},  // the password may be "pw@db:5432#x"
    // An '@' among the options can't be told from one in a password: what follows it is kept.
    {"host;password=x@y", "y"},
    {"https://host/path?x=a@b", "b"},
};

TEST(StripCredentials, KeepsOnlyTheHostPart) {
  for (const StripCase& c : k_strip_cases) {
    SCOPED_TRACE(c.location);
    EXPECT_EQ(strip_credentials(c.location), c.stripped);
  }
}

}  // namespace
}  // namespace nuv_provider_dbt::target
