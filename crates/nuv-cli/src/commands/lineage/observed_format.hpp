#pragma once
// Which reader an observed-lineage export gets, told by the name of its file.

#include <nuv_provider_databricks/column_lineage/export_format.hpp>

#include <nuv_sdk/error.hpp>

#include <expected>
#include <filesystem>

namespace nuv_cli::commands::lineage {

// The reader of the file with the format its extension names, reading at most `max_bytes`; a
// name without a known extension fails the lineage load with "`{}`: can't tell the format; name
// it .csv, .json or .ndjson", the name as given.
[[nodiscard]] std::expected<nuv_provider_databricks::column_lineage::UcColumnLineage, nuv_sdk::error::ProviderError>
observed_format(const std::filesystem::path& path,
                std::uint64_t max_bytes = nuv_provider_databricks::column_lineage::k_default_export_bytes);

}  // namespace nuv_cli::commands::lineage
