#pragma once
// The stored JSON document of a state snapshot. Writing is compact, keys in record order and maps
// in ascending key order. Reading is strict where it matters (required keys, a record key given
// twice, exactness words, timestamps) and lenient elsewhere: unknown keys are skipped at every
// level, a map key given twice keeps its last value, null stands for an absent optional value.
// Whether a document's schema version may be read at all is the state store's decision.

#include <nuv_core/json/reader.hpp>
#include <nuv_core/state/snapshot.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace nuv_core::state {

// The compact document of a snapshot.
[[nodiscard]] std::string to_json(const StateSnapshot& snapshot);

// Reads one whole document (only white space may surround it). The error is the JSON reader's,
// with its position; a missing key is named, nesting is bounded like every JSON read.
[[nodiscard]] std::expected<StateSnapshot, json::ParseError> read_snapshot(std::string_view text);
// The same for a large text the caller drops afterwards: its pages are given back as the records
// grow (see `json::Cursor::give_back_passed_text`), so `text` holds garbage afterwards.
[[nodiscard]] std::expected<StateSnapshot, json::ParseError> read_snapshot_consuming(std::string& text);

}  // namespace nuv_core::state
