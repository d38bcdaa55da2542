#pragma once
// Report presentation: a report is drawn as styled text (human), plain text (plain) or written as
// the versioned JSON envelope (json), whose `result` is the report's own JSON form. A report type
// has a `view()` returning its view tree, a `write_json(Writer&)` writing its JSON form as one
// value, and a fixed `k_command_id`.

#include <nuv_cli/exit.hpp>
#include <nuv_cli/io.hpp>
#include <nuv_cli/output.hpp>
#include <nuv_cli/present/sanitize.hpp>
#include <nuv_cli/present/view.hpp>

#include <nuv_core/json/writer.hpp>

#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nuv_cli::present {

template <class R>
concept Present = requires(const R& report) {
  { report.view() } -> std::same_as<view::ViewNode>;
};

template <class R>
concept Report = Present<R> && requires(const R& report, nuv_core::json::Writer& out) {
  { R::k_command_id } -> std::convertible_to<std::string_view>;
  report.write_json(out);
};

enum class DiagnosticLevel : std::uint8_t { Info, Warning, Error };
std::string_view level_name(DiagnosticLevel level);

// One item of the envelope's `diagnostics`; the shell builds only error diagnostics.
struct Diagnostic {
  DiagnosticLevel level = DiagnosticLevel::Error;
  std::string_view code;
  std::string message;
  std::optional<std::string> hint;

  [[nodiscard]] static Diagnostic from(const exit::CliError& failure);
  // {level, code, message, hint}; `hint` is left out when absent.
  void write_json(nuv_core::json::Writer& out) const;
};

// A report seen through its three operations, so that the writing code is not a template.
struct ErasedReport {
  std::string_view command_id;
  const void* report;
  view::ViewNode (*view)(const void* report);
  void (*write_json)(const void* report, nuv_core::json::Writer& out);
};

template <Report R>
[[nodiscard]] ErasedReport erase(const R& report) {
  return ErasedReport{
      std::string_view(R::k_command_id),
      &report,
      [](const void* erased) { return static_cast<const R*>(erased)->view(); },
      [](const void* erased, nuv_core::json::Writer& out) { static_cast<const R*>(erased)->write_json(out); },
  };
}

namespace detail {
[[nodiscard]] std::expected<void, io::IoError> emit(const ErasedReport& report, const output::OutputSettings& settings,
                                                    io::ByteWriter& out);
[[nodiscard]] std::expected<void, io::IoError> emit_with_error(const ErasedReport& report,
                                                               const exit::CliError& failure,
                                                               const output::OutputSettings& settings,
                                                               io::ByteWriter& out);
[[nodiscard]] std::expected<void, io::IoError> write_envelope(io::ByteWriter& out, const ErasedReport& report,
                                                              std::span<const Diagnostic> diagnostics);
}  // namespace detail

// Draws or writes the report in the settings' mode, with one write call.
template <Report R>
[[nodiscard]] std::expected<void, io::IoError> emit(const R& report, const output::OutputSettings& settings,
                                                    io::ByteWriter& out) {
  return detail::emit(erase(report), settings, out);
}

// As `emit`; in json mode the failure becomes the envelope's one diagnostic. In human and plain
// modes the failure is not drawn: the command flow writes it to standard error afterwards.
template <Report R>
[[nodiscard]] std::expected<void, io::IoError> emit_with_error(const R& report, const exit::CliError& failure,
                                                               const output::OutputSettings& settings,
                                                               io::ByteWriter& out) {
  return detail::emit_with_error(erase(report), failure, settings, out);
}

// Writes one envelope whose `result` is the report.
template <Report R>
[[nodiscard]] std::expected<void, io::IoError> write_envelope(io::ByteWriter& out, const R& report,
                                                              std::span<const Diagnostic> diagnostics) {
  return detail::write_envelope(out, erase(report), diagnostics);
}

// Writes the failure envelope: `command` the top-level command's name, `result` null, the failure
// as the one diagnostic. Does not flush.
[[nodiscard]] std::expected<void, io::IoError> emit_failure(io::ByteWriter& out, std::string_view command_name,
                                                            const exit::CliError& failure);

}  // namespace nuv_cli::present
