#pragma once
// Finding nodes and columns of the loaded project by name, for the web API and for the agent
// tools. `search` scans the graph document as it is; a `SearchIndex` holds the lower-cased texts
// of one document, made once, so that each query is one pass of a substring search over them.

#include <nuv_lineage/exports/graph_document.hpp>

#include <nuv_core/json/value.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuv_web::search {

struct SearchHit {
  std::string node;                   // the node's id
  std::string label;                  // the node's name, or "{name}.{column}"
  std::string kind;                   // the node kind's word, or "column"
  std::optional<std::string> column;  // the column's name as stored, for a column hit
  friend bool operator==(const SearchHit&, const SearchHit&) = default;
};

// The hits for `query`, at most `limit` of them, best first: hits whose text starts with the whole
// query, then shorter labels, then labels in byte order; ties keep the document's order (a node
// before its columns). Every white-space separated term of the lower-cased query must occur in
// "{name} {id}" for a node and in "{name}.{column}" for a column. A blank query finds nothing.
[[nodiscard]] std::vector<SearchHit> search(const nuv_lineage::exports::GraphDocument& document,
                                            std::string_view query, std::size_t limit);

// The lower-cased texts `search` matches, made once for one document: every hit and its order are
// the ones `search` gives on that document.
class SearchIndex {
 public:
  explicit SearchIndex(const nuv_lineage::exports::GraphDocument& document);

  // `search` on `document`, which must be the document the index was made from.
  [[nodiscard]] std::vector<SearchHit> search(const nuv_lineage::exports::GraphDocument& document,
                                              std::string_view query, std::size_t limit) const;

 private:
  static constexpr std::size_t k_node = static_cast<std::size_t>(-1);
  struct Entry {
    std::size_t start;   // of its text in `text_`
    std::size_t node;    // index in the document's nodes
    std::size_t column;  // index in the node's columns; k_node for the node itself
  };
  // Every entry's text followed by "\n", in document order: a node's "{name} {id}", then each of
  // its columns' "{name}.{column}", lower-cased. A query term holds no white space, so a match
  // never runs from one entry into the next.
  std::string text_;
  std::vector<Entry> entries_;
};

// {"node", "column" (only for a column hit), "label", "kind"}, in this order.
[[nodiscard]] nuv_core::json::Value to_json(const SearchHit& hit);
[[nodiscard]] nuv_core::json::Value to_json(const std::vector<SearchHit>& hits);

}  // namespace nuv_web::search
