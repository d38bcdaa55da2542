// `state explain`, `why-build` and `why-skip`: one node's plan decision traced to its causes,
// with its last recorded build.

#include "commands/state/explain/command.hpp"

#include <nuv_cli/commands/state/planner_input.hpp>
#include <nuv_cli/present/record_json.hpp>

#include "commands/state/options.hpp"
#include "commands/state/plan/command.hpp"
#include "commands/state/store_access.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace nuv_cli::commands::state_explain {

namespace {

using namespace present::view;
using nuv_core::state::PlanAction;
using nuv_core::state::PlanEntry;
using nuv_sdk::contracts::state_store::StateScope;

// Answers why one node of a plan would be built or reused. `explain` makes the plan, resolves the
// NODE argument to a unique id among the plan's entries, and takes that node's explanation; if the
// plan was compared with a snapshot, it also reads the node's recorded build from that snapshot.
// The three questions share this path and differ in their names, help text and verdict line.
// `view` and `write_json` then render the finished report from its fields, without opening the
// database.
constexpr std::size_t k_digest_length = 64;
// Must stay below `k_digest_length`, or "…" would follow a digest that wasn't cut.
constexpr std::size_t k_digest_shown = 12;

// The node's build as the snapshot `based_on` records it. The database is opened for reading
// only: it exists, since the plan found a head in it.
std::expected<std::optional<LastBuild>, exit::CliError> last_build_of(const std::filesystem::path& state_db,
                                                                      std::string_view scope_text,
                                                                      nuv_core::state::SnapshotId based_on,
                                                                      std::string_view unique_id) {
  auto store = nuv_store_sqlite::SqliteStateStore::open_existing(state_db);
  if (!store) return std::unexpected(state_plan::store_error(store.error()));
  // Splits at the first slash: "shop/prod" gives project "shop" and environment "prod", and
  // "shop/eu/prod" gives environment "eu/prod". Without a slash both parts are empty, and it is
  // left to `StateScope::create` to judge them.
  const std::size_t slash = scope_text.find('/');
  const std::string_view project = slash == std::string_view::npos ? std::string_view() : scope_text.substr(0, slash);
  const std::string_view environment =
      slash == std::string_view::npos ? std::string_view() : scope_text.substr(slash + 1);
  auto scope = StateScope::create(project, environment);
  if (!scope) return std::unexpected(exit::CliError::make(exit::ExitCode::Failure, "NUV-E0403", scope.error()));
  // Asks for the snapshot by the id the plan used, not for the latest one, so a run recorded since
  // the plan can't make the last build disagree with the explanation.
  auto stored = store->get(*scope, based_on);
  // `close` consumes the store, so nothing may use it after this line; what was read is in
  // `stored`, which is examined only now so that each return below leaves the store closed.
  std::move(*store).close();
  if (!stored) return std::unexpected(state_plan::store_error(stored.error()));
  // A snapshot that isn't there, or one that doesn't hold the node, is a success without a build;
  // a node added since that snapshot is the plain case.
  if (!*stored) return std::optional<LastBuild>();
  std::optional<nuv_core::state::NodeState> node = recorded_node(std::move((*stored)->snapshot), unique_id);
  if (!node) return std::optional<LastBuild>();
  // `tested_in` starts empty and is filled only when tests are recorded. The failed run is carried
  // over separately, so a build can have either, both or neither.
  LastBuild build{std::move(node->run_id), node->built_at, std::nullopt};
  if (node->tested) build.tested_in = std::move(node->tested->run_id);
  build.checks_failed_in = std::move(node->checks_failed_in);
  return std::optional<LastBuild>(std::move(build));
}

}  // namespace

// The switch has no `default`, so a compiler that warns about unhandled enumerators points here
// when a question is added; without a case of its own, it would be called "explain".
std::string_view command_name(Question question) {
  switch (question) {
    case Question::WhyBuild:
      return "why-build";
    case Question::WhySkip:
      return "why-skip";
    case Question::Explain:
      break;
  }
  return "explain";
}

// The values of the report's `question` key, with underscores where the command line has hyphens.
// Being separate from `command_name`, they let a sub-command be renamed without changing the
// output that scripts read.
std::string_view json_name(Question question) {
  switch (question) {
    case Question::WhyBuild:
      return "why_build";
    case Question::WhySkip:
      return "why_skip";
    case Question::Explain:
      break;
  }
  return "explain";
}

// `explain` doesn't read this option itself: it hands all of `matches` to `state_plan::plan`.
cli::Arg now_arg() {
  cli::Arg now = cli::long_option("now", "TIMESTAMP", "Plan as of this time (RFC 3339), for reproducible output");
  now.hidden = true;
  return now;
}

cli::Command explain_command(Question question) {
  cli::Command command;
  command.name = std::string(command_name(question));
  switch (question) {
    case Question::Explain:
      command.about = "Explain why a node would be built or reused, traced upstream to the root causes, with the evidence";
      break;
    case Question::WhyBuild:
      command.about = "Why a node would be built: its reasons, traced upstream (or why it isn't)";
      break;
    case Question::WhySkip:
      command.about = "Why a node would be reused instead of built (or why it isn't)";
      break;
  }
  // `state_args` takes the command over and returns it, so the name and help text are set before
  // and the result must be assigned back before more arguments are added.
  command = state_plan::state_args(std::move(command), state_plan::StateDbUse::Reads);
  command.arg(now_arg());
  cli::Arg node;
  // The key under which `explain` looks the argument up; the two strings must stay the same.
  node.id = "node";
  node.value_name = "NODE";
  node.help = "A model, seed or snapshot: its name or unique id";
  node.required = true;
  command.arg(std::move(node));
  return command;
}

// Answers even when the question assumes the wrong outcome: `why-skip` on a node `orders` that is
// to be built gives "orders isn't reused: it would be built". The other cases get the plain form,
// and an action other than `Build` is worded as reuse.
std::string verdict(Question question, const PlanEntry& entry) {
  const bool build = entry.action == PlanAction::Build;
  if (question == Question::WhyBuild && !build) return fmt::format("{} isn't built: it would be reused", entry.name);
  if (question == Question::WhySkip && build) return fmt::format("{} isn't reused: it would be built", entry.name);
  return fmt::format("{} would be {}", entry.name, build ? "built" : "reused");
}

std::expected<std::string, exit::CliError> resolve_node(std::span<const std::string> ids, std::string_view node) {
  // An exact unique id wins before names are looked at, so giving the id works even if it is also
  // the display name of another node.
  if (std::find(ids.begin(), ids.end(), node) != ids.end()) return std::string(node);
  std::vector<std::string> named;
  for (const std::string& id : ids) {
    if (state_plan::display_name(id) == node) named.push_back(id);
  }
  // `std::unique` drops only neighbouring duplicates, hence the sort. An id listed twice then
  // counts as one match instead of an ambiguity, and the error below lists the candidates in a
  // stable order.
  std::sort(named.begin(), named.end());
  named.erase(std::unique(named.begin(), named.end()), named.end());
  if (named.size() == 1) return std::move(named.front());
  if (named.empty()) {
    return std::unexpected(exit::CliError::make(exit::ExitCode::Usage, "NUV-E0203",
                                                fmt::format("no model, seed or snapshot is named `{}`", node))
                               .with_hint("use its name or unique id, as `nuv state plan` lists them"));
  }
  return std::unexpected(exit::CliError::make(exit::ExitCode::Usage, "NUV-E0203",
                                              fmt::format("`{}` names more than one node: {}", node,
                                                          fmt::join(named, ", ")))
                             .with_hint("use the unique id"));
}

// Takes the snapshot by value so that the node can be moved out of it instead of copied; a caller
// that has no more use for its snapshot should move it in, as `last_build_of` does.
std::optional<nuv_core::state::NodeState> recorded_node(nuv_core::state::StateSnapshot snapshot,
                                                        std::string_view unique_id) {
  auto found = snapshot.nodes.find(unique_id);
  if (found == snapshot.nodes.end()) return std::nullopt;
  return std::move(found->second);
}

// Only a value of exactly 64 hex digits is shortened. One of 63 digits, or of 64 characters with a
// single "g" among them, is returned whole, so versions and other readable values aren't cut.
std::string evidence_value(std::string_view value) {
  // The cast is needed because `std::isxdigit` is undefined for negative values, which a plain
  // `char` can hold for bytes outside ASCII.
  const bool digest = value.size() == k_digest_length && std::all_of(value.begin(), value.end(), [](char c) {
                        return std::isxdigit(static_cast<unsigned char>(c)) != 0;
                      });
  if (!digest) return std::string(value);
  return fmt::format("{}…", value.substr(0, k_digest_shown));
}

// Each node's children come in a fixed order: reasons, changed components, evidence, then the
// causes, which are expanded in the same way.
TreeItem explanation_tree(const nuv_state::explain::Explanation& explanation) {
  // Depth first without recursion: a cause chain is as long as the project's longest path.
  TreeItem root;
  // Pairs an explanation still to be shown with the tree item to fill. Both are borrowed pointers:
  // one into the caller's explanation, the other into the tree being built, so an item's siblings
  // mustn't be moved while it is pending.
  struct Pending {
    const nuv_state::explain::Explanation* explanation;
    TreeItem* item;
  };
  std::vector<Pending> stack{{&explanation, &root}};
  while (!stack.empty()) {
    // Copied before the pop, since a reference to the top would dangle after it.
    const Pending top = stack.back();
    stack.pop_back();
    const PlanEntry& entry = top.explanation->entry;
    TreeItem& item = *top.item;
    item.label = {styled(entry.name, SpanStyle::Code), text(": "),
                  entry.action == PlanAction::Build ? styled("build", SpanStyle::Warning)
                                                    : styled("reuse", SpanStyle::Success)};
    // A repeated explanation gets its label only; the `continue` skips its reasons, evidence and
    // causes, so an ancestor reached by several paths isn't written out again.
    if (top.explanation->repeated) {
      item.label.push_back(styled(" (see above)", SpanStyle::Muted));
      continue;
    }
    for (const nuv_core::state::Reason& reason : entry.reasons) item.children.push_back({{text(reason.message)}, {}});
    if (!entry.changed_components.empty()) {
      item.children.push_back(
          {{styled("changed: ", SpanStyle::Muted), text(fmt::format("{}", fmt::join(entry.changed_components, ", ")))},
           {}});
    }
    for (const nuv_core::state::Evidence& evidence : entry.evidence) {
      std::string line = fmt::format("evidence: {} of {}", evidence.kind, state_plan::display_name(evidence.subject));
      if (evidence.value) line += fmt::format(" = {}", evidence_value(*evidence.value));
      item.children.push_back({{styled(std::move(line), SpanStyle::Muted)}, {}});
    }
    // The items for the causes are added in one step, after the other children and before their
    // addresses are taken. With two reasons, one evidence line and two causes, `first_cause` is 3,
    // the list grows to 5, and the causes fill 3 and 4. Adding a child after this point could
    // reallocate the list and leave the pointers on the stack dangling.
    const std::size_t first_cause = item.children.size();
    item.children.resize(first_cause + top.explanation->causes.size());
    // Pushed last to first so that the causes are filled in their order.
    for (std::size_t index = top.explanation->causes.size(); index-- > 0;) {
      stack.push_back({&top.explanation->causes[index], &item.children[first_cause + index]});
    }
  }
  return root;
}

std::expected<ExplainReport, exit::CliError> explain(Question question, const cli::Matches& matches,
                                                     const module::Context& context) {
  auto planned = state_plan::plan(matches, context);
  if (!planned) return std::unexpected(std::move(planned.error()));
  const std::string node(matches.get_one("node").value_or(""));

  // Names are resolved against the plan's entries, so a node the plan doesn't hold is reported as
  // unknown even if the project has it.
  std::vector<std::string> ids;
  ids.reserve(planned->plan.entries.size());
  for (const PlanEntry& entry : planned->plan.entries) ids.push_back(entry.node);
  auto unique_id = resolve_node(ids, node);
  if (!unique_id) return std::unexpected(std::move(unique_id.error()));

  std::optional<nuv_state::explain::Explanation> explanation = nuv_state::explain::explain(planned->plan, *unique_id);
  if (!explanation) {
    return std::unexpected(
        exit::CliError::make(exit::ExitCode::Usage, "NUV-E0203", fmt::format("`{}` isn't planned", node)));
  }

  ExplainReport report;
  report.scope = planned->scope;
  report.based_on = planned->based_on;
  report.question = question;
  report.verdict = verdict(question, explanation->entry);
  // Without a snapshot to compare with there is no recorded build to look for, and the database,
  // which `last_build_of` expects to exist, isn't opened.
  if (planned->based_on) {
    auto last = last_build_of(planned->state_db, planned->scope, *planned->based_on, *unique_id);
    if (!last) return std::unexpected(std::move(last.error()));
    report.last_build = std::move(*last);
  }
  // Moved only now: the verdict above still reads the explanation's entry.
  report.explanation = std::move(*explanation);
  report.warnings = std::move(planned->warnings);
  return report;
}

ViewNode ExplainReport::view() const {
  Stack stack;
  stack.nodes.push_back({Heading{verdict}});
  Fields fields;
  fields.pairs.emplace_back("scope", Spans{styled(scope, SpanStyle::Code)});
  fields.pairs.emplace_back("compared with",
                            Spans{text(based_on ? fmt::format("snapshot {}", nuv_core::state::to_string(*based_on))
                                                : std::string("no recorded state"))});
  if (last_build) {
    // Built up piece by piece, for example "{time} in run r1, tested in run r1, its tests failed
    // in run r2 and haven't passed since"; the last two parts appear independently of each other.
    std::string line =
        fmt::format("{} in run {}", nuv_core::state::to_string(last_build->built_at), last_build->run_id);
    if (last_build->tested_in) line += fmt::format(", tested in run {}", *last_build->tested_in);
    if (last_build->checks_failed_in) {
      line += fmt::format(", its tests failed in run {} and haven't passed since", *last_build->checks_failed_in);
    }
    fields.pairs.emplace_back("last build", Spans{text(std::move(line))});
  }
  stack.nodes.push_back({std::move(fields)});
  stack.nodes.push_back({Tree{explanation_tree(explanation)}});
  for (const std::string& warning : warnings) stack.nodes.push_back({Notice{NoticeLevel::Warning, {text(warning)}}});
  return {std::move(stack)};
}

void ExplainReport::write_json(nuv_core::json::Writer& out) const {
  // key            | when absent
  // scope          | always
  // based_on       | null
  // question       | always
  // verdict        | always
  // explanation    | always
  // last_build     | left out (its tested_in: null; its checks_failed_in: left out)
  // warnings       | left out when empty
  out.begin_object();
  out.key("scope").string(scope);
  out.key("based_on");
  present::records::write_json(out, based_on);
  out.key("question").string(json_name(question));
  out.key("verdict").string(verdict);
  out.key("explanation");
  nuv_state::explain::write_json(out, explanation);
  // The key is written inside the condition because a key without a value would make the JSON
  // invalid; readers tell "no recorded build" by its absence.
  if (last_build) {
    out.key("last_build").begin_object();
    out.key("run_id").string(last_build->run_id);
    out.key("built_at");
    nuv_core::state::write_json(out, last_build->built_at);
    out.key("tested_in");
    if (last_build->tested_in) {
      out.string(*last_build->tested_in);
    } else {
      out.null();
    }
    if (last_build->checks_failed_in) out.key("checks_failed_in").string(*last_build->checks_failed_in);
    out.end_object();
  }
  if (!warnings.empty()) {
    out.key("warnings").begin_array();
    for (const std::string& warning : warnings) out.string(warning);
    out.end_array();
  }
  out.end_object();
}

}  // namespace nuv_cli::commands::state_explain
