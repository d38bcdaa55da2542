#include <nuv_cli/present.hpp>

#include <nuv_cli/present/backend/plain.hpp>
#include <nuv_cli/present/backend/rich.hpp>
#include <nuv_cli/version.hpp>

#include <nuv_core/schema_version.hpp>

namespace nuv_cli::present {

std::string_view level_name(DiagnosticLevel level) {
  switch (level) {
    case DiagnosticLevel::Info:
      return "info";
    case DiagnosticLevel::Warning:
      return "warning";
    case DiagnosticLevel::Error:
      return "error";
  }
  return "error";
}

Diagnostic Diagnostic::from(const exit::CliError& failure) {
  return Diagnostic{DiagnosticLevel::Error, failure.code, failure.message, failure.hint};
}

void Diagnostic::write_json(nuv_core::json::Writer& out) const {
  out.begin_object();
  out.key("level").string(level_name(level));
  out.key("code").string(code);
  out.key("message").string(message);
  if (hint) out.key("hint").string(*hint);
  out.end_object();
}

namespace {

// A member value's pretty text one level deep: every line after the first gains two spaces.
// Raw line ends occur only between tokens (JSON strings escape theirs), so this is safe.
std::string nested(std::string pretty) {
  std::string out;
  out.reserve(pretty.size() + pretty.size() / 8);
  std::string_view rest = pretty;
  // Line by line (a plan's result is tens of MB): each copy runs to the next line end.
  for (std::size_t end = rest.find('\n'); end != std::string_view::npos; end = rest.find('\n')) {
    out.append(rest.substr(0, end + 1)).append("  ");
    rest.remove_prefix(end + 1);
  }
  out.append(rest);
  return out;
}

// The envelope in three pieces written one after another: the members before `result`, the
// result, and the diagnostics with the closing brace and the final line end.
struct EnvelopePieces {
  std::string head;
  std::string result;
  std::string tail;
};

// The envelope is what the program prints: its strings escape DEL and the C1 controls too, so a
// value from outside (a project name, a dbt message) can't drive the terminal it is shown on.
constexpr nuv_core::json::Escape k_printed = nuv_core::json::Escape::Output;

EnvelopePieces envelope_pieces(std::string_view command, const ErasedReport* report,
                               std::span<const Diagnostic> diagnostics) {
  EnvelopePieces pieces;
  nuv_core::json::Writer schema(true, k_printed);
  nuv_core::write_json(schema, version::k_output_schema_version);
  std::string command_text;
  nuv_core::json::append_string(command_text, command, k_printed);
  std::string version_text;
  nuv_core::json::append_string(version_text, version::k_nuv_version, k_printed);
  pieces.head = "{\n  \"schema_version\": " + nested(schema.take()) + ",\n  \"command\": " + command_text +
                ",\n  \"nuv_version\": " + version_text + ",\n  \"result\": ";
  if (report != nullptr) {
    nuv_core::json::Writer result(true, k_printed);
    report->write_json(report->report, result);
    pieces.result = nested(result.take());
  } else {
    pieces.result = "null";
  }
  nuv_core::json::Writer list(true, k_printed);
  list.begin_array();
  for (const Diagnostic& diagnostic : diagnostics) diagnostic.write_json(list);
  list.end_array();
  pieces.tail = ",\n  \"diagnostics\": " + nested(list.take()) + "\n}\n";
  return pieces;
}

std::expected<void, io::IoError> write_pieces(io::ByteWriter& out, const EnvelopePieces& pieces) {
  for (const std::string* piece : {&pieces.head, &pieces.result, &pieces.tail}) {
    auto written = out.write_all(*piece);
    if (!written) return written;
  }
  return {};
}

}  // namespace

namespace detail {

std::expected<void, io::IoError> write_envelope(io::ByteWriter& out, const ErasedReport& report,
                                                std::span<const Diagnostic> diagnostics) {
  return write_pieces(out, envelope_pieces(report.command_id, &report, diagnostics));
}

std::expected<void, io::IoError> emit(const ErasedReport& report, const output::OutputSettings& settings,
                                      io::ByteWriter& out) {
  switch (settings.mode) {
    case output::Mode::Human: {
      const backend::rich::RichRenderer renderer(settings.color, settings.width);
      return out.write_all(renderer.render(report.view(report.report)));
    }
    case output::Mode::Plain: {
      std::string text;
      backend::plain::render(report.view(report.report), text);
      return out.write_all(text);
    }
    case output::Mode::Json:
      return write_envelope(out, report, {});
  }
  return {};
}

std::expected<void, io::IoError> emit_with_error(const ErasedReport& report, const exit::CliError& failure,
                                                 const output::OutputSettings& settings, io::ByteWriter& out) {
  if (settings.mode != output::Mode::Json) return emit(report, settings, out);
  const Diagnostic diagnostic = Diagnostic::from(failure);
  return write_envelope(out, report, std::span<const Diagnostic>(&diagnostic, 1));
}

}  // namespace detail

std::expected<void, io::IoError> emit_failure(io::ByteWriter& out, std::string_view command_name,
                                              const exit::CliError& failure) {
  const Diagnostic diagnostic = Diagnostic::from(failure);
  return write_pieces(out, envelope_pieces(command_name, nullptr, std::span<const Diagnostic>(&diagnostic, 1)));
}

}  // namespace nuv_cli::present
