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

// The envelope is what the program prints: its strings escape DEL and the C1 controls too, so a
// value from outside (a project name, a dbt message) can't drive the terminal it is shown on.
constexpr nuv_core::json::Escape k_printed = nuv_core::json::Escape::Output;

// What the envelope's writer has written, passed on to the output as it goes; after the first
// failure nothing more is written and the failure is kept.
class OutputSink final : public nuv_core::json::TextSink {
 public:
  explicit OutputSink(io::ByteWriter& out) : out_(out) {}
  void take(std::string_view text) override {
    if (written_) written_ = out_.write_all(text);
  }
  [[nodiscard]] std::expected<void, io::IoError> written() const { return written_; }

 private:
  io::ByteWriter& out_;
  std::expected<void, io::IoError> written_;
};

// The output is handed on in pieces of this size: a result of tens of MB (a large plan, a long
// run's history) is never held whole, and one buffer serves all of it.
constexpr std::size_t k_output_piece_bytes = std::size_t{1} << 20;

// The envelope, pretty, with a final line end: the schema version, the command, the program's
// version, the result (null without a report) and the diagnostics, written by one writer.
std::expected<void, io::IoError> write_envelope_to(io::ByteWriter& out, std::string_view command,
                                                   const ErasedReport* report,
                                                   std::span<const Diagnostic> diagnostics) {
  OutputSink sink(out);
  nuv_core::json::Writer json(true, k_printed);
  json.hand_over(sink, k_output_piece_bytes);
  json.begin_object();
  json.key("schema_version");
  nuv_core::write_json(json, version::k_output_schema_version);
  json.key("command").string(command);
  json.key("nuv_version").string(version::k_nuv_version);
  json.key("result");
  if (report != nullptr) {
    report->write_json(report->report, json);
  } else {
    json.null();
  }
  json.key("diagnostics").begin_array();
  for (const Diagnostic& diagnostic : diagnostics) diagnostic.write_json(json);
  json.end_array();
  json.end_object();
  std::string rest = json.take();
  rest.push_back('\n');
  sink.take(rest);
  return sink.written();
}

}  // namespace

namespace detail {

std::expected<void, io::IoError> write_envelope(io::ByteWriter& out, const ErasedReport& report,
                                                std::span<const Diagnostic> diagnostics) {
  return write_envelope_to(out, report.command_id, &report, diagnostics);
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
  return write_envelope_to(out, command_name, nullptr, std::span<const Diagnostic>(&diagnostic, 1));
}

}  // namespace nuv_cli::present
