/*
 * Builds the parts of an error explanation from outside text and writes the whole as JSON. Names
 * and paths pass through a strict character check and are left out when they fail it, while engine
 * messages are kept as free text with control characters removed. Commands are assembled from
 * templates and either added complete or not at all. The JSON writers follow the structure of the
 * explanation, and members that are unset are omitted, so readers must treat them as optional.
 */
#include <nuv_core/failure/explanation.hpp>

#include <nuv_core/util/overloaded.hpp>

#include <nuv_core/failure/code.hpp>
#include <nuv_core/text/utf8.hpp>

#include <nuv_core/text/white_space.hpp>

#include <algorithm>

namespace nuv_core::failure {
namespace {

using nuv_core::util::Overloaded;

// A name that fails the check is treated like one that was never given: "models/a.sql" is kept,
// while "my model.sql" becomes none because of the space.
std::optional<std::string> code_or_none(std::optional<std::string_view> name) {
  if (name && is_code(*name)) return std::string(*name);
  return std::nullopt;
}

// Counts the bytes that don't continue a UTF-8 sequence, which have top bits other than 10. "é" is
// the bytes C3 A9; only C3 counts, so the result is 1. On invalid UTF-8 the number is only a byte
// tally of that kind.
std::size_t count_characters(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(
      text.begin(), text.end(), [](char byte) { return (static_cast<unsigned char>(byte) & 0xC0) != 0x80; }));
}

// Judges by length alone, so it relies on without_controls changing the size of a text whenever it
// finds a control character.
bool has_controls(std::string_view text) {
  return without_controls(text).size() != text.size();
}

// Looser than is_code in allowing spaces, so a name of several words passes, but stricter in
// length (40) and in refusing a slash. The trim rejects a name that is empty or only blanks, which
// the character test would let through.
bool is_engine_name(std::string_view name) {
  if (count_characters(name) > 40 || text::trim_white_space(name).empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char letter) {
    return (letter >= 'a' && letter <= 'z') || (letter >= 'A' && letter <= 'Z') || (letter >= '0' && letter <= '9') ||
           letter == ' ' || letter == '-' || letter == '.' || letter == '_';
  });
}

void write_optional_member(json::Writer& out, std::string_view key, const std::optional<std::string>& text) {
  if (text) out.key(key).string(*text);
}

void write_optional_member(json::Writer& out, std::string_view key, const std::optional<std::uint32_t>& number) {
  if (number) out.key(key).unsigned_integer(*number);
}

}  // namespace

// Returns the item itself for chaining; on a temporary, the reference is good only until the end
// of the full expression.
EvidenceItem& EvidenceItem::with_data(EvidenceData value) {
  data = std::move(value);
  return *this;
}

Location Location::in_file(std::string_view path) {
  Location location;
  location.file = code_or_none(path);
  return location;
}

// Both values are replaced on each call, so passing none clears what an earlier call set. The
// source file and its own line are left alone.
Location& Location::compiled(std::optional<std::string_view> compiled_file_path,
                             std::optional<std::uint32_t> line_reported) {
  compiled_file = code_or_none(compiled_file_path);
  reported_line = line_reported;
  return *this;
}

// Fills each "{}" with the next argument and appends the result: "run {} --to {}" with {"a", "b"}
// gives "run a --to b". If a test fails, the suggestion is returned unchanged, with its text but
// without this command, and the caller isn't told.
Suggestion& Suggestion::with_command(std::string_view command_template, const std::vector<std::string>& arguments) {
  // A dollar sign would let a shell expand part of the command when someone pastes it.
  if (command_template.find('$') != std::string_view::npos || !text::is_valid_utf8(command_template)) return *this;
  // Arguments go in without quoting, so each must be made of characters that need none; an empty
  // argument is refused too, as it would vanish from the command.
  if (!std::all_of(arguments.begin(), arguments.end(), [](const std::string& argument) { return is_code(argument); })) {
    return *this;
  }
  std::string command;
  std::size_t used = 0;
  std::size_t pos = 0;
  while (pos < command_template.size()) {
    const std::size_t placeholder = command_template.find("{}", pos);
    if (placeholder == std::string_view::npos) {
      command += command_template.substr(pos);
      break;
    }
    if (used == arguments.size()) return *this;  // more placeholders than arguments
    command += command_template.substr(pos, placeholder - pos);
    command += arguments[used++];
    // Continues after the placeholder in the template, not in the command, so braces are never
    // looked for in inserted text. A template ending in "{}" leaves `pos` at its size and ends the
    // loop.
    pos = placeholder + 2;
  }
  if (used != arguments.size()) return *this;  // more arguments than placeholders
  // Checked on the finished command, since arguments of up to 200 characters can push a short
  // template over the limit.
  if (count_characters(command) > 200 || has_controls(command)) return *this;
  commands.push_back(std::move(command));
  return *this;
}

// Unlike names, the message isn't refused for its characters; only control characters are taken
// out, so it can still hold paths, quotes and values from the engine.
EngineMessage EngineMessage::make(std::string_view engine_name, std::optional<std::string_view> error_kind,
                                  std::string_view text, std::optional<std::string_view> details) {
  EngineMessage message;
  // An unusable engine name gets a neutral phrase, so the member is never empty.
  message.engine = is_engine_name(engine_name) ? std::string(engine_name) : "the engine";
  if (error_kind) message.kind = without_controls(*error_kind);
  message.message = without_controls(text);
  if (details) message.details_at = without_controls(*details);
  return message;
}

// Nodes that aren't plain codes are dropped without a trace, so `covers` can be shorter than the
// input, or empty.
FailedCheck FailedCheck::make(const std::vector<std::string>& nodes) {
  FailedCheck check;
  for (const std::string& node : nodes) {
    if (is_code(node)) check.covers.push_back(node);
  }
  // The sort brings equal names together, which `unique` needs, and makes the output independent
  // of the order given.
  std::sort(check.covers.begin(), check.covers.end());
  check.covers.erase(std::unique(check.covers.begin(), check.covers.end()), check.covers.end());
  return check;
}

FailedCheck& FailedCheck::testing(std::optional<std::string_view> test_name,
                                  std::optional<std::string_view> tested_column) {
  test = code_or_none(test_name);
  column = code_or_none(tested_column);
  return *this;
}

// With a database category and a timeout symptom this gives "database error · query timeout";
// without a symptom, just the category's label.
std::string ErrorExplanation::chip() const {
  std::string out(label(category));
  if (symptom) {
    out += " \u00b7 ";
    out += label(*symptom);
  }
  return out;
}

// Works on a copy and clears only the fields meant for paths; headline, detail, evidence and
// message texts stay as they are.
ErrorExplanation ErrorExplanation::without_paths() const {
  ErrorExplanation copy = *this;
  if (copy.location) {
    copy.location->file.reset();
    copy.location->compiled_file.reset();
    // A reported line is still useful without its file, so it keeps the location alive. `line`
    // doesn't, because it refers to the file just removed.
    if (!copy.location->reported_line) copy.location.reset();
  }
  if (copy.engine_message) copy.engine_message->details_at.reset();
  return copy;
}

// Members come in a fixed order, and a key whose value has its own writer must be followed at once
// by that call. Empty evidence and suggestion lists are left out, not written as empty arrays.
void write_json(json::Writer& out, const ErrorExplanation& explanation) {
  out.begin_object();
  out.key("schema_version");
  write_json(out, explanation.schema_version);
  out.key("node").string(explanation.node);
  if (explanation.check) {
    out.key("check");
    write_json(out, *explanation.check);
  }
  out.key("category").string(to_string(explanation.category));
  if (explanation.symptom) out.key("symptom").string(to_string(*explanation.symptom));
  out.key("confidence").string(to_string(explanation.confidence));
  if (explanation.pattern) {
    out.key("pattern");
    write_json(out, *explanation.pattern);
  }
  out.key("headline").string(explanation.headline.str());
  if (explanation.detail) out.key("detail").string(explanation.detail->str());
  if (!explanation.evidence.empty()) {
    out.key("evidence").begin_array();
    for (const EvidenceItem& item : explanation.evidence) write_json(out, item);
    out.end_array();
  }
  if (explanation.location) {
    out.key("location");
    write_json(out, *explanation.location);
  }
  if (!explanation.suggestions.empty()) {
    out.key("suggestions").begin_array();
    for (const Suggestion& suggestion : explanation.suggestions) write_json(out, suggestion);
    out.end_array();
  }
  if (explanation.impact) {
    out.key("impact");
    write_json(out, *explanation.impact);
  }
  if (explanation.engine_message) {
    out.key("engine_message");
    write_json(out, *explanation.engine_message);
  }
  out.end_object();
}

void write_json(json::Writer& out, const EvidenceItem& item) {
  out.begin_object();
  out.key("source").string(to_string(item.source));
  out.key("text").string(item.text.str());
  out.key("confirms").boolean(item.confirms);
  if (item.data) {
    out.key("data");
    write_json(out, *item.data);
  }
  out.end_object();
}

void write_json(json::Writer& out, const EvidenceData& data) {
  out.begin_object();
  // Each alternative writes a "kind" first, which tells a reader which members follow. There is no
  // catch-all, so a new alternative in the variant fails to compile until it gets a lambda here.
  std::visit(Overloaded{
                 [&](const MissingColumns& missing) {
                   out.key("kind").string("missing_columns");
                   out.key("columns").begin_array();
                   for (const MissingColumn& column : missing.columns) {
                     out.begin_object();
                     out.key("upstream").string(column.upstream);
                     out.key("column").string(column.column);
                     // Written even when no rename is known, as an empty array, so "renamed_to" is
                     // present for each column.
                     out.key("renamed_to");
                     out.string_array(column.renamed_to);
                     out.end_object();
                   }
                   out.end_array();
                 },
                 [&](const UndefinedMacros& macros) {
                   out.key("kind").string("undefined_macros");
                   out.key("names");
                   out.string_array(macros.names);
                 },
                 [&](const FailingRows& failing) {
                   out.key("kind").string("failing_rows");
                   out.key("rows").unsigned_integer(failing.rows);
                 },
                 [&](const TestTarget& target) {
                   out.key("kind").string("test_target");
                   write_optional_member(out, "test", target.test);
                   write_optional_member(out, "column", target.column);
                   write_optional_member(out, "node", target.node);
                 },
                 [&](const DoctorCheck& doctor) {
                   out.key("kind").string("doctor_check");
                   out.key("check").string(doctor.check);
                   out.key("status").string(diagnostic::to_string(doctor.status));
                 },
             },
             data);
  out.end_object();
}

// "line" belongs to "file" and "reported_line" is the number the caller passed along with the
// compiled file, so the two must not be mixed up.
void write_json(json::Writer& out, const Location& location) {
  out.begin_object();
  write_optional_member(out, "file", location.file);
  write_optional_member(out, "line", location.line);
  write_optional_member(out, "compiled_file", location.compiled_file);
  write_optional_member(out, "reported_line", location.reported_line);
  out.end_object();
}

void write_json(json::Writer& out, const Suggestion& suggestion) {
  out.begin_object();
  out.key("text").string(suggestion.text.str());
  if (!suggestion.commands.empty()) {
    out.key("commands");
    out.string_array(suggestion.commands);
  }
  out.end_object();
}

// Both lists are written even when empty; an impact from the builder has at least one blocked
// node, but may have kept none.
void write_json(json::Writer& out, const Impact& impact) {
  out.begin_object();
  out.key("blocked");
  out.string_array(impact.blocked);
  out.key("kept");
  out.string_array(impact.kept);
  out.end_object();
}

void write_json(json::Writer& out, const EngineMessage& message) {
  out.begin_object();
  out.key("engine").string(message.engine);
  write_optional_member(out, "kind", message.kind);
  out.key("message").string(message.message);
  write_optional_member(out, "details_at", message.details_at);
  out.end_object();
}

// "covers" is present even when no node passed the check, while "test" and "column" appear only if
// their names did.
void write_json(json::Writer& out, const FailedCheck& check) {
  out.begin_object();
  out.key("covers");
  out.string_array(check.covers);
  write_optional_member(out, "test", check.test);
  write_optional_member(out, "column", check.column);
  out.end_object();
}

// The id is written together with its catalogue and version, so a reader can tell which catalogue
// it belongs to.
void write_json(json::Writer& out, const RecognisedPattern& pattern) {
  out.begin_object();
  out.key("catalogue").string(pattern.catalogue);
  out.key("version").string(pattern.version);
  out.key("id").string(pattern.id);
  out.end_object();
}

}  // namespace nuv_core::failure
