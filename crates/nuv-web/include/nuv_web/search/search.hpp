#pragma once
// Finding nodes and columns of the loaded project by name: one function for the web API and for
// the agent tools. Nothing is indexed ahead of time; every call scans the graph document.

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

// {"node", "column" (only for a column hit), "label", "kind"}, in this order.
[[nodiscard]] nuv_core::json::Value to_json(const SearchHit& hit);
[[nodiscard]] nuv_core::json::Value to_json(const std::vector<SearchHit>& hits);

}  // namespace nuv_web::search
