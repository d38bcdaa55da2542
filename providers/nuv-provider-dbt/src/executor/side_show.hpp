#pragma once
// The run the relation check and the relation probe share: one inline `dbt show` in a side
// directory of the target directory, whose one-row answer and manifest are read afterwards.

#include <nuv_provider_dbt/artifacts/manifest.hpp>
#include <nuv_provider_dbt/executor/executor.hpp>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace nuv_provider_dbt::executor {

struct SideShow {
  std::filesystem::path directory;  // where dbt kept its artifacts
  DbtRun run;                       // succeeded, standard output kept
};

// The environment refusal, the side directory `side`, the step report, then `dbt show --quiet
// --inline {query} --output json --limit 1 --log-format json` with the common arguments. Fails
// with the refusal, the side directory's error, dbt's start and wait errors, or "the {label}
// (`dbt show`) failed" with the output tail.
[[nodiscard]] std::expected<SideShow, ProviderError> side_show(const DbtExecutor& dbt, std::string_view side,
                                                               std::string_view label, std::string query,
                                                               const DbtStep& report);

// The manifest the run wrote in its side directory, or "the {label} (`dbt show`) wrote no
// readable manifest: {}".
[[nodiscard]] std::expected<artifacts::Manifest, ProviderError> side_manifest(const SideShow& show,
                                                                              std::string_view label);

// "the {label} (`dbt show`) failed: {reason}", for an answer that can't be read.
[[nodiscard]] ProviderError unreadable_answer(std::string_view label, std::string_view reason);

}  // namespace nuv_provider_dbt::executor
