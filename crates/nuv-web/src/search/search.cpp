#include <nuv_web/search/search.hpp>

#include <nuv_core/text/case.hpp>
#include <nuv_core/text/white_space.hpp>

#include <algorithm>
#include <cstdint>
#include <utility>

namespace nuv_web::search {

namespace {

// The query's terms: the lower-cased query split at white space, empty pieces dropped.
std::vector<std::string_view> query_terms(std::string_view lowered) {
  std::vector<std::string_view> terms;
  std::size_t at = 0;
  std::size_t start = 0;
  while (at < lowered.size()) {
    const std::size_t blank = nuv_core::text::white_space_prefix(lowered.substr(at));
    if (blank == 0) {
      ++at;
      continue;
    }
    if (at > start) terms.push_back(lowered.substr(start, at - start));
    at += blank;
    start = at;
  }
  if (at > start) terms.push_back(lowered.substr(start, at - start));
  return terms;
}

bool holds_every_term(std::string_view text, const std::vector<std::string_view>& terms) {
  return std::all_of(terms.begin(), terms.end(),
                     [&](std::string_view term) { return text.find(term) != std::string_view::npos; });
}

struct RankedHit {
  bool starts_with_query = false;
  SearchHit hit;
};

bool ranks_before(const RankedHit& left, const RankedHit& right) {
  if (left.starts_with_query != right.starts_with_query) return left.starts_with_query;
  if (left.hit.label.size() != right.hit.label.size()) return left.hit.label.size() < right.hit.label.size();
  return left.hit.label < right.hit.label;
}

}  // namespace

std::vector<SearchHit> search(const nuv_lineage::exports::GraphDocument& document, std::string_view query,
                              std::size_t limit) {
  const std::string lowered = nuv_core::text::lower_case(nuv_core::text::trim_white_space(query));
  if (lowered.empty() || limit == 0) return {};
  const std::vector<std::string_view> terms = query_terms(lowered);

  std::vector<RankedHit> ranked;
  std::string text;
  for (const nuv_lineage::exports::GraphNode& node : document.nodes) {
    text.assign(node.name).append(" ").append(node.id);
    const std::string node_text = nuv_core::text::lower_case(text);
    if (holds_every_term(node_text, terms)) {
      ranked.push_back({node_text.starts_with(lowered),
                        {node.id, node.name, std::string(nuv_lineage::graph::to_string(node.kind)), std::nullopt}});
    }
    for (const std::string& column : node.columns) {
      text.assign(node.name).append(".").append(column);
      const std::string column_text = nuv_core::text::lower_case(text);
      if (!holds_every_term(column_text, terms)) continue;
      ranked.push_back({column_text.starts_with(lowered), {node.id, text, "column", column}});
    }
  }

  std::stable_sort(ranked.begin(), ranked.end(), ranks_before);
  const std::size_t kept = std::min(limit, ranked.size());
  std::vector<SearchHit> hits;
  hits.reserve(kept);
  for (std::size_t index = 0; index < kept; ++index) hits.push_back(std::move(ranked[index].hit));
  return hits;
}

nuv_core::json::Value to_json(const SearchHit& hit) {
  nuv_core::json::Object object;
  object.insert_or_assign("node", hit.node);
  if (hit.column) object.insert_or_assign("column", *hit.column);
  object.insert_or_assign("label", hit.label);
  object.insert_or_assign("kind", hit.kind);
  return object;
}

nuv_core::json::Value to_json(const std::vector<SearchHit>& hits) {
  nuv_core::json::Array items;
  items.reserve(hits.size());
  for (const SearchHit& hit : hits) items.push_back(to_json(hit));
  return items;
}

}  // namespace nuv_web::search
