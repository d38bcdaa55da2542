#pragma once
// ASCII case folding: the names of a project are compared ignoring case only for A to Z, so that
// no locale or Unicode rule changes which column a test means.

#include <string>
#include <string_view>

namespace nuv_erd {

// The text with A to Z lower-cased; every other byte unchanged.
[[nodiscard]] std::string fold(std::string_view text);
// Equal once both are folded.
[[nodiscard]] bool equal_folded(std::string_view left, std::string_view right);

}  // namespace nuv_erd
