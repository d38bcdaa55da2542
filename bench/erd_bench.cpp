// Times the ERD builder, selection and renderers on a synthetic project.
// usage: erd_bench [ENTITIES [COLUMNS]]
#include <nuv_erd/build.hpp>

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Returns 0 for whatever isn't a whole positive number, and main refuses that: `40x` parses as 40
// but stops short of the end, so it gives 0, as do `0` and `-5`.
std::size_t count_argument(const char* text, std::size_t fallback) {
  std::size_t value = fallback;
  const std::string_view view(text);
  const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
  return error == std::errc() && end == view.data() + view.size() && value > 0 ? value : 0;
}

// Entity i has columns id, parent_<i/2>_id (a reference by name and by test), then plain columns;
// every entity's id is tested unique and not null, every tenth is joined to its neighbour in SQL.
struct Project {
  std::vector<nuv_erd::EntityInput> inputs;
  std::vector<nuv_erd::Fact> facts;
};

// Builds the same project for the same two numbers, so that runs can be compared. The default
// 20000 entities give 48666 facts: 40000 key and not-null facts, 6666 relationships and 2000
// joins.
Project synthetic(std::size_t entities, std::size_t columns) {
  Project project;
  project.inputs.reserve(entities);
  // Inputs and facts both get their ids from here; a fact refers to an entity by this exact text.
  const auto id_of = [](std::size_t index) { return fmt::format("model.bench.entity_{}", index); };
  for (std::size_t index = 0; index < entities; ++index) {
    std::vector<nuv_erd::ColumnInput> inputs;
    inputs.emplace_back("id", "integer");
    // Entity 7 gets `entity_3_id` and entity 0 gets `entity_0_id`, its own name. Halving makes
    // each entity the target of at most two others, so the references form a tree and don't gather
    // on one table.
    inputs.emplace_back(fmt::format("entity_{}_id", index / 2), "integer");
    // Starts at 2 because `id` and the reference are already there: 40 columns end at `c39`.
    for (std::size_t column = 2; column < columns; ++column) inputs.emplace_back(fmt::format("c{}", column), "text");
    project.inputs.emplace_back(id_of(index), fmt::format("entity_{}", index), nuv_erd::EntityKind::Table,
                                std::move(inputs));
    const std::string test = fmt::format("test.bench.t_{}", index);
    project.facts.push_back({nuv_erd::Fact::UniqueKey{id_of(index), {"id"}, test + "_unique", nuv_erd::Basis::Tested}});
    project.facts.push_back({nuv_erd::Fact::NotNull{id_of(index), "id", test + "_not_null"}});
    // Only every third entity has its reference tested; the rest leave it to the column's name.
    // Entity 0 is left out as it would refer to itself.
    if (index % 3 == 0 && index > 0) {
      // The column is in upper case here and in lower case in the inputs, so the builder meets
      // both spellings of one name.
      project.facts.push_back({nuv_erd::Fact::Relationship{id_of(index), {fmt::format("ENTITY_{}_ID", index / 2)},
                                                           id_of(index / 2), {"id"}, test + "_rel",
                                                           nuv_erd::Basis::Tested}});
    }
    // The neighbour must exist: with 21 entities, 10 is joined to 11, but 20 has no successor and
    // gets no join.
    if (index % 10 == 0 && index + 1 < entities) {
      project.facts.push_back({nuv_erd::Fact::Join{id_of(index), {"c2"}, id_of(index + 1), {"id"}, id_of(index)}});
    }
  }
  return project;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 3 || (argc > 1 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h"))) {
    // `--help` on its own goes to standard output with exit 0; too many arguments make it an error
    // with exit 2.
    const bool asked = argc == 2;
    fmt::print(asked ? stdout : stderr,
               "usage: erd_bench [ENTITIES [COLUMNS]]\n"
               "Builds the ERD of a synthetic project (default 20000 entities of 40 columns, keys tested,\n"
               "references by test, join and name) with and without --infer, then times selection and\n"
               "the three renderers.\n");
    return asked ? 0 : 2;
  }
  const std::size_t entities = argc > 1 ? count_argument(argv[1], 20000) : 20000;
  const std::size_t columns = argc > 2 ? count_argument(argv[2], 40) : 40;
  // Also catches the 0 that count_argument gives for bad text. Two columns are the least, as
  // synthetic always adds `id` and the reference.
  if (entities == 0 || columns < 2) {
    fmt::print(stderr, "erd_bench: ENTITIES must be a positive count and COLUMNS at least 2\n");
    return 2;
  }
  using Clock = std::chrono::steady_clock;
  const auto seconds_since = [](Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
  };

  Clock::time_point start = Clock::now();
  const Project project = synthetic(entities, columns);
  // The elapsed time is taken as an argument, before anything is formatted or printed, so output
  // doesn't count towards it.
  fmt::print("inputs:       {:.3f} s ({} entities, {} columns each, {} facts)\n", seconds_since(start), entities,
             columns, project.facts.size());

  start = Clock::now();
  const nuv_erd::Erd plain = nuv_erd::build::build(project.inputs, project.facts);
  fmt::print("build:        {:.3f} s ({} relationships, {} diagnostics)\n", seconds_since(start),
             plain.relationships.size(), plain.diagnostics.size());

  start = Clock::now();
  // The same inputs and facts as above, so the differences in time and relationships come from
  // inference. The steps below work on this result.
  const nuv_erd::Erd inferred = nuv_erd::build::build(project.inputs, project.facts, {.infer = true});
  fmt::print("build, infer: {:.3f} s ({} relationships, {} diagnostics)\n", seconds_since(start),
             inferred.relationships.size(), inferred.diagnostics.size());

  start = Clock::now();
  // `entity_5000` exists only with more than 5000 entities, as numbering starts at 0.
  const std::vector<std::string> names = {"entity_1", "entity_5000"};
  // Both selections start from the full diagram, not one from the other, and share one time.
  const nuv_erd::Erd focused = inferred.focused(names, 1'000'000);
  const nuv_erd::Erd connected = inferred.connected_only();
  fmt::print("select:       {:.3f} s (focused keeps {}, connected {})\n", seconds_since(start),
             focused.entities.size(), connected.entities.size());

  // Pointers to members let one loop time all three. The elements of a braced list must have one
  // type, so a renderer added here needs the same signature as these.
  for (const auto& [format, render] : {std::pair{"mermaid", &nuv_erd::Erd::to_mermaid},
                                      std::pair{"dot", &nuv_erd::Erd::to_dot}, std::pair{"json", &nuv_erd::Erd::to_json}}) {
    start = Clock::now();
    const std::string text = (inferred.*render)();
    // The label is padded to 13 characters, the width of `build, infer:`, to line up with the rows
    // above. MB means 1e6 bytes.
    fmt::print("{:<13} {:.3f} s ({:.1f} MB)\n", fmt::format("{}:", format), seconds_since(start), text.size() / 1e6);
  }
  return 0;
}
