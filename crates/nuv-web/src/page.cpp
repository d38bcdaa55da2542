/*
 * Builds the lineage page as one HTML text and writes it to disk. The template's markers are
 * filled in turn with style sheets, body, scripts and, when a graph is given, the graph itself, so
 * the result carries its own assets. A standalone page embeds its graph, while an exported site
 * pairs a page that holds none with a graph.json beside it. Both exported files go through the
 * same write, which fills a temporary file and then puts it in place of the target.
 */
#include <nuv_web/page.hpp>

#include <nuv_web/lineage/page.hpp>

#include "lineage/lineage_assets.hpp"

#include <nuv_core/io/temporary_file.hpp>

#include <sys/stat.h>

#include <array>
#include <utility>

namespace nuv_web::page {

namespace {

// The failure when every temporary name tried was taken.
class TemporaryNames final : public std::error_category {
 public:
  [[nodiscard]] const char* name() const noexcept override { return "nuv_web.temporary"; }
  [[nodiscard]] std::string message(int /*value*/) const override { return "too many temporary files exist"; }
};

// Error codes compare categories by address, so every code must refer to this single static
// instance.
const std::error_category& temporary_names() {
  static const TemporaryNames category;
  return category;
}

// Replaces the first occurrence of `marker` in the text built so far.
void fill_first(std::string& page, std::string_view marker, std::string_view text) {
  const std::size_t at = page.find(marker);
  // A marker that is not in the page leaves it unchanged and reports nothing.
  if (at != std::string::npos) page.replace(at, marker.size(), text);
}

}  // namespace

// With a null graph the block is empty, so its marker is simply removed, and the connect marker
// becomes 'self' instead of 'none'. The source text is inserted as given, without escaping.
std::string offline_page(const nuv_lineage::exports::GraphDocument* graph, std::string_view source) {
  const std::string block = graph != nullptr ? lineage::graph_block(*graph) : std::string();
  std::string css;
  css.reserve(assets::dashboard_css().size() + 1 + assets::lineage_css().size());
  css += assets::dashboard_css();
  css += "\n";
  css += assets::lineage_css();
  std::string page(assets::offline_html());
  page.reserve(page.size() + css.size() + assets::dagre_js().size() + assets::lineage_js().size() + block.size() +
               4096);
  // Each text is put in place of the first occurrence of its marker, in this order; none of the
  // texts holds a marker of a later step before the marker's own place.
  fill_first(page, "__NUV_CONNECT__", graph != nullptr ? "'none'" : "'self'");
  fill_first(page, "__NUV_SOURCE__", source);
  fill_first(page, "__NUV_GENERATION__", "0");
  fill_first(page, "/*__NUV_CSS__*/", css);
  fill_first(page, "<!--__NUV_BODY__-->", lineage::body({}, {}));
  fill_first(page, "/*__NUV_DAGRE__*/", assets::dagre_js());
  fill_first(page, "/*__NUV_SCRIPT__*/", assets::lineage_js());
  fill_first(page, "/*__NUV_GRAPH__*/", block);
  return page;
}

std::string standalone_page(const nuv_lineage::exports::GraphDocument& document) {
  return offline_page(&document, "embedded");
}

std::expected<void, std::error_code> write_atomically(const std::filesystem::path& path, std::string_view content) {
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  struct stat target {};
  // Looked up before the replacement, while the old file's mode can still be read.
  const bool existed = ::stat(path.c_str(), &target) == 0;
  std::expected<nuv_core::io::Temporary, std::error_code> temporary = nuv_core::io::Temporary::create(dir, ".tmp", 0666);
  if (!temporary) {
    // The value 1 only has to be nonzero, since an error code of 0 would read as success.
    if (temporary.error() == std::errc::file_exists) return std::unexpected(std::error_code(1, temporary_names()));
    return std::unexpected(temporary.error());
  }
  // A failure drops the temporary, which removes it.
  if (existed) {
    // The mask drops the file type and keeps the permission, set-id and sticky bits: 0100644
    // becomes 0644.
    if (auto kept = temporary->set_mode(target.st_mode & 07777); !kept) return kept;
  }
  if (auto written = temporary->write_all(content); !written) return written;
  // Synced before the replacement, so that the target's name does not come to refer to content not
  // yet flushed.
  if (auto synced = temporary->sync(); !synced) return synced;
  return temporary->replace(path);
}

std::expected<std::vector<std::filesystem::path>, std::error_code> export_site(
    const std::filesystem::path& dir, const nuv_lineage::exports::GraphDocument& document) {
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) return std::unexpected(error);
  std::filesystem::path index = dir / "index.html";
  std::filesystem::path graph = dir / "graph.json";
  const std::string page = offline_page(nullptr, "graph.json");
  std::string document_json;
  document_json.reserve(128);
  document.append_compact_json(document_json);
  // The graph goes first, so a new index is not written when its data could not be. If the index
  // then fails, the new graph.json stays in place.
  if (auto written = write_atomically(graph, document_json); !written) return std::unexpected(written.error());
  if (auto written = write_atomically(index, page); !written) return std::unexpected(written.error());
  return std::vector<std::filesystem::path>{std::move(index), std::move(graph)};
}

}  // namespace nuv_web::page
