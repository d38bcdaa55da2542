#pragma once
// The entity-relationship diagram of a dbt project: its table-like nodes, their keys and columns,
// and the references between them, each with how it is known. The builder fills it; the
// renderers, the MCP tools and the dashboard read it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuv_erd {

// What the entity is in the project: a model not materialised as a view, a view, a seed, a
// snapshot, a source.
enum class EntityKind : std::uint8_t { Table = 0, View = 1, Seed = 2, Snapshot = 3, Source = 4 };

// How a key or relationship is known, weakest first: proposed from naming conventions; seen in a
// join of the compiled SQL; asserted by a dbt test; declared as a constraint.
enum class Basis : std::uint8_t { Inferred = 0, Joined = 1, Tested = 2, Declared = 3 };

// Many `from` rows per `to` row; at most one; not established.
enum class Cardinality : std::uint8_t { ManyToOne = 0, OneToOne = 1, Unknown = 2 };

// "table", "view", "seed", "snapshot", "source".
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

// Every entity id is unique, and every relationship's ends are ids of its entities.
struct Erd {
  std::uint32_t schema_version = 1;
  std::vector<Entity> entities;            // in the builder's order
  std::vector<Relationship> relationships;  // in the builder's order
  std::vector<std::string> diagnostics;     // notes made while building
  friend bool operator==(const Erd&, const Erd&) = default;
};

}  // namespace nuv_erd
