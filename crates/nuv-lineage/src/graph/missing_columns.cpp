// Columns a node reads that its upstream node lacks. Spelling differences in letter case are no
// miss: dialects fold names differently and catalogs report them as the warehouse stores them.

#include <nuv_lineage/graph/column_graph.hpp>

#include "graph/builder_memo.hpp"

#include <algorithm>
#include <tuple>

namespace nuv_lineage::graph {
namespace {

using nuv_core::failure::MissingColumn;
using nuv_core::lineage::ColumnRef;
using nuv_core::lineage::DirectKind;

char ascii_lower(char letter) { return letter >= 'A' && letter <= 'Z' ? static_cast<char>(letter - 'A' + 'a') : letter; }

bool equal_ignoring_ascii_case(std::string_view left, std::string_view right) {
  return left.size() == right.size() &&
         std::equal(left.begin(), left.end(), right.begin(), [](char a, char b) { return ascii_lower(a) == ascii_lower(b); });
}

struct MissingOrder {
  bool operator()(const MissingColumn& left, const MissingColumn& right) const {
    return std::tie(left.upstream, left.column, left.renamed_to) < std::tie(right.upstream, right.column, right.renamed_to);
  }
};

// The upstream's outputs that copy an input column of that name unchanged under another name.
std::vector<std::string> renames_of(const NodeLineage& upstream, std::string_view column) {
  std::vector<std::string> renamed;
  if (!upstream.lineage) return renamed;
  for (const auto& output : upstream.lineage->outputs) {
    if (equal_ignoring_ascii_case(output.name, column)) continue;
    const bool copies = std::any_of(output.inputs.begin(), output.inputs.end(), [&](const auto& input) {
      return input.second == nuv_core::lineage::EdgeKind{DirectKind::Identity} &&
             equal_ignoring_ascii_case(input.first.column, column);
    });
    if (copies) renamed.push_back(output.name);
  }
  std::sort(renamed.begin(), renamed.end());
  renamed.erase(std::unique(renamed.begin(), renamed.end()), renamed.end());
  return renamed;
}

}  // namespace

std::vector<MissingColumn> ColumnGraph::missing_columns(std::string_view id) const {
  const NodeLineage* reader = node(id);
  if (reader == nullptr || !reader->lineage) return {};
  std::set<MissingColumn, MissingOrder> missing;
  BuilderMemo builders(*this);
  auto judge = [&](const ColumnRef& read) {
    const NodeLineage* upstream = builders.node_for(read.relation);
    if (upstream == nullptr || upstream->columns.empty() || is_opaque(*upstream) || upstream->name == id) return;
    const bool present = std::any_of(upstream->columns.begin(), upstream->columns.end(),
                                     [&](const std::string& column) { return equal_ignoring_ascii_case(column, read.column); });
    if (present) return;
    // The renames depend only on the upstream and the column: a column read again is found here.
    MissingColumn record{upstream->name, read.column, {}};
    auto at = missing.lower_bound(record);
    if (at != missing.end() && at->upstream == record.upstream && at->column == record.column) return;
    record.renamed_to = renames_of(*upstream, read.column);
    missing.insert(std::move(record));
  };
  const auto& lineage = *reader->lineage;
  for (const auto& output : lineage.outputs) {
    for (const auto& input : output.inputs) judge(input.first);
  }
  for (const auto& input : lineage.row_inputs) judge(input.first);
  for (const ColumnRef& unresolved : lineage.unresolved) judge(unresolved);
  return {missing.begin(), missing.end()};
}

}  // namespace nuv_lineage::graph
