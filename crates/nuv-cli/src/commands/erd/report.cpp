// `erd::render` and the report of `erd generate`: its counts, its JSON form and its text view.

#include <nuv_cli/commands/erd/command.hpp>

#include <nuv_cli/present/path_text.hpp>

#include <nuv_core/json/reader.hpp>
#include <nuv_core/text/utf8.hpp>

#include <fmt/format.h>

namespace nuv_cli::commands::erd {

namespace {

using namespace present::view;

}  // namespace

// Takes the diagram by value, draws it, counts its relationships by basis and then keeps it in the
// report. `output_file` isn't set here.
std::expected<ErdReport, exit::CliError> render(std::filesystem::path target_dir, std::string_view format,
                                                nuv_erd::Erd erd) {
  ErdReport report;
  report.target_dir = std::move(target_dir);
  report.format = std::string(format);
  // The JSON text can't fail: the diagram holds only text, numbers and flags.
  if (format == "dot") {
    report.rendered = erd.to_dot();
  } else if (format == "json") {
    report.rendered = erd.to_json();
  } else {
    // Mermaid is the fallback for any other format name, while `report.format` keeps the name that
    // was passed in.
    report.rendered = erd.to_mermaid();
  }
  for (const nuv_erd::Relationship& relationship : erd.relationships) {
    // Each relationship has one basis and so adds to one counter; a new basis needs a counter here
    // and a place in both the JSON and the text view.
    switch (relationship.basis) {
      case nuv_erd::Basis::Declared: ++report.declared; break;
      case nuv_erd::Basis::Tested: ++report.tested; break;
      case nuv_erd::Basis::Joined: ++report.joined; break;
      case nuv_erd::Basis::Inferred: ++report.inferred; break;
    }
  }
  // Both sizes have to be read before the diagram is moved into the report below.
  report.entities = erd.entities.size();
  report.relationships = erd.relationships.size();
  report.erd = std::move(erd);
  return report;
}

// The paths that appear in the JSON form, gathered so that `to_value` can check them; a path newly
// written there belongs here too.
std::vector<std::filesystem::path> ErdReport::paths() const {
  std::vector<std::filesystem::path> paths{target_dir};
  if (output_file) paths.push_back(*output_file);
  return paths;
}

// The key order is the order of the output. `output_file` is left out entirely when there is none,
// not written as null.
void ErdReport::write_json(nuv_core::json::Writer& out) const {
  out.begin_object();
  out.key("target_dir").string(present::path_text(target_dir));
  out.key("format").string(format);
  out.key("entities").unsigned_integer(entities);
  out.key("relationships").unsigned_integer(relationships);
  out.key("declared").unsigned_integer(declared);
  out.key("tested").unsigned_integer(tested);
  out.key("joined").unsigned_integer(joined);
  out.key("inferred").unsigned_integer(inferred);
  if (output_file) out.key("output_file").string(present::path_text(*output_file));
  out.key("rendered").string(rendered);
  out.key("erd");
  // Writes the value that belongs to the key just opened, so nothing may be written between the
  // two.
  nuv_erd::write_json(out, erd);
  out.end_object();
}

// Builds the value by writing the JSON text and parsing it back, so that both forms come from
// `write_json` and can't drift apart.
std::expected<nuv_core::json::Value, std::string> ErdReport::to_value() const {
  for (const std::filesystem::path& path : paths()) {
    // Checked on the native bytes before anything is written, because JSON text has to be valid
    // UTF-8 and a file name need not be.
    if (!nuv_core::text::is_valid_utf8(path.native())) return std::unexpected(std::string("path contains invalid UTF-8 characters"));
  }
  nuv_core::json::Writer out;
  write_json(out);
  auto value = nuv_core::json::parse(out.text());
  // The writer's own compact text always reads back.
  if (!value) return std::unexpected(nuv_core::json::to_string(value.error()));
  return std::move(*value);
}

// Lays out the heading, the counts, the output file if there is one, and last a warning per note.
// One entity and no relationships read "1 entity, 0 relationships".
ViewNode ErdReport::view() const {
  Stack stack;
  stack.nodes.push_back({Heading{"Entity-relationship diagram"}});
  Fields fields;
  fields.pairs.emplace_back("artifacts", Spans{styled(present::path_text(target_dir), SpanStyle::Code)});
  fields.pairs.emplace_back(
      "diagram", Spans{text(fmt::format("{} {}, {} {} ({} declared, {} tested, {} joined in SQL, {} inferred)",
                                        entities, entities == 1 ? "entity" : "entities", relationships,
                                        relationships == 1 ? "relationship" : "relationships", declared, tested, joined,
                                        inferred))});
  stack.nodes.push_back({std::move(fields)});
  if (output_file) {
    Fields file;
    file.pairs.emplace_back("file", Spans{styled(present::path_text(*output_file), SpanStyle::Code)});
    stack.nodes.push_back({std::move(file)});
  }
  for (const std::string& note : notes()) stack.nodes.push_back({Notice{NoticeLevel::Warning, {text(note)}}});
  return {std::move(stack)};
}

// Works on a copy, so calling it again doesn't add the empty-diagram note twice.
std::vector<std::string> ErdReport::notes() const {
  std::vector<std::string> notes = erd.diagnostics;
  if (std::optional<std::string> empty = empty_note()) notes.push_back(std::move(*empty));
  return notes;
}

// Shorter than `notes`: single diagnostics stay out, and only what affects the diagram as a whole
// is returned. `generate` also adds the text about unused joins to the diagnostics.
std::vector<std::string> ErdReport::warnings() const {
  std::vector<std::string> warnings;
  if (joins_unused) warnings.push_back(*joins_unused);
  if (std::optional<std::string> empty = empty_note()) warnings.push_back(std::move(*empty));
  return warnings;
}

// Applies only when the diagram was cut to related entities; without that cut, the advice to use
// `--all` would be pointless.
std::optional<std::string> ErdReport::empty_note() const {
  if (!related_only || !erd.entities.empty()) return std::nullopt;
  return "the diagram is empty: no relationship was found in the project's tests, constraints or joins; `--all` "
         "draws the entities without relationships";
}

}  // namespace nuv_cli::commands::erd
