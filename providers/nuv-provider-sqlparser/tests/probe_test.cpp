// End to end: the nuv-lineage-probe program as the acceptance checks drive it.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

struct ProbeRun {
  int status = -1;
  std::string out;
};

std::string probe_path() {
  const char* build = std::getenv("NUV_BINARY_DIR");
  return std::string(build != nullptr ? build : ".") + "/tools/nuv-lineage-probe";
}

std::string quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Runs the probe with the arguments, the input on standard input; standard error is dropped.
ProbeRun run_probe(const std::string& arguments, const std::string& input = "") {
  const auto input_path = std::filesystem::temp_directory_path() / ("nuv-probe-input-" + std::to_string(::getpid()));
  std::ofstream(input_path, std::ios::binary) << input;
  const std::string command = quote(probe_path()) + " " + arguments + " < " + quote(input_path.string()) + " 2>/dev/null";
  ProbeRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  std::array<char, 4096> buffer{};
  std::size_t read = 0;
  while ((read = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) run.out.append(buffer.data(), read);
  const int status = ::pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::filesystem::remove(input_path);
  return run;
}

class Probe : public testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(probe_path())) GTEST_SKIP() << "no probe at " << probe_path();
  }
};

TEST_F(Probe, AnswersEachSubCommand) {
  struct Case {
    std::string arguments;
    std::string input;
    int status;
    std::string out;
  };
  const Case cases[] = {
      {"relation --dialect snowflake Analytics.Orders", "", 0, "[\"ANALYTICS\",\"ORDERS\"]\n"},
      {"relation --dialect postgres '\"Mixed\".t'", "", 0, "[\"Mixed\",\"t\"]\n"},
      {"column --dialect snowflake Order_Id", "", 0, "ORDER_ID\n"},
      {"version --dialect sparksql", "", 0, "nuvsql-0.0.1/spark/2\n"},
      {"digest abc", "", 0, "ce91dc5eec0139adf091900d225971d6ad246a845bad791b5693a9d0d55dd391\n"},
      {"digest", "", 0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"},
      {"parse --dialect postgres", "select a from t; insert into u select 1", 0,
       "{\"statements\":[{\"query\":true,\"sql\":\"SELECT a FROM t\"},{\"query\":false,\"sql\":\"INSERT into u select 1\"}]}\n"},
      {"parse --dialect postgres", "select 'open", 0,
       "{\"error\":\"sql parser error: Unterminated string literal at Line: 1, Column: 8\"}\n"},
      {"analyze --dialect postgres", "", 0,
       "{\"outputs\":[],\"row_inputs\":[],\"relations_read\":[],\"wildcard_relations\":[],\"row_digest\":\"\","
       "\"confidence\":\"unknown\",\"opaque\":true,\"diagnostics\":[\"expected exactly one SQL statement\"]}\n"},
  };
  for (const Case& c : cases) {
    const ProbeRun run = run_probe(c.arguments, c.input);
    EXPECT_EQ(run.status, c.status) << c.arguments;
    EXPECT_EQ(run.out, c.out) << c.arguments;
  }
}

TEST_F(Probe, RefusedNamesExitOneAndUsageErrorsTwo) {
  EXPECT_EQ(run_probe("relation --dialect postgres ''").status, 1);
  EXPECT_EQ(run_probe("relation --dialect postgres '1x'").status, 1);
  const std::string usage[] = {"",
                               "frobnicate",
                               "relation Analytics.Orders",
                               "relation --dialect mysql t",
                               "relation --dialect postgres",
                               "parse --dialect postgres --repeat 0",
                               "parse --dialect postgres --batch /nonexistent/file.json",
                               "analyze --dialect postgres --table nocolumns",
                               "analyze --dialect postgres --bogus"};
  for (const std::string& arguments : usage) EXPECT_EQ(run_probe(arguments).status, 2) << arguments;
}

TEST_F(Probe, BatchesAndTimesParsing) {
  const auto batch = std::filesystem::temp_directory_path() / ("nuv-probe-batch-" + std::to_string(::getpid()) + ".json");
  std::ofstream(batch) << R"([{"name":"m1","sql":"select 1"},{"name":"m2","sql":"select * from a.b"},"select"])";
  const ProbeRun parsed = run_probe("parse --dialect duckdb --time --repeat 3 --batch " + quote(batch.string()));
  EXPECT_EQ(parsed.status, 0);
  EXPECT_TRUE(parsed.out.starts_with("{\"statements\":[{\"query\":true,\"sql\":\"SELECT 1\"}]}\n"
                                     "{\"statements\":[{\"query\":true,\"sql\":\"SELECT * FROM a.b\"}]}\n"
                                     "{\"error\":"))
      << parsed.out;
  EXPECT_NE(parsed.out.find("\n{\"elapsed_ms\":"), std::string::npos) << parsed.out;

  std::ofstream(batch) << R"([{"name":"m1","sql":"select x from a.b"}])";
  const ProbeRun analyzed = run_probe("analyze --dialect postgres --table a.b=x,y --batch " + quote(batch.string()));
  EXPECT_EQ(analyzed.status, 0);
  EXPECT_TRUE(analyzed.out.starts_with("{\"name\":\"m1\",\"lineage\":{\"outputs\":")) << analyzed.out;
  EXPECT_NE(analyzed.out.find("\"relations_read\":[[\"a\",\"b\"]]"), std::string::npos) << analyzed.out;
  std::filesystem::remove(batch);
}

}  // namespace
