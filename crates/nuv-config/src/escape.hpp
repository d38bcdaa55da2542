#pragma once
// The form key paths and quoted values take in configuration messages.

#include <nuv_core/text/escape.hpp>

#include <string>
#include <string_view>

namespace nuv_config {

// `text` between double quotes, escaped as every message escapes outside text.
inline std::string debug_quoted(std::string_view text) {
  return "\"" + nuv_core::text::escape(text, "\"") + "\"";
}

}  // namespace nuv_config
