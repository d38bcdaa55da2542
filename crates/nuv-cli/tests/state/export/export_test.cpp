// The parts of `state export` that decide before anything is written: which paths name the same
// directory, how the warehouse's answers become pointers, how pointers are counted, and the
// report's JSON form and view.

#include <nuv_cli/present/backend/plain.hpp>

#include "commands/state/export/command.hpp"
#include "commands/state/export/relations.hpp"
#include "state_support.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace nuv_cli::commands::state_export {
namespace {

namespace fs = std::filesystem;
namespace defer = nuv_state::defer;
namespace relation = nuv_state::relation;
using nuv_provider_dbt::exporting::RelationFields;
using state_support::ScratchDir;

// Runs with the working directory moved to `dir`, restoring it afterwards.
class InDirectory {
 public:
  // The initialiser reads the old directory before the body changes it. If `dir` can't be entered,
  // `fs::current_path(dir)` throws with the working directory unchanged, and the destructor of the
  // unfinished object doesn't run.
  explicit InDirectory(const fs::path& dir) : before_(fs::current_path()) { fs::current_path(dir); }
  ~InDirectory() { fs::current_path(before_); }
  // A copy would restore the directory a second time, at whatever moment it was destroyed.
  InDirectory(const InDirectory&) = delete;
  InDirectory& operator=(const InDirectory&) = delete;

 private:
  fs::path before_;
};

TEST(ComparablePath, NamesOfOneDirectoryCompareEqual) {
  ScratchDir scratch;
  fs::create_directories(scratch / "prod");
  // The link's target is relative, so it resolves against the directory holding the link, not the
  // working directory.
  fs::create_symlink("prod", scratch / "link");
  // Declared after `scratch`, so it is destroyed first: the working directory has left the scratch
  // directory by the time that goes away.
  const InDirectory in(scratch.path());
  // The scratch path may itself run through a symbolic link, so the expected path is resolved in
  // full as well.
  const fs::path prod = fs::canonical(scratch / "prod");
  struct Case {
    std::string given;
    fs::path want;
  };
  // The relative names resolve because `in` has made the scratch directory current. An empty name
  // stays empty: made absolute, it would turn into the working directory and match a real place.
  const Case cases[] = {
      {"prod", prod},
      {"prod/", prod},
      {"./prod/../prod", prod},
      {"link", prod},
      {(scratch / "prod").string(), prod},
      // Not there yet: compared by its absolute form.
      {"new/state", fs::current_path() / "new/state"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(comparable_path(c.given), c.want);
  }
}

// The message is fixed and `run_id` and `built_at` stay unset, so a choice made here stands for a
// node without a recorded build.
defer::PointerChoice choice(std::string node, defer::Pointer pointer, defer::PointerReason reason) {
  return {.node = std::move(node), .pointer = pointer, .reason = reason, .message = "why"};
}

TEST(PointerCounts, OneGroupPerReasonInReasonOrderWithItsFirstPointer) {
  using defer::Pointer;
  using defer::PointerReason;
  struct Case {
    std::string_view name;
    std::vector<defer::PointerChoice> choices;
    std::vector<PointerGroup> want;
  };
  // In the second case four choices give three groups: `model.a` and `model.d` share BuiltHere and
  // count 2, and NotDeferrable comes first although its node is third in the list. In the last
  // case the two choices disagree on the pointer, and Upstream wins because `model.a` comes first.
  const Case cases[] = {
      {"no nodes", {}, {}},
      {"reasons listed out of order",
       {choice("model.a", Pointer::ThisTarget, PointerReason::BuiltHere),
        choice("model.b", Pointer::Upstream, PointerReason::NotBuiltHere),
        choice("test.c", Pointer::Unchanged, PointerReason::NotDeferrable),
        choice("model.d", Pointer::ThisTarget, PointerReason::BuiltHere)},
       {{PointerReason::NotDeferrable, Pointer::Unchanged, 1},
        {PointerReason::NotBuiltHere, Pointer::Upstream, 1},
        {PointerReason::BuiltHere, Pointer::ThisTarget, 2}}},
      {"the first choice of a reason gives its pointer",
       {choice("model.a", Pointer::Upstream, PointerReason::RelationUnverified),
        choice("model.b", Pointer::Unchanged, PointerReason::RelationUnverified)},
       {{PointerReason::RelationUnverified, Pointer::Upstream, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pointer_counts(c.choices), c.want);
  }
}

// `alias` is copied rather than moved because the last initialiser still reads it. The schema is
// left out of the relation name, so two results with the same alias and different schemas differ
// in the schema field alone.
RelationFields fields(std::string schema, std::string alias) {
  return {"main", std::move(schema), alias, fmt::format("\"main\".\"{}\"", alias)};
}

TEST(SettleChecks, OnlyTablesStillWhereTheManifestSaysArePointedAt) {
  // `std::less<>` lets the lookup below search by `string_view` without building a string.
  const std::map<std::string, RelationFields, std::less<>> manifest = {
      {"model.shop.orders", fields("main", "orders")},
      {"model.shop.stale", fields("main", "stale")},
      {"model.shop.gone", fields("main", "gone")},
  };
  const RelationLookup lookup = [&](std::string_view id) -> std::optional<RelationFields> {
    const auto found = manifest.find(id);
    return found == manifest.end() ? std::nullopt : std::optional(found->second);
  };
  // `model.shop.unnamed` has no answer here: it reaches `settle_checks` through the separate list
  // of nodes whose relation has no name.
  const defer::RelationChecks answers = {
      {"model.shop.orders", relation::Exists{}},
      {"model.shop.stale", relation::Exists{}},
      {"model.shop.gone", relation::Missing{}},
  };
  // What the compiled project resolves to now, compared with what the manifest lookup says.
  // `model.shop.gone` can be absent, since a missing table needs no such comparison.
  const CheckedRelations resolved = {
      {"model.shop.orders", fields("main", "orders")},
      {"model.shop.stale", fields("dev_other", "stale")},  // compiled since: another schema
  };
  const std::string other = "it builds into another relation than manifest.json names: recompile, then export again";
  // Orders exists and both sides agree on it, so Exists stands. Stale exists too, but its schema
  // is `dev_other` on one side and `main` on the other, which turns Exists into Unverified. Gone
  // passes through as Missing, and the unnamed node is added with its own reason.
  EXPECT_EQ(settle_checks(answers, {"model.shop.unnamed"}, resolved, lookup),
            (defer::RelationChecks{{"model.shop.gone", relation::Missing{}},
                                   {"model.shop.orders", relation::Exists{}},
                                   {"model.shop.stale", relation::Unverified{other}},
                                   {"model.shop.unnamed", relation::Unverified{"the manifest names no relation"}}}));

  // Without dbt's own resolution no table found can be trusted to be the one written.
  const std::expected<CheckedRelations, nuv_sdk::error::ProviderError> unreadable =
      std::unexpected(nuv_sdk::error::ProviderError::failed("the relation check's manifest can't be read"));
  // Missing survives the unreadable manifest, because an absent table is absent whichever relation
  // was meant. The two Exists answers become Unverified and carry the error's own message.
  EXPECT_EQ(settle_checks(answers, {}, unreadable, lookup),
            (defer::RelationChecks{{"model.shop.gone", relation::Missing{}},
                                   {"model.shop.orders", relation::Unverified{"the relation check's manifest can't be read"}},
                                   {"model.shop.stale", relation::Unverified{"the relation check's manifest can't be read"}}}));
}

TEST(RelationOf, TheManifestsRelationOrNone) {
  // The two entries differ in what decides the result: orders has a `relation_name`, while the
  // ephemeral model has a schema and an alias but no `relation_name`.
  const auto manifest = state_support::manifest_of(
      state_support::model("model.shop.orders", "", R"({"materialized":"table"})",
                           R"(,"database":"main","schema":"main","alias":"orders","relation_name":"\"main\".\"orders\"")") +
      "," +
      state_support::model("model.shop.ephemeral", "", R"({"materialized":"ephemeral"})",
                           R"(,"schema":"main","alias":"ephemeral")"));
  const RelationLookup lookup = relation_of(manifest);
  EXPECT_EQ(lookup("model.shop.orders"), (RelationFields{"main", "main", "orders", "\"main\".\"orders\""}));
  EXPECT_EQ(lookup("model.shop.ephemeral"), std::nullopt);
  // An id the manifest doesn't hold gives the same empty answer as a node without a relation, so
  // callers can't tell the two apart.
  EXPECT_EQ(lookup("model.shop.missing"), std::nullopt);
}

// The report shared by the view and JSON tests: one node built here with its run and time, and one
// test node that can't be deferred. Each call returns a fresh report, so a test may change its
// copy freely.
ExportReport report() {
  ExportReport report;
  report.dbt_state = ".nuv/dbt-state";
  report.upstream = "prod";
  report.scope = "shop/dev";
  report.based_on = nuv_core::state::SnapshotId{4};
  // The remaining target fields stay unset, and the JSON test expects them as null.
  report.target = {.name = "dev", .profile = "shop", .kind = "sqlite"};
  report.relations_checked = true;
  report.manifest_sha256 = std::string(64, 'c');
  report.written = {"nuv-export.json", "manifest.json"};
  report.nodes = {
      {.node = "model.shop.orders",
       .pointer = defer::Pointer::ThisTarget,
       .reason = defer::PointerReason::BuiltHere,
       .message = "built here by run r1 at 2026-03-01T09:30:00Z, and its relation is still there",
       .run_id = "r1",
       .built_at = *nuv_core::state::Timestamp::parse("2026-03-01T09:30:00Z")},
      choice("test.shop.not_null_orders_id.a1", defer::Pointer::Unchanged, defer::PointerReason::NotDeferrable),
  };
  // The counts are stored, not worked out when shown, so a test that replaces `nodes` has to
  // compute them again.
  report.counts = pointer_counts(report.nodes);
  return report;
}

std::string plain(const ExportReport& report) {
  std::string out;
  present::backend::plain::render(report.view(), out);
  return out;
}

TEST(ExportReport, View) {
  ExportReport shown = report();
  shown.warnings = {"the current manifest doesn't record a project id, so only the project names were compared"};
  // Table cells are separated by tabs in the plain form. The pointer table counts both nodes, but
  // the table of nodes pointing at this target lists orders alone, because the test node is left
  // unchanged.
  EXPECT_EQ(plain(shown),
            "State export for dbt\n"
            "\n"
            "written: .nuv/dbt-state\n"
            "upstream: prod\n"
            "scope: shop/dev\n"
            "target: dev (shop, sqlite)\n"
            "recorded state: snapshot 4\n"
            "relations: checked in the warehouse\n"
            "\n"
            "Pointers\n"
            "points at\treason\tnodes\n"
            "unchanged\tnot_deferrable\t1\n"
            "this target\tbuilt_here\t1\n"
            "\n"
            "Pointing at this target\n"
            "node\tbuilt by run\tat\n"
            "model.shop.orders\tr1\t2026-03-01T09:30:00Z\n"
            "\n"
            "warning: the current manifest doesn't record a project id, so only the project names were compared\n"
            "\n"
            "Use it with dbt retry --defer-state .nuv/dbt-state, or add --defer-state .nuv/dbt-state to a deferred "
            "run. `--output json` explains every node.\n");
}

TEST(ExportReport, ViewWithoutRecordedStateOrCheckedRelations) {
  ExportReport shown = report();
  shown.based_on.reset();
  shown.relations_checked = false;
  shown.nodes = {choice("model.shop.orders", defer::Pointer::Upstream, defer::PointerReason::NotBuiltHere)};
  // Without this the table would still count the two nodes of the shared report.
  shown.counts = pointer_counts(shown.nodes);
  const std::string view = plain(shown);
  // Searched for as one string, so the two lines must also be next to each other.
  EXPECT_NE(view.find("recorded state: none: every node points upstream\n"
                      "relations: not checked: nothing points at this target\n"),
            std::string::npos)
      << view;
  // The single node points upstream, so the section goes away with its heading instead of showing
  // an empty table.
  EXPECT_EQ(view.find("Pointing at this target"), std::string::npos) << view;
}

TEST(ExportReport, JsonKeysInOrderAndNoEmptyWarnings) {
  // `false` asks for the compact form, so the expected text has no line breaks or indentation.
  nuv_core::json::Writer out(false);
  report().write_json(out);
  // Unset values are treated in two ways: the target's are written as null, while the second node
  // simply lacks `run_id` and `built_at`. The `warnings` key is left out when there are none.
  EXPECT_EQ(out.take(),
            R"({"dbt_state":".nuv/dbt-state","upstream":"prod","scope":"shop/dev","based_on":4,)"
            R"("target":{"name":"dev","profile":"shop","kind":"sqlite","location":null,"location_digest":null,"database":null},)"
            R"("relations_checked":true,"manifest_sha256":")" +
                std::string(64, 'c') +
                R"(","written":["nuv-export.json","manifest.json"],)"
                R"("counts":[{"reason":"not_deferrable","pointer":"unchanged","nodes":1},{"reason":"built_here","pointer":"this_target","nodes":1}],)"
                R"("nodes":[{"node":"model.shop.orders","pointer":"this_target","reason":"built_here",)"
                R"("message":"built here by run r1 at 2026-03-01T09:30:00Z, and its relation is still there",)"
                R"("run_id":"r1","built_at":"2026-03-01T09:30:00Z"},)"
                R"({"node":"test.shop.not_null_orders_id.a1","pointer":"unchanged","reason":"not_deferrable","message":"why"}]})");
}

}  // namespace
}  // namespace nuv_cli::commands::state_export
