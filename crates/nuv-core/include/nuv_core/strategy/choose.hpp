#pragma once
// Commands that can work in several ways offer them as strategies, each with the capabilities it
// needs, and take the first one the provider's capabilities allow. The list must end with a
// fallback that needs nothing, so a well-formed list always yields a choice.

#include <nuv_core/capability/capability.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace nuv_core::strategy {

enum class ChoiceErrorKind : std::uint8_t { NoStrategies, LastRequires };

// A fault in the caller's list of strategies, not in the user's input.
struct ChoiceError {
  ChoiceErrorKind kind = ChoiceErrorKind::NoStrategies;
  std::string strategy;  // LastRequires: the last offered strategy's name
};
// "no strategies were offered"; "the last strategy `{}` requires capabilities; the list must end
// with a fallback that requires none".
[[nodiscard]] std::string to_string(const ChoiceError& error);

template <typename Value>
struct Strategy {
  std::string name;
  capability::CapabilitySet required;  // all must be available for it to be chosen
  Value value;                         // handed back when chosen
};

// A strategy passed over: the capabilities it required that were not available, in name order.
struct Skipped {
  std::string name;
  std::vector<capability::Capability> missing;
  friend bool operator==(const Skipped&, const Skipped&) = default;
};

template <typename Value>
struct Choice {
  Strategy<Value> chosen;
  std::vector<Skipped> skipped;  // the strategies tried before it, in offer order
};

// The first offered strategy whose requirements `available` all contains, with a Skipped record
// for every one before it. Fails with NoStrategies on an empty list and with LastRequires when
// the last strategy requires anything, even when an earlier one would match. Reads only its
// arguments.
template <typename Value>
[[nodiscard]] std::expected<Choice<Value>, ChoiceError> choose(const capability::CapabilitySet& available,
                                                               std::vector<Strategy<Value>> offered) {
  if (offered.empty()) return std::unexpected(ChoiceError{ChoiceErrorKind::NoStrategies, {}});
  if (!offered.back().required.empty()) {
    return std::unexpected(ChoiceError{ChoiceErrorKind::LastRequires, offered.back().name});
  }
  std::vector<Skipped> skipped;
  for (Strategy<Value>& strategy : offered) {
    std::vector<capability::Capability> missing = available.missing(strategy.required);
    if (missing.empty()) return Choice<Value>{std::move(strategy), std::move(skipped)};
    skipped.push_back(Skipped{strategy.name, std::move(missing)});
  }
  // Not reached: the last strategy requires nothing, so the walk ends there at the latest.
  return std::unexpected(ChoiceError{ChoiceErrorKind::NoStrategies, {}});
}

}  // namespace nuv_core::strategy
