#include <nuv_provider_dbt/project/target.hpp>

#include <nuv_provider_dbt/executor/executor.hpp>

#include <nuv_testing/secret_fragments.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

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

// Every shape of location text a target may give, each on two hosts or files ({}): the stripped
// location names that host or file and nothing else, and holds no piece of the secret. This is the
// rule the target check's snippet applies inside dbt; the snippet's own table is in the doctor's
// end-to-end tests.
struct StripCase {
  std::string_view location;  // {} is the host or file
  std::string_view stripped;
  std::string_view secret = {};  // no piece of it may remain
  LocationKind kind = LocationKind::Address;
};

const StripCase k_strip_cases[] = {
    {"bob:secret@{}.example.com:5432/shop?sslmode=require", "{}.example.com:5432/shop", "secret"},
    {"{}.example.com", "{}.example.com"},
    {"{}.example.com?sslmode=require", "{}.example.com"},
    {"a@b@{}.example.com/x", "{}.example.com/x", "a@b"},
    // A password may hold '/', '?', '#', ';', '@' or percent escapes: it ends before the last '@'.
    {"user:s3cr3t/pw#1@{}", "{}", "s3cr3t/pw#1"},
    {"bob:pa?ss@{}/shop?sslmode=require", "{}/shop", "pa?ss"},
    {"bob:p@ss@{}:5432", "{}:5432", "p@ss"},
    {"bob:p%40ss%2Fx@{}", "{}", "p%40ss%2Fx"},
    {"bob:pw@old:5432#x@{}", "{}", "pw@old:5432#x"},  // the password may be "pw@old:5432#x"
    // Credential parameters go first, whatever their values hold, and all that follows them.
    {"{};password=se/cr@et", "{}", "se/cr@et"},
    {"{};PWD=se/cr@et;Encrypt=yes", "{}", "se/cr@et"},
    {"{}?sslmode=require&password=Zq9@Xy7", "{}", "Zq9@Xy7"},
    {"{};application_name=shop;token=t@k#n", "{}", "t@k#n"},
    {"{}?user=alice@corp&sslmode=require", "{}", "alice@corp"},
    // A URL keeps its scheme, host, port and path; the user part ends before the query.
    {"postgres://bob@{}.example.com/shop", "postgres://{}.example.com/shop", "bob"},
    {"postgresql://{}.example/shop?user=alice&password=Zq9@Xy7", "postgresql://{}.example/shop", "Zq9@Xy7"},
    {"postgres://bob:pa#ss@{}/shop", "postgres://{}/shop", "pa#ss"},
    {"postgres://bob:12;34@{}", "postgres://{}", "12;34"},
    {"postgres://alice:12/ab+c@{}:5432/shop", "postgres://{}:5432/shop", "12/ab+c"},
    {"postgres://alice:pa/ss#1@{}:5432/shop?sslmode=require", "postgres://{}:5432/shop", "pa/ss#1"},
    {"https://{}/path?x=a@b#frag", "https://{}/path"},
    {"postgres://[::{}]:5432/shop?application_name=a@b", "postgres://[::{}]:5432/shop"},
    // What a URL parser reads as host and port stays so: such a password must be percent-encoded.
    {"postgres://{}:12/34#x@db/shop", "postgres://{}:12/34"},
    // A file path is a path: an '@', '?' or ';' in a file name stays.
    {"d{}@x/wh.db", "d{}@x/wh.db", {}, LocationKind::File},
    {"/data/{};v2?@x.db", "/data/{};v2?@x.db", {}, LocationKind::File},
    {"/data/{}.db?password=a@b", "/data/{}.db", "a@b", LocationKind::File},
    {"md:{}?motherduck_token=t@k", "md:{}", "t@k", LocationKind::File},
    {"s3://key:s3cret@{}/wh.duckdb", "s3://{}/wh.duckdb", "s3cret", LocationKind::File},
};

std::string with_host(std::string_view pattern, std::string_view host) {
  std::string text(pattern);
  for (std::size_t at = text.find("{}"); at != std::string::npos; at = text.find("{}", at + host.size())) {
    text.replace(at, 2, host);
  }
  return text;
}

TEST(StripCredentials, KeepsOnlyTheLocationOfEveryShape) {
  for (const StripCase& c : k_strip_cases) {
    std::string first;
    for (const std::string_view host : {"db1", "db2"}) {
      const std::string location = with_host(c.location, host);
      SCOPED_TRACE(location);
      const std::string stripped = strip_credentials(location, c.kind);
      EXPECT_EQ(stripped, with_host(c.stripped, host));
      if (!c.secret.empty()) {
        for (const std::string& fragment : nuv_testing::secret_fragments(c.secret, 1)) {
          EXPECT_EQ(stripped.find(fragment), std::string::npos) << fragment;
        }
      }
      if (first.empty()) {
        first = stripped;
      } else {
        EXPECT_NE(stripped, first) << "two hosts are two locations";
      }
    }
  }
}

TEST(StripCredentials, LeavesNothingOfAUserPartAlone) {
  for (const std::string_view location : {"", "bob@", "postgres://alice@", "postgres://alice:pw@?sslmode=x"}) {
    SCOPED_TRACE(location);
    EXPECT_EQ(strip_credentials(location), "");
  }
}

// The snippet drops credential parameters with the same expression as `strip_credentials`.
TEST(StripCredentials, TheTargetCheckSnippetUsesTheSameParameterNames) {
  EXPECT_NE(nuv_provider_dbt::executor::k_target_check_snippet.find(k_credential_parameter), std::string_view::npos);
  EXPECT_NE(nuv_provider_dbt::executor::k_target_check_snippet.find(k_url_start), std::string_view::npos);
}

TEST(TargetParse, AFileLocationIsAPathMadeAbsolute) {
  const auto location_of = [](std::string_view location, bool is_path) {
    const std::string output =
        compiled_line(R"({\"nuv_target\": 1, \"name\": \"dev\", \"location\": \")" + std::string(location) +
                      R"(\", \"location_is_path\": )" + (is_path ? "true" : "false") + "}");
    auto identity = parse(output, "/work/proj");
    EXPECT_TRUE(identity.has_value()) << (identity ? "" : identity.error());
    return identity ? identity->location.value_or("(none)") : "(unparsed)";
  };
  EXPECT_EQ(location_of("dA@x/wh.db", true), "/work/proj/dA@x/wh.db");
  EXPECT_EQ(location_of("./data/../wh.db", true), "/work/proj/wh.db");
  EXPECT_EQ(location_of("/data/dA@x/wh.db", true), "/data/dA@x/wh.db");
  EXPECT_EQ(location_of(":memory:", true), ":memory:");
  EXPECT_EQ(location_of("md:shop", true), "md:shop");
  EXPECT_EQ(location_of("dA@x/wh.db", false), "x/wh.db");
}

}  // namespace
}  // namespace nuv_provider_dbt::target
