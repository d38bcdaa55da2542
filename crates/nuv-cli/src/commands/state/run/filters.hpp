#pragma once
// Which of the nodes the plan would build this run builds: the resource types of its kind, the
// `--resource-type` and `--exclude-resource-type` choices of `state build`, and `--exclude`. A
// node left out keeps its last state and stays to build; when a node this run builds reads one,
// a warning says which command builds it.

#include <nuv_cli/cli/command.hpp>
#include <nuv_cli/exit.hpp>

#include "commands/state/run/kind.hpp"
#include "commands/state/run/report.hpp"

#include <nuv_state/project.hpp>
#include <nuv_state/sources/source_check.hpp>

#include <nuv_core/state/plan.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace nuv_cli::commands::state_run {

// The resource types this run builds, in the order model, seed, snapshot: the kind's own (none
// for compile: no type filter), narrowed by `--resource-type` and `--exclude-resource-type`.
// Options that leave `state build` no type at all are refused ("NUV-E0403", status 2) rather than
// read as no filter, which would build every type.
[[nodiscard]] std::expected<std::vector<std::string_view>, exit::CliError> resource_types(RunKind kind,
                                                                                          const cli::Matches& matches);

// What this run builds of the plan's nodes to build, in plan order, and what it leaves out: the
// nodes --exclude names ("excluded with --exclude", checked first), then those whose type isn't
// in `types` (no filter when it is empty). An --exclude that matches nothing is "NUV-E0203".
struct Kept {
  std::vector<BuildItem> build;
  std::vector<LeftOut> left_out;
  nuv_state::IdSet excluded;  // what --exclude names
};
[[nodiscard]] std::expected<Kept, exit::CliError> leave_out(const cli::Matches& matches,
                                                            const nuv_state::Project& project,
                                                            const nuv_core::state::ExecutionPlan& plan,
                                                            const std::vector<std::string_view>& types,
                                                            std::string_view command);

// The nodes the plan reuses whose tests are due (`nuv_state::tests_due` against `base`), in plan
// order, but those `excluded` names or of a type outside `types` (no filter when it is empty): a
// build that runs tests runs theirs on the builds they have.
[[nodiscard]] std::vector<ReusedTests> reused_tests(const nuv_core::state::ExecutionPlan& plan,
                                                    const nuv_state::Project& project,
                                                    const nuv_core::state::StateSnapshot* base,
                                                    const nuv_state::IdSet& excluded,
                                                    const std::vector<std::string_view>& types);

// The source checks of the sources --select reads (every source without --select), each logged
// at debug level; a selector that matches nothing is "NUV-E0203".
[[nodiscard]] std::expected<std::vector<nuv_state::sources::SourceCheck>, exit::CliError> plan_source_tests(
    const cli::Matches& matches, const nuv_state::Project& project, const nuv_core::state::StateSnapshot* head,
    bool run_everything);

// "a {type}: `{command}` builds {types} only; use `{suggestion}` or `nuv state build`".
[[nodiscard]] std::string type_reason(std::string_view type, std::string_view command,
                                      const std::vector<std::string_view>& types);

// The warning for a left-out node that nodes of the build list read ("`{name}` ({type}) needs
// building ({reason}), but `nuv state {kind}` leaves it out: ..."); `readers` are names, any order.
[[nodiscard]] std::string left_out_hint(const nuv_core::state::PlanEntry& left_out, std::vector<std::string> readers,
                                        RunKind kind);

// One `left_out_hint` per left-out node that a node of the build list reads, in the order of
// `left_out`; nodes nobody in the build list reads, or that the plan doesn't know, give none.
[[nodiscard]] std::vector<std::string> left_out_warnings(const nuv_core::state::ExecutionPlan& plan,
                                                         const std::vector<BuildItem>& build,
                                                         const std::vector<LeftOut>& left_out, RunKind kind);

}  // namespace nuv_cli::commands::state_run
