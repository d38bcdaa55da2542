/*
 * Hands the trimming to the core library's Unicode white space trimmer.
 */
#include "util/trim.hpp"

#include <nuv_core/text/white_space.hpp>

namespace nuv_provider_dbt {

std::string_view trim(std::string_view text) { return nuv_core::text::trim_white_space(text); }

}  // namespace nuv_provider_dbt
