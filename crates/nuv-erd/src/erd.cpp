/*
 * Maps the enums of a diagram to the fixed lower-case words that the JSON output and the diagram
 * labels print.
 */
#include <nuv_erd/erd.hpp>

namespace nuv_erd {

std::string_view to_string(EntityKind kind) {
  switch (kind) {
    case EntityKind::Table: return "table";
    case EntityKind::View: return "view";
    case EntityKind::Seed: return "seed";
    case EntityKind::Snapshot: return "snapshot";
    case EntityKind::Source: return "source";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler that
  // warns about unhandled enumerators can point at a missing case.
  return "table";
}

std::string_view to_string(Basis basis) {
  switch (basis) {
    case Basis::Inferred: return "inferred";
    case Basis::Joined: return "joined";
    case Basis::Tested: return "tested";
    case Basis::Declared: return "declared";
  }
  return "inferred";
}

std::string_view to_string(Cardinality cardinality) {
  switch (cardinality) {
    case Cardinality::ManyToOne: return "many_to_one";
    case Cardinality::OneToOne: return "one_to_one";
    case Cardinality::Unknown: return "unknown";
  }
  return "unknown";
}

}  // namespace nuv_erd
