#pragma once
// What the builder is told about each table-like node of a project before any key is known: the
// manifest extraction makes one `EntityInput` per model, seed, snapshot and source. Never written
// out.

#include <nuv_erd/erd.hpp>

#include <optional>
#include <string>
#include <vector>

namespace nuv_erd {

struct ColumnInput {
  ColumnInput(std::string name, std::optional<std::string> data_type)
      : name(std::move(name)), data_type(std::move(data_type)) {}

  // The record with its description replaced; an absent value clears it.
  [[nodiscard]] ColumnInput with_description(std::optional<std::string> text) &&;

  std::string name;
  std::optional<std::string> data_type;
  std::optional<std::string> description{};

  friend bool operator==(const ColumnInput&, const ColumnInput&) = default;
};

struct EntityInput {
  EntityInput(std::string id, std::string name, EntityKind kind, std::vector<ColumnInput> columns)
      : id(std::move(id)), name(std::move(name)), kind(kind), columns(std::move(columns)) {}

  // The record with one field replaced; an absent value clears it. Chained after construction.
  [[nodiscard]] EntityInput with_description(std::optional<std::string> text) &&;
  [[nodiscard]] EntityInput with_relation(std::optional<std::string> text) &&;

  std::string id;    // the node's unique id; facts name the entity by it
  std::string name;  // the short name
  EntityKind kind;
  std::vector<ColumnInput> columns;  // in order; empty when the artifacts knew none
  std::optional<std::string> description{};
  std::optional<std::string> relation{};

  friend bool operator==(const EntityInput&, const EntityInput&) = default;
};

}  // namespace nuv_erd
