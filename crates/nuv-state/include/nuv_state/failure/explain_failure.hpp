#pragma once
// The structured explanation of one failure: a failed node, a failed check (a dbt test) that
// found failing rows or couldn't run, or a run that failed before any node ran. It works only
// from its input: the catalogue's verdict on the engine's message, this run and earlier ones, the
// plan, the recorded state, the project index and column lineage. It never fails; what it can't
// establish it leaves out. Names enter texts only when code-like, else as "[name hidden]".

#include <nuv_state/failure/input.hpp>

#include <nuv_core/failure/explanation.hpp>
#include <nuv_core/failure/text.hpp>

#include <string>
#include <string_view>

namespace nuv_state::failure {

struct CheckDescription;

[[nodiscard]] nuv_core::failure::ErrorExplanation explain_failure(const FailureInput& input);

// The label texts show for a node or source id: the index entry's name when not empty, else the
// name of the plan's first entry for it (even empty), else the part after the id's last ".". A
// versioned model ("model.shop.orders.v2") is labelled by its name and version ("orders.v2"), the
// name the planner gives it, so commands selecting the label select the model.
[[nodiscard]] std::string node_label(const nuv_core::state::ExecutionPlan* plan, const catalogue::ProjectIndex* index,
                                     std::string_view id);

// The name a node id gives without plan or index: for a model, seed or snapshot everything after
// its package (a versioned model's name and version, a name that holds dots); for other ids the
// part after the last "." (the whole id without one).
[[nodiscard]] std::string short_name(std::string_view id);

// The short form texts name a run by: its first 8 bytes when it is longer and the ninth byte
// begins a character, else the whole id.
[[nodiscard]] std::string_view short_run_id(std::string_view run_id);

// "The unique test on `id` of `orders`": the test (or singular test) named, then its column and
// model, whatever of them is known.
[[nodiscard]] nuv_core::failure::Text check_phrase(const CheckDescription& description,
                                                   const nuv_core::state::ExecutionPlan* plan,
                                                   const catalogue::ProjectIndex* index);

}  // namespace nuv_state::failure
