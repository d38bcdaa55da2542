// The snapshot being served and the state every handler shares.

#include <nuv_web/server/server.hpp>

#include <nuv_web/catalog/views.hpp>
#include <nuv_web/lineage/overlay.hpp>

#include "live/live_cache.hpp"
#include "server/gzip.hpp"

#include <fmt/format.h>

#include <span>

namespace nuv_web::server {

// Named rather than anonymous: the snapshot's memo, a member of a class with linkage, holds them.
namespace views {

// An overlay's JSON over this many bytes is kept as gzip alone: only a graph too large to embed has
// one so large, and its page fetches the overlay rather than embed it.
constexpr std::size_t k_overlay_kept_plain = std::size_t{1} << 20;

// What a view of every node is made from, besides the snapshot: the dashboard's shared parts (held,
// so that a part made later can't take a freed one's address), its plan of the moment or why
// there is none, and `show_errors`. Two equal keys make the same view. The plan is only watched:
// the views copy what they take of it, and a plan the plan cache let go of is not kept for them
// (a later plan never shares its watch, even at the same address).
struct ViewKey {
  std::weak_ptr<const void> plan;
  std::string error;
  std::size_t state = 0;
  std::shared_ptr<const void> input;
  std::shared_ptr<const void> opaque;
  std::shared_ptr<const void> runs;
  std::shared_ptr<const void> history;
  bool show_errors = false;
  friend bool operator==(const ViewKey& a, const ViewKey& b) {
    const bool same_plan = !a.plan.owner_before(b.plan) && !b.plan.owner_before(a.plan);
    return same_plan && a.error == b.error && a.state == b.state && a.input == b.input && a.opaque == b.opaque &&
           a.runs == b.runs && a.history == b.history && a.show_errors == b.show_errors;
  }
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

}  // namespace views

struct Snapshot::Memo {
  views::Slot<catalog::CatalogBase> catalog;
  views::Slot<OverlayText> overlay;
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

Snapshot Snapshot::without_views() const {
  Snapshot again(*this);
  again.memo_ = std::make_shared<Memo>();
  return again;
}

std::shared_ptr<const catalog::CatalogBase> Snapshot::catalog_base(const dashboard::Dashboard& dashboard,
                                                                   bool show_errors,
                                                                   nuv_core::state::Timestamp now) const {
  return memo_->catalog.get(views::key_of(dashboard, show_errors, now),
                            [&] { return dashboard.catalog_base_at(*this, show_errors, now); });
}

std::shared_ptr<const Snapshot::OverlayText> Snapshot::overlay(const dashboard::Dashboard& dashboard, bool show_errors,
                                                               nuv_core::state::Timestamp now) const {
  return memo_->overlay.get(views::key_of(dashboard, show_errors, now), [&] {
    const lineage::LineageOverlay made = dashboard.lineage_overlay_at(*this, show_errors, now);
    OverlayText text;
    text.based_on = made.based_on;
    made.write(text.json);
    text.size = text.json.size();
    if (text.size > views::k_overlay_kept_plain) {
      GzipWriter packer(3);
      packer.add(text.json);
      Packed packed = packer.finish();
      if (packed.gzip) {
        text.gzip = std::make_shared<const std::string>(std::move(*packed.gzip));
        std::string().swap(text.json);
      }
    }
    return text;
  });
}

std::string Snapshot::OverlayText::text() const {
  if (!gzip) return json;
  std::string out(size, '\0');
  Gunzip reader(*gzip);
  std::size_t made = 0;
  while (made < out.size()) {
    const std::optional<std::size_t> step = reader.next(std::span<char>(out).subspan(made));
    if (!step || *step == 0) break;
    made += *step;
  }
  out.resize(made);
  return out;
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

const Snapshot::LazyGraph& Snapshot::graph_bytes() const {
  std::call_once(graph_->once, [this] {
    // Level 3: a third larger than the default level's output, in less than half its time.
    GzipWriter packer(3);
    document.write_compact_json(std::size_t{1} << 20, [&](std::string_view piece) { packer.add(piece); });
    Packed packed = packer.finish();
    if (packed.gzip) graph_->gzip = std::make_shared<const std::string>(std::move(*packed.gzip));
    graph_->size = packed.size;
    graph_->tag = fmt::format("{:x}-{:08x}", packed.size, packed.crc);
  });
  return *graph_;
}

std::string Snapshot::graph_json() const {
  std::string text;
  document.append_compact_json(text);
  return text;
}

std::shared_ptr<const std::string> Snapshot::graph_gzip() const { return graph_bytes().gzip; }

std::size_t Snapshot::graph_size() const { return graph_bytes().size; }

std::string_view Snapshot::graph_tag() const { return graph_bytes().tag; }

std::string_view Snapshot::graph_page_json() const {
  std::call_once(graph_page_json_->once, [this] { document.append_page_json(graph_page_json_->text); });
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

void AppState::drop_views() {
  std::shared_ptr<const Snapshot> old;  // freed outside the lock when this was its last holder
  const std::unique_lock<std::shared_mutex> guard(snapshot_lock_);
  old = std::exchange(snapshot_, std::make_shared<const Snapshot>(snapshot_->without_views()));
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
