#pragma once
// Exact selectors: dbt selects by selector expressions, not by unique id, so a careless selector
// pulls in nodes a plan never asked for (another package's model of the same name, a sibling
// folder). `exact_selectors` turns a list of unique ids into `fqn:` (or, for nodes of the root
// project, `path:`) selectors, each intersected with `resource_type:`, that reach exactly those
// nodes, using the shortest fqn prefix that is safe. It never writes dbt's glob or graph operators.

#include <nuv_provider_dbt/artifacts/manifest.hpp>

#include <expected>
#include <string>
#include <vector>

namespace nuv_provider_dbt::selection {

// The selectors (ascending byte order, each once) that select exactly the ids, or one text
// naming every id that can't be selected so ("{id} isn't in the manifest", "{id} isn't a model,
// seed, snapshot or data test", "{id} has no fqn that can be selected safely", "{id} can't be
// selected without also selecting {others}"), the messages joined by "; " in the order given.
// Linear in the manifest and the ids: each prefix is judged from counts made once.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> exact_selectors(const artifacts::Manifest& manifest,
                                                                                   const std::vector<std::string>& ids);

// Whether a text can stand in a selector: none of * ? [ ] (dbt's globs), tab, line feed, space,
// + , : @ (selector syntax).
[[nodiscard]] bool is_safe_text(std::string_view text);

}  // namespace nuv_provider_dbt::selection
