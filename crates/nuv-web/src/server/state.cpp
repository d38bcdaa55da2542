// The snapshot being served and the state every handler shares.

#include <nuv_web/server/server.hpp>

#include "live/live_cache.hpp"

namespace nuv_web::server {

Snapshot::Snapshot(nuv_lineage::exports::GraphDocument document_in, std::string source_in,
                   nuv_lineage::graph::ColumnGraph index_in)
    : document(std::move(document_in)), source(std::move(source_in)), index(std::move(index_in)) {}

const Snapshot::Lookup& Snapshot::lookup() const {
  std::call_once(lookup_->once, [this] {
    // A repeated id keeps the later node's name.
    for (const nuv_lineage::exports::GraphNode& node : document.nodes) lookup_->map.insert_or_assign(node.id, node.name);
  });
  return lookup_->map;
}

std::string_view Snapshot::graph_json() const {
  std::call_once(graph_json_->once, [this] { document.append_compact_json(graph_json_->text); });
  return graph_json_->text;
}

std::string_view Snapshot::graph_page_json() const {
  std::call_once(graph_page_json_->once, [this] {
    const std::string_view compact = graph_json();
    std::string& text = graph_page_json_->text;
    text.reserve(compact.size() + compact.size() / 16);
    for (const char letter : compact) {
      if (letter == '<') {
        text += "\\u003c";
      } else {
        text += letter;
      }
    }
  });
  return graph_page_json_->text;
}

Snapshot Snapshot::with_dashboard(dashboard::Dashboard attached) && {
  attached_dashboard = std::make_shared<const dashboard::Dashboard>(std::move(attached));
  return std::move(*this);
}

dashboard::Dashboard Snapshot::dashboard() const {
  if (attached_dashboard) return *attached_dashboard;
  return dashboard::Dashboard("project", "default");
}

bool Permits::try_acquire() {
  std::size_t left = left_.load();
  while (left > 0) {
    if (left_.compare_exchange_weak(left, left - 1)) return true;
  }
  return false;
}

void Permits::release() { left_.fetch_add(1); }

AppState::AppState(std::shared_ptr<const Snapshot> snapshot, const ServeOptions& options)
    : live_limit(options.live_limit),
      tail(options.tail),
      heartbeat(options.heartbeat),
      stale(options.stale),
      loopback(is_loopback(options.addr.ip)),
      streams(std::make_shared<Permits>(options.live_limit)),
      polls(std::make_shared<Permits>(options.live_limit)),
      live_cache(std::make_shared<live::LiveCache>()),
      snapshot_(std::move(snapshot)) {}

std::shared_ptr<const Snapshot> AppState::snapshot() const {
  const std::shared_lock<std::shared_mutex> guard(snapshot_lock_);
  return snapshot_;
}

void AppState::replace(std::shared_ptr<const Snapshot> snapshot) {
  std::shared_ptr<const Snapshot> old;  // freed outside the lock when this was its last holder
  {
    const std::unique_lock<std::shared_mutex> guard(snapshot_lock_);
    old = std::exchange(snapshot_, std::move(snapshot));
  }
  generation_.fetch_add(1);
}

void AppState::clear_error() {
  const std::lock_guard<std::mutex> guard(error_lock_);
  last_error_.reset();
}

void AppState::failed(std::string message) {
  const std::lock_guard<std::mutex> guard(error_lock_);
  last_error_ = std::move(message);
}

std::optional<std::string> AppState::last_error() const {
  const std::lock_guard<std::mutex> guard(error_lock_);
  return last_error_;
}

std::shared_ptr<AppState> new_state(Snapshot snapshot, const ServeOptions& options) {
  return std::make_shared<AppState>(std::make_shared<const Snapshot>(std::move(snapshot)), options);
}

}  // namespace nuv_web::server
