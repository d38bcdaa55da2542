/*
 * Derives the cache key of one analysis by hashing its inputs in a fixed order. A change to the
 * analyzer version, the SQL or a relation's columns gives another key, and so does passing the
 * relations in another order.
 */
#include <nuv_lineage/build/build.hpp>

#include <nuv_core/state/digest.hpp>

namespace nuv_lineage::build {

std::string cache_key(std::string_view analyzer_version, std::string_view sql, std::span<const KeyedRelation> relations) {
  nuv_core::state::Sha256Stream stream;
  stream.add_part("nuv-lineage/1").add_part(analyzer_version).add_part(sql);
  for (const KeyedRelation& keyed : relations) {
    stream.add_part(nuv_core::lineage::to_string(*keyed.relation));
    // Unknown columns must not share a key with a known but empty list, which is hashed as a count
    // of 0.
    if (keyed.columns == nullptr) {
      stream.add_part("<unknown>");
      continue;
    }
    // The count is a part of its own: its length (8) and then the number.
    stream.add_u64_le(8).add_u64_le(keyed.columns->names.size());
    for (const std::string& column : keyed.columns->names) stream.add_part(column);
    if (keyed.columns->declared_by) {
      stream.add_part("<declared by>").add_part(nuv_core::lineage::to_string(*keyed.columns->declared_by));
    }
  }
  return stream.hex();
}

}  // namespace nuv_lineage::build
