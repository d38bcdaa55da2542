// `nuv lineage compare`: answers that it is not implemented yet.

#include <nuv_cli/commands/lineage/command.hpp>

namespace nuv_cli::commands::lineage {

std::expected<void, exit::CliError> run_compare(const Run&) {
  return std::unexpected(not_implemented("compare"));
}

}  // namespace nuv_cli::commands::lineage
