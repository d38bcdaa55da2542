#pragma once
// Replacing a file whole (`nuv_core::io::Temporary`): every file written beside the state
// database (`replace_file`, the retry record) or into an export directory (`write_export`) goes
// through it; each caller words its own failures.

#include <nuv_core/io/temporary_file.hpp>

namespace nuv_cli::commands::atomic_file {

using nuv_core::io::error_text;
using nuv_core::io::k_random_letters;
using nuv_core::io::Temporary;

}  // namespace nuv_cli::commands::atomic_file
