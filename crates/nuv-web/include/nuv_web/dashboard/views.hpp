#pragma once
// The records the dashboard's views return: the page shell, the home view, the plan view and the
// why of one planned node. Each is written as its JSON document by one walk of the record, compact
// for the API and, for the why document, indented for the plan page.

#include <nuv_web/dashboard/model.hpp>

#include <nuv_state/explain/history.hpp>

#include <nuv_core/json/writer.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuv_web::dashboard {

// ---- Page shell ----

enum class NavStatus : std::uint8_t { Current, Available, Planned };
[[nodiscard]] std::string_view to_string(NavStatus status);

struct NavItem {
  std::string_view key;
  std::string_view label;
  std::optional<std::string_view> href;
};

struct NavSection {
  std::string_view key;
  std::string_view label;
  NavStatus status = NavStatus::Planned;
  std::optional<std::string_view> href;
  std::optional<std::string_view> note;
  std::vector<NavItem> items;
};

struct ShellSnapshot {
  nuv_core::state::SnapshotId id;
  nuv_core::state::Timestamp recorded_at;
};

struct ShellTarget {
  std::string name;
  std::optional<std::string> kind;
  bool recorded = false;
};

struct Shell {
  std::uint32_t schema_version = 2;
  std::string project;
  ShellTarget target;
  std::optional<ShellSnapshot> snapshot;
  std::vector<NavSection> sections;
  std::string_view mode = "local";
  bool read_only = true;

  void write(std::string& out) const;
};

// ---- Home ----

struct Tile {
  std::string_view key;
  std::string_view label;
  std::optional<std::uint64_t> value;
  std::string note;
};

// How many names of the nodes it built a recent run lists (`RecentRun::built_names`); `built`
// counts them all. A run of a large project builds thousands, which no page shows.
inline constexpr std::size_t k_recent_built_names = 20;

struct RecentRun {
  nuv_core::state::SnapshotId snapshot;
  std::string run_id;
  std::string short_run_id;
  nuv_core::state::Timestamp recorded_at;
  std::optional<std::string> command;
  std::uint64_t built = 0;
  std::uint64_t kept = 0;
  std::vector<std::string> built_names;
  std::string_view outcome = "recorded";
};

enum class AttentionKind : std::uint8_t { Changed, Unknown, Opaque };
[[nodiscard]] std::string_view to_string(AttentionKind kind);

struct AttentionItem {
  AttentionKind kind = AttentionKind::Changed;
  std::string node;
  std::string node_id;
  std::string why;
  friend bool operator==(const AttentionItem&, const AttentionItem&) = default;
};

struct ReasonCount {
  nuv_core::state::ReasonCode code = nuv_core::state::ReasonCode::NeverBuilt;
  std::string label;
  std::uint64_t count = 0;
  friend bool operator==(const ReasonCount&, const ReasonCount&) = default;
};

struct PlanSummary {
  std::optional<nuv_core::state::SnapshotId> based_on;
  std::uint64_t build = 0;
  std::uint64_t reuse = 0;
  std::vector<ReasonCount> builds_for;
  std::optional<std::string> error;
  std::vector<std::string> warnings;
};

struct HealthCount {
  std::string_view key;
  std::string_view label;
  std::optional<std::uint64_t> count;
};

struct Coverage {
  std::string_view key;
  std::string_view label;
  std::string_view placeholder;
  std::optional<std::uint64_t> count;
  std::uint64_t total = 0;
};

struct HomeView {
  std::uint32_t schema_version = 2;
  std::string scope;
  StoreState state = StoreState::NoStore;
  std::optional<StoreLine> store;
  std::optional<EmptyState> empty;
  std::optional<RecentRun> last_run;
  std::vector<Tile> tiles;
  std::vector<RecentRun> runs;
  std::vector<AttentionItem> attention;
  std::uint64_t attention_more = 0;
  std::optional<PlanSummary> plan;
  std::vector<HealthCount> health;
  std::vector<Coverage> coverage;
  std::vector<Module> modules;

  void write(std::string& out) const;
};

// Why each planned build happens: one count per first reason code (unknown_dependency for an
// entry without reasons), highest count first, ties in code order.
[[nodiscard]] std::vector<ReasonCount> builds_for(const std::vector<nuv_core::state::PlanEntry>& entries);

// ---- Why ----

namespace state {

struct ReasonView {
  nuv_core::state::ReasonCode code = nuv_core::state::ReasonCode::NeverBuilt;
  std::string label;
  std::string message;
};

struct EvidenceView {
  std::string kind;
  std::string subject;
  std::string subject_name;
  std::optional<std::string> value;
  nuv_core::state::Exactness exactness = nuv_core::state::Exactness::None;
  std::string_view grade;
  bool fact = false;
};

struct ParentView {
  std::string node;
  std::string name;
  std::string decision;
  bool builds = false;
};

struct ReaderView {
  std::string node;
  std::string name;
};

struct SourceView {
  std::string source;
  std::string name;
  std::optional<std::string> version;
  std::string_view grade = "unknown";
  bool usable = false;
  std::optional<std::string> strategy;
  std::optional<std::string> origin;
  std::vector<std::string> skipped;
};

struct ChainLine {
  std::uint64_t depth = 0;
  std::string node;
  std::string name;
  nuv_core::state::PlanAction action = nuv_core::state::PlanAction::Build;
  bool repeated = false;
  std::vector<std::string> reasons;
  std::vector<std::string> changed;
};

struct LastBuildView {
  nuv_core::state::SnapshotId snapshot;
  std::optional<nuv_core::state::SnapshotId> built_in;
  std::string run_id;
  std::string short_run_id;
  nuv_core::state::Timestamp built_at;
  std::optional<std::string> tested_in;
};

struct ComponentView {
  std::string name;
  bool changed = false;
  friend bool operator==(const ComponentView&, const ComponentView&) = default;
};

struct FingerprintView {
  bool compared = false;
  std::optional<std::string> before;
  std::optional<std::string> after;
  std::vector<ComponentView> components;
  std::string summary;
};

struct RelationView {
  std::string_view status;
  std::optional<std::string> value;
  std::string_view grade;
  std::string note;
};

[[nodiscard]] FingerprintView fingerprint_view(const nuv_core::state::PlanEntry& entry,
                                               const nuv_core::state::NodeState* recorded);

}  // namespace state

struct WhyView {
  std::uint32_t schema_version = 2;
  std::string node;
  std::string name;
  std::string kind;
  nuv_core::state::PlanAction action = nuv_core::state::PlanAction::Build;
  std::string verdict;
  std::optional<nuv_core::state::SnapshotId> based_on;
  std::optional<state::LastBuildView> last_build;
  state::FingerprintView fingerprint;
  state::RelationView relation;
  std::vector<state::SourceView> sources;
  std::vector<state::ParentView> parents;
  std::vector<state::ReaderView> readers;
  std::vector<state::EvidenceView> evidence;
  std::vector<state::ReasonView> reasons;
  std::vector<state::ChainLine> chain;
  nuv_state::explain::Explanation explanation;
  std::vector<CommandHint> commands;
  std::vector<std::string> warnings;

  // The compact document, appended to the response body.
  void write(std::string& out) const;
  // The same document through a writer of the caller's layout (the plan page's is indented).
  void serialize(nuv_core::json::Writer& out) const;
};

// The why names' name of an id, else the id.
[[nodiscard]] std::string_view display_name(const Names& why_names, std::string_view id);
[[nodiscard]] std::string_view grade_of(nuv_core::state::Exactness exactness);
// 64 hexadecimal digits become their first 12 and "…"; anything else is kept whole.
[[nodiscard]] std::string short_digest(std::string_view digest);
// The entry whose id is the argument, else the one entry of that name; none when ambiguous.
[[nodiscard]] std::optional<std::string> resolve_planned_node(const nuv_core::state::ExecutionPlan& plan,
                                                              std::string_view argument);
[[nodiscard]] Names why_names(const Dashboard& dashboard, const Names& served,
                              const std::vector<nuv_core::state::PlanEntry>& entries);

namespace state {
[[nodiscard]] EvidenceView evidence_view(const nuv_core::state::Evidence& item, const Names& why_names);
[[nodiscard]] std::vector<ParentView> parent_views(const std::vector<nuv_core::state::Evidence>& evidence,
                                                   const Names& why_names);
[[nodiscard]] std::vector<SourceView> source_views(const std::vector<nuv_core::state::Evidence>& evidence,
                                                   const Names& why_names);
[[nodiscard]] std::vector<ReaderView> reader_views(const std::vector<nuv_core::state::PlanEntry>& entries,
                                                   std::string_view id);
[[nodiscard]] RelationView relation_view(const nuv_core::state::PlanEntry& entry);
// The explanation tree in pre-order, the node itself first.
[[nodiscard]] std::vector<ChainLine> chain_lines(const Dashboard& dashboard,
                                                 const nuv_state::explain::Explanation& tree);

// ---- Plan ----

struct PlanRow {
  std::string node;
  std::string name;
  std::string kind;
  nuv_core::state::PlanAction action = nuv_core::state::PlanAction::Build;
  std::optional<nuv_core::state::ReasonCode> code;
  std::string reason;
  std::string why;
  bool unknown_evidence = false;
  bool selected = false;
};

struct PlanCounts {
  std::uint64_t total = 0;
  std::uint64_t build = 0;
  std::uint64_t reuse = 0;
  std::uint64_t relations_checked = 0;
};

struct PlanView {
  std::uint32_t schema_version = 2;
  std::string scope;
  std::string environment;
  std::string target;
  StoreState state = StoreState::NoStore;
  std::optional<EmptyState> empty;
  std::optional<nuv_core::state::SnapshotId> based_on;
  std::optional<nuv_core::state::Timestamp> created_at;
  bool dry_run = true;
  PlanCounts counts;
  std::string_view filter = "all";
  std::vector<PlanRow> rows;
  std::vector<CommandHint> commands;
  std::optional<std::string> error;
  std::vector<std::string> warnings;
  std::optional<WhyView> selected;

  void write(std::string& out) const;
};

// One row of the plan, `selected` when its id is the selected one.
[[nodiscard]] PlanRow plan_row(const Dashboard& dashboard, const nuv_core::state::PlanEntry& entry,
                               std::string_view selected_id);

}  // namespace state

// JSON forms, keys in field order, every key written (null for an absent value).
void write_json(nuv_core::json::Writer& out, const StoreLine& line);
void write_json(nuv_core::json::Writer& out, const CommandHint& hint);
void write_json(nuv_core::json::Writer& out, const EmptyState& empty);
void write_json(nuv_core::json::Writer& out, const Module& module);

}  // namespace nuv_web::dashboard
