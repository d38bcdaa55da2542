/*
 * Gives pointer choices their written form: fixed words for the two enums and one JSON object for
 * a whole choice. `write_json` takes its words from the `to_string` overloads, so changing a word
 * there changes the JSON too. Whatever a choice lacks is left out, not written as null or as an
 * empty list.
 */
#include <nuv_state/defer/pointer_choice.hpp>

namespace nuv_state::defer {

std::string_view to_string(Pointer pointer) {
  switch (pointer) {
    case Pointer::Unchanged: return "unchanged";
    case Pointer::Upstream: return "upstream";
    case Pointer::ThisTarget: return "this_target";
  }
  // Reached only by a value that matches no case, such as a number cast to the enum.
  return "unchanged";
}

std::string_view to_string(PointerReason reason) {
  switch (reason) {
    case PointerReason::NotDeferrable: return "not_deferrable";
    case PointerReason::NotInProject: return "not_in_project";
    case PointerReason::TargetChanged: return "target_changed";
    case PointerReason::TargetUnknown: return "target_unknown";
    case PointerReason::NotBuiltHere: return "not_built_here";
    case PointerReason::RelationChanged: return "relation_changed";
    case PointerReason::CodeChangedSinceBuild: return "code_changed_since_build";
    case PointerReason::RelationMissing: return "relation_missing";
    case PointerReason::RelationUnverified: return "relation_unverified";
    case PointerReason::BuiltHere: return "built_here";
  }
  return "not_deferrable";
}

void write_json(nuv_core::json::Writer& out, const PointerChoice& choice) {
  out.begin_object();
  out.key("node").string(choice.node);
  out.key("pointer").string(to_string(choice.pointer));
  out.key("reason").string(to_string(choice.reason));
  out.key("message").string(choice.message);
  // The four keys above are written for every choice; from here on a key depends on its value, so
  // a choice made without a recorded build has no `run_id`.
  if (choice.run_id) out.key("run_id").string(*choice.run_id);
  if (choice.built_at) {
    out.key("built_at");
    nuv_core::state::write_json(out, *choice.built_at);
  }
  if (!choice.changed_components.empty()) {
    out.key("changed_components").begin_array();
    for (const std::string& component : choice.changed_components) out.string(component);
    out.end_array();
  }
  if (!choice.evidence.empty()) {
    out.key("evidence").begin_array();
    for (const nuv_core::state::Evidence& item : choice.evidence) nuv_core::state::write_json(out, item);
    out.end_array();
  }
  out.end_object();
}

}  // namespace nuv_state::defer
