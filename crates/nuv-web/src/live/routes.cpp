// The live routes: the live-runs list under its brief cache, and a run's events polled or
// streamed. All file work runs on the blocking pool; the permits are taken without waiting.

#include <nuv_web/live/routes.hpp>

#include <nuv_web/dashboard/model.hpp>
#include <nuv_web/query/query.hpp>
#include <nuv_web/server/router.hpp>
#include <nuv_web/server/server.hpp>

#include "live/live_cache.hpp"
#include "server/stream.hpp"

#include <nuv_sdk/run_journal.hpp>

#include <nuv_core/log/hook.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <array>
#include <functional>

namespace nuv_web::live {

// Not an unnamed namespace: coroutine frames of functions without linkage make g++ 12 warn.
namespace route_work {

namespace asio = boost::asio;
using server::Permits;
using server::Response;

// Answers the live-runs list and the events of one run, with the snapshot and journal work handed
// to the journals pool and awaited. The list is rebuilt under an async lock when its cached entry
// is too old or belongs to another generation. An events request is first resolved to a journal
// path; with `since` it becomes one bounded body made by poll, and otherwise a Streaming body
// whose next() is asked for one piece of text at a time. Both forms read through a Tail and hold a
// permit, the poll until its read is done, the stream until it finishes, is cancelled or is
// destroyed.
constexpr std::string_view k_live_target = "nuv_web::live";
constexpr std::string_view k_unreadable_journal = "live: a run journal can't be read";

void journal_unreadable(const TailError& failure) {
  nuv_core::log::event(nuv_core::log::Level::Warn, k_live_target, k_unreadable_journal, {{"error", failure.text}});
}

// One permit, given back once.
class Permit {
 public:
  // Takes over a permit the caller has already acquired; nothing is acquired here.
  explicit Permit(std::shared_ptr<Permits> from) : from_(std::move(from)) {}
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() { release(); }
  void release() {
    // The pointer is emptied before the permit goes back, so a second release() or the destructor
    // finds nothing to give back.
    if (from_) std::exchange(from_, nullptr)->release();
  }

 private:
  std::shared_ptr<Permits> from_;
};

Response empty_500() { return Response{500, {}, {}}; }

// A name that isn't there gives an empty view. The view points into `call`, so a caller that needs
// it for longer copies it.
std::string_view param(const server::Call& call, std::string_view name) {
  for (const auto& [key, value] : call.params) {
    if (key == name) return value;
  }
  return {};
}

// The state of one event stream: its Tail (lent to the blocking pool for each read), the
// messages waiting to be sent, and the permit it holds while it is open.
class Streaming final : public server::StreamBody {
 public:
  // The permit must have been acquired before the call. The pool is kept by reference and has to
  // outlive the stream.
  Streaming(asio::any_io_executor executor, asio::thread_pool& pool, Tail tail, std::shared_ptr<Permits> permits,
            const server::AppState& state)
      : timer_(std::move(executor)),
        pool_(pool),
        tail_(std::move(tail)),
        permit_(std::move(permits)),
        period_(state.tail),
        heartbeat_(state.heartbeat),
        stale_(state.stale),
        loopback_(state.loopback) {}

  // Gives the greeting first, then queued messages one per call, and reads the journal again once
  // the queue is empty. A nullopt tells the caller that the stream is over.
  asio::awaitable<std::optional<std::string>> next() override {
    if (greeting_pending_) {
      greeting_pending_ = false;
      co_return sent(std::string(k_greeting));
    }
    while (!ended_) {
      // The queue is emptied before the Tail is asked whether it stopped, so the End message,
      // queued by the same read that stopped the Tail, still goes out.
      if (!queue_.empty()) {
        Message message = std::move(queue_.front());
        queue_.pop_front();
        co_return sent(message.sse(loopback_));
      }
      if (!tail_ || tail_->stopped()) break;
      // The Tail moves into the read and back; a read still running when the stream is
      // cancelled finishes and is thrown away.
      Tail reading = std::move(*tail_);
      // An optional that was moved from still holds a value, so it is emptied by hand. While the
      // read runs, finish() then has no Tail here to touch.
      tail_.reset();
      // The read has no message budget: the size of one chunk is what bounds it.
      std::function<std::pair<MessageQueue, std::expected<bool, TailError>>()> read = [&] {
        MessageQueue fresh;
        std::expected<bool, TailError> more = reading.read(stale_, UINT64_MAX, fresh);
        return std::pair(std::move(fresh), std::move(more));
      };
      auto done = co_await server::on_pool(pool_, read);
      // cancel() may have run during the wait. It has already cleared the queue and given back the
      // permit, so the result is dropped instead of being queued again.
      if (ended_ || !done) break;
      // A failed read ends the stream with a log entry and no End message.
      if (!done->second) {
        journal_unreadable(done->second.error());
        break;
      }
      tail_.emplace(std::move(reading));
      for (Message& message : done->first) queue_.push_back(std::move(message));
      // Goes round again without a wait when there is something to send or the read reported more
      // to take at once.
      if (!queue_.empty() || *done->second) continue;
      const auto due = last_sent_ + heartbeat_;
      auto now = std::chrono::steady_clock::now();
      if (now < due) {
        // Sleeps for the poll period, or less if a heartbeat falls due sooner: with a period of 1
        // s and a heartbeat due in 0.4 s, it sleeps 0.4 s.
        timer_.expires_after(std::min<std::chrono::steady_clock::duration>(period_, due - now));
        // With as_tuple a cancelled wait comes back as a value and doesn't throw, so the check of
        // ended_ below is what handles it.
        co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ended_) break;
        now = std::chrono::steady_clock::now();
      }
      if (now >= due) co_return sent(std::string(k_heartbeat));
    }
    finish();
    co_return std::nullopt;
  }

  // ended_ is set before the timer is cancelled, so a next() woken by the cancel sees it and
  // stops. That next() calls finish() a second time, which changes nothing.
  void cancel() override {
    finish();
    timer_.cancel();
  }

 private:
  // Each text sent, a message as much as a heartbeat, restarts the heartbeat period.
  std::string sent(std::string text) {
    last_sent_ = std::chrono::steady_clock::now();
    return text;
  }
  void finish() {
    ended_ = true;
    tail_.reset();
    queue_.clear();
    permit_.release();
  }

  asio::steady_timer timer_;
  asio::thread_pool& pool_;
  std::optional<Tail> tail_;
  MessageQueue queue_;
  Permit permit_;
  std::chrono::milliseconds period_;
  std::chrono::milliseconds heartbeat_;
  std::chrono::seconds stale_;
  bool loopback_ = true;
  bool greeting_pending_ = true;
  bool ended_ = false;
  std::chrono::steady_clock::time_point last_sent_ = std::chrono::steady_clock::now();
};

// Gives back a lock that is already held when this is built; it doesn't take the lock itself.
struct Unlock {
  explicit Unlock(AsyncLock& held) : lock(held) {}
  AsyncLock& lock;
  Unlock(const Unlock&) = delete;
  Unlock& operator=(const Unlock&) = delete;
  ~Unlock() { lock.unlock(); }
};

asio::awaitable<server::Reply> list_live_runs(std::shared_ptr<server::AppState> state, server::Runtime runtime) {
  // Read before the wait for the lock and before the snapshot. If the generation changes
  // meanwhile, the entry is stored under the older number and the next request computes it again.
  const std::uint64_t generation = state->generation();
  LiveCache& cache = *state->live_cache;
  co_await cache.lock.lock();
  // Held across the pool job, so requests that arrive meanwhile wait here and can then use the new
  // entry instead of computing their own.
  const Unlock unlock(cache.lock);
  std::shared_ptr<const LiveRuns> runs;
  // Taken after the wait for the lock but before the computation, so an entry's age includes the
  // time it took to make.
  const auto now = std::chrono::steady_clock::now();
  if (cache.entry && cache.entry->generation == generation && now - cache.entry->at < k_live_cache_age) {
    runs = cache.entry->runs;
  } else {
    std::function<std::shared_ptr<const LiveRuns>()> compute = [&] {
      const std::shared_ptr<const server::Snapshot> snapshot = state->snapshot();
      const dashboard::Dashboard dashboard = snapshot->dashboard();
      return std::make_shared<const LiveRuns>(dashboard.live_runs(std::chrono::system_clock::now()));
    };
    auto made = co_await server::on_pool(runtime.journals, compute);
    // A failed computation leaves the cache entry as it was; the lock is given back by `unlock`.
    if (!made) co_return server::Reply{empty_500(), nullptr};
    runs = *made;
    cache.entry = LiveCache::Entry{now, generation, runs};
  }
  Response response = server::json({});
  runs->write(response.body);
  co_return server::Reply{std::move(response), nullptr};
}

asio::awaitable<server::Reply> events_route(std::shared_ptr<server::AppState> state, const server::Call& call,
                                          server::Runtime runtime) {
  const std::string run(param(call, "run"));
  const std::optional<std::string> last_event_id = call.request.last_event_id;
  // A bad query is answered with 400 before any pool work is started.
  const std::expected<query::EventsQuery, std::string> record = query::EventsQuery::read(call.query);
  if (!record) co_return server::Reply{server::plain(400, query::rejection_text(record.error())), nullptr};
  const std::optional<std::uint64_t> since = record->since;

  std::function<std::expected<std::filesystem::path, Refusal>()> find = [&] { return journal_of(*state, run); };
  auto found = co_await server::on_pool(runtime.journals, find);
  // There are two layers of failure: the outer one means that the pool job gave no result, the
  // inner one is a Refusal with its own status.
  if (!found) co_return server::Reply{empty_500(), nullptr};
  if (!*found) co_return server::Reply{error(found->error().status, found->error().message), nullptr};
  const std::filesystem::path journal = std::move(**found);

  if (since) {
    if (!state->polls->try_acquire()) {
      co_return server::Reply{busy("too many polls are being answered; try again"), nullptr};
    }
    // Built straight after the acquire, so that each exit below gives the permit back.
    Permit permit(state->polls);
    std::function<std::expected<std::string, TailError>()> answer = [&] { return poll(journal, run, *since, state->stale, state->loopback); };
    auto polled = co_await server::on_pool(runtime.journals, answer);
    // Given back as soon as the read is over, so the permit doesn't cover the building of the
    // response.
    permit.release();
    if (!polled) co_return server::Reply{empty_500(), nullptr};
    if (!*polled) {
      journal_unreadable(polled->error());
      co_return server::Reply{error(500, "the journal can't be read"), nullptr};
    }
    Response response{200, {{"Content-Type", "application/x-ndjson; charset=utf-8"}}, std::move(**polled)};
    co_return server::Reply{std::move(response), nullptr};
  }

  // Taken after the journal was found, so a refused run id or a missing journal doesn't use up a
  // stream.
  if (!state->streams->try_acquire()) {
    co_return server::Reply{busy("too many live streams are open; try again, or poll with `?since=`"), nullptr};
  }
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // The Tail opens its file at the first read, not here, so a journal that can't be opened ends
  // the stream after the 200 was chosen.
  auto stream = std::make_shared<Streaming>(executor, runtime.journals,
                                            Tail(journal, run, start_id_of(last_event_id)), state->streams, *state);
  // no-cache makes caches check back before reuse, and X-Accel-Buffering keeps an nginx proxy from
  // holding events back.
  Response response{200,
                    {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}, {"X-Accel-Buffering", "no"}},
                    {}};
  co_return server::Reply{std::move(response), std::move(stream)};
}

// Accepts tab and the bytes 32 to 126. The cast matters where char is signed: a byte of 128 or
// more would otherwise be negative.
bool visible_or_tab(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 32 && byte < 127);
  });
}

}  // namespace route_work

using route_work::visible_or_tab;
using server::Response;

std::uint64_t start_id_of(std::optional<std::string_view> last_event_id) {
  if (!last_event_id || !visible_or_tab(*last_event_id)) return 0;
  std::string_view text = *last_event_id;
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  const auto number = query::parse_unsigned(text);
  return number ? *number : 0;
}

Response busy(std::string_view message) {
  Response response = error(503, message);
  response.set_header("Retry-After", "5");
  return response;
}

Response error(unsigned status, std::string_view message) { return server::error(status, message); }

// The run id is checked before it is used to look up a file. The journals of the dashboard itself
// come first, and those of the recorded history are used when there are none.
std::expected<std::filesystem::path, Refusal> journal_of(const server::AppState& state, std::string_view run) {
  if (!nuv_sdk::run_journal::usable_run_id(run)) return std::unexpected(Refusal{400, "not a run id"});
  const std::shared_ptr<const server::Snapshot> snapshot = state.snapshot();
  const dashboard::Dashboard dashboard = snapshot->dashboard();
  // Points at the optional instead of copying it, so `dashboard` has to stay alive until the
  // lookup is done.
  const std::optional<nuv_sdk::run_journal::Journals>* journals = &dashboard.journals.journals;
  if (!*journals) {
    const dashboard::Recorded* recorded = dashboard.recorded();
    if (recorded != nullptr && recorded->history) journals = &recorded->history->journals.journals;
  }
  if (!*journals) {
    return std::unexpected(Refusal{404, "no run journals here: `nuv serve` wasn't given a state database"});
  }
  std::optional<nuv_sdk::run_journal::JournalFile> file = (*journals)->file(run);
  if (!file) return std::unexpected(Refusal{404, "no journal for this run"});
  return std::move(file->path);
}

// Makes a new Tail for each call and reads until it has caught up, the run has ended, or the
// message or byte bound is reached. A client goes on by sending the last id it got as `since`.
std::expected<std::string, TailError> poll(const std::filesystem::path& journal, std::string_view run,
                                           std::uint64_t since, std::chrono::seconds stale, bool loopback) {
  Tail tail(journal, run, since);
  MessageQueue queue;
  std::uint64_t count = 0;
  std::string body;
  while (true) {
    std::expected<bool, TailError> more = tail.read(stale, k_poll_messages - count, queue);
    if (!more) return std::unexpected(std::move(more.error()));
    for (const Message& message : queue) {
      body += message.json_line(loopback);
      ++count;
    }
    queue.clear();
    // The closing messages of a Tail aren't held to its budget, so count can pass the bound.
    // Stopping at >= keeps the subtraction above from wrapping round.
    if (!*more || count >= k_poll_messages) break;
    // The byte bound counts from the first line after `since`: lines before it are only counted.
    if (const std::optional<std::uint64_t> from = tail.start_offset(); from && tail.consumed() - *from >= k_poll_bytes) {
      break;
    }
  }
  return body;
}

// Each handler holds its own shared_ptr to the state, so the state lives at least as long as the
// routes do.
void routes(server::Router& router, const std::shared_ptr<server::AppState>& state) {
  router.add_async("/api/runs/live", std::make_shared<const server::AsyncRoute>(server::AsyncRoute{
                                         [state](const server::Call&, server::Runtime runtime) {
                                           return route_work::list_live_runs(state, runtime);
                                         }}));
  router.add_async("/api/runs/{run}/events", std::make_shared<const server::AsyncRoute>(server::AsyncRoute{
                                                 [state](const server::Call& call, server::Runtime runtime) {
                                                   return route_work::events_route(state, call, runtime);
                                                 }}));
}

}  // namespace nuv_web::live
