// Delta table versions over a probe that answers as told.

#include <nuv_provider_databricks/delta_versions.hpp>

#include <gtest/gtest.h>

namespace {

using namespace nuv_provider_databricks::delta_versions;
namespace probe = nuv_sdk::contracts::probe;

struct FakeProbe final : probe::RelationProbe {
  std::expected<std::vector<probe::ProbedSource>, nuv_sdk::error::ProviderError> answer;
  std::expected<std::vector<probe::ProbedSource>, nuv_sdk::error::ProviderError> probe(
      const probe::ProbeRequest&, const std::vector<nuv_sdk::contracts::changes::RequestedSource>&) const override {
    return answer;
  }
};

const std::vector<nuv_sdk::contracts::executor::RequestedNode> k_sources = {{"source.p.raw.a", "raw.a"},
                                                                            {"source.p.raw.b", "raw.b"}};

TEST(DeltaVersions, InfoNamesTheOneCapability) {
  const auto info = DeltaVersions(std::make_shared<FakeProbe>()).info();
  EXPECT_EQ(info.name, "databricks");
  EXPECT_EQ(info.version, "0.0.1");
  ASSERT_EQ(info.capabilities.size(), 1u);
  EXPECT_EQ(info.capabilities.begin()->name(), "delta_versions");
}

TEST(DeltaVersions, AFailingProbeWarnsOnceAndAnswersEverySource) {
  auto fake = std::make_shared<FakeProbe>();
  fake->answer = std::unexpected(nuv_sdk::error::ProviderError::failed("no warehouse"));
  std::vector<std::string> warnings;
  auto answers = DeltaVersions(fake).versions(k_sources, warnings);
  ASSERT_TRUE(answers.has_value());
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].ends_with("unless source freshness vouches for them: no warehouse"));
  ASSERT_EQ(answers->size(), 2u);
  for (const auto& [id, answer] : *answers) EXPECT_EQ(answer.reason, k_probe_failed_reason) << id;
}

TEST(DeltaVersions, VersionsFromTheHistoryStatementAndReasonsFromTheAnswers) {
  using Answer = probe::ProbeAnswer;
  const std::vector<nuv_sdk::contracts::executor::RequestedNode> sources = {
      {"source.p.raw.a", "raw.a"}, {"source.p.raw.b", "raw.b"}, {"source.p.raw.c", "raw.c"},
      {"source.p.raw.d", "raw.d"}, {"source.p.raw.e", "raw.e"}};
  auto fake = std::make_shared<FakeProbe>();
  fake->answer = std::vector<probe::ProbedSource>{
      {"source.p.raw.a", Answer{Answer::Rows{{{{"format", "delta"}}, {{"version", "12"}}}}}},
      {"source.p.raw.b", Answer{Answer::Unanswered{"dbt's adapter has no such relation"}}},
      {"source.p.raw.c", Answer{Answer::NotApplicable{"a view, not a table"}}},
      {"source.p.raw.d", Answer{Answer::Rows{{{{"format", "delta"}}, {}}}}},
  };
  std::vector<std::string> warnings;
  auto answers = DeltaVersions(fake).versions(sources, warnings);
  ASSERT_TRUE(answers.has_value());
  EXPECT_TRUE(warnings.empty());
  const std::map<std::string, VersionAnswer> want = {
      {"source.p.raw.a", {"12", ""}},
      {"source.p.raw.b", {std::nullopt, "dbt's adapter has no such relation"}},
      {"source.p.raw.c", {std::nullopt, "not a Delta table: a view, not a table"}},
      {"source.p.raw.d", {std::nullopt, "its table has no history"}},
      {"source.p.raw.e", {std::nullopt, "the probe gave no answer for it"}},
  };
  EXPECT_EQ(*answers, want);
}

}  // namespace
