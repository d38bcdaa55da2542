// Delta table versions over a probe that answers as told.

#include <nuv_provider_databricks/delta_versions.hpp>

#include <nuv_core/log/hook.hpp>

#include <gtest/gtest.h>

#include <mutex>

namespace {

using namespace nuv_provider_databricks::delta_versions;
namespace probe = nuv_sdk::contracts::probe;
using Answer = probe::ProbeAnswer;
using Row = std::map<std::string, std::string>;
using nuv_sdk::contracts::changes::RequestedSource;

struct FakeProbe final : probe::RelationProbe {
  std::expected<std::vector<probe::ProbedSource>, nuv_sdk::error::ProviderError> answer;
  mutable std::vector<probe::ProbeRequest> requests;
  std::expected<std::vector<probe::ProbedSource>, nuv_sdk::error::ProviderError> probe(
      const probe::ProbeRequest& request, const std::vector<RequestedSource>&) const override {
    requests.push_back(request);
    return answer;
  }
};

nuv_core::state::DataVersion exact(std::string value) {
  return {std::move(value), nuv_core::state::Exactness::Exact, "delta_history"};
}

std::unexpected<std::string> no(std::string why) { return std::unexpected(std::move(why)); }

TEST(DeltaVersions, InfoNamesTheOneCapability) {
  const auto info = DeltaVersions(std::make_shared<FakeProbe>()).info();
  EXPECT_EQ(info.name, "databricks");
  EXPECT_EQ(info.version, "0.0.1");
  ASSERT_EQ(info.capabilities.size(), 1u);
  EXPECT_EQ(info.capabilities.begin()->name(), "delta_versions");
}

TEST(DeltaVersions, TheRequestProbesDeltaTablesWithDetailThenHistory) {
  auto built = request();
  ASSERT_TRUE(built.has_value()) << built.error().message;
  EXPECT_EQ(built->target(), (probe::ProbeTarget{{"table"}, "delta"}));
  const std::vector<probe::ProbeStatement> want = {{"DESCRIBE DETAIL {relation}", {"id", "format"}},
                                                   {"DESCRIBE HISTORY {relation} LIMIT 1", {"version", "timestamp"}}};
  EXPECT_EQ(built->statements(), want);
}

// The finding of one source and what it gives.
TEST(DeltaVersions, OneSourcesVersionFromItsFinding) {
  const Row history{{"version", "42"}, {"timestamp", "2026-12-01 10:00:00"}};
  const struct {
    const char* name;
    Answer answer;
    SourceVersion want;
  } cases[] = {
      {"detail and history", {Answer::Rows{{{{"id", "T"}, {"format", "delta"}}, history}}}, exact("T/42")},
      {"format in capitals", {Answer::Rows{{{{"id", "T"}, {"format", "DELTA"}}, history}}}, exact("T/42")},
      {"format mixed case", {Answer::Rows{{{{"id", "T"}, {"format", "Delta"}}, history}}}, exact("T/42")},
      {"texts trimmed", {Answer::Rows{{{{"id", " T "}, {"format", " delta\t"}}, {{"version", " 7 "}}}}}, exact("T/7")},
      {"iceberg", {Answer::Rows{{{{"id", "T"}, {"format", "iceberg"}}, history}}},
       no("not a Delta table: its format is iceberg")},
      {"no format", {Answer::Rows{{{{"id", "T"}}, history}}}, no("DESCRIBE DETAIL didn't report its format")},
      {"blank format", {Answer::Rows{{{{"id", "T"}, {"format", "  "}}, history}}},
       no("DESCRIBE DETAIL didn't report its format")},
      {"blank id", {Answer::Rows{{{{"id", " "}, {"format", "delta"}}, history}}},
       no("DESCRIBE DETAIL didn't report its table id")},
      {"no history row", {Answer::Rows{{{{"id", "T"}, {"format", "delta"}}}}},
       no("DESCRIBE HISTORY didn't report a version")},
      {"history without a version", {Answer::Rows{{{{"id", "T"}, {"format", "delta"}}, {{"timestamp", "x"}}}}},
       no("DESCRIBE HISTORY didn't report a version")},
      {"history without a timestamp", {Answer::Rows{{{{"id", "T"}, {"format", "delta"}}, {{"version", "3"}}}}},
       exact("T/3")},
      {"no rows at all", {Answer::Rows{}}, no("DESCRIBE DETAIL didn't report its format")},
      {"another kind", {Answer::NotApplicable{"it is a view"}}, no("not a Delta table: it is a view")},
      {"an error", {Answer::Unanswered{"dbt's adapter has no such relation"}}, no("dbt's adapter has no such relation")},
  };
  for (const auto& c : cases) EXPECT_EQ(version(c.answer), c.want) << c.name;
}

struct LoggedEvent {
  std::string target;
  std::string message;
  std::map<std::string, std::string> fields;
};
std::mutex g_logged_mutex;
std::vector<LoggedEvent> g_logged;

void keep_event(nuv_core::log::Level level, std::string_view target, std::string_view message,
                std::span<const nuv_core::log::Field> fields) {
  if (level != nuv_core::log::Level::Debug) return;
  LoggedEvent event{std::string(target), std::string(message), {}};
  for (const auto& field : fields) event.fields.emplace(field.name, field.value);
  std::lock_guard lock(g_logged_mutex);
  g_logged.push_back(std::move(event));
}

TEST(DeltaVersions, AVersionIsLoggedWithItsCommitTimeOrUnknown) {
  g_logged.clear();
  nuv_core::log::install(&keep_event);
  (void)version({Answer::Rows{{{{"id", "T"}, {"format", "delta"}}, {{"version", "3"}, {"timestamp", "noon"}}}}});
  (void)version({Answer::Rows{{{{"id", "U"}, {"format", "delta"}}, {{"version", "4"}}}}});
  nuv_core::log::install(nullptr);
  ASSERT_EQ(g_logged.size(), 2u);
  EXPECT_EQ(g_logged[0].target, "nuv_provider_databricks::delta_versions");
  EXPECT_EQ(g_logged[0].message, "delta version");
  EXPECT_EQ(g_logged[0].fields, (std::map<std::string, std::string>{{"table", "T"}, {"version", "3"}, {"committed", "noon"}}));
  EXPECT_EQ(g_logged[1].fields.at("committed"), "unknown");
}

TEST(DeltaVersions, SourcesAreAnsweredInRequestOrderEachOnItsOwn) {
  auto fake = std::make_shared<FakeProbe>();
  fake->answer = std::vector<probe::ProbedSource>{
      {"source.p.raw.c", {Answer::NotApplicable{"it is a view"}}},
      {"source.p.raw.a", {Answer::Rows{{{{"id", "A"}, {"format", "delta"}}, {{"version", "12"}}}}}},
      {"source.p.raw.d", {Answer::Rows{{{{"id", "D"}, {"format", "delta"}}, {{"version", "1"}}}}}},
      {"source.p.raw.d", {Answer::Rows{{{{"id", "D"}, {"format", "delta"}}, {{"version", "2"}}}}}},
  };
  const std::vector<RequestedSource> sources = {
      {"source.p.raw.a", "`c`.`s`.`a`"}, {"source.p.raw.b", "`c`.`s`.`b`"},
      {"source.p.raw.c", "`c`.`s`.`c`"}, {"source.p.raw.d", "`c`.`s`.`d`"}};
  auto read = DeltaVersions(fake).read_versions(sources);
  ASSERT_TRUE(read.has_value());
  const std::vector<std::pair<std::string, SourceVersion>> want = {
      {"source.p.raw.a", exact("A/12")},
      {"source.p.raw.b", no("the probe didn't report on it")},
      {"source.p.raw.c", no("not a Delta table: it is a view")},
      {"source.p.raw.d", no("the probe answered twice")},
  };
  EXPECT_EQ(*read, want);

  std::vector<std::string> warnings;
  const auto answered = DeltaVersions(fake).versions(sources, warnings);
  EXPECT_TRUE(warnings.empty());
  EXPECT_EQ(answered.provider.name, "databricks");
  EXPECT_EQ(answered.sources, (std::map<std::string, SourceVersion>(want.begin(), want.end())));
}

TEST(DeltaVersions, ASourceRequestedTwiceIsAnsweredTwice) {
  auto fake = std::make_shared<FakeProbe>();
  fake->answer = std::vector<probe::ProbedSource>{
      {"source.p.raw.a", {Answer::Rows{{{{"id", "A"}, {"format", "delta"}}, {{"version", "1"}}}}}}};
  std::vector<std::string> warnings;
  const auto answered =
      DeltaVersions(fake).versions({{"source.p.raw.a", "a"}, {"source.p.raw.a", "a"}}, warnings);
  EXPECT_EQ(answered.sources, (std::map<std::string, SourceVersion>{{"source.p.raw.a", no("answered twice")}}));
}

TEST(DeltaVersions, AFailingProbeWarnsOnceAndAnswersEverySourceTheSame) {
  auto fake = std::make_shared<FakeProbe>();
  fake->answer = std::unexpected(nuv_sdk::error::ProviderError::failed("no warehouse"));
  const auto before = nuv_core::state::Timestamp::now();
  std::vector<std::string> warnings;
  const auto answered = DeltaVersions(fake).versions({{"source.p.raw.a", "a"}, {"source.p.raw.b", "b"}}, warnings);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0],
            "couldn't read the sources' table versions, so they are unknown and the nodes reading them are built, "
            "unless source freshness vouches for them: no warehouse");
  EXPECT_GE(answered.read_at, before);
  const std::map<std::string, SourceVersion> want = {{"source.p.raw.a", no(std::string(k_probe_failed))},
                                                     {"source.p.raw.b", no(std::string(k_probe_failed))}};
  EXPECT_EQ(answered.sources, want);
  EXPECT_EQ(k_probe_failed, "the table-version probe failed; see the warning");
}

}  // namespace
