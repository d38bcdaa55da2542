#include <nuv_web/search/search.hpp>

#include <nuv_core/text/case.hpp>
#include <nuv_core/text/white_space.hpp>

#include <string.h>  // memmem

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

bool ascii_only(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// `out` becomes the lower-cased joint text of the two parts; ASCII parts are lowered in place, so
// that the loop over every column of the project allocates nothing.
void lowered_join(std::string& out, std::string_view first, char separator, std::string_view second) {
  out.assign(first).push_back(separator);
  out.append(second);
  if (!ascii_only(out)) {
    out = nuv_core::text::lower_case(out);
    return;
  }
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

// A hit before it is made: ranked on these, and only the hits kept are built.
struct Candidate {
  bool starts_with_query = false;
  const nuv_lineage::exports::GraphNode* node = nullptr;
  const std::string* column = nullptr;  // null for a node hit
  std::size_t order = 0;                // document order, which breaks ties

  [[nodiscard]] std::size_t label_size() const { return node->name.size() + (column ? column->size() + 1 : 0); }
  [[nodiscard]] unsigned char label_at(std::size_t index) const {
    const std::string& name = node->name;
    if (index < name.size()) return static_cast<unsigned char>(name[index]);
    return index == name.size() ? '.' : static_cast<unsigned char>((*column)[index - name.size() - 1]);
  }
};

// Hits whose text starts with the whole query first, then shorter labels, then labels in byte
// order, then document order.
bool ranks_before(const Candidate& left, const Candidate& right) {
  if (left.starts_with_query != right.starts_with_query) return left.starts_with_query;
  const std::size_t size = left.label_size();
  if (size != right.label_size()) return size < right.label_size();
  for (std::size_t index = 0; index < size; ++index) {
    const unsigned char a = left.label_at(index);
    const unsigned char b = right.label_at(index);
    if (a != b) return a < b;
  }
  return left.order < right.order;
}

// The first `limit` candidates by rank, made into hits.
std::vector<SearchHit> best_hits(std::vector<Candidate>& ranked, std::size_t limit) {
  const std::size_t kept = std::min(limit, ranked.size());
  std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(kept), ranked.end(), ranks_before);
  std::vector<SearchHit> hits;
  hits.reserve(kept);
  for (std::size_t index = 0; index < kept; ++index) {
    const Candidate& hit = ranked[index];
    if (hit.column == nullptr) {
      hits.push_back({hit.node->id, hit.node->name, std::string(nuv_lineage::graph::to_string(hit.node->kind)),
                      std::nullopt});
    } else {
      hits.push_back({hit.node->id, hit.node->name + "." + *hit.column, "column", *hit.column});
    }
  }
  return hits;
}

}  // namespace

std::vector<SearchHit> search(const nuv_lineage::exports::GraphDocument& document, std::string_view query,
                              std::size_t limit) {
  const std::string lowered = nuv_core::text::lower_case(nuv_core::text::trim_white_space(query));
  if (lowered.empty() || limit == 0) return {};
  const std::vector<std::string_view> terms = query_terms(lowered);

  std::vector<Candidate> ranked;
  std::string node_text;
  std::string column_text;
  for (const nuv_lineage::exports::GraphNode& node : document.nodes) {
    lowered_join(node_text, node.name, ' ', node.id);
    if (holds_every_term(node_text, terms)) ranked.push_back({node_text.starts_with(lowered), &node, nullptr, ranked.size()});
    for (const std::string& column : node.columns) {
      lowered_join(column_text, node.name, '.', column);
      if (!holds_every_term(column_text, terms)) continue;
      ranked.push_back({column_text.starts_with(lowered), &node, &column, ranked.size()});
    }
  }
  return best_hits(ranked, limit);
}

SearchIndex::SearchIndex(const nuv_lineage::exports::GraphDocument& document) {
  std::string lowered;
  std::size_t count = 0;
  for (const nuv_lineage::exports::GraphNode& node : document.nodes) count += 1 + node.columns.size();
  entries_.reserve(count);
  for (std::size_t at = 0; at < document.nodes.size(); ++at) {
    const nuv_lineage::exports::GraphNode& node = document.nodes[at];
    lowered_join(lowered, node.name, ' ', node.id);
    entries_.push_back({text_.size(), at, k_node});
    text_.append(lowered).push_back('\n');
    for (std::size_t column = 0; column < node.columns.size(); ++column) {
      lowered_join(lowered, node.name, '.', node.columns[column]);
      entries_.push_back({text_.size(), at, column});
      text_.append(lowered).push_back('\n');
    }
  }
  text_.shrink_to_fit();
}

std::vector<SearchHit> SearchIndex::search(const nuv_lineage::exports::GraphDocument& document,
                                           std::string_view query, std::size_t limit) const {
  const std::string lowered = nuv_core::text::lower_case(nuv_core::text::trim_white_space(query));
  if (lowered.empty() || limit == 0) return {};
  const std::vector<std::string_view> terms = query_terms(lowered);
  const std::string_view all(text_);
  // One term is looked for in the whole text at once; only the entries it occurs in are tried for
  // the other terms. The one that occurs least in the first stretch of the text (the longest of
  // those) finds the fewest entries to try.
  const std::string_view sample = all.substr(0, 64 * 1024);
  std::string_view anchor;
  std::size_t fewest = std::string_view::npos;
  for (const std::string_view term : terms) {
    std::size_t count = 0;
    for (std::size_t at = sample.find(term); at != std::string_view::npos; at = sample.find(term, at + term.size())) ++count;
    if (count < fewest || (count == fewest && term.size() > anchor.size())) {
      anchor = term;
      fewest = count;
    }
  }
  const auto entry_end = [&](std::size_t entry) {
    return entry + 1 < entries_.size() ? entries_[entry + 1].start - 1 : all.size() - 1;
  };

  std::vector<Candidate> ranked;
  std::size_t from = 0;
  std::size_t next_entry = 0;
  while (from < all.size()) {
    // memmem rather than find: a first byte that begins most texts ("m" of "model_") makes find
    // stop at every text.
    const void* at = memmem(all.data() + from, all.size() - from, anchor.data(), anchor.size());
    if (at == nullptr) break;
    const std::size_t found = static_cast<std::size_t>(static_cast<const char*>(at) - all.data());
    // The entry whose text holds the match: the last one that starts at or before it, at or
    // after the entry of the match before.
    const auto after = std::upper_bound(entries_.begin() + static_cast<std::ptrdiff_t>(next_entry), entries_.end(),
                                        found, [](std::size_t position, const Entry& entry) { return position < entry.start; });
    const std::size_t entry = static_cast<std::size_t>(after - entries_.begin()) - 1;
    next_entry = entry + 1;
    const std::size_t end = entry_end(entry);
    from = end + 1;
    const std::string_view text = all.substr(entries_[entry].start, end - entries_[entry].start);
    if (!holds_every_term(text, terms)) continue;
    const nuv_lineage::exports::GraphNode& node = document.nodes[entries_[entry].node];
    const std::string* column = entries_[entry].column == k_node ? nullptr : &node.columns[entries_[entry].column];
    ranked.push_back({text.starts_with(lowered), &node, column, ranked.size()});
  }
  return best_hits(ranked, limit);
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
