/*
 * Setters for rvalues only: each moves the text in and returns the changed object by value, so
 * calls chain on a temporary.
 */
#include <nuv_erd/input.hpp>

namespace nuv_erd {

ColumnInput ColumnInput::with_description(std::optional<std::string> text) && {
  description = std::move(text);
  return std::move(*this);
}

EntityInput EntityInput::with_description(std::optional<std::string> text) && {
  description = std::move(text);
  return std::move(*this);
}

EntityInput EntityInput::with_relation(std::optional<std::string> text) && {
  relation = std::move(text);
  return std::move(*this);
}

}  // namespace nuv_erd
