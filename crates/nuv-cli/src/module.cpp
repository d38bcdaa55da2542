/*
 * Registers command modules under unique names, and settles which error a failed command ends with
 * after its output was written. Registry keeps two parallel vectors, so one index must mean the
 * same module in both.
 */
#include <nuv_cli/module.hpp>

#include <fmt/format.h>

namespace nuv_cli::module {

Context Context::with_config_failure(std::optional<ConfigFailure> failure) && {
  config_failure = std::move(failure);
  return std::move(*this);
}

// A written failure is marked as reported; a broken pipe returns it unmarked, and any other write
// error replaces it.
exit::CliError Context::settle_emit_failed(exit::CliError failure, const std::expected<void, io::IoError>& written) {
  if (written) {
    failure.reported = true;
    return failure;
  }
  // A reader that went away must not turn a failed command into a success.
  if (written.error().kind == io::IoKind::BrokenPipe) return failure;
  return exit::CliError::from_io(written.error());
}

std::string to_string(const RegistryError& error) {
  switch (error.kind) {
    case RegistryErrorKind::Duplicate:
      return fmt::format("a command named `{}` is already registered", error.name);
    case RegistryErrorKind::Reserved:
      return fmt::format("`{}` is reserved for the parser's own help", error.name);
  }
  return error.name;
}

// The module must not be null, as its name is read at once. It is taken by value, so a refused
// module is destroyed here.
std::expected<void, RegistryError> Registry::register_module(std::unique_ptr<Module> module) {
  std::string name = module->name();
  if (name == "help") return std::unexpected(RegistryError{RegistryErrorKind::Reserved, std::move(name)});
  for (const std::string& registered : names_) {
    if (registered == name) return std::unexpected(RegistryError{RegistryErrorKind::Duplicate, std::move(name)});
  }
  // Both vectors grow together, only after all checks have passed.
  modules_.push_back(std::move(module));
  names_.push_back(std::move(name));
  return {};
}

const Module* Registry::get(std::string_view name) const {
  for (std::size_t index = 0; index < names_.size(); ++index) {
    if (names_[index] == name) return modules_[index].get();
  }
  return nullptr;
}

}  // namespace nuv_cli::module
