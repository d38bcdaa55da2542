// `nuv lineage export`: answers that it is not implemented yet.

#include <nuv_cli/commands/lineage/command.hpp>

namespace nuv_cli::commands::lineage {

std::expected<void, exit::CliError> run_export(const Run&) {
  return std::unexpected(not_implemented("export"));
}

}  // namespace nuv_cli::commands::lineage
