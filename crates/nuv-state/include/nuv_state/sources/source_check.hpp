#pragma once
// Whether a source's own dbt tests run in this command, and why: they run when its data may have
// changed since they last passed or when the tests themselves changed.

#include <nuv_core/json/writer.hpp>
#include <nuv_core/state/plan.hpp>

#include <string>
#include <vector>

namespace nuv_state::sources {

struct SourceCheck {
  std::string id;    // the source's unique id
  std::string name;  // the source's name, as the messages use it
  std::vector<nuv_core::state::Reason> reasons;     // exactly one
  std::vector<nuv_core::state::Evidence> evidence;  // what the decision rests on
  bool up_to_date = false;                          // true: the tests need not run
  friend bool operator==(const SourceCheck&, const SourceCheck&) = default;
};

// {source, name, action, reasons, evidence}, every key always; `action` is "skip" for a source
// that is up to date and "test" otherwise.
void write_json(nuv_core::json::Writer& out, const SourceCheck& check);

}  // namespace nuv_state::sources
