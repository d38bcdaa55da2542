// Finding one entity and cutting a diagram down to the part a reader asked for. Both cuts return a
// new diagram in the original order and keep every diagnostic.
#include <nuv_erd/erd.hpp>

#include <algorithm>
#include <unordered_map>

namespace nuv_erd {
namespace {

using Positions = std::unordered_map<std::string_view, std::size_t>;

// Each entity's position by id; views into the entities.
Positions positions_of(const std::vector<Entity>& entities) {
  Positions position_of;
  position_of.reserve(entities.size());
  for (std::size_t position = 0; position < entities.size(); ++position) position_of.emplace(entities[position].id, position);
  return position_of;
}

// The entities whose flag is set, and all relationships or those with both ends among them.
Erd keep(const Erd& erd, const Positions& position_of, const std::vector<bool>& kept, bool all_relationships) {
  const auto is_kept = [&](std::string_view id) {
    const auto found = position_of.find(id);
    return found != position_of.end() && kept[found->second];
  };
  Erd cut{.schema_version = erd.schema_version, .entities = {}, .relationships = {}, .diagnostics = erd.diagnostics};
  for (std::size_t position = 0; position < erd.entities.size(); ++position) {
    if (kept[position]) cut.entities.push_back(erd.entities[position]);
  }
  for (const Relationship& relationship : erd.relationships) {
    if (all_relationships || (is_kept(relationship.from) && is_kept(relationship.to))) {
      cut.relationships.push_back(relationship);
    }
  }
  return cut;
}

}  // namespace

const Entity* Erd::entity(std::string_view key) const {
  const Entity* named = nullptr;
  bool name_shared = false;
  for (const Entity& candidate : entities) {
    if (candidate.id == key) return &candidate;
    if (candidate.name == key) {
      name_shared = named != nullptr;
      named = &candidate;
    }
  }
  // No id matched anywhere, so the name decides, when no other entity shares it.
  return name_shared ? nullptr : named;
}

Erd Erd::focused(std::span<const std::string> names, std::uint64_t depth) const {
  if (names.empty()) return *this;
  const Positions position_of = positions_of(entities);

  // Each entity's neighbours, in either direction, by position.
  std::vector<std::vector<std::size_t>> neighbours(entities.size());
  for (const Relationship& relationship : relationships) {
    const auto from = position_of.find(relationship.from);
    const auto to = position_of.find(relationship.to);
    if (from == position_of.end() || to == position_of.end()) continue;
    neighbours[from->second].push_back(to->second);
    neighbours[to->second].push_back(from->second);
  }

  std::vector<bool> kept(entities.size(), false);
  std::vector<std::size_t> level;
  for (const std::string& name : names) {
    const Entity* found = entity(name);
    if (found == nullptr) continue;
    const std::size_t position = static_cast<std::size_t>(found - entities.data());
    if (!kept[position]) {
      kept[position] = true;
      level.push_back(position);
    }
  }
  // Breadth first, one level per step: after step N every entity within N relationships of a
  // selected one is kept, and a step that reaches nothing new ends the walk.
  for (std::uint64_t step = 0; step < depth && !level.empty(); ++step) {
    std::vector<std::size_t> next;
    for (std::size_t position : level) {
      for (std::size_t neighbour : neighbours[position]) {
        if (!kept[neighbour]) {
          kept[neighbour] = true;
          next.push_back(neighbour);
        }
      }
    }
    level = std::move(next);
  }
  return keep(*this, position_of, kept, false);
}

Erd Erd::connected_only() const {
  const Positions position_of = positions_of(entities);
  std::vector<bool> kept(entities.size(), false);
  for (const Relationship& relationship : relationships) {
    for (std::string_view end : {std::string_view(relationship.from), std::string_view(relationship.to)}) {
      const auto found = position_of.find(end);
      if (found != position_of.end()) kept[found->second] = true;
    }
  }
  return keep(*this, position_of, kept, true);
}

}  // namespace nuv_erd
