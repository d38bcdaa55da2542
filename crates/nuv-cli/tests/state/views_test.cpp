// The `state` command tree and its views without a project: how words parse and where each
// sub-command's report goes, the explanation's verdicts, tree and JSON, the change texts, the
// graph texts byte for byte, and the policies report.

#include <nuv_cli/commands/state/command.hpp>
#include <nuv_cli/present/backend/plain.hpp>

#include "commands/state/explain/command.hpp"

#include <nuv_core/json/reader.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace state = nuv_cli::commands::state;
namespace explain = nuv_cli::commands::state_explain;
using nuv_cli::cli::ErrorKind;
using nuv_core::state::PlanAction;
using nuv_core::state::PlanEntry;
using nuv_core::state::ReasonCode;
using nuv_state::explain::Explanation;
using Words = std::vector<std::string>;

// Exactly 64 hex digits, the length at which `evidence_value` shortens a text. `EvidenceValues`
// cuts this down to 63 or extends it to 65 digits to test both sides of that limit, so its length
// and its lowercase letters matter.
constexpr std::string_view k_digest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Builds a plan entry with at most one reason. A caller that names just node, name and action
// still gets the `NeverBuilt` reason. Passing `std::nullopt` as the reason gives an entry without
// reasons, and `message` is then ignored, which is how `small_plan` gets its node with an empty
// why.
PlanEntry entry(std::string node, std::string name, PlanAction action, std::vector<std::string> depends_on = {},
                std::optional<ReasonCode> reason = ReasonCode::NeverBuilt, std::string message = "never built") {
  PlanEntry made;
  made.node = std::move(node);
  made.name = std::move(name);
  made.action = action;
  made.depends_on = std::move(depends_on);
  if (reason) made.reasons.push_back({*reason, std::move(message)});
  return made;
}

// Renders through the plain backend, so expected texts hold tabs between table cells and no
// styling. What depends on style has to be checked on the view itself, as the tree and graph tests
// do.
std::string plain_text(const nuv_cli::present::view::ViewNode& view) {
  std::string text;
  nuv_cli::present::backend::plain::render(view, text);
  return text;
}

// Works for a report of whatever type has a `write_json` taking the writer, so the report types
// need no common base here. Returns the exact text, so comparisons also fix the order of the keys.
template <class R>
std::string json_of(const R& report) {
  nuv_core::json::Writer out;
  report.write_json(out);
  return out.text();
}

// Gives the top-level keys in the order the parsed object holds them; nested keys aren't included.
// It uses `EXPECT_TRUE` because the fatal `ASSERT_` macros can't be used in a function that
// returns a value. On text that doesn't parse, or isn't an object, it returns an empty list, so
// the caller's comparison fails too. Keys are copied into strings because `parsed` ends with the
// function.
std::vector<std::string> keys_of(const std::string& json) {
  std::vector<std::string> keys;
  auto parsed = nuv_core::json::parse(json);
  EXPECT_TRUE(parsed.has_value()) << json;
  if (!parsed || parsed->as_object() == nullptr) return keys;
  for (const auto& member : *parsed->as_object()) keys.emplace_back(std::string_view(member.key));
  return keys;
}

TEST(StateTree, SubCommandsInOrderWithTheirIds) {
  // The order is part of the test: both the table and the command tree are compared with these
  // rows by index. An empty id is an expected value like the others, not a row to skip.
  // `why-build` and `why-skip` share the id of `explain`, as the three differ in the question
  // asked and not in the report type.
  const struct {
    std::string_view name;
    std::string_view command_id;
  } expected[] = {
      {"policies", "state.policies"}, {"compile", ""},  {"run", ""},
      {"seed", ""},                   {"snapshot", ""}, {"build", ""},
      {"test", ""},                   {"plan", "state.plan"},
      {"record", "state.record"},     {"history", "state.history"},
      {"retry", ""},                  {"explain", "state.explain"},
      {"why-build", "state.explain"}, {"why-skip", "state.explain"},
      {"diff", "state.diff"},         {"graph", "state.graph"},
      {"doctor", ""},                 {"backup", "state.backup"},
      {"reset", "state.reset"},       {"export", ""},
  };
  const auto table = state::sub_commands();
  // Both sizes must stop the test when they differ, because the loop below indexes `expected`,
  // `table` and `tree.subcommands` with the same counter.
  ASSERT_EQ(table.size(), std::size(expected));
  const nuv_cli::cli::Command tree = state::State{}.command();
  ASSERT_EQ(tree.subcommands.size(), std::size(expected));
  for (std::size_t index = 0; index < table.size(); ++index) {
    SCOPED_TRACE(expected[index].name);
    EXPECT_EQ(table[index].name, expected[index].name);
    EXPECT_EQ(table[index].command_id, expected[index].command_id);
    EXPECT_EQ(tree.subcommands[index].name, expected[index].name);
    EXPECT_FALSE(tree.subcommands[index].about.empty());
  }
  // Ties the id constant on the report types to the ids in the table above, so that changing one
  // side alone fails here.
  EXPECT_EQ(explain::ExplainReport::k_command_id, "state.explain");
  EXPECT_EQ(explain::NodeHistoryReport::k_command_id, "state.history");
  EXPECT_EQ(explain::DiffReport::k_command_id, "state.diff");
  EXPECT_EQ(explain::GraphReport::k_command_id, "state.graph");
  EXPECT_EQ(state::PoliciesReport::k_command_id, "state.policies");
  // The whole sentence is compared, so a change to the preview list needs a change here. The list
  // can't be worked out from the ids above: it names `run` and `doctor`, whose id is empty, and
  // leaves out `backup` and `reset`, which have one.
  EXPECT_EQ(tree.about,
            "Plan and run only what needs to run, with explanations [preview: `run`, `plan`, `record`, `history`, "
            "`policies`, `doctor`, `retry`, `explain`, `diff`, `graph`, `export`; more in M1 State MVP (v0.0.1)]");
  // This argument must stay last, trailing and hidden: it collects the words when no sub-command
  // matches, and `passthrough_arg` has to name the same id for those words to be found again.
  const nuv_cli::cli::Arg& last = tree.args.back();
  EXPECT_EQ(last.id, "args");
  EXPECT_TRUE(last.hidden && last.trailing && last.is_positional());
  EXPECT_EQ(state::State{}.passthrough_arg(), std::optional<std::string_view>("args"));
  EXPECT_EQ(state::State{}.command(), tree) << "the tree is the same every time";
}

TEST(StateTree, HowWordsParse) {
  const nuv_cli::cli::Command tree = state::State{}.command();
  // With neither `sub` nor `error` set, a row expects parsing to succeed without reaching a
  // sub-command. An unknown first word does that and takes the later words with it, so the `plan`
  // in `frobnicate plan` isn't run as a sub-command. The `diff` rows test the unsigned 64-bit
  // limit: 18446744073709551615 parses, one more is an invalid value. They also show that `--from`
  // may be larger than `--to`, and that `-1` is read as a bad value and not as an unknown option,
  // with or without the equals sign.
  const struct {
    Words words;
    std::optional<std::string_view> sub;  // the sub-command reached, when it parses
    // When set, parsing must fail with this kind, and `sub` isn't looked at.
    std::optional<ErrorKind> error;
  } cases[] = {
      {{"state"}, std::nullopt, std::nullopt},
      {{"state", "frobnicate", "plan"}, std::nullopt, std::nullopt},
      {{"state", "--bogus", "plan"}, std::nullopt, std::nullopt},
      {{"state", "plan"}, "plan", std::nullopt},
      {{"state", "why-skip", "stg_orders", "--now", "2026-01-01T00:00:00Z"}, "why-skip", std::nullopt},
      {{"state", "why-skip"}, std::nullopt, ErrorKind::MissingRequiredArgument},
      {{"state", "diff", "--from", "1", "--to", "2"}, "diff", std::nullopt},
      {{"state", "diff", "--from", "18446744073709551615", "--to", "0"}, "diff", std::nullopt},
      {{"state", "diff", "--from", "1"}, std::nullopt, ErrorKind::MissingRequiredArgument},
      {{"state", "diff", "--to", "1"}, std::nullopt, ErrorKind::MissingRequiredArgument},
      {{"state", "diff", "--from=-1", "--to", "2"}, std::nullopt, ErrorKind::InvalidValue},
      {{"state", "diff", "--from", "-1", "--to", "2"}, std::nullopt, ErrorKind::InvalidValue},
      {{"state", "diff", "--from", "18446744073709551616", "--to", "2"}, std::nullopt, ErrorKind::InvalidValue},
      {{"state", "history", "stg_orders"}, "history", std::nullopt},
      {{"state", "history", "--run", "r1"}, "history", std::nullopt},
      {{"state", "history", "stg_orders", "--run", "r1"}, std::nullopt, ErrorKind::ArgumentConflict},
      {{"state", "graph", "--format", "dot", "--changed"}, "graph", std::nullopt},
      {{"state", "graph", "--format", "svg"}, std::nullopt, ErrorKind::InvalidValue},
      {{"state", "policies", "--model", "stg_orders", "--artifacts", "json"}, "policies", std::nullopt},
      {{"state", "policies", "--state-db", "x"}, std::nullopt, ErrorKind::UnknownArgument},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    auto parsed = nuv_cli::cli::parse(tree, c.words, {});
    // The failing rows end here with `continue`, since a failed result has no sub-command or
    // arguments to read.
    if (c.error) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().kind, *c.error) << parsed.error().text;
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << parsed.error().text;
    const auto sub = parsed->subcommand();
    // The name found is turned into an optional so that "no sub-command" can be compared with an
    // unset `sub` in the same line.
    EXPECT_EQ(sub ? std::optional<std::string_view>(sub->first) : std::nullopt, c.sub);
    // Words that reach no sub-command must come through unchanged and in order, including ones
    // that look like options such as `--bogus`. The leading `state` is the command itself and is
    // left out of the comparison; a bare `state` has nothing left to compare.
    if (!c.sub && c.words.size() > 1) {
      EXPECT_EQ(parsed->get_many("args"), Words(c.words.begin() + 1, c.words.end()));
    }
  }
}

TEST(StateTree, HiddenOptionsAndValues) {
  // The catch-all argument is an internal device, so the root help must not show it even though
  // the parser accepts it.
  const std::string root = nuv_cli::cli::render_help(state::State{}.command(), {}, true);
  EXPECT_EQ(root.find("ARGS"), std::string::npos) << root;
  // `--now` is still accepted by the parser, as the `why-skip` row in `HowWordsParse` shows; here
  // it is just kept out of the help. `sub` is a `std::string` so that it can be put straight into
  // the path.
  for (const std::string sub : {"explain", "why-build", "why-skip", "diff", "graph"}) {
    const Words path{sub};
    const std::string help = nuv_cli::cli::render_help(state::State{}.command(), path, true);
    EXPECT_EQ(help.find("--now"), std::string::npos) << help;
  }
  const Words policies{"policies"};
  const std::string help = nuv_cli::cli::render_help(state::State{}.command(), policies, false);
  // The help names the variable that can supply the directory. `--state-db` must be missing here
  // because `policies` doesn't take it: `HowWordsParse` expects it to be refused as unknown.
  EXPECT_NE(help.find("--target-dir <DIR>"), std::string::npos) << help;
  EXPECT_NE(help.find("[env: DBT_TARGET_PATH]"), std::string::npos) << help;
  EXPECT_EQ(help.find("--state-db"), std::string::npos) << help;
  // A value from the environment is used, never shown.
  const std::vector<std::pair<std::string, std::string>> env{{"DBT_TARGET_PATH", "/secret/place"}};
  const std::string with_env = nuv_cli::cli::render_help(state::State{}.command(), policies, true);
  EXPECT_EQ(with_env.find("/secret/place"), std::string::npos);
  const Words words{"state", "policies"};
  // The environment is handed to `parse` as a list of pairs, so the test sets no variable of the
  // process and can't disturb other tests.
  auto parsed = nuv_cli::cli::parse(state::State{}.command(), words, env);
  ASSERT_TRUE(parsed.has_value());
  // The value belongs to the sub-command's own matches, not to the root's, and is there although
  // no word on the command line named the option.
  EXPECT_EQ(parsed->subcommand()->second->get_one("target-dir"), std::optional<std::string_view>("/secret/place"));
}

TEST(Explain, Verdicts) {
  // Each of the three questions is paired with both actions. The wording changes where the action
  // contradicts the question: asking why a node is built when it would be reused gives "isn't
  // built: it would be reused". In the other four rows the verdict just states the action.
  const struct {
    explain::Question question;
    PlanAction action;
    std::string_view verdict;
  } cases[] = {
      {explain::Question::Explain, PlanAction::Build, "orders would be built"},
      {explain::Question::Explain, PlanAction::Reuse, "orders would be reused"},
      {explain::Question::WhyBuild, PlanAction::Build, "orders would be built"},
      {explain::Question::WhyBuild, PlanAction::Reuse, "orders isn't built: it would be reused"},
      {explain::Question::WhySkip, PlanAction::Build, "orders isn't reused: it would be built"},
      {explain::Question::WhySkip, PlanAction::Reuse, "orders would be reused"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(explain::verdict(c.question, entry("model.shop.orders", "orders", c.action)), c.verdict);
  }
  // The JSON name is written with an underscore and the command name with a hyphen, so the two
  // functions can't stand in for each other.
  EXPECT_EQ(explain::json_name(explain::Question::WhyBuild), "why_build");
  EXPECT_EQ(explain::json_name(explain::Question::WhySkip), "why_skip");
  EXPECT_EQ(explain::command_name(explain::Question::WhySkip), "why-skip");
}

TEST(Explain, ResolvingNode) {
  // The ids cover the hard cases: two packages with an `orders`, and versioned names that contain
  // a dot themselves. The name is what follows the second dot, so `model.a.dim.v2` is found as
  // `dim.v2` but not as `v2`. A part of a name, such as `order`, doesn't match either.
  const Words ids{"model.a.orders", "model.b.orders", "snapshot.a.customers", "model.a.dim.v2", "model.a.dim.v3"};
  const struct {
    std::string_view node;
    std::optional<std::string_view> id;
    std::string_view message;
  } cases[] = {
      {"model.b.orders", "model.b.orders", ""},
      {"customers", "snapshot.a.customers", ""},
      {"dim.v2", "model.a.dim.v2", ""},
      {"v2", std::nullopt, "no model, seed or snapshot is named `v2`"},
      {"order", std::nullopt, "no model, seed or snapshot is named `order`"},
      {"orders", std::nullopt, "`orders` names more than one node: model.a.orders, model.b.orders"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node);
    auto resolved = explain::resolve_node(ids, c.node);
    if (c.id) {
      // `value_or` turns a failed lookup into a readable mismatch instead of reading a value that
      // isn't there.
      EXPECT_EQ(resolved.value_or("(failed)"), *c.id);
      continue;
    }
    ASSERT_FALSE(resolved.has_value());
    // A name that matches several nodes is refused rather than settled by picking the first, and
    // the message lists the candidates in the order of `ids`. Both kinds of failure carry the same
    // code and count as a usage error.
    EXPECT_EQ(resolved.error().message, c.message);
    EXPECT_EQ(resolved.error().code, "NUV-E0203");
    EXPECT_EQ(resolved.error().exit, nuv_cli::exit::ExitCode::Usage);
  }
}

TEST(Explain, EvidenceValues) {
  std::string upper(k_digest);
  // The cast to `unsigned char` is needed in general because `std::toupper` is undefined for
  // negative values other than EOF, which a plain `char` can hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A text of exactly 64 hex digits, in either case, is cut to its first 12 with an ellipsis, and
  // the case is kept. Texts of 63 or 65 digits, one that starts with `g`, and a timestamp come
  // back whole: shortening them would hide a value that isn't a digest.
  const struct {
    std::string value;
    std::string shown;
  } cases[] = {
      {std::string(k_digest), "0123456789ab…"},
      {upper, "0123456789AB…"},
      {std::string(k_digest.substr(1)), std::string(k_digest.substr(1))},
      {std::string(k_digest) + "0", std::string(k_digest) + "0"},
      {"g" + std::string(k_digest.substr(1)), "g" + std::string(k_digest.substr(1))},
      {"2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(explain::evidence_value(c.value), c.shown);
}

// fct_orders is built because stg_orders and int changed; int reads stg_orders too, so stg_orders
// is met twice.
explain::ExplainReport fct_report() {
  PlanEntry stg = entry("model.shop.stg_orders", "stg_orders", PlanAction::Build, {}, ReasonCode::CodeChanged,
                        "its code changed");
  stg.changed_components = {"compiled_sql", "config"};
  // One piece of evidence has a value and the next has none. The view writes `= 0123456789ab…` for
  // the first and leaves out the equals sign for the second.
  stg.evidence.push_back({"fingerprint", "model.shop.stg_orders", std::string(k_digest),
                          nuv_core::state::Exactness::Exact});
  stg.evidence.push_back({"source_data_version", "source.shop.raw.orders", std::nullopt,
                          nuv_core::state::Exactness::None});
  PlanEntry middle = entry("model.shop.int", "int", PlanAction::Build, {"model.shop.stg_orders"},
                           ReasonCode::UpstreamCodeChanged, "stg_orders changed");
  // The order of the dependencies decides the tree. `int` comes first, so `stg_orders` is written
  // out in full beneath it, and the direct dependency is then the repeated one. Swapping the two
  // would break the tests that look at `causes[1]`.
  PlanEntry fct = entry("model.shop.fct_orders", "fct_orders", PlanAction::Build,
                        {"model.shop.int", "model.shop.stg_orders"}, ReasonCode::UpstreamCodeChanged,
                        "an upstream model changed");
  nuv_core::state::ExecutionPlan plan;
  plan.entries = {stg, middle, fct};
  explain::ExplainReport report;
  report.scope = "shop/default";
  report.question = explain::Question::WhyBuild;
  // The result is dereferenced without a check, which holds because `fct_orders` is in the plan
  // built just above.
  report.explanation = *nuv_state::explain::explain(plan, "model.shop.fct_orders");
  // Has to follow the explanation, since the verdict is made from the entry stored in it.
  report.verdict = explain::verdict(report.question, report.explanation.entry);
  return report;
}

TEST(Explain, TreeWithARepeatedCause) {
  explain::ExplainReport report = fct_report();
  // These stop the test because `causes[1]` is used below and the rest of the test needs it to be
  // the repeated cause.
  ASSERT_EQ(report.explanation.causes.size(), 2U);
  ASSERT_TRUE(report.explanation.causes[1].repeated);
  EXPECT_EQ(plain_text(report.view()),
            "fct_orders would be built\n\n"
            "scope: shop/default\n"
            "compared with: no recorded state\n\n"
            "fct_orders: build\n"
            "  an upstream model changed\n"
            "  int: build\n"
            "    stg_orders changed\n"
            "    stg_orders: build\n"
            "      its code changed\n"
            "      changed: compiled_sql, config\n"
            "      evidence: fingerprint of stg_orders = 0123456789ab…\n"
            "      evidence: source_data_version of raw.orders\n"
            "  stg_orders: build (see above)\n");
  // Plain text can't show styles, so the repeated cause is also checked as a tree: its last span
  // is muted, and it has no children because its causes were already written out.
  const nuv_cli::present::view::TreeItem tree = explain::explanation_tree(report.explanation.causes[1]);
  ASSERT_EQ(tree.label.size(), 4U);
  EXPECT_EQ(tree.label[3].style, nuv_cli::present::view::SpanStyle::Muted);
  EXPECT_TRUE(tree.children.empty());

  // Fills the optional parts that `fct_report` leaves unset. The comparison line changes from "no
  // recorded state" to the snapshot's number, and a line about the last build appears.
  report.based_on = nuv_core::state::SnapshotId{3};
  report.last_build = explain::LastBuild{"run-7", *nuv_core::state::Timestamp::parse("2026-01-02T03:04:05Z"), "run-8"};
  report.warnings = {"sources weren't measured"};
  const std::string shown = plain_text(report.view());
  EXPECT_NE(shown.find("compared with: snapshot 3\nlast build: 2026-01-02T03:04:05Z in run run-7, tested in run "
                       "run-8\n"),
            std::string::npos)
      << shown;
  // Warnings close the view, set off by an empty line, so the check is on the end of the text.
  EXPECT_TRUE(shown.ends_with("\n\nwarning: sources weren't measured\n")) << shown;

  // Here `tested_in` is empty and the fourth field, `checks_failed_in`, is set. The line then
  // reports the failed run instead of the run that tested the build.
  report.last_build = explain::LastBuild{"run-7", *nuv_core::state::Timestamp::parse("2026-01-02T03:04:05Z"), {}, "run-9"};
  EXPECT_NE(plain_text(report.view())
                .find("last build: 2026-01-02T03:04:05Z in run run-7, its tests failed in run run-9 and haven't "
                      "passed since\n"),
            std::string::npos);
}

TEST(Explain, JsonKeysWrittenOrLeftOut) {
  explain::ExplainReport report = fct_report();
  const std::string bare = json_of(report);
  // Two kinds of absence are kept apart. `based_on` is written as null when unset, so readers find
  // the key in both reports, while `last_build` and `warnings` are left out altogether.
  EXPECT_EQ(keys_of(bare), (Words{"scope", "based_on", "question", "verdict", "explanation"}));
  EXPECT_NE(bare.find(R"("based_on":null,"question":"why_build","verdict":"fct_orders would be built")"),
            std::string::npos)
      << bare;
  // `repeated` is written when true and left out when false, so a missing key means false.
  EXPECT_NE(bare.find(R"("repeated":true)"), std::string::npos);
  EXPECT_EQ(bare.find(R"("repeated":false)"), std::string::npos);

  report.based_on = nuv_core::state::SnapshotId{3};
  report.last_build = explain::LastBuild{"run-7", *nuv_core::state::Timestamp::parse("2026-01-02T03:04:05Z"), {}};
  report.warnings = {"w"};
  const std::string full = json_of(report);
  EXPECT_EQ(keys_of(full), (Words{"scope", "based_on", "question", "verdict", "explanation", "last_build", "warnings"}));
  // Within `last_build` an unset `tested_in` is written as null, but an unset `checks_failed_in`
  // has no key. The check further down sets it and finds it after `tested_in`.
  EXPECT_NE(full.find(R"("last_build":{"run_id":"run-7","built_at":"2026-01-02T03:04:05Z","tested_in":null},)"
                      R"("warnings":["w"]})"),
            std::string::npos)
      << full;
  report.last_build->checks_failed_in = "run-9";
  EXPECT_NE(json_of(report).find(R"("tested_in":null,"checks_failed_in":"run-9"},)"), std::string::npos);
}

TEST(Explain, RecordedNode) {
  nuv_core::state::StateSnapshot snapshot;
  snapshot.nodes["model.shop.a"].run_id = "r1";
  // A recorded node comes back as a filled optional, and an id that isn't in the snapshot as an
  // empty one, not as a node with empty fields.
  EXPECT_EQ(explain::recorded_node(snapshot, "model.shop.a")->run_id, "r1");
  EXPECT_FALSE(explain::recorded_node(snapshot, "model.shop.b").has_value());
}

TEST(Diff, ChangeTexts) {
  using namespace nuv_state::explain;
  // A code change lists its changed, added and removed components in that order and leaves out the
  // empty groups. A missing data version reads "unknown", while a missing target reads "not
  // recorded". Names drop the first two parts of the id, so `model.shop.dim.v2` is shown as
  // `dim.v2` and keeps its version. An upstream change carries two run ids that the text doesn't
  // show.
  const struct {
    Change change;
    std::string_view text;
  } cases[] = {
      {CodeChange{{"compiled_sql"}, {}, {}}, "code: compiled_sql changed"},
      {CodeChange{{"a", "b"}, {"c"}, {"d"}}, "code: a, b changed; c added; d removed"},
      {CodeChange{{}, {}, {"d"}}, "code: d removed"},
      {CodeUnknownChange{"no compiled code"}, "code can't be fingerprinted completely: no compiled code"},
      {DataChange{"source.shop.raw.orders", "1", "2"}, "data of raw.orders: 1 → 2"},
      {DataChange{"source.shop.raw.orders", std::nullopt, "2"}, "data of raw.orders: unknown → 2"},
      {DataChange{"source.shop.raw.orders", "1", std::nullopt}, "data of raw.orders: 1 → unknown"},
      {TargetChange{std::nullopt, "dev"}, "target: not recorded → dev"},
      {TargetChange{"dev", "prod"}, "target: dev → prod"},
      {UpstreamChange{"model.shop.stg_orders", "r1", "r2"}, "stg_orders was rebuilt"},
      {UpstreamChange{"model.shop.dim.v2", "r1", "r2"}, "dim.v2 was rebuilt"},
  };
  std::vector<Change> all;
  std::string joined;
  for (const auto& c : cases) {
    EXPECT_EQ(explain::change_text(c.change), c.text);
    all.push_back(c.change);
    // Builds the expected list text from the single texts, with the separator left out before the
    // first one. The same separator also appears inside a code change that has several groups.
    joined += (joined.empty() ? "" : "; ") + std::string(c.text);
  }
  EXPECT_EQ(explain::changes_text(all), joined);
  // No changes give an empty text; the views below put their own sentence in its place.
  EXPECT_EQ(explain::changes_text({}), "");
}

TEST(Diff, Views) {
  explain::DiffReport report;
  report.scope = "shop/default";
  report.from = nuv_core::state::SnapshotId{3};
  // With `to` unset the comparison is with the project as it is now, and the JSON has null there.
  // An empty diff is shown as one sentence instead of a table with no rows.
  EXPECT_EQ(plain_text(report.view()), "the project now compared with snapshot 3\n\nscope: shop/default\n\nnothing differs\n");
  EXPECT_EQ(json_of(report), R"({"scope":"shop/default","from":3,"to":null,"diff":{"added":[],"removed":[],"changed":[]}})");

  report.to = nuv_core::state::SnapshotId{5};
  // The table puts added nodes first, then removed, then changed. `same` was rebuilt without a
  // recorded change, the case in which the last column must say so rather than stay empty.
  report.diff.added = {"model.shop.new"};
  report.diff.removed = {"seed.shop.old"};
  report.diff.changed = {{"model.shop.same", {}, true},
                         {"model.shop.code", {nuv_state::explain::CodeChange{{"sql"}, {}, {}}}, true}};
  EXPECT_EQ(plain_text(report.view()),
            "snapshot 5 compared with snapshot 3\n\nscope: shop/default\n\n"
            "node\tchange\twhat\n"
            "new\tadded\t\n"
            "old\tremoved\t\n"
            "same\trebuilt\tnothing recorded changed\n"
            "code\trebuilt\tcode: sql changed\n");
  // The word in the second column depends on this flag and not on whether changes are listed: the
  // same row goes from "rebuilt" to "changed".
  report.diff.changed[1].rebuilt = false;
  EXPECT_NE(plain_text(report.view()).find("code\tchanged\tcode: sql changed\n"), std::string::npos);
}

TEST(NodeHistory, Views) {
  using namespace nuv_state::explain;
  explain::NodeHistoryReport report;
  report.state_db = ".nuv/state.db";
  report.scope = "shop/default";
  report.node = "model.shop.stg_orders";
  // Unlike an empty diff, a history without events still shows its table header.
  EXPECT_EQ(plain_text(report.view()), "History of stg_orders in shop/default\n\nsnapshot\tevent\tat\trun\twhy\n");
  EXPECT_EQ(json_of(report),
            R"({"state_db":".nuv/state.db","scope":"shop/default","node":"model.shop.stg_orders","events":[]})");

  const nuv_core::state::Timestamp at = *nuv_core::state::Timestamp::parse("2026-01-02T03:04:05Z");
  // The view keeps the order given here, newest snapshot first. The flag after the time marks the
  // first recorded build, which needs no list of changes: snapshot 6 has it because the node was
  // dropped in 4. A later build with no changes, as in snapshot 2, gets the longer sentence
  // instead. A dropped event has neither run nor time, so those cells are empty.
  report.events = {
      BuiltEvent{{6}, "r6", at, true, {}},
      DroppedEvent{{4}},
      BuiltEvent{{3}, "r3", at, false, {CodeChange{{"sql"}, {}, {}}}},
      BuiltEvent{{2}, "r2", at, false, {}},
      TestedEvent{{1}, "t1", at},
  };
  EXPECT_EQ(plain_text(report.view()),
            "History of stg_orders in shop/default\n\nsnapshot\tevent\tat\trun\twhy\n"
            "6\tbuilt\t2026-01-02T03:04:05Z\tr6\tfirst recorded build\n"
            "4\tdropped\t\t\tno longer recorded: gone from the project, or its state started afresh\n"
            "3\tbuilt\t2026-01-02T03:04:05Z\tr3\tcode: sql changed\n"
            "2\tbuilt\t2026-01-02T03:04:05Z\tr2\tnothing recorded changed: rebuilt for a reason snapshots don't keep "
            "(e.g. a full refresh or a missing relation)\n"
            "1\ttested\t2026-01-02T03:04:05Z\tt1\tits build passed its tests\n");

  // A marked node: its failed test run, and a build made untested while the mark stands.
  report.events = {
      BuiltEvent{{9}, "r9", at, false, {}, "t8"},
      TestsFailedEvent{{8}, "t8", at},
  };
  // The last field of the build, `t8`, is the run whose tests failed. It adds the "built untested"
  // part after the usual reason, so a reader sees both why the node was rebuilt and that the mark
  // still stands.
  EXPECT_EQ(plain_text(report.view()),
            "History of stg_orders in shop/default\n\nsnapshot\tevent\tat\trun\twhy\n"
            "9\tbuilt\t2026-01-02T03:04:05Z\tr9\tnothing recorded changed: rebuilt for a reason snapshots don't keep "
            "(e.g. a full refresh or a missing relation); built untested: its tests failed in run t8 and haven't "
            "passed since\n"
            "8\ttests failed\t2026-01-02T03:04:05Z\tt8\tits tests failed: it is marked, and the next `nuv state "
            "build` builds and tests it again\n");
  // In JSON the kind of event is written as `tests_failed`, with an underscore, while the table
  // says "tests failed".
  EXPECT_NE(json_of(report).find(R"({"event":"tests_failed","snapshot":8,"run_id":"t8","at":"2026-01-02T03:04:05Z"})"),
            std::string::npos);
}

// A seed that is reused, a model with a quote in its name that reads it and a source, and a
// model without reasons that reads the model.
std::vector<PlanEntry> small_plan() {
  // The order fixes the Mermaid ids `n0` to `n2`. The source has no entry of its own, so a graph
  // can't draw a node for it. The name of the second node holds both a quote and a backslash,
  // because the two graph formats treat these differently.
  return {entry("seed.shop.codes", "codes", PlanAction::Reuse, {}, ReasonCode::Unchanged, "unchanged"),
          entry("model.shop.orders", "or\"d\\ers", PlanAction::Build, {"source.shop.raw.orders", "seed.shop.codes"},
                ReasonCode::CodeChanged, "its \"code\" changed"),
          entry("model.shop.wide", "wide", PlanAction::Build, {"model.shop.orders"}, std::nullopt)};
}

TEST(Graph, MermaidByteForByte) {
  const explain::GraphReport report = explain::graph_of("shop/default", "mermaid", false, small_plan());
  // In Mermaid the quote in a label becomes `#quot;` and the backslash stays as it is. The class
  // after each node is its action and has to match one of the `classDef` lines at the end.
  EXPECT_EQ(report.text,
            "graph LR\n"
            "  n0[\"codes: reuse\"]:::reuse\n"
            "  n1[\"or#quot;d\\ers: build\"]:::build\n"
            "  n2[\"wide: build\"]:::build\n"
            "  n0 --> n1\n"
            "  n1 --> n2\n"
            "  classDef build fill:#fde2c4,stroke:#c2410c\n"
            "  classDef reuse fill:#dcfce7,stroke:#15803d\n");
  // Edges run from the node that is read to the node that reads it. The second model depends on
  // two nodes but has one incoming edge, because its source isn't among the graph's nodes.
  EXPECT_EQ(report.edges, (std::vector<std::pair<std::string, std::string>>{
                              {"seed.shop.codes", "model.shop.orders"}, {"model.shop.orders", "model.shop.wide"}}));
  EXPECT_EQ(report.nodes[2].why, "");
  // The view is one line holding the text without its final line break.
  const nuv_cli::present::view::ViewNode view = report.view();
  // The view must be a plain line without a style, so that the graph text reaches the output
  // unchanged and can be passed on to another tool.
  const auto* line = std::get_if<nuv_cli::present::view::Line>(&view.node);
  ASSERT_NE(line, nullptr);
  ASSERT_EQ(line->spans.size(), 1U);
  EXPECT_EQ(line->spans[0].text, report.text.substr(0, report.text.size() - 1));
  EXPECT_FALSE(line->spans[0].style.has_value());
}

TEST(Graph, DotByteForByte) {
  const explain::GraphReport report = explain::graph_of("shop/default", "dot", false, small_plan());
  // Dot uses the full ids as node names and carries the reason as a tooltip. Unlike Mermaid it
  // escapes the backslash as well as the quote. A node without reasons keeps its tooltip, with an
  // empty text.
  EXPECT_EQ(report.text,
            "digraph state {\n"
            "  rankdir=LR;\n"
            "  node [shape=box];\n"
            "  \"seed.shop.codes\" [label=\"codes: reuse\", tooltip=\"unchanged\", color=\"#15803d\"];\n"
            "  \"model.shop.orders\" [label=\"or\\\"d\\\\ers: build\", tooltip=\"its \\\"code\\\" changed\", "
            "color=\"#c2410c\"];\n"
            "  \"model.shop.wide\" [label=\"wide: build\", tooltip=\"\", color=\"#c2410c\"];\n"
            "  \"seed.shop.codes\" -> \"model.shop.orders\";\n"
            "  \"model.shop.orders\" -> \"model.shop.wide\";\n"
            "}\n");
}

TEST(Graph, ChangedOnlyAndEmptyGraphs) {
  const explain::GraphReport changed = explain::graph_of("s/e", "dot", true, small_plan());
  ASSERT_EQ(changed.nodes.size(), 2U);
  // Leaving out the reused `codes` also removes its edge to the second model; an edge pointing to
  // a node that isn't listed would make the graph tools draw it again.
  EXPECT_EQ(changed.edges, (std::vector<std::pair<std::string, std::string>>{{"model.shop.orders", "model.shop.wide"}}));
  EXPECT_NE(json_of(changed).find(R"({"scope":"s/e","format":"dot","changed_only":true,"nodes":[{"node":)"
                                  R"("model.shop.orders","name":"or\"d\\ers","action":"build","why":)"),
            std::string::npos)
      << json_of(changed);
  EXPECT_NE(json_of(changed).find(R"("edges":[["model.shop.orders","model.shop.wide"]],"text":"digraph)"),
            std::string::npos);

  const std::vector<PlanEntry> reused{small_plan()[0]};
  // Two ways to reach an empty graph: a plan with no entries, and a plan whose single entry is
  // reused while the filter is on. `only_changed` is true just for the second. Both must still
  // give a complete graph text, with the class lines in Mermaid and the closing brace in Dot.
  for (const auto& plan : {std::vector<PlanEntry>{}, reused}) {
    const bool only_changed = !plan.empty();
    EXPECT_EQ(explain::graph_of("s/e", "mermaid", only_changed, plan).text,
              "graph LR\n  classDef build fill:#fde2c4,stroke:#c2410c\n  classDef reuse fill:#dcfce7,stroke:#15803d\n");
    EXPECT_EQ(explain::graph_of("s/e", "dot", only_changed, plan).text,
              "digraph state {\n  rankdir=LR;\n  node [shape=box];\n}\n");
  }
}

TEST(Graph, ControlCharactersInNamesBecomeReplacementCharacters) {
  // The name holds an escape character, a line break, a tab and a delete character, and the reason
  // holds a carriage return followed by a line break. Left alone, these could break a line of the
  // graph text or send a control sequence to the terminal.
  std::vector<PlanEntry> plan{entry("model.shop.odd", "a\x1b[31m\nb\tc\x7f", PlanAction::Build, {},
                                    ReasonCode::CodeChanged, "why\r\nnot")};
  const std::string mermaid = explain::graph_of("s/e", "mermaid", false, plan).text;
  // The bytes EF BF BD are U+FFFD in UTF-8. The literal is split before `b` and `c` because a hex
  // escape takes in the hex digits that follow it: `\xBDb` would be read as one escape that is too
  // large.
  EXPECT_NE(mermaid.find("  n0[\"a\xEF\xBF\xBD[31m\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xEF\xBF\xBD: build\"]:::build\n"),
            std::string::npos)
      << mermaid;
  const std::string dot = explain::graph_of("s/e", "dot", false, plan).text;
  // Replacement goes character by character, so `\r\n` becomes two replacement characters and not
  // one.
  EXPECT_NE(dot.find("tooltip=\"why\xEF\xBF\xBD\xEF\xBF\xBDnot\""), std::string::npos) << dot;
  for (const std::string& text : {mermaid, dot}) {
    EXPECT_EQ(text.find_first_of(std::string("\x1b\x7f\t\r", 4)), std::string::npos);
    // Line breaks can't be in the search above, as the graph text needs its own, so they are
    // counted. With one node, Mermaid has 4 lines (header, node, two class lines) and Dot has 5
    // (three opening lines, node, closing brace). One more would mean that a break from the name
    // or the reason got through.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), mermaid == text ? 4 : 5);
  }
}

TEST(Graph, IdsFollowTheNodeList) {
  std::vector<explain::GraphNode> nodes;
  // The names run from `z10` down to `z0`, so the list order differs from the sorted order.
  // Numbering by sorted name would give `z0` the id `n0`; numbering by position gives it `n10`.
  // Eleven nodes also take the ids past one digit.
  for (int index = 0; index < 11; ++index) nodes.push_back({"z" + std::to_string(10 - index), "n", PlanAction::Build, ""});
  const auto mermaid = explain::ids(nodes);
  EXPECT_EQ(mermaid.at("z10"), "n0");
  EXPECT_EQ(mermaid.at("z0"), "n10");
}

TEST(Graph, DotQuote) {
  // The backslash has to be escaped along with the quote, or a text ending in one would cancel the
  // closing quote. In the last row the two characters `\"` become four, six with the quotes around
  // them. An empty text still gives a pair of quotes.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "\"\""}, {"plain", "\"plain\""}, {"a\"b", "\"a\\\"b\""}, {"a\\b", "\"a\\\\b\""}, {"\\\"", "\"\\\\\\\"\""}};
  for (const auto& [text, quoted] : cases) EXPECT_EQ(explain::dot_quote(text), quoted);
}

TEST(Policies, OriginTexts) {
  using namespace nuv_core::freshness;
  // A configured origin lists its settings separated by commas, and gives an empty text when it
  // has none. A format's default carries the name of the format, so the text is built from that
  // name.
  const std::pair<PolicyOrigin, std::string_view> cases[] = {
      {ConfiguredOrigin{{"state.lag_tolerance", "freshness.build_after"}}, "state.lag_tolerance, freshness.build_after"},
      {ConfiguredOrigin{{}}, ""},
      {FormatDefaultOrigin{"dbt State"}, "dbt State default"},
      {ConservativeDefaultOrigin{}, "NUV default"},
  };
  for (const auto& [origin, text] : cases) {
    // The function takes a whole entry but needs just the origin here, so the other fields keep
    // their defaults.
    state::PolicyEntry entry;
    entry.policy.origin = origin;
    EXPECT_EQ(state::policy_origin_text(entry), text);
  }
}

TEST(Policies, ReportViewAndJson) {
  using namespace nuv_core::freshness;
  state::PoliciesReport report;
  report.target_dir = "target";
  report.uses_dbt_state = true;
  // The fields are the id, the lag tolerance as text, the policy and whether reuse is allowed. The
  // view prints the text `45m` while the JSON also has the seconds, 45 × 60 = 2700, so the test
  // sets both to agree. `a` leaves its fresh data setting at the default, shown as "any parent".
  state::PolicyEntry a{"model.shop.a", "45m", {}, true};
  a.policy.lag_tolerance_secs = 2700;
  a.policy.origin = ConfiguredOrigin{{"state.lag"}};
  // The third field says whether the setting blocks reuse and decides how it is reported: false
  // here gives an "info" line, true for `b` gives a "warning". An unknown setting is a warning
  // too.
  a.policy.unapplied = {{"state.x", "1", false, "not read"}};
  state::PolicyEntry b{"model.shop.b", "0s", {}, false};
  // `b` sets no origin and no seconds, so it also covers the defaults: "NUV default" in the view,
  // and `conservative_default` and 0 in the JSON.
  b.policy.require_fresh_data_from = FreshDataFrom::All;
  b.policy.unapplied = {{"state.y", "2", true, "can't apply"}};
  b.policy.unknown = {"state.z"};
  report.models = {a, b};
  // One source for each way of reporting new data used here. The field and the query carry a value
  // into the JSON, while the warehouse metadata has a kind and no `value` key.
  report.sources = {{"source.shop.raw.a", LoadedAtField{"loaded"}},
                    {"source.shop.raw.b", LoadedAtQuery{"select 1"}},
                    {"source.shop.raw.c", LoadedAtWarehouseMetadata{}}};
  EXPECT_EQ(plain_text(report.view()),
            "Freshness policies\n\n"
            "artifacts: target\n"
            "dbt State: configured: unset settings use dbt State's defaults (45m, any)\n\n"
            "model\tlag tolerance\tfresh data from\tfrom\treuse\n"
            "model.shop.a\t45m\tany parent\tstate.lag\tallowed\n"
            "model.shop.b\t0s\tall parents\tNUV default\tnever\n\n"
            "info: model.shop.a: state.x=1: not read\n\n"
            "warning: model.shop.b: state.y=2: can't apply\n\n"
            "warning: model.shop.b: unknown setting state.z; never reused\n\n"
            "How sources report new data\n"
            "source\tloaded at\n"
            "source.shop.raw.a\tmax(loaded)\n"
            "source.shop.raw.b\tquery: select 1\n"
            "source.shop.raw.c\twarehouse metadata\n");
  EXPECT_EQ(json_of(report),
            R"({"target_dir":"target","uses_dbt_state":true,"models":[)"
            R"({"unique_id":"model.shop.a","lag_tolerance":"45m","lag_tolerance_secs":2700,"require_fresh_data_from":"any",)"
            R"("origin":{"kind":"configured","settings":["state.lag"]},"unapplied":[{"setting":"state.x","value":"1",)"
            R"("blocks_reuse":false,"reason":"not read"}],"unknown":[],"reuse_allowed":true},)"
            R"({"unique_id":"model.shop.b","lag_tolerance":"0s","lag_tolerance_secs":0,"require_fresh_data_from":"all",)"
            R"("origin":{"kind":"conservative_default"},"unapplied":[{"setting":"state.y","value":"2","blocks_reuse":true,)"
            R"("reason":"can't apply"}],"unknown":["state.z"],"reuse_allowed":false}],)"
            R"("sources":[{"unique_id":"source.shop.raw.a","loaded_at":{"kind":"field","value":"loaded"}},)"
            R"({"unique_id":"source.shop.raw.b","loaded_at":{"kind":"query","value":"select 1"}},)"
            R"({"unique_id":"source.shop.raw.c","loaded_at":{"kind":"warehouse_metadata"}}]})");

  // Without sources their heading and table disappear, but the table of models keeps its header
  // when it has no rows. The line about dbt State stays and changes its wording.
  report.sources.clear();
  report.models = {};
  report.uses_dbt_state = false;
  EXPECT_EQ(plain_text(report.view()),
            "Freshness policies\n\nartifacts: target\ndbt State: not configured: rebuild on any new upstream data\n\n"
            "model\tlag tolerance\tfresh data from\tfrom\treuse\n");
}

}  // namespace
