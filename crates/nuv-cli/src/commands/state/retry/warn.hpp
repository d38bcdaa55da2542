#pragma once
// Warnings about the retry record: logged with the record's path, never failing the command.

#include <filesystem>
#include <string_view>

namespace nuv_cli::commands::state_retry {

void warn(std::string_view message, const std::filesystem::path& path);

}  // namespace nuv_cli::commands::state_retry
