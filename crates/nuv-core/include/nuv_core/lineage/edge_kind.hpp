#pragma once
// How an output column depends on an input column: directly (its value comes from it) or
// indirectly (it decides which rows or in which order).

#include <nuv_core/json/writer.hpp>

#include <cstdint>
#include <string_view>
#include <variant>

namespace nuv_core::lineage {

enum class DirectKind : std::uint8_t { Identity = 0, Transformation = 1, Aggregation = 2 };
enum class IndirectKind : std::uint8_t { Join = 0, Filter = 1, GroupBy = 2, Sort = 3, Window = 4, Conditional = 5 };

// "identity", "transformation", "aggregation"; "join", "filter", "group_by", "sort", "window",
// "conditional".
[[nodiscard]] std::string_view to_string(DirectKind kind);
[[nodiscard]] std::string_view to_string(IndirectKind kind);

// Ordered with every direct kind before every indirect kind, then by subtype declaration order
// (the order of std::variant).
using EdgeKind = std::variant<DirectKind, IndirectKind>;

// {"type":"direct","subtype":"identity"} or {"type":"indirect","subtype":"join"}.
void write_json(json::Writer& out, const EdgeKind& kind);

}  // namespace nuv_core::lineage
