/*
 * Writes a source check as one JSON object, with its reasons and evidence in the order the check
 * holds them.
 */
#include <nuv_state/sources/source_check.hpp>

namespace nuv_state::sources {

void write_json(nuv_core::json::Writer& out, const SourceCheck& check) {
  out.begin_object();
  out.key("source").string(check.id);
  out.key("name").string(check.name);
  // The flag is written as what follows from it: `skip` when true, `test` when false.
  out.key("action").string(check.up_to_date ? "skip" : "test");
  out.key("reasons").begin_array();
  for (const nuv_core::state::Reason& reason : check.reasons) nuv_core::state::write_json(out, reason);
  out.end_array();
  out.key("evidence").begin_array();
  for (const nuv_core::state::Evidence& item : check.evidence) nuv_core::state::write_json(out, item);
  out.end_array();
  out.end_object();
}

}  // namespace nuv_state::sources
