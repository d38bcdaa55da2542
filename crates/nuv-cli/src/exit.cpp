#include <nuv_cli/exit.hpp>

#include <fmt/core.h>  // not format.h, whose format_to would be compiled here instead of linked

#include <utility>

namespace nuv_cli::exit {

std::string_view status_name(ExitCode code) {
  switch (code) {
    case ExitCode::Success:
      return "success";
    case ExitCode::Failure:
      return "failure";
    case ExitCode::Usage:
      return "usage";
    case ExitCode::NotImplemented:
      return "not implemented";
    case ExitCode::Config:
      return "config";
    case ExitCode::CheckFailed:
      return "check failed";
  }
  return "failure";
}

CliError CliError::make(ExitCode exit, std::string_view code, std::string message) {
  // Lower layers may end a text in a line break (a configuration decode message does); the form
  // adds its own line breaks, so one left here would show as a blank line before the hint.
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  CliError error;
  error.message = std::move(message);
  error.code = code;
  error.exit = exit;
  return error;
}

CliError CliError::from_io(const io::IoError& error) {
  CliError failure =
      make(ExitCode::Failure, "NUV-E0001", fmt::format("failed to write output: {}", io::to_string(error)));
  failure.io_kind = error.kind;
  return failure;
}

CliError CliError::with_hint(std::string hint) && {
  this->hint = std::move(hint);
  return std::move(*this);
}

CliError CliError::with_hint(std::string hint) const& {
  CliError copy = *this;
  copy.hint = std::move(hint);
  return copy;
}

CliError CliError::from_dbt() && {
  dbt_failure = true;
  return std::move(*this);
}

std::string to_string(const CliError& error) {
  std::string text = fmt::format("error[{}]: {}", error.code, error.message);
  if (error.hint) fmt::format_to(std::back_inserter(text), "\n  hint: {}", *error.hint);
  return text;
}

}  // namespace nuv_cli::exit
