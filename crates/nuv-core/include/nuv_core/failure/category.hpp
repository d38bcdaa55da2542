#pragma once
// The kinds of failure an explanation names, with their JSON values, short labels and headlines.

#include <cstdint>
#include <string_view>

namespace nuv_core::failure {

enum class Category : std::uint8_t {
  Compilation = 0,
  Dependency = 1,
  Database = 2,
  Permission = 3,
  Timeout = 4,
  Connection = 5,
  PythonModel = 6,
  TestFailure = 7,
  Configuration = 8,
  Internal = 9,
  Unknown = 10,
};

// What an error-catalogue pattern recognised: the finer kind of failure.
enum class Symptom : std::uint8_t {
  MissingColumn = 0,
  MissingRelation = 1,
  MissingSchema = 2,
  MissingFunction = 3,
  UnknownMacro = 4,
  MissingRef = 5,
  TemplateSyntax = 6,
  PackagesMissing = 7,
  PermissionDenied = 8,
  TypeMismatch = 9,
  ConstraintViolation = 10,
  DependentObjects = 11,
  QueryTimeout = 12,
  LockConflict = 13,
  WarehouseUnavailable = 14,
  ProfileNotFound = 15,
  CredentialsMissing = 16,
  PythonException = 17,
  TestFailed = 18,
};

// How sure an explanation is.
enum class Confidence : std::uint8_t { KnownPatternWithEvidence = 0, KnownPattern = 1, NotRecognised = 2 };

// Where an evidence item comes from.
enum class EvidenceSource : std::uint8_t {
  Plan = 0,
  Fingerprint = 1,
  ColumnLineage = 2,
  Project = 3,
  SourceVersions = 4,
  RunHistory = 5,
  RunStats = 6,
  Doctor = 7,
};

// JSON values ("compilation", "missing_column", "known_pattern", "run_history", ...).
[[nodiscard]] std::string_view to_string(Category category);
[[nodiscard]] std::string_view to_string(Symptom symptom);
[[nodiscard]] std::string_view to_string(Confidence confidence);
[[nodiscard]] std::string_view to_string(EvidenceSource source);

// Short labels ("compilation error", "missing column") and headlines.
[[nodiscard]] std::string_view label(Category category);
[[nodiscard]] std::string_view label(Symptom symptom);
// The headline a new explanation of the category starts with.
[[nodiscard]] std::string_view default_headline(Category category);
// The headline a recognised explanation of the symptom gets.
[[nodiscard]] std::string_view headline(Symptom symptom);

}  // namespace nuv_core::failure
