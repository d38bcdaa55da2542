/*
 * Runs one inline query through `dbt show` in a directory of its own and hands back that directory
 * with the finished run. The manifest is read from the same directory in a second call, which
 * needs the result of the first. Each failure names the caller's label, except the errors passed
 * on unchanged from the executor.
 */
#include "executor/side_show.hpp"

#include <fmt/format.h>

namespace nuv_provider_dbt::executor {

std::expected<SideShow, ProviderError> side_show(const DbtExecutor& dbt, std::string_view side, std::string_view label,
                                                 std::string query, const DbtStep& report) {
  // Refusing first means that neither the side directory is requested nor dbt started in a refused
  // environment.
  if (auto refused = dbt.refuse_env()) return std::unexpected(std::move(*refused));
  auto directory = dbt.side_directory(side, label);
  if (!directory) return std::unexpected(std::move(directory.error()));
  std::vector<std::string> args = {"show",     "--quiet", "--inline", std::move(query),
                                   "--output", "json",    "--limit",  "1",
                                   "--log-format", "json"};
  for (std::string& arg : dbt.common_args_in("show", *directory)) args.push_back(std::move(arg));
  // Reported only once nothing but dbt itself can fail, so a refused run announces no step.
  dbt.step(report);
  auto run = dbt.invoke_with(args, true);
  if (!run) return std::unexpected(std::move(run.error()));
  // An error above means there is no run to judge; here dbt ran and failed, so the end of its
  // output goes into the message.
  if (!run->succeeded) return std::unexpected(DbtExecutor::failure(fmt::format("the {} (`dbt show`) failed", label), run->tail));
  return SideShow{std::move(*directory), std::move(*run)};
}

std::expected<artifacts::Manifest, ProviderError> side_manifest(const SideShow& show, std::string_view label) {
  auto manifest = artifacts::Manifest::read(show.directory / "manifest.json");
  if (!manifest) {
    return std::unexpected(ProviderError::failed(
        fmt::format("the {} (`dbt show`) wrote no readable manifest: {}", label, to_string(manifest.error()))));
  }
  return std::move(*manifest);
}

ProviderError unreadable_answer(std::string_view label, std::string_view reason) {
  return ProviderError::failed(fmt::format("the {} (`dbt show`) failed: {}", label, reason));
}

}  // namespace nuv_provider_dbt::executor
