#pragma once
// The explanation of a failed node or test: its category, the symptom an error-catalogue pattern
// recognised, a headline, evidence, where the failure is, suggested commands, what it blocks and
// the engine's own message. A name from the project, the warehouse or the engine enters only when
// it is code-like (is_code); otherwise it is left out or replaced by a fixed placeholder.
// ExplanationBuilder (builder.hpp) assembles explanations under those rules.

#include <nuv_core/diagnostic/health.hpp>
#include <nuv_core/failure/category.hpp>
#include <nuv_core/failure/text.hpp>
#include <nuv_core/json/writer.hpp>
#include <nuv_core/schema_version.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace nuv_core::failure {

// Which catalogue entry recognised the failure.
struct RecognisedPattern {
  std::string catalogue;
  std::string version;  // the catalogue's version
  std::string id;       // the pattern's id
  friend bool operator==(const RecognisedPattern&, const RecognisedPattern&) = default;
};

// A column a model reads from an upstream model that does not produce it.
struct MissingColumn {
  std::string upstream;
  std::string column;
  std::vector<std::string> renamed_to;  // what the upstream now outputs from the same input column
  friend bool operator==(const MissingColumn&, const MissingColumn&) = default;
};

// Structured data behind an evidence item; JSON {"kind": ..., fields...}.
struct MissingColumns {
  std::vector<MissingColumn> columns;
  friend bool operator==(const MissingColumns&, const MissingColumns&) = default;
};
struct UndefinedMacros {
  std::vector<std::string> names;
  friend bool operator==(const UndefinedMacros&, const UndefinedMacros&) = default;
};
struct FailingRows {
  std::uint64_t rows = 0;
  friend bool operator==(const FailingRows&, const FailingRows&) = default;
};
struct TestTarget {
  std::optional<std::string> test;
  std::optional<std::string> column;
  std::optional<std::string> node;
  friend bool operator==(const TestTarget&, const TestTarget&) = default;
};
struct DoctorCheck {
  std::string check;
  diagnostic::Status status = diagnostic::Status::Ok;
  friend bool operator==(const DoctorCheck&, const DoctorCheck&) = default;
};
using EvidenceData = std::variant<MissingColumns, UndefinedMacros, FailingRows, TestTarget, DoctorCheck>;

struct EvidenceItem {
  EvidenceSource source = EvidenceSource::Plan;
  Text text;
  bool confirms = false;  // confirms the recognised reading
  std::optional<EvidenceData> data;

  // Sets the data, replacing any.
  EvidenceItem& with_data(EvidenceData value);
  friend bool operator==(const EvidenceItem&, const EvidenceItem&) = default;
};

// Where the failure is. Paths are present only when code-like.
struct Location {
  std::optional<std::string> file;  // the node's source file
  std::optional<std::uint32_t> line;
  std::optional<std::string> compiled_file;    // the compiled SQL file
  std::optional<std::uint32_t> reported_line;  // the line the engine reported

  // A location whose `file` is the path when code-like, nothing else set.
  [[nodiscard]] static Location in_file(std::string_view path);
  // Sets `compiled_file` to the path when given and code-like (else clears it) and
  // `reported_line` to the given value.
  Location& compiled(std::optional<std::string_view> compiled_file_path, std::optional<std::uint32_t> line_reported);
  friend bool operator==(const Location&, const Location&) = default;
};

struct Suggestion {
  Suggestion() = default;
  // A suggestion with no commands yet.
  explicit Suggestion(Text suggestion_text) : text(std::move(suggestion_text)) {}

  Text text;
  std::vector<std::string> commands;  // ready-to-run command lines

  // Appends the template filled with the arguments, "{}" by "{}" from the left, only when the
  // counts match, every argument is code-like, the template holds no '$', and the command has at
  // most 200 characters and no control characters. Otherwise nothing changes.
  Suggestion& with_command(std::string_view command_template, const std::vector<std::string>& arguments);
  friend bool operator==(const Suggestion&, const Suggestion&) = default;
};

// The nodes a failure keeps from building, and those of them whose last good build stays.
// Both sorted bytewise, without repeats; `kept` is a subset of `blocked`.
struct Impact {
  std::vector<std::string> blocked;
  std::vector<std::string> kept;
  friend bool operator==(const Impact&, const Impact&) = default;
};

// The engine's own message; texts are already redacted by the caller.
struct EngineMessage {
  std::string engine;
  std::optional<std::string> kind;
  std::string message;
  std::optional<std::string> details_at;  // where the full text can be found

  // The engine name is kept when it has at most 40 characters, is not blank and holds only ASCII
  // letters, digits, spaces, '-', '.' and '_'; otherwise it is "the engine". The other texts
  // lose their control characters.
  [[nodiscard]] static EngineMessage make(std::string_view engine_name, std::optional<std::string_view> error_kind,
                                          std::string_view text, std::optional<std::string_view> details);
  friend bool operator==(const EngineMessage&, const EngineMessage&) = default;
};

// A failed test.
struct FailedCheck {
  std::vector<std::string> covers;    // code-like, sorted, without repeats
  std::optional<std::string> test;    // the test as the project declares it; only when code-like
  std::optional<std::string> column;  // the tested column; only when code-like

  // Covers the code-like names among `nodes`, sorted and without repeats.
  [[nodiscard]] static FailedCheck make(const std::vector<std::string>& nodes);
  // Replaces `test` and `column`; each is set only when given and code-like.
  FailedCheck& testing(std::optional<std::string_view> test_name, std::optional<std::string_view> tested_column);
  friend bool operator==(const FailedCheck&, const FailedCheck&) = default;
};

// The version this program writes into every explanation.
inline constexpr SchemaVersion k_explanation_schema_version{1, 3};
inline constexpr std::string_view k_node_hidden = "[node hidden]";

struct ErrorExplanation {
  SchemaVersion schema_version = k_explanation_schema_version;
  std::string node;  // the failed node's unique id, or "[node hidden]"
  std::optional<FailedCheck> check;
  Category category = Category::Unknown;
  std::optional<Symptom> symptom;  // when recognised
  Confidence confidence = Confidence::NotRecognised;
  std::optional<RecognisedPattern> pattern;  // when recognised
  Text headline;
  std::optional<Text> detail;
  std::vector<EvidenceItem> evidence;  // confirming items first
  std::optional<Location> location;
  std::vector<Suggestion> suggestions;
  std::optional<Impact> impact;
  std::optional<EngineMessage> engine_message;

  // The category's label, and " · " and the symptom's label when there is one.
  [[nodiscard]] std::string chip() const;
  // A copy without file paths: the location keeps only its lines, and only when it has a
  // reported line; the engine message loses `details_at`.
  [[nodiscard]] ErrorExplanation without_paths() const;
  friend bool operator==(const ErrorExplanation&, const ErrorExplanation&) = default;
};

// JSON forms: keys in field order; absent optional values and empty optional lists left out.
void write_json(json::Writer& out, const ErrorExplanation& explanation);
void write_json(json::Writer& out, const EvidenceItem& item);
void write_json(json::Writer& out, const EvidenceData& data);
void write_json(json::Writer& out, const Location& location);
void write_json(json::Writer& out, const Suggestion& suggestion);
void write_json(json::Writer& out, const Impact& impact);
void write_json(json::Writer& out, const EngineMessage& message);
void write_json(json::Writer& out, const FailedCheck& check);
void write_json(json::Writer& out, const RecognisedPattern& pattern);

}  // namespace nuv_core::failure
