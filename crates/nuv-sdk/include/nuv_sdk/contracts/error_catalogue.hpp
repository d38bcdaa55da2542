#pragma once
// The contract between an error catalogue, which recognises an engine's error messages, and the
// code that explains failures. A catalogue classifies one error summary into a known pattern (with
// its category, symptom and suggestions) or a best-guess category; the project index lets the
// explainers point a failure at the project's own nodes, files, macros and tests.
//
// Names that end up in explanations (a check target's texts, a match's `about`, a rerun argument)
// are filtered with nuv_core::failure::is_code by these records themselves, so a catalogue cannot
// push an unsafe name into an explanation through them.

#include <nuv_core/failure/category.hpp>
#include <nuv_core/failure/explanation.hpp>
#include <nuv_core/failure/text.hpp>
#include <nuv_sdk/contracts/run_events_stats.hpp>
#include <nuv_sdk/provider.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nuv_sdk::contracts::error_catalogue {

using nuv_core::failure::Category;
using nuv_core::failure::Suggestion;
using nuv_core::failure::Symptom;
using nuv_core::failure::Text;

// Which catalogue this is; an explanation records `name` and `version` as its pattern's catalogue.
struct CatalogueInfo {
  std::string name;
  std::string version;
  std::string engine;
  friend bool operator==(const CatalogueInfo&, const CatalogueInfo&) = default;
};

// How to run the failed check again to learn more.
struct RerunHint {
  Text text;             // what rerunning shows
  std::string argument;  // code-like: the extra engine argument, such as "--store-failures"
  friend bool operator==(const RerunHint&, const RerunHint&) = default;
};

// One recognised pattern.
struct PatternMatch {
  std::string id;  // unique within its catalogue
  std::vector<Suggestion> suggestions;
  std::optional<std::string> about;  // the project node the match points at; always code-like
  std::optional<RerunHint> rerun;
  Category category = Category::Unknown;  // given by the pattern's symptom
  Symptom symptom = Symptom::MissingColumn;

  // `about` becomes the name when it is given and code-like, else absent.
  [[nodiscard]] PatternMatch about_node(std::optional<std::string_view> name) &&;
  // Appends the suggestion (no check for duplicates).
  [[nodiscard]] PatternMatch suggest(Suggestion suggestion) &&;
  // `rerun` becomes the text and argument when the argument is code-like, else absent (the text is
  // dropped).
  [[nodiscard]] PatternMatch rerun_with(Text text, std::string_view argument) &&;

  friend bool operator==(const PatternMatch&, const PatternMatch&) = default;
};

// The result of classifying an error summary: a recognised pattern, or only a category guessed
// from the error's kind, then its outer kind, and `unknown` when nothing fits.
struct Recognised {
  PatternMatch match;
  friend bool operator==(const Recognised&, const Recognised&) = default;
};
struct Unrecognised {
  Category category = Category::Unknown;
  friend bool operator==(const Unrecognised&, const Unrecognised&) = default;
};
struct Classification {
  std::variant<Recognised, Unrecognised> value;

  // The category of either alternative: what an explanation takes as its category.
  [[nodiscard]] Category category() const;

  friend bool operator==(const Classification&, const Classification&) = default;
};

// What a test checks.
struct CheckTarget {
  std::optional<std::string> test;    // as the project declares it (not_null, or namespace.name)
  std::optional<std::string> column;  // the tested column
  std::optional<std::string> node;    // the node the test is attached to
  bool singular = false;              // declared on its own rather than as a generic test

  // Each text is kept only when given and code-like.
  [[nodiscard]] static CheckTarget make(std::optional<std::string_view> test, std::optional<std::string_view> column,
                                        std::optional<std::string_view> node);

  friend bool operator==(const CheckTarget&, const CheckTarget&) = default;
};

// One call in a node's code to a name the project does not define.
struct UndefinedCall {
  std::string name;
  std::optional<std::uint32_t> line;  // 1-based line of the node's code
  friend bool operator==(const UndefinedCall&, const UndefinedCall&) = default;
};

// One project node as a catalogue sees it.
struct IndexedNode {
  std::string name;
  std::vector<UndefinedCall> undefined_calls;
  std::optional<std::string> file;           // not filtered: explanations filter paths when they take them
  std::optional<std::string> compiled_file;
  std::optional<std::string> language;  // ASCII lower case
  std::optional<CheckTarget> check;     // present for test nodes
  bool builds_relation = false;         // set by the provider for some of its node kinds

  [[nodiscard]] static IndexedNode named(std::string name);
  [[nodiscard]] IndexedNode in_language(std::optional<std::string_view> language) &&;
  [[nodiscard]] IndexedNode calling_undefined(std::vector<UndefinedCall> calls) &&;
  [[nodiscard]] IndexedNode in_file(std::optional<std::string_view> file, std::optional<std::string_view> compiled) &&;
  [[nodiscard]] IndexedNode checking(CheckTarget target) &&;

  friend bool operator==(const IndexedNode&, const IndexedNode&) = default;
};

// Built once from the project by a provider, then only read (shared between threads).
struct ProjectIndex {
  std::map<std::string, IndexedNode, std::less<>> nodes;  // by unique id
  std::set<std::string, std::less<>> names;               // names collected from the project
  friend bool operator==(const ProjectIndex&, const ProjectIndex&) = default;
};

// Recognises an engine's error messages. `classify` reads only the summary's message, kind and
// outer kind, does no I/O and keeps no state, so one catalogue may serve every thread.
class ErrorCatalogue : public provider::Provider {
 public:
  [[nodiscard]] virtual CatalogueInfo catalogue() const = 0;
  [[nodiscard]] virtual Classification classify(const run_events::ErrorSummary& summary) const = 0;
};

}  // namespace nuv_sdk::contracts::error_catalogue
