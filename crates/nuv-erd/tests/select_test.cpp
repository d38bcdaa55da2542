/*
 * Checks how a diagram finds an entity by id or name and how it is cut down to a neighbourhood or
 * to its linked entities. Small helpers build the diagrams by hand and reduce a result to lists of
 * text, so a failed comparison shows readable ids. The neighbourhood cut is tested twice: against
 * a table of expected results on one fixed diagram, then against a simple reference walk on random
 * ones.
 */
#include <nuv_erd/erd.hpp>

#include <gtest/gtest.h>

#include <random>
#include <set>

#include <string>
#include <vector>

namespace {

using nuv_erd::Basis;
using nuv_erd::Cardinality;
using nuv_erd::Entity;
using nuv_erd::Erd;
using nuv_erd::Relationship;

using Texts = std::vector<std::string>;

Entity entity(std::string id, std::string name) { return Entity{.id = std::move(id), .name = std::move(name)}; }

Relationship link(std::string from, std::string to) {
  // Columns, cardinality and basis are the same for every link, so links differ only by their two
  // ends.
  return Relationship{std::move(from), {"x"}, std::move(to), {"y"}, Cardinality::ManyToOne, true, Basis::Tested, {}};
}

Texts ids(const Erd& erd) {
  Texts out;
  for (const Entity& kept : erd.entities) out.push_back(kept.id);
  return out;
}

Texts links(const Erd& erd) {
  Texts out;
  for (const Relationship& kept : erd.relationships) out.push_back(kept.from + ">" + kept.to);
  return out;
}

TEST(ErdEntity, IdFirstThenUniqueNameExactly) {
  Erd erd;
  erd.entities = {entity("orders", "x"), entity("model.p.x", "orders"), entity("model.a.dup", "dup"),
                  entity("model.b.dup", "dup"), entity("model.p.lower", "orders_lower")};
  struct Case {
    std::string_view key;
    const char* want;  // the id found, or nullptr
  };
  const Case cases[] = {
      {"orders", "orders"},            // an id beats another entity's name
      {"x", "orders"},                 // a name only one entity has
      {"dup", nullptr},                // a shared name finds nothing
      {"model.a.dup", "model.a.dup"},  // while each id still finds its entity
      {"model.b.dup", "model.b.dup"},
      {"Orders_lower", nullptr},  // case matters
      {" orders", nullptr},       // no trimming
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const Entity* found = erd.entity(c.key);
    if (c.want == nullptr) {
      EXPECT_EQ(found, nullptr);
    } else {
      // An assert and not an expect: it leaves the test before the next line would read through a
      // null pointer.
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(found->id, c.want);
    }
  }
}

// a -> b -> c, c -> d, e alone, f -> f, plus g -> a drawn last so depth counts both directions.
Erd chain() {
  Erd erd;
  for (std::string name : {"a", "b", "c", "d", "e", "f", "g"}) erd.entities.push_back(entity("model.p." + name, name));
  erd.relationships = {link("model.p.a", "model.p.b"), link("model.p.b", "model.p.c"), link("model.p.c", "model.p.d"),
                       link("model.p.f", "model.p.f"), link("model.p.g", "model.p.a")};
  erd.diagnostics = {"note one", "note two"};
  return erd;
}

TEST(ErdFocused, KeepsTheNeighbourhoodByDepth) {
  struct Case {
    std::string_view name;
    Texts names;
    std::uint64_t depth;
    Texts entities;
    Texts relationships;
  };
  const std::string a = "model.p.a", b = "model.p.b", c = "model.p.c", d = "model.p.d", f = "model.p.f",
                    g = "model.p.g";
  // Expected lists follow the diagram's order, not the order of the selection. From b at depth 2,
  // the first hop adds a and c, the second g and d. At depth 0 with a, b and d, c is not kept, so
  // b>c and c>d go and only a>b stays.
  const Case cases[] = {
      {"middle of a chain, depth 1", {"b"}, 1, {a, b, c}, {a + ">" + b, b + ">" + c}},
      {"end of a chain, depth 1", {"d"}, 1, {c, d}, {c + ">" + d}},
      {"depth 0 keeps the selection and links among it", {"a", "model.p.b", "d"}, 0, {a, b, d}, {a + ">" + b}},
      {"both directions", {"a"}, 1, {a, b, g}, {a + ">" + b, g + ">" + a}},
      {"links between the outer edge stay", {"b"}, 2, {a, b, c, d, g}, {a + ">" + b, b + ">" + c, c + ">" + d, g + ">" + a}},
      {"a large depth keeps the component", {"d"}, 1'000'000'000'000, {a, b, c, d, g},
       {a + ">" + b, b + ">" + c, c + ">" + d, g + ">" + a}},
      {"a self-reference", {"f"}, 3, {f}, {f + ">" + f}},
      {"names that find nothing", {"nosuch", "A"}, 5, {}, {}},
  };
  const Erd erd = chain();
  // Inside this loop c is the case and hides the id string of the same name above.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Erd cut = erd.focused(c.names, c.depth);
    EXPECT_EQ(ids(cut), c.entities);
    EXPECT_EQ(links(cut), c.relationships);
    EXPECT_EQ(cut.diagnostics, erd.diagnostics);
    EXPECT_EQ(cut.schema_version, erd.schema_version);
  }
}

// The walk as passes over the whole relationship list, each reading the set as it stood before it.
std::set<std::string> kept_by_passes(const Erd& erd, const Texts& names, std::uint64_t depth) {
  std::set<std::string> kept;
  for (const std::string& name : names) {
    if (const Entity* found = erd.entity(name)) kept.insert(found->id);
  }
  for (std::uint64_t step = 0; step < depth; ++step) {
    // New ends are collected apart so that one pass moves one hop. With a>b and b>c starting from
    // a, adding b to kept at once would let the same pass reach c.
    std::set<std::string> noted;
    for (const Relationship& relationship : erd.relationships) {
      if (kept.contains(relationship.from)) {
        noted.insert(relationship.to);
      } else if (kept.contains(relationship.to)) {
        noted.insert(relationship.from);
      }
    }
    const std::size_t before = kept.size();
    kept.insert(noted.begin(), noted.end());
    // A pass that adds nothing means later ones cannot either, so a large depth ends early.
    if (kept.size() == before) break;
  }
  return kept;
}

TEST(ErdFocused, SameAsPassesOverTheRelationships) {
  std::mt19937 random(20261215);
  for (int graph = 0; graph < 40; ++graph) {
    Erd erd;
    const int entities = 2 + static_cast<int>(random() % 25);
    for (int index = 0; index < entities; ++index) {
      // Ids are unique but names repeat from the 21st entity on: index 20 is named e0 like index
      // 0, and a lookup of e0 then finds nothing.
      erd.entities.push_back(entity("model.p.e" + std::to_string(index), "e" + std::to_string(index % 20)));
    }
    const int links = static_cast<int>(random() % (2 * entities));
    for (int index = 0; index < links; ++index) {
      erd.relationships.push_back(link(erd.entities[random() % entities].id, erd.entities[random() % entities].id));
    }
    // The first name may find nothing, as e20 and e21 are never given out; the second is an
    // existing id, so the selection is not empty.
    const Texts names = {"e" + std::to_string(random() % 22), erd.entities[random() % entities].id};
    for (std::uint64_t depth = 0; depth < 6; ++depth) {
      SCOPED_TRACE(::testing::Message() << "graph " << graph << ", depth " << depth);
      const std::set<std::string> want = kept_by_passes(erd, names, depth);
      const Erd cut = erd.focused(names, depth);
      // Rebuilt in diagram order because the set sorts as text, where model.p.e10 comes before
      // model.p.e2.
      Texts expected;
      for (const Entity& kept : erd.entities) {
        if (want.contains(kept.id)) expected.push_back(kept.id);
      }
      EXPECT_EQ(ids(cut), expected);
      for (const Relationship& relationship : cut.relationships) {
        EXPECT_TRUE(want.contains(relationship.from) && want.contains(relationship.to));
      }
      // The loop above shows that no link leaves the kept set; the count shows that none inside it
      // was lost, repeated links included.
      const auto inside = std::count_if(erd.relationships.begin(), erd.relationships.end(), [&](const Relationship& r) {
        return want.contains(r.from) && want.contains(r.to);
      });
      EXPECT_EQ(cut.relationships.size(), static_cast<std::size_t>(inside));
    }
  }
}

TEST(ErdFocused, NoNamesCopiesTheWholeDiagram) {
  const Erd erd = chain();
  // An empty list of names means no selection and keeps everything, unlike names that find
  // nothing, which give an empty diagram.
  EXPECT_EQ(erd.focused({}, 0), erd);
}

TEST(ErdConnectedOnly, DropsEntitiesWithoutRelationships) {
  const Erd cut = chain().connected_only();
  // Only e is dropped; f stays because its link to itself counts.
  EXPECT_EQ(ids(cut), (Texts{"model.p.a", "model.p.b", "model.p.c", "model.p.d", "model.p.f", "model.p.g"}));
  EXPECT_EQ(cut.relationships, chain().relationships);
  EXPECT_EQ(cut.diagnostics, chain().diagnostics);

  Erd lonely;
  lonely.entities = {entity("model.p.a", "a")};
  lonely.diagnostics = {"kept"};
  const Erd none = lonely.connected_only();
  EXPECT_TRUE(none.entities.empty());
  EXPECT_EQ(none.diagnostics, Texts{"kept"});
}

}  // namespace
