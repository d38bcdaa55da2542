#pragma once
// The runs the dashboard takes to be in progress (their journals say nothing of an end and were
// written to in the last ten minutes), as `/api/runs/live` and the home page's banner show them;
// and the JSON forms of the live routes' small records: a stream's End and `/api/version`'s
// SourceStatus.

#include <nuv_sdk/contracts/executor_mode.hpp>

#include <nuv_core/json/value.hpp>
#include <nuv_core/json/writer.hpp>
#include <nuv_core/state/timestamp.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nuv_web::live {

struct LiveRun {
  std::string run_id;  // from the journal file's name
  std::string note;    // why it is taken to be running
  std::optional<std::string> command;
  std::uint64_t nodes = 0;
  std::uint64_t finished = 0;
  std::uint64_t running = 0;
  std::uint64_t failed = 0;
  std::string href;      // the live lineage view of the run: "lineage?live={run_id}"
  std::string run_href;  // the run page: "state/runs/{run_id}"
  std::optional<std::string> scope{};
  std::optional<nuv_sdk::contracts::executor::ExecutionMode> mode{};
  std::optional<nuv_core::state::Timestamp> started_at{};
  nuv_core::state::Timestamp updated_at{};  // the journal file's modification time
  std::string status = "probably_running";
  bool inferred = true;
};

// The body of `/api/runs/live`: newest journal first.
struct LiveRuns {
  std::vector<LiveRun> runs;
  std::uint32_t schema_version = 2;

  // The compact document, appended to the response body.
  void write(std::string& out) const;
};

// The body of `/api/version`.
struct SourceStatus {
  std::optional<std::string> source;
  std::optional<std::string> last_error;
  std::uint64_t generation = 0;
  std::uint32_t api = 1;

  // The compact document, appended to the response body.
  void write(std::string& out) const;
};

struct End;  // how a live stream ended (tail.hpp)

// JSON forms, keys in the documents' order, absent values as null.
void write_json(nuv_core::json::Writer& out, const LiveRun& run);
void write_json(nuv_core::json::Writer& out, const LiveRuns& runs);
void write_json(nuv_core::json::Writer& out, const SourceStatus& status);
void write_json(nuv_core::json::Writer& out, const End& end);
// The End as an insertion-ordered object {reason, outcome, inferred, note}: the data of a
// stream's last message.
[[nodiscard]] nuv_core::json::Value to_value(const End& end);

}  // namespace nuv_web::live
