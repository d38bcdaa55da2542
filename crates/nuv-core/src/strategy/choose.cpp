/*
 * Turns a strategy choice error into a message, quoting the strategy's name where the last one in
 * the list still requires capabilities.
 */
#include <nuv_core/strategy/choose.hpp>

#include <fmt/format.h>

namespace nuv_core::strategy {

std::string to_string(const ChoiceError& error) {
  switch (error.kind) {
    case ChoiceErrorKind::NoStrategies:
      return "no strategies were offered";
    case ChoiceErrorKind::LastRequires:
      return fmt::format(
          "the last strategy `{}` requires capabilities; the list must end with a fallback that requires none",
          error.strategy);
  }
  // Reached when `kind` matches no case above.
  return "no strategies were offered";
}

}  // namespace nuv_core::strategy
