#pragma once
// JSON forms of the records that several reports share and whose own module has no writer for
// them: target identities and the source-test and record-result members of run reports. Keys
// come in a fixed order, absent optional values are null, and sets are written sorted.

#include <nuv_core/json/writer.hpp>
#include <nuv_core/state/snapshot.hpp>
#include <nuv_core/state/target_identity.hpp>

#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace nuv_cli::present::records {


// The value of a record section's `source_tests` key: {passed, failed, ignored}, all three always.
struct SourceTestResults {
  std::vector<std::string> passed;
  std::vector<std::string> failed;
  std::vector<std::string> ignored;
};
void write_json(nuv_core::json::Writer& out, const SourceTestResults& results);

// What recording a run did: nodes whose state advanced, nodes kept at their earlier state (with
// why), and nodes left out. Written as three members of the enclosing object, not as an object.
struct RecordResults {
  std::vector<std::string> advanced;
  std::map<std::string, std::string> kept;  // node -> why it was kept; byte order
  std::vector<std::string> ignored;
};
void write_members(nuv_core::json::Writer& out, const RecordResults& results);

// A snapshot id as its number, or null when there is none.
void write_json(nuv_core::json::Writer& out, const std::optional<nuv_core::state::SnapshotId>& id);

// An array of texts sorted in ascending byte order, for sets kept in another order.
void write_sorted_strings(nuv_core::json::Writer& out, std::span<const std::string> texts);

}  // namespace nuv_cli::present::records
