/*
 * Turns a provider error into one line of text by visiting its detail with Text, which needs an
 * overload for every kind the variant can hold or the visit won't compile.
 */
#include <nuv_sdk/error.hpp>

#include <fmt/format.h>

namespace nuv_sdk::error {

namespace {

struct Text {
  // Kinds a and b end the message with `; available kinds: a, b`; with none, it stops after `is
  // available`.
  std::string operator()(const NoProvider& error) const {
    std::string text = fmt::format("no `{}` provider of kind `{}` is available", error.contract, error.kind);
    for (std::size_t index = 0; index < error.available.size(); ++index) {
      text += index == 0 ? "; available kinds: " : ", ";
      text += error.available[index];
    }
    return text;
  }
  std::string operator()(const InvalidSettings& error) const {
    return fmt::format("invalid settings for provider `{}` (kind `{}`) at `{}`: {}", error.provider, error.kind,
                       error.key, error.message);
  }
  std::string operator()(const Unsupported& error) const {
    return fmt::format("the provider does not support `{}`", nuv_core::capability::to_string(error.capability));
  }
  std::string operator()(const Conflict& error) const { return "conflict: " + error.message; }
  // Damaged and Failed give their message without a prefix, so callers must tell them apart by
  // type, not by text.
  std::string operator()(const Damaged& error) const { return error.message; }
  std::string operator()(const Unavailable& error) const { return "temporarily unavailable: " + error.message; }
  std::string operator()(const Failed& error) const { return error.message; }
};

}  // namespace

std::string to_string(const ProviderError& error) {
  return std::visit(Text{}, error.detail);
}

}  // namespace nuv_sdk::error
