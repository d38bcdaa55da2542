/*
 * Holds the fixed wording for failure categories, symptoms, confidence levels and evidence
 * sources, and looks it up by enumerator. Categories and symptoms share one row type with a
 * machine name, a short label and a headline, so two overloads of one lookup serve all their
 * public functions. The tables are constants built from string literals, so the views returned
 * stay valid for the whole run.
 */
#include <nuv_core/failure/category.hpp>

#include <array>

namespace nuv_core::failure {
namespace {

// The name is the identifier written to JSON, the label is a short phrase for the chip, and the
// headline is a full sentence without a closing stop.
struct CategoryText {
  std::string_view name;
  std::string_view label;
  std::string_view headline;
};

// Rows are found by the enumerator's value, so their order must follow Category. The array's size
// is fixed at 11: a row too many doesn't compile, but a row too few leaves an empty last row that
// compiles silently.
constexpr std::array<CategoryText, 11> k_categories = {{
    {"compilation", "compilation error", "The model's code couldn't be compiled"},
    {"dependency", "dependency or ref", "A dependency couldn't be resolved"},
    {"database", "database error", "The warehouse rejected the query"},
    {"permission", "permission", "The warehouse refused access"},
    {"timeout", "timeout or lock", "The query timed out or waited too long"},
    {"connection", "connection", "The warehouse couldn't be reached"},
    {"python_model", "python model", "The Python model raised an error"},
    {"test_failure", "test failure", "A test on this node failed"},
    {"configuration", "configuration or profile", "The project's configuration couldn't be used"},
    {"internal", "internal error", "The engine failed"},
    {"unknown", "error", "The node failed"},
}};

// Follows the order of Symptom in the same way. Swapping two rows would still compile and give
// each symptom the other's name, label and headline.
constexpr std::array<CategoryText, 19> k_symptoms = {{
    {"missing_column", "missing column", "A column this model reads doesn't exist"},
    {"missing_relation", "missing table or view", "A table or view this model reads doesn't exist"},
    {"missing_schema", "missing schema", "A schema this model reads or writes doesn't exist"},
    {"missing_function", "missing SQL function", "The query calls a SQL function the warehouse doesn't have"},
    {"unknown_macro", "unknown macro", "The model calls a macro that isn't defined"},
    {"missing_ref", "missing ref", "The model refers to a node the project doesn't have"},
    {"template_syntax", "template syntax", "The model's template has a syntax error"},
    {"packages_missing", "packages not installed", "The project's packages aren't installed"},
    {"permission_denied", "permission denied", "The warehouse denied access"},
    {"type_mismatch", "type mismatch", "A value's type doesn't fit where it is used"},
    {"constraint_violation", "constraint violated", "The data broke a constraint"},
    {"dependent_objects", "dependent objects", "Other objects depend on the relation being replaced"},
    {"query_timeout", "query timeout", "The query ran out of time"},
    {"lock_conflict", "lock or concurrent write", "A lock or a concurrent write got in the way"},
    {"warehouse_unavailable", "warehouse unavailable", "The warehouse couldn't be reached"},
    {"profile_not_found", "profile or target not found", "The profile or target isn't defined"},
    {"credentials_missing", "credentials", "Credentials are missing or were rejected"},
    {"python_exception", "python exception", "The Python model raised an exception"},
    {"test_failed", "test failed", "A test on this node failed"},
}};

// Ordered from the strongest confidence to the weakest, as the enumerators must be.
constexpr std::array<std::string_view, 3> k_confidence_names = {"known_pattern_with_evidence", "known_pattern",
                                                                "not_recognised"};

constexpr std::array<std::string_view, 8> k_source_names = {
    "plan", "fingerprint", "column_lineage", "project", "source_versions", "run_history", "run_stats", "doctor"};

// Returns a reference into the constant table, so no text is copied. A value outside the table,
// such as one cast from a bad number, throws std::out_of_range.
const CategoryText& of(Category category) {
  return k_categories.at(static_cast<std::size_t>(category));
}
const CategoryText& of(Symptom symptom) {
  return k_symptoms.at(static_cast<std::size_t>(symptom));
}

}  // namespace

std::string_view to_string(Category category) {
  return of(category).name;
}
std::string_view to_string(Symptom symptom) {
  return of(symptom).name;
}
std::string_view to_string(Confidence confidence) {
  return k_confidence_names.at(static_cast<std::size_t>(confidence));
}
std::string_view to_string(EvidenceSource source) {
  return k_source_names.at(static_cast<std::size_t>(source));
}
// Category and symptom labels can be joined: a database failure from a timed-out query reads
// "database error" and "query timeout".
std::string_view label(Category category) {
  return of(category).label;
}
std::string_view label(Symptom symptom) {
  return of(symptom).label;
}
// The headline to use while only the category is known; once a symptom is recognised, the builder
// replaces it with the symptom's more specific one.
std::string_view default_headline(Category category) {
  return of(category).headline;
}
std::string_view headline(Symptom symptom) {
  return of(symptom).headline;
}

}  // namespace nuv_core::failure
