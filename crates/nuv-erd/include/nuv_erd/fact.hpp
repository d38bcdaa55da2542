#pragma once
// One piece of key or relationship evidence handed to the builder. Entities are named by their
// exact id; column names are matched against the entity's columns ignoring ASCII case. `evidence`
// says where the fact comes from: it becomes an evidence line of what the fact makes and opens
// every diagnostic about it (a join's `model` plays that part).

#include <nuv_erd/erd.hpp>

#include <string>
#include <variant>
#include <vector>

namespace nuv_erd {

struct Fact {
  // The columns are unique together.
  struct UniqueKey {
    std::string entity;
    std::vector<std::string> columns;
    std::string evidence;
    Basis basis = Basis::Tested;
    friend bool operator==(const UniqueKey&, const UniqueKey&) = default;
  };
  // The column never holds null.
  struct NotNull {
    std::string entity;
    std::string column;
    std::string evidence;
    friend bool operator==(const NotNull&, const NotNull&) = default;
  };
  // The columns are the entity's primary key.
  struct PrimaryKey {
    std::string entity;
    std::vector<std::string> columns;
    std::string evidence;
    Basis basis = Basis::Declared;
    friend bool operator==(const PrimaryKey&, const PrimaryKey&) = default;
  };
  // The compiled SQL of the model `model` joins `left_columns` of `left` to `right_columns` of
  // `right`, paired in order.
  struct Join {
    std::string left;
    std::vector<std::string> left_columns;
    std::string right;
    std::vector<std::string> right_columns;
    std::string model;
    friend bool operator==(const Join&, const Join&) = default;
  };
  // `from_columns` of `from` reference `to_columns` of `to`, paired in order.
  struct Relationship {
    std::string from;
    std::vector<std::string> from_columns;
    std::string to;
    std::vector<std::string> to_columns;
    std::string evidence;
    Basis basis = Basis::Tested;
    friend bool operator==(const Relationship&, const Relationship&) = default;
  };

  std::variant<UniqueKey, NotNull, PrimaryKey, Join, Relationship> kind;

  friend bool operator==(const Fact&, const Fact&) = default;
};

}  // namespace nuv_erd
