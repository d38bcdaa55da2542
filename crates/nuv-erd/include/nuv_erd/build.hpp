#pragma once
// The ERD builder: entity descriptions and an ordered list of facts in, one diagram out. It reads
// no files, keeps nothing between calls and never fails: evidence it cannot use becomes a
// diagnostic text of the result.

#include <nuv_erd/erd.hpp>
#include <nuv_erd/fact.hpp>
#include <nuv_erd/input.hpp>

#include <span>

namespace nuv_erd::build {

struct BuildOptions {
  // Also propose primary keys and relationships from column names (`id`, `<entity>_id`); what
  // they make has basis inferred.
  bool infer = false;
};

// Applies the facts in list order (the order decides merges and which conflicting key is kept)
// and returns the diagram: entities sorted by id, relationships in (from, from columns, to, to
// columns) order, diagnostics sorted without repeats, schema_version 1. Inputs are expected to
// have distinct ids; a later input with an id already seen is left out.
[[nodiscard]] Erd build(std::span<const EntityInput> entities, std::span<const Fact> facts,
                        const BuildOptions& options = {});

}  // namespace nuv_erd::build
