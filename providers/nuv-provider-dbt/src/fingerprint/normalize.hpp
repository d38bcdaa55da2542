#pragma once
// Canonical forms of a node's code for its fingerprint. Both functions are total: they neither
// fail nor look at anything but their argument.

#include <optional>
#include <string>
#include <string_view>

namespace nuv_provider_dbt::normalize {

// The compiled SQL as its tokens joined by single spaces, so that white space, line breaks and
// ordinary comments don't change it. Nothing when the text holds anything outside the small,
// dialect-neutral alphabet understood here; the caller then digests the text as it is. A text
// with no tokens gives the empty text.
[[nodiscard]] std::optional<std::string> normalize_sql(std::string_view sql);

// Whether raw Jinja code uses only comments, the calls ref, source, config, var, env_var and
// is_incremental, and plain if/for/set control flow. A text without tags is pure.
[[nodiscard]] bool jinja_is_pure(std::string_view raw_code);

}  // namespace nuv_provider_dbt::normalize
