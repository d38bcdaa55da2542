#pragma once
// The live routes: `/api/runs/live` lists the runs in progress, and `/api/runs/{run}/events`
// follows one run's journal, as a Server-Sent Events stream that stays open until the run's end
// is known, or with `?since=` once, as newline-delimited JSON of what is new since an id. Both
// forms carry the same messages with the same ids.

#include <nuv_web/live/tail.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace nuv_web::server {
class AppState;
class Router;
struct Response;
}  // namespace nuv_web::server

namespace nuv_web::live {

// The stream's first event, and the keep-alive sent when nothing was sent for the heartbeat.
inline constexpr std::string_view k_greeting = "retry: 2000\n: nuv run events\n\n";
inline constexpr std::string_view k_heartbeat = ": heartbeat\n\n";

// The most messages, and the most journal bytes after the `since` line, one poll answers.
inline constexpr std::uint64_t k_poll_messages = 2000;
inline constexpr std::uint64_t k_poll_bytes = 33'554'432;

// The start id a "Last-Event-ID" value asks for: visible ASCII and tabs only, trimmed of white
// space, then a decimal unsigned 64-bit number; 0 (from the first line) otherwise.
[[nodiscard]] std::uint64_t start_id_of(std::optional<std::string_view> last_event_id);

// 503 with {"error": message} and Retry-After "5".
[[nodiscard]] server::Response busy(std::string_view message);
// The JSON error answer of that status.
[[nodiscard]] server::Response error(unsigned status, std::string_view message);

struct Refusal {
  unsigned status = 404;
  std::string message;
};

// The journal of the run in the served dashboard's journal directory: 400 "not a run id", 404
// "no run journals here: ..." or 404 "no journal for this run". Blocks.
[[nodiscard]] std::expected<std::filesystem::path, Refusal> journal_of(const server::AppState& state,
                                                                       std::string_view run);

// The polling form's body: a fresh Tail from `since`, read until it has caught up, or 2000
// messages, or 32 MiB of the journal after the `since` line were read. Earlier lines are only
// counted and searched for the run's end. Blocks.
[[nodiscard]] std::expected<std::string, TailError> poll(const std::filesystem::path& journal, std::string_view run,
                                                         std::uint64_t since, std::chrono::seconds stale,
                                                         bool loopback);

// The two routes, under the router's base path.
void routes(server::Router& router, const std::shared_ptr<server::AppState>& state);

}  // namespace nuv_web::live
