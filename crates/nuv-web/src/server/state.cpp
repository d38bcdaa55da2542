// The snapshot being served and the state every handler shares.

#include <nuv_web/server/server.hpp>

#include <nuv_web/catalog/views.hpp>
#include <nuv_web/lineage/overlay.hpp>

#include "live/live_cache.hpp"
#include "server/gzip.hpp"

#include <fmt/format.h>

namespace nuv_web::server {

namespace {

// What a view of every node is made from, besides the snapshot: the dashboard's shared parts (held,
// so that a part made later can't take a freed one's address), its plan of the moment or why
// there is none, and `show_errors`. Two equal keys make the same view.
struct ViewKey {
  std::shared_ptr<const void> plan;
  std::string error;
  std::size_t state = 0;
  std::shared_ptr<const void> input;
  std::shared_ptr<const void> opaque;
  std::shared_ptr<const void> runs;
  std::shared_ptr<const void> history;
  bool show_errors = false;
  friend bool operator==(const ViewKey&, const ViewKey&) = default;
};

ViewKey key_of(const dashboard::Dashboard& dashboard, bool show_errors, nuv_core::state::Timestamp now) {
  ViewKey key;
  key.show_errors = show_errors;
  key.state = dashboard.state.index();
  key.input = dashboard.catalog_input;
  key.opaque = dashboard.opaque;
  if (const auto* unreadable = std::get_if<dashboard::Unreadable>(&dashboard.state)) key.error = unreadable->error;
  if (const auto* project = std::get_if<dashboard::ProjectUnreadable>(&dashboard.state)) key.error = project->error;
  if (const dashboard::Recorded* recorded = dashboard.recorded()) {
    key.runs = recorded->runs;
    key.history = recorded->history;
    if (std::optional<dashboard::PlanAnswer> answer = dashboard::Recorded::plan_at(dashboard, now)) {
      if (answer->plan) {
        key.plan = *answer->plan;
      } else {
        key.error = answer->plan.error();
      }
    }
  }
  return key;
}

// One view, made again only when its key changes; the lock is held while it is made, so the
// requests that find it missing wait for the first one's.
template <typename View>
struct Slot {
  std::mutex lock;
  std::optional<ViewKey> key;
  std::shared_ptr<const View> view;

  template <typename Make>
  std::shared_ptr<const View> get(ViewKey wanted, Make make) {
    const std::lock_guard<std::mutex> guard(lock);
    if (key != wanted) {
      view = std::make_shared<const View>(make());
      key = std::move(wanted);
    }
    return view;
  }
};

}  // namespace

struct Snapshot::Memo {
  Slot<catalog::CatalogBase> catalog;
  Slot<OverlayText> overlay;
};

Snapshot::Snapshot(nuv_lineage::exports::GraphDocument document_in, std::string source_in,
                   nuv_lineage::graph::ColumnGraph index_in)
    : Snapshot(std::move(document_in), std::move(source_in),
               std::make_shared<const nuv_lineage::graph::ColumnGraph>(std::move(index_in))) {}

Snapshot::Snapshot(nuv_lineage::exports::GraphDocument document_in, std::string source_in,
                   std::shared_ptr<const nuv_lineage::graph::ColumnGraph> index_in)
    : lineage_(std::make_shared<const Lineage>(Lineage{std::move(document_in), std::move(index_in)})),
      document(lineage_->document), source(std::move(source_in)), index(*lineage_->index),
      memo_(std::make_shared<Memo>()) {}

Snapshot Snapshot::same_lineage() const {
  Snapshot again(*this);
  again.attached_dashboard.reset();
  again.memo_ = std::make_shared<Memo>();
  return again;
}

std::shared_ptr<const catalog::CatalogBase> Snapshot::catalog_base(const dashboard::Dashboard& dashboard,
                                                                   bool show_errors,
                                                                   nuv_core::state::Timestamp now) const {
  return memo_->catalog.get(key_of(dashboard, show_errors, now),
                            [&] { return dashboard.catalog_base_at(*this, show_errors, now); });
}

std::shared_ptr<const Snapshot::OverlayText> Snapshot::overlay(const dashboard::Dashboard& dashboard, bool show_errors,
                                                               nuv_core::state::Timestamp now) const {
  return memo_->overlay.get(key_of(dashboard, show_errors, now), [&] {
    const lineage::LineageOverlay made = dashboard.lineage_overlay_at(*this, show_errors, now);
    OverlayText text;
    text.based_on = made.based_on;
    made.write(text.json);
    return text;
  });
}

const Snapshot::Lookup& Snapshot::lookup() const {
  std::call_once(lookup_->once, [this] {
    // A repeated id keeps the later node's name.
    for (const nuv_lineage::exports::GraphNode& node : document.nodes) lookup_->map.insert_or_assign(node.id, node.name);
  });
  return lookup_->map;
}

const search::SearchIndex& Snapshot::search_index() const {
  std::call_once(search_->once, [this] { search_->index.emplace(document); });
  return *search_->index;
}

std::shared_ptr<const std::string> Snapshot::shared_graph_json() const {
  std::call_once(graph_json_->once, [this] {
    auto text = std::make_shared<std::string>();
    document.append_compact_json(*text);
    graph_json_->bytes = std::move(text);
  });
  return graph_json_->bytes;
}

std::string_view Snapshot::graph_json() const { return *shared_graph_json(); }

std::shared_ptr<const std::string> Snapshot::graph_gzip() const {
  std::call_once(graph_gzip_->once, [this] {
    // Level 3: a third larger than the default level's output, in less than half its time.
    if (std::optional<std::string> packed = gzip(graph_json(), 3)) {
      graph_gzip_->bytes = std::make_shared<const std::string>(std::move(*packed));
    }
  });
  return graph_gzip_->bytes;
}

std::string_view Snapshot::graph_tag() const {
  std::call_once(graph_tag_->once, [this] {
    const std::string_view json = graph_json();
    graph_tag_->text = fmt::format("{:x}-{:08x}", json.size(), crc32_of(json));
  });
  return graph_tag_->text;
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
