#include "commands/state/run/command.hpp"
#include "commands/state/run/relations.hpp"

#include <nuv_cli/commands/doctor/checks.hpp>
#include <nuv_core/state/digest.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nuv_cli::commands::state_run {
namespace {

namespace relations = nuv_sdk::contracts::relations;
using nuv_core::capability::KnownCapability;
using nuv_sdk::contracts::executor::RequestedNode;

// An executor with or without the relation check, answering from a script and counting calls.
class FakeInspector final : public nuv_sdk::provider::Provider, public relations::RelationInspector {
 public:
  bool can_check = true;
  std::expected<std::vector<relations::InspectedRelation>, nuv_sdk::error::ProviderError> answer;
  mutable std::vector<std::vector<RequestedNode>> asked;

  nuv_sdk::provider::ProviderInfo info() const override {
    nuv_sdk::provider::ProviderInfo info{"dbt", "fake", "0", {}};
    if (can_check) info.capabilities.insert(KnownCapability::RelationExistence);
    return info;
  }
  std::expected<std::vector<relations::InspectedRelation>, nuv_sdk::error::ProviderError> inspect(
      const std::vector<RequestedNode>& nodes) const override {
    asked.push_back(nodes);
    return answer;
  }
};

relations::InspectedRelation answer(std::string id, relations::RelationState state) {
  return {std::move(id), std::move(state)};
}

const std::vector<RequestedNode> k_queries = {{"model.shop.a", "a"}, {"model.shop.b", "b"}, {"model.shop.c", "c"}};

TEST(VerifyRelations, AnExecutorThatCantCheckTrustsRecordedBuilds) {
  FakeInspector fake;
  fake.can_check = false;
  std::vector<std::string> warnings;
  auto reuse = verify_relations(fake, fake, k_queries, RelationPurpose::Reuse, warnings);
  auto here = verify_relations(fake, fake, k_queries, RelationPurpose::BuiltHere, warnings);
  ASSERT_TRUE(reuse && here);
  EXPECT_EQ(*reuse, std::nullopt);
  EXPECT_EQ(*here, std::nullopt);
  EXPECT_TRUE(fake.asked.empty());
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "the executor can't check that reused tables are still in the warehouse: reuse trusts the "
                          "last recorded build",
                          "the executor can't check that tables built here are still in the warehouse: every node "
                          "points upstream (relation_unverified)"}));
}

TEST(VerifyRelations, NoQueriesRunsNothing) {
  FakeInspector fake;
  std::vector<std::string> warnings;
  auto answers = verify_relations(fake, fake, {}, RelationPurpose::Reuse, warnings);
  ASSERT_TRUE(answers && *answers);
  EXPECT_TRUE((*answers)->empty());
  EXPECT_TRUE(fake.asked.empty());
  EXPECT_TRUE(warnings.empty());
}

TEST(VerifyRelations, PartialAnswersLeaveTheOthersUnverifiedAndTheLaterAnswerWins) {
  FakeInspector fake;
  fake.answer = std::vector<relations::InspectedRelation>{
      answer("model.shop.a", {relations::Missing{}}), answer("model.shop.a", {relations::Exists{}}),
      answer("model.shop.b", {relations::Unknown{"no such schema"}}),
      answer("model.shop.other", {relations::Exists{}})};
  std::vector<std::string> warnings;
  auto answers = verify_relations(fake, fake, k_queries, RelationPurpose::Reuse, warnings);
  ASSERT_TRUE(answers && *answers);
  const std::map<std::string, nuv_state::RelationCheck, std::less<>> want = {
      {"model.shop.a", nuv_state::relation::Exists{}},
      {"model.shop.b", nuv_state::relation::Unverified{"no such schema"}},
      {"model.shop.c", nuv_state::relation::Unverified{"the relation check didn't report on it"}}};
  EXPECT_EQ(**answers, want);
  EXPECT_TRUE(warnings.empty());
}

TEST(VerifyRelations, AFailedCheckIsAWarningAndLeavesEveryNodeUnverified) {
  FakeInspector fake;
  fake.answer = std::unexpected(nuv_sdk::error::ProviderError::failed("dbt show failed"));
  for (const auto& [purpose, warning] :
       {std::pair{RelationPurpose::Reuse,
                  "couldn't check that the tables of the nodes NUV would reuse are still in the warehouse, so they "
                  "are built: dbt show failed"},
        std::pair{RelationPurpose::BuiltHere,
                  "couldn't check that the tables built here are still in the warehouse, so they point upstream: dbt "
                  "show failed"}}) {
    std::vector<std::string> warnings;
    auto answers = verify_relations(fake, fake, k_queries, purpose, warnings);
    ASSERT_TRUE(answers && *answers);
    EXPECT_EQ(warnings, std::vector<std::string>{warning});
    for (const RequestedNode& query : k_queries) {
      EXPECT_EQ((*answers)->at(query.unique_id),
                nuv_state::RelationCheck{nuv_state::relation::Unverified{"the relation check didn't report on it"}});
    }
  }
}

nuv_state::Node model(std::string id) {
  nuv_state::Node node;
  node.id = id;
  node.name = id.substr(id.rfind('.') + 1);
  node.kind = "model";
  node.fingerprint = nuv_core::state::Fingerprint::from_digests({{"sql", nuv_core::state::sha256_hex(id)}});
  return node;
}

// A seed `a` and a model `b`, and a head in which only `a` was built, with the same code: `a` is
// the one reuse candidate.
struct Scene {
  nuv_state::Project project{{model("model.shop.a"), model("model.shop.b")}, {}};
  std::optional<nuv_sdk::contracts::state_store::StoredSnapshot> head;
  Scene() {
    project.nodes[0].kind = "seed";
    project.nodes[0].seed = true;
    nuv_core::state::StateSnapshot snapshot;
    snapshot.run_id = "run-1";
    nuv_core::state::NodeState state;
    state.fingerprint = *project.nodes[0].fingerprint;
    state.run_id = "run-1";
    snapshot.nodes.emplace("model.shop.a", state);
    head = nuv_sdk::contracts::state_store::StoredSnapshot{nuv_core::state::SnapshotId{1}, snapshot};
  }
};

TEST(CheckRelations, AsksOnlyAboutReuseCandidatesAndWritesTheAnswers) {
  Scene scene;
  scene.project.nodes[1].relation = nuv_state::relation::Missing{};  // not a candidate: kept as loaded
  FakeInspector fake;
  fake.answer = std::vector<relations::InspectedRelation>{answer("model.shop.a", {relations::Exists{}})};
  std::vector<std::string> warnings;
  auto options = check_relations(scene.project, scene.head, fake, fake, *nuv_core::state::Timestamp::from_seconds(100),
                                 {}, warnings);
  ASSERT_TRUE(options);
  EXPECT_TRUE(options->relations_checked);
  ASSERT_EQ(fake.asked.size(), 1U);
  EXPECT_EQ(fake.asked[0], (std::vector<RequestedNode>{{"model.shop.a", "a"}}));
  EXPECT_EQ(scene.project.nodes[0].relation, nuv_state::RelationCheck{nuv_state::relation::Exists{}});
  EXPECT_EQ(scene.project.nodes[1].relation, nuv_state::RelationCheck{nuv_state::relation::Missing{}});
}

TEST(CheckRelations, NoCandidateOrNoCapabilityAsksNothing) {
  Scene scene;
  FakeInspector fake;
  std::vector<std::string> warnings;
  auto without_head = check_relations(scene.project, std::nullopt, fake, fake,
                                      *nuv_core::state::Timestamp::from_seconds(100), {}, warnings);
  ASSERT_TRUE(without_head);
  EXPECT_FALSE(without_head->relations_checked);
  fake.can_check = false;
  auto cant = check_relations(scene.project, scene.head, fake, fake, *nuv_core::state::Timestamp::from_seconds(100), {},
                              warnings);
  ASSERT_TRUE(cant);
  EXPECT_FALSE(cant->relations_checked);
  EXPECT_TRUE(fake.asked.empty());
  EXPECT_EQ(warnings.size(), 1U);
}

nuv_sdk::contracts::state_store::StoredSnapshot head_in(std::optional<nuv_core::state::TargetIdentity> target) {
  nuv_core::state::StateSnapshot snapshot;
  snapshot.run_id = "run-1";
  snapshot.target = std::move(target);
  snapshot.nodes.emplace("model.shop.a", nuv_core::state::NodeState{});
  snapshot.sources.emplace("source.shop.raw.orders", nuv_core::state::SourceState{});
  return {nuv_core::state::SnapshotId{7}, snapshot};
}

TEST(ReusableHead, SameTargetKeepsTheHeadAnyOtherEmptiesIt) {
  const nuv_core::state::TargetIdentity dev = nuv_core::state::TargetIdentity{"dev"}.with_kind("sqlite");
  const nuv_core::state::TargetIdentity prod = nuv_core::state::TargetIdentity{"prod"}.with_kind("sqlite");
  struct Case {
    std::string_view name;
    std::optional<nuv_core::state::TargetIdentity> recorded;
    std::optional<nuv_core::state::TargetIdentity> current;
    std::optional<std::string_view> warning;
  };
  const Case cases[] = {
      {"same target", dev, dev, std::nullopt},
      {"another target", dev, prod,
       "the recorded state was built in target dev (sqlite), not prod (sqlite): nothing in it is reused"},
      {"a digest apart", dev, nuv_core::state::TargetIdentity{dev}.with_location_digest("abc"),
       "the recorded state was built in target dev (sqlite), not dev (sqlite): nothing in it is reused"},
      {"current unknown", dev, std::nullopt,
       "the recorded state was built in target dev (sqlite), and which target dbt builds in now is unknown: nothing in "
       "it is reused"},
      {"no recorded target", std::nullopt, dev,
       "the recorded state doesn't say which target it was built in (it predates NUV recording targets, or was "
       "recorded "
       "with `nuv state record`): nothing in it is reused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> warnings;
    const auto head = head_in(c.recorded);
    const std::optional<ReusableHead> reusable = reusable_head(head, c.current, warnings);
    ASSERT_TRUE(reusable.has_value());
    EXPECT_EQ(reusable->base.id, head.id);
    EXPECT_EQ(reusable->target_changed, c.warning.has_value());
    if (c.warning) {
      EXPECT_EQ(warnings, std::vector<std::string>{std::string(*c.warning)});
      EXPECT_TRUE(reusable->base.snapshot.nodes.empty());
      EXPECT_TRUE(reusable->base.snapshot.sources.empty());
      EXPECT_EQ(reusable->base.snapshot.run_id, "run-1");
      EXPECT_EQ(reusable->base.snapshot.target, c.recorded);
    } else {
      EXPECT_TRUE(warnings.empty());
      EXPECT_EQ(reusable->base, head);
    }
  }
  std::vector<std::string> warnings;
  EXPECT_EQ(reusable_head(std::nullopt, dev, warnings), std::nullopt);
  EXPECT_TRUE(warnings.empty());
}

}  // namespace
}  // namespace nuv_cli::commands::state_run

namespace nuv_cli::commands::state_run {
namespace {

namespace probe = nuv_sdk::contracts::probe;

struct FakeProbe final : probe::RelationProbe {
  std::vector<probe::ProbedSource> answer;
  std::expected<std::vector<probe::ProbedSource>, nuv_sdk::error::ProviderError> probe(
      const probe::ProbeRequest&, const std::vector<nuv_sdk::contracts::changes::RequestedSource>&) const override {
    return answer;
  }
};

state_plan::Workspace empty_workspace() {
  return state_plan::Workspace{{}, {}, {}, *nuv_sdk::contracts::state_store::StateScope::create("shop", "default"),
                               {}, {}, {}, {}, {}, {}};
}

// Delta versions become the sources' exact versions; a source without one keeps the reason. Every
// source of the manifest is asked for by its relation.
TEST(DeltaReading, VersionsAreAddedToTheReadingsAndChosen) {
  using Answer = probe::ProbeAnswer;
  auto fake = std::make_shared<FakeProbe>();
  fake->answer = {
      {"source.shop.raw.orders", Answer{Answer::Rows{{{{"id", "T"}, {"format", "delta"}}, {{"version", "12"}}}}}},
      {"source.shop.raw.customers", Answer{Answer::NotApplicable{"a view, not a table"}}}};
  state_plan::Workspace workspace = empty_workspace();
  workspace.project.sources = {nuv_state::Source{"source.shop.raw.orders", "raw.orders"},
                               nuv_state::Source{"source.shop.raw.customers", "raw.customers"}};
  for (const char* id : {"source.shop.raw.orders", "source.shop.raw.customers"}) {
    nuv_provider_dbt::artifacts::ManifestNode source;
    source.unique_id = id;
    source.resource_type = nuv_provider_dbt::artifacts::ResourceType::Source;
    source.relation_name = std::string("`main`.`") + id + "`";
    workspace.artifacts.manifest.nodes.push_back(std::move(source));
  }
  EXPECT_EQ(doctor_checks::delta_sources(workspace.artifacts.manifest.nodes),
            (std::vector<nuv_sdk::contracts::changes::RequestedSource>{
                {"source.shop.raw.orders", "`main`.`source.shop.raw.orders`"},
                {"source.shop.raw.customers", "`main`.`source.shop.raw.customers`"}}));
  std::vector<std::string> warnings;
  auto reading = delta_reading(workspace, nuv_provider_databricks::delta_versions::DeltaVersions(fake), warnings);
  ASSERT_TRUE(reading.has_value()) << reading.error().message;
  EXPECT_TRUE(warnings.empty());
  ASSERT_EQ(workspace.readings.size(), 1U);
  EXPECT_EQ(workspace.readings[0], *reading);
  EXPECT_TRUE(reading->capabilities.contains(KnownCapability::RelationVersions));
  const nuv_state::Source& orders = workspace.project.sources[0];
  ASSERT_TRUE(orders.version.has_value());
  EXPECT_EQ(*orders.version,
            (nuv_core::state::DataVersion{"T/12", nuv_core::state::Exactness::Exact, "delta_history"}));
  EXPECT_EQ(orders.observed_at, reading->observed_at);
  EXPECT_FALSE(workspace.project.sources[1].version.has_value());
  EXPECT_EQ(reading->answers.at("source.shop.raw.customers"),
            (nuv_state::versions::VersionAnswer{nuv_state::versions::NoVersion{"not a Delta table: a view, not a table"}}));
}

// A project on another warehouse has no Delta versions, and dbt isn't asked.
TEST(DeltaReading, OnlyForDatabricks) {
  state_plan::Workspace workspace = empty_workspace();
  workspace.artifacts.manifest.adapter_type = "sqlite";
  workspace.project.sources = {nuv_state::Source{"source.shop.raw.orders", "raw.orders"}};
  nuv_provider_dbt::executor::DbtExecutor dbt("/nonexistent/dbt", "target", nuv_provider_dbt::executor::DbtOutput::Capture);
  std::vector<std::string> warnings;
  auto reading = delta_source_versions(workspace, dbt, warnings);
  ASSERT_TRUE(reading.has_value());
  EXPECT_FALSE(reading->has_value());
  EXPECT_TRUE(workspace.readings.empty());
  EXPECT_TRUE(warnings.empty());
}

}  // namespace
}  // namespace nuv_cli::commands::state_run
