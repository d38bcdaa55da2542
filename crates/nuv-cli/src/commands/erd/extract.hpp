#pragma once
// What a dbt project states about its data, as the ERD builder's input: one entity per model,
// seed, snapshot and source, and the keys and references its constraints, `unique_key` configs,
// generic tests and compiled joins establish. The extraction only reads the artifacts (and the
// column graph when the project could be loaded for lineage) and never fails: a test or
// constraint it can't use becomes a diagnostic text.

#include <nuv_erd/fact.hpp>
#include <nuv_erd/input.hpp>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuv_provider_dbt::artifacts {
struct Artifacts;
}

namespace nuv_lineage::graph {
class ColumnGraph;
}

namespace nuv_cli::commands::lineage {
struct Loaded;
}

namespace nuv_cli::commands::erd {

struct Extraction {
  std::vector<nuv_erd::EntityInput> entities;  // in the manifest's node order
  std::vector<nuv_erd::Fact> facts;            // constraints, keys and tests node by node, then joins
  std::vector<std::string> diagnostics;        // in the order they were found
};

// Entity name to its id; none when two or more entities share the name.
using ByName = std::map<std::string, std::optional<std::string>, std::less<>>;

// The entities, facts and diagnostics of the artifacts. Join facts come only from the project as
// loaded for lineage: without it (the load failed) there are none and everything else is the same.
[[nodiscard]] Extraction extract(const nuv_provider_dbt::artifacts::Artifacts& artifacts,
                                 const lineage::Loaded* loaded);
// The same with the joins of `graph`, a project's column graph, when there is one.
[[nodiscard]] Extraction extract_with_graph(const nuv_provider_dbt::artifacts::Artifacts& artifacts,
                                            const nuv_lineage::graph::ColumnGraph* graph);

// The unique id without its resource type and package ("model.shop.orders" gives "orders",
// "source.shop.raw.orders" gives "raw.orders"); an id with no "." is kept whole, and one of two
// parts keeps its second.
[[nodiscard]] std::string entity_name(std::string_view unique_id);

// A relation or column name as comparable parts: split at full stops outside quotes ("", ``, []),
// white space outside quotes dropped, every character in Unicode lower case. Never empty; parts
// may be.
[[nodiscard]] std::vector<std::string> name_parts(std::string_view text);

// The arguments of `function(...)` written as text (`ref('pkg', 'orders')` gives pkg, orders):
// each trimmed and unquoted, keyword arguments and empty ones dropped. None when the text is no
// call of that function.
[[nodiscard]] std::optional<std::vector<std::string>> call_arguments(std::string_view text, std::string_view function);

// The entity a reference names: `ref(...)` by its last argument, `source(...)` by its arguments
// joined with ".", anything else by its trimmed text; none when no entity or several have that
// name.
[[nodiscard]] std::optional<std::string> resolve_reference(std::string_view text, const ByName& by_name);

}  // namespace nuv_cli::commands::erd
