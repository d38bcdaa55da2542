#pragma once
// The web server behind `nuv serve`: its settings, the snapshot of the project it shows, the
// state every handler shares, and its start. A reload builds a whole new snapshot off to the
// side and swaps it in, so a request always works on one consistent snapshot. Asio and Beast
// stay in the sources; this header only names the two runtime types `start` runs on.

#include <nuv_web/dashboard/model.hpp>
#include <nuv_web/search/search.hpp>
#include <nuv_web/server/watch.hpp>

#include <nuv_lineage/exports/graph_document.hpp>
#include <nuv_lineage/graph/column_graph.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace nuv_web::live {
struct LiveCache;  // the live-runs list of the moment (live/live_cache.hpp)
}
namespace nuv_web::catalog {
struct CatalogBase;  // nuv_web/catalog/views.hpp
}

namespace nuv_web::server {

// An IPv4 or IPv6 address (an IPv6 one with flow information and scope id 0).
struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // the first four for IPv4
  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// The address as IPv4 or IPv6 text ("127.0.0.1", "::1"); none for anything else (a host name).
[[nodiscard]] std::optional<IpAddress> parse_ip(std::string_view text);
// The standard text form: dotted quad, or the shortest IPv6 form.
[[nodiscard]] std::string to_string(const IpAddress& address);
// IPv4 with first octet 127, or IPv6 exactly ::1 (an IPv4-mapped address is not loopback).
[[nodiscard]] bool is_loopback(const IpAddress& address);

struct SocketAddress {
  IpAddress ip;
  std::uint16_t port = 0;
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// "127.0.0.1:8765", "[::1]:8765".
[[nodiscard]] std::string to_string(const SocketAddress& address);

// Why the server could not start.
struct LoadError {
  std::string text;
};
struct InvalidBasePath {
  std::string path;  // as the caller passed it
};
struct BindError {
  SocketAddress addr;
  std::string error;  // the system's text
};
using WebError = std::variant<LoadError, InvalidBasePath, BindError>;

// The text unchanged; "invalid base path `{path}`: use segments of letters, digits, `-`, `.`, `_`
// or `~`, e.g. /nuv"; "cannot serve on {addr}: {error}".
[[nodiscard]] std::string to_string(const WebError& error);

struct Watch {
  std::vector<std::filesystem::path> paths;
  std::chrono::milliseconds period{1000};
  // The signature the loop starts from, taken by the caller before it loaded the first snapshot,
  // so that a change made during that load is seen; none: taken when the loop starts.
  std::optional<Signature> initial;
};

struct ServeOptions {
  std::string base_path;                   // empty, or "/" and segments; set by with_base_path
  std::vector<std::string> allowed_hosts;  // lower-case names the host check also accepts
  std::optional<Watch> watch;              // none: the server never reloads
  std::size_t live_limit = 16;
  std::chrono::milliseconds tail{300};
  std::chrono::milliseconds heartbeat{15000};
  std::chrono::seconds stale{600};
  // How long a connection may take to send a request's header, and how long answers in flight
  // may take to finish once the server is asked to stop.
  std::chrono::milliseconds header_timeout{30000};
  std::chrono::milliseconds grace{5000};
  SocketAddress addr;

  explicit ServeOptions(SocketAddress address) : addr(address) {}

  // The base path from the text: every leading and trailing "/" removed, then "/" and the
  // segments, each of ASCII letters, digits, "-", ".", "_" or "~" and neither "." nor "..";
  // nothing left gives the empty base path. Refused: `InvalidBasePath` with the text as given.
  [[nodiscard]] std::expected<ServeOptions, WebError> with_base_path(std::string_view text) const;
  [[nodiscard]] ServeOptions with_watch(std::vector<std::filesystem::path> paths, std::chrono::milliseconds period,
                                        std::optional<Signature> initial = std::nullopt) const;
};

// Everything the server shows; immutable once built, shared by pointer.
class Snapshot {
  // The document and the column graph, never changed; shared by the snapshots of one lineage.
  struct Lineage {
    nuv_lineage::exports::GraphDocument document;
    std::shared_ptr<const nuv_lineage::graph::ColumnGraph> index;  // never null
  };
  std::shared_ptr<const Lineage> lineage_;

 public:
  using Lookup = std::map<std::string, std::string, std::less<>>;

  Snapshot(nuv_lineage::exports::GraphDocument document, std::string source, nuv_lineage::graph::ColumnGraph index);
  // With a graph the caller shares (never null).
  Snapshot(nuv_lineage::exports::GraphDocument document, std::string source,
           std::shared_ptr<const nuv_lineage::graph::ColumnGraph> index);

  const nuv_lineage::exports::GraphDocument& document;
  std::string source;                            // the dbt target directory as displayed
  const nuv_lineage::graph::ColumnGraph& index;  // the loaded column graph

  // A snapshot of the same lineage: this one's document and column graph, and what is made of the
  // document alone (lookup, search texts, graph JSON, its gzip and tag, the page's JSON), shared,
  // not copied; no dashboard, and nothing made of one yet.
  [[nodiscard]] Snapshot same_lineage() const;

  // Node id to node name, built from the document on first use and shared by later callers.
  [[nodiscard]] const Lookup& lookup() const;
  // The node search's texts of the document, made on first use and shared by later callers.
  [[nodiscard]] const search::SearchIndex& search_index() const;
  // The document as compact JSON, written anew for each call: what is kept is its gzip.
  [[nodiscard]] std::string graph_json() const;
  // The same as gzip, made on first use (the JSON written into the compressor piece by piece,
  // never held whole) and shared; none when it can't be made.
  [[nodiscard]] std::shared_ptr<const std::string> graph_gzip() const;
  // The compact JSON's length, found as its gzip is made.
  [[nodiscard]] std::size_t graph_size() const;
  // A short name of the document's bytes (their length and CRC-32 in hex), found as the gzip is
  // made: the lineage page asks for the graph under it, so a browser can keep the graph while it
  // is the same, across reloads of the page and of the server.
  [[nodiscard]] std::string_view graph_tag() const;
  // The same with every "<" written as \u003c, as the lineage page embeds it: made once per
  // snapshot and shared by every page.
  [[nodiscard]] std::string_view graph_page_json() const;

  // The lineage overlay as its compact JSON, with the snapshot its plan compares with. A JSON
  // text over 1 MiB is kept as gzip alone (`gzip`, `size` bytes inflated) and `json` is empty.
  struct OverlayText {
    std::optional<std::uint64_t> based_on;
    std::string json;
    std::shared_ptr<const std::string> gzip;
    std::size_t size = 0;
    // The JSON text, inflated when it is kept as gzip.
    [[nodiscard]] std::string text() const;
  };
  // Views of every node that a dashboard makes from its plan of the moment (one per 30-second
  // window), the served graph and `show_errors` alone: made by the first request of a plan and
  // shared by the others, which would each make the same. A view of another plan, another
  // dashboard or another `show_errors` replaces it.
  [[nodiscard]] std::shared_ptr<const catalog::CatalogBase> catalog_base(const dashboard::Dashboard& dashboard,
                                                                         bool show_errors,
                                                                         nuv_core::state::Timestamp now) const;
  [[nodiscard]] std::shared_ptr<const OverlayText> overlay(const dashboard::Dashboard& dashboard, bool show_errors,
                                                           nuv_core::state::Timestamp now) const;

  // The same snapshot without the views made of its dashboard (`catalog_base`, `overlay`), which
  // are made again when asked for.
  [[nodiscard]] Snapshot without_views() const;

  // The snapshot with the dashboard model attached.
  [[nodiscard]] Snapshot with_dashboard(dashboard::Dashboard attached) &&;
  // An owned copy of the attached dashboard; without one, a new empty dashboard of the project
  // "project" and the environment "default".
  [[nodiscard]] dashboard::Dashboard dashboard() const;

  std::shared_ptr<const dashboard::Dashboard> attached_dashboard;

 private:
  struct LazyLookup {
    std::once_flag once;
    Lookup map;
  };
  std::shared_ptr<LazyLookup> lookup_ = std::make_shared<LazyLookup>();
  struct LazySearch {
    std::once_flag once;
    std::optional<search::SearchIndex> index;
  };
  std::shared_ptr<LazySearch> search_ = std::make_shared<LazySearch>();
  struct LazyJson {
    std::once_flag once;
    std::string text;
  };
  struct LazyGraph {
    std::once_flag once;
    std::shared_ptr<const std::string> gzip;
    std::size_t size = 0;
    std::string tag;
  };
  const LazyGraph& graph_bytes() const;
  std::shared_ptr<LazyGraph> graph_ = std::make_shared<LazyGraph>();
  std::shared_ptr<LazyJson> graph_page_json_ = std::make_shared<LazyJson>();
  struct Memo;  // server/state.cpp
  std::shared_ptr<Memo> memo_;
};

// Builds a snapshot, or says why it can't. Called only on the blocking pool.
using SnapshotLoader = std::function<std::expected<Snapshot, std::string>()>;

// Permits taken without waiting: a request that finds none is refused, not queued.
class Permits {
 public:
  explicit Permits(std::size_t count) : left_(count) {}
  [[nodiscard]] bool try_acquire();
  void release();
  [[nodiscard]] std::size_t available() const { return left_.load(); }

 private:
  std::atomic<std::size_t> left_;
};

// What every handler and the reload loop share.
class AppState {
 public:
  AppState(std::shared_ptr<const Snapshot> snapshot, const ServeOptions& options);

  // The snapshot being served; the lock is held only to copy the pointer.
  [[nodiscard]] std::shared_ptr<const Snapshot> snapshot() const;
  // After a successful reload: the pointer replaced under the write lock, then the generation
  // increased. The reload loop then logs and calls `clear_error`.
  void replace(std::shared_ptr<const Snapshot> snapshot);
  // Before a reload: the snapshot served from now on lets go of the views made of its dashboard,
  // so the load doesn't add to them; the generation stays.
  void drop_views();
  void clear_error();
  // After a failed reload: the message kept; snapshot and generation stay.
  void failed(std::string message);

  [[nodiscard]] std::uint64_t generation() const { return generation_.load(); }
  [[nodiscard]] std::optional<std::string> last_error() const;

  const std::size_t live_limit;
  const std::chrono::milliseconds tail;
  const std::chrono::milliseconds heartbeat;
  const std::chrono::seconds stale;
  const bool loopback;  // of the configured address, not the bound one
  std::shared_ptr<Permits> streams;
  std::shared_ptr<Permits> polls;
  std::shared_ptr<live::LiveCache> live_cache;  // empty at start

 private:
  mutable std::shared_mutex snapshot_lock_;
  std::shared_ptr<const Snapshot> snapshot_;
  std::atomic<std::uint64_t> generation_{1};
  mutable std::mutex error_lock_;
  std::optional<std::string> last_error_;
};

[[nodiscard]] std::shared_ptr<AppState> new_state(Snapshot snapshot, const ServeOptions& options);

using OnListening = std::function<void(const SocketAddress& bound)>;
using Finished = std::function<void(std::expected<void, WebError>)>;

// Runs the whole life of the server on `runtime` (whose threads the caller runs), with snapshot
// building on `pool`: the first snapshot, the listener, the router, the reload loop, the call of
// `on_listening` with the bound address, serving until SIGINT or SIGTERM, and the graceful stop.
// `finished` is called once, from a runtime thread, with the result.
void start(boost::asio::io_context& runtime, boost::asio::thread_pool& pool, ServeOptions options,
           SnapshotLoader loader, OnListening on_listening, Finished finished);

}  // namespace nuv_web::server
