/*
 * Writes an edge kind as a JSON object of two strings: the alternative the variant holds picks the
 * type, and its enumerator, looked up in a name table, gives the subtype.
 */
#include <nuv_core/lineage/edge_kind.hpp>

#include <array>

namespace nuv_core::lineage {
namespace {

// Indexed by the enumerator's value, so the order must follow DirectKind; a value past the end
// makes at() throw std::out_of_range.
constexpr std::array<std::string_view, 3> k_direct_names = {"identity", "transformation", "aggregation"};
constexpr std::array<std::string_view, 6> k_indirect_names = {"join", "filter", "group_by",
                                                              "sort", "window", "conditional"};

}  // namespace

std::string_view to_string(DirectKind kind) {
  return k_direct_names.at(static_cast<std::size_t>(kind));
}
std::string_view to_string(IndirectKind kind) {
  return k_indirect_names.at(static_cast<std::size_t>(kind));
}

void write_json(json::Writer& out, const EdgeKind& kind) {
  out.begin_object();
  if (const DirectKind* direct = std::get_if<DirectKind>(&kind)) {
    out.key("type").string("direct");
    out.key("subtype").string(to_string(*direct));
  } else {
    out.key("type").string("indirect");
    out.key("subtype").string(to_string(std::get<IndirectKind>(kind)));
  }
  out.end_object();
}

}  // namespace nuv_core::lineage
