#pragma once
// The entity-relationship diagram of a dbt project: its table-like nodes, their keys and columns,
// and the references between them, each with how it is known. The builder (`nuv_erd::build`)
// fills it; selection narrows it into a new diagram; the renderers write it as Mermaid, Graphviz
// DOT or JSON; the MCP tools and the dashboard read it. Every value is a plain owned record that
// nothing changes after the builder returns it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nuv_core::json {
class Writer;
}

namespace nuv_erd {

// What the entity is in the project: a model not materialised as a view, a view, a seed, a
// snapshot, a source.
enum class EntityKind : std::uint8_t { Table = 0, View = 1, Seed = 2, Snapshot = 3, Source = 4 };

// How a key or relationship is known, weakest first: proposed from naming conventions; seen in a
// join of the compiled SQL; asserted by a dbt test; declared as a constraint.
enum class Basis : std::uint8_t { Inferred = 0, Joined = 1, Tested = 2, Declared = 3 };

// Many `from` rows per `to` row; at most one; not established.
enum class Cardinality : std::uint8_t { ManyToOne = 0, OneToOne = 1, Unknown = 2 };

// The JSON spellings: "table", "view", "seed", "snapshot", "source".
[[nodiscard]] std::string_view to_string(EntityKind kind);
// "inferred", "joined", "tested", "declared".
[[nodiscard]] std::string_view to_string(Basis basis);
// "many_to_one", "one_to_one", "unknown".
[[nodiscard]] std::string_view to_string(Cardinality cardinality);

struct Key {
  std::vector<std::string> columns;   // in key order
  Basis basis = Basis::Inferred;
  std::vector<std::string> evidence;  // where the key comes from, one line each
  friend bool operator==(const Key&, const Key&) = default;
};

struct Column {
  std::string name;
  std::optional<std::string> data_type{};
  std::optional<std::string> description{};
  bool primary_key = false;  // one of the primary key's columns, whatever its basis
  bool foreign_key = false;  // a referencing column of a relationship not merely inferred
  bool not_null = false;     // known never to hold null
  friend bool operator==(const Column&, const Column&) = default;
};

struct Entity {
  std::string id;    // the node's unique id; unique within an Erd
  std::string name;  // the short name; two entities may share it
  EntityKind kind = EntityKind::Table;
  std::optional<std::string> description{};
  std::optional<std::string> relation{};  // the warehouse relation, when known
  std::vector<Column> columns{};          // in extraction order
  std::optional<Key> primary_key{};
  std::vector<Key> unique_keys{};  // without the one made the primary key
  friend bool operator==(const Entity&, const Entity&) = default;
};

// One reference from the entity `from` (the many side) to the entity `to` (the one side).
struct Relationship {
  std::string from;
  std::vector<std::string> from_columns;
  std::string to;
  std::vector<std::string> to_columns;  // paired in order with from_columns
  Cardinality cardinality = Cardinality::Unknown;
  bool optional = false;  // a `from` row may have no partner in `to`
  Basis basis = Basis::Inferred;
  std::vector<std::string> evidence{};
  friend bool operator==(const Relationship&, const Relationship&) = default;
};

// Every entity id is unique, and every relationship's ends are ids of its entities; the builder
// makes it so and selection keeps it.
struct Erd {
  std::uint32_t schema_version = 1;
  std::vector<Entity> entities;            // in the builder's order
  std::vector<Relationship> relationships;  // in the builder's order
  std::vector<std::string> diagnostics;     // notes made while building

  // The entity whose id is `key`, else the one entity whose name is `key`; none when no entity
  // has that id and no name or a shared name matches. Exact, case-sensitive comparison.
  [[nodiscard]] const Entity* entity(std::string_view key) const;
  // The entities within `depth` relationships (either direction) of the entities `names` pick
  // (each looked up as `entity` does; names that find nothing are dropped), with the
  // relationships among them and every diagnostic. No names: a copy of the whole diagram.
  [[nodiscard]] Erd focused(std::span<const std::string> names, std::uint64_t depth) const;
  // Without the entities that take part in no relationship.
  [[nodiscard]] Erd connected_only() const;

  // A Mermaid `erDiagram`; each line ends with a line feed.
  [[nodiscard]] std::string to_mermaid() const;
  // A Graphviz digraph whose nodes carry HTML-like table labels; each line ends with a line feed.
  [[nodiscard]] std::string to_dot() const;
  // The JSON form, pretty with two-space indents and no final line feed. Written for printing:
  // DEL and the C1 controls are escaped too.
  [[nodiscard]] std::string to_json() const;

  friend bool operator==(const Erd&, const Erd&) = default;
};

// The one JSON form of each record: every key always written in declaration order, absent
// optional values as null, enumerations by their `to_string` spelling, `schema_version` a bare
// number.
void write_json(nuv_core::json::Writer& out, const Key& key);
void write_json(nuv_core::json::Writer& out, const Column& column);
void write_json(nuv_core::json::Writer& out, const Entity& entity);
void write_json(nuv_core::json::Writer& out, const Relationship& relationship);
void write_json(nuv_core::json::Writer& out, const Erd& erd);

}  // namespace nuv_erd
