#pragma once
// Small readers of dbt's output: its non-blank lines, and the phase timings of a node result
// in dbt's JSON log lines.

#include <nuv_provider_dbt/runs/raw_results.hpp>

#include <nuv_core/json/value.hpp>

#include <optional>
#include <string_view>
#include <vector>

namespace nuv_provider_dbt::events {

// One element of a node result's "timing_info": the phase name and its start and completion
// times as dbt wrote them. The same record run_results.json gives, so both sources of a node's
// result carry one type.
using TimingEntry = runs::RawTiming;

// The lines of `text` (split at line feeds), each trimmed of Unicode white space, empty ones
// dropped; views into `text`, in order. A carriage return before a line feed goes with the trim.
[[nodiscard]] std::vector<std::string_view> nonblank_lines(std::string_view text);

// An object whose "name" is a string; "started_at" and "completed_at" are taken when they are
// strings (empty ones included). None for anything else.
[[nodiscard]] std::optional<TimingEntry> timing_entry(const nuv_core::json::Value& element);

// The elements `timing_entry` reads, in array order; the others are dropped.
[[nodiscard]] std::vector<TimingEntry> timing_entries(const nuv_core::json::Array& timing_info);

}  // namespace nuv_provider_dbt::events
