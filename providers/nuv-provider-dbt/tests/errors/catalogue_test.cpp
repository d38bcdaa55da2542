/*
 * Checks how DbtErrorCatalogue turns an error summary into a verdict: a recognised pattern with
 * its id, symptom and category, or an unrecognised message that may still get a category. One
 * table runs as a parameterised test per pattern; a second one, run in a single loop, fixes which
 * pattern wins when several could match and what the error class decides without help from the
 * message. The other tests cover the hints a match carries, how the catalogue describes itself,
 * and the node name a caller can supply for a missing ref. Both tables and the single tests build
 * their inputs with the same helper.
 */
#include <nuv_provider_dbt/errors/catalogue.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace nuv_provider_dbt::error_catalogue {
namespace {

using nuv_core::failure::Category;
using nuv_core::failure::Symptom;
using nuv_sdk::contracts::run_events::ErrorSummary;

// Builds the input of a classification. Both classes are optional, so a case that gives only a
// message stands for an error that arrived with no class at all; rows that depend on the class
// being absent rely on these defaults. To set the outer class alone, pass std::nullopt for the
// kind, as the parsing error row in the fallback table does.
ErrorSummary summary(std::string message, std::optional<std::string> kind = std::nullopt,
                     std::optional<std::string> outer_kind = std::nullopt) {
  ErrorSummary made;
  // The parameters are this function's own copies, so they can be moved into the result.
  made.message = std::move(message);
  made.kind = std::move(kind);
  made.outer_kind = std::move(outer_kind);
  return made;
}

// One row of the pattern table: a message and the complete verdict it must get. The fields are
// filled by position, so a new field belongs at the end or each row has to change.
struct PatternCase {
  // The id the match must report. It is a view, so it has to refer to text that outlives the
  // table, as the string literals do. It also becomes the name of the test, which means that two
  // rows can't share a code.
  std::string_view code;
  ErrorSummary input;
  // Symptom and category are checked separately because neither follows from the other: MissingRef
  // is a Dependency, while MissingRelation is a Database problem.
  Symptom symptom;
  // Several symptoms can share a category, and a symptom can come from several adapters. For
  // example LockConflict is filed under Timeout for both the DuckDB file lock and the Delta
  // concurrent write.
  Category category;
};

// One real message per pattern, as dbt and its adapters print them (lines as they reach the
// catalogue: one line, the error class split off as `kind`).
const PatternCase k_pattern_cases[] = {
    {"dbt-undefined-macro", summary("'my_macro' is undefined. This can happen when calling a macro that does not exist. Check for typos and/or install package dependencies with \"dbt deps\".", "Compilation Error"), Symptom::UnknownMacro, Category::Compilation},
    {"dbt-missing-ref", summary("Model 'model.shop.orders' (models/orders.sql) depends on a node named 'stg_orders' which was not found", "Compilation Error"), Symptom::MissingRef, Category::Dependency},
    {"dbt-packages-not-installed", summary("dbt found 2 package(s) specified in packages.yml, but only 0 package(s) installed in dbt_packages. Run \"dbt deps\" to install package dependencies.", "Compilation Error"), Symptom::PackagesMissing, Category::Dependency},
    {"dbt-packages-expected", summary("dbt found 1 package(s) based on packages specified in packages.yml, but found only 0 package(s) installed in dbt_packages.", "Compilation Error"), Symptom::PackagesMissing, Category::Dependency},
    {"dbt-profile-not-found", summary("Could not find profile named 'shop'", "Runtime Error"), Symptom::ProfileNotFound, Category::Configuration},
    {"dbt-target-not-found", summary("The profile 'shop' does not have a target named 'prod'. The valid target names for this profile are: - dev", "Runtime Error"), Symptom::ProfileNotFound, Category::Configuration},
    {"dbt-template-unexpected", summary("unexpected '}', expected ')'", "Compilation Error"), Symptom::TemplateSyntax, Category::Compilation},
    {"dbt-template-expected-token", summary("expected token 'end of print statement', got 'from'", "Compilation Error"), Symptom::TemplateSyntax, Category::Compilation},
    {"dbt-template-unknown-tag", summary("Encountered unknown tag 'endmacro'.", "Compilation Error"), Symptom::TemplateSyntax, Category::Compilation},
    {"dbt-python-model", summary("Python model failed: KeyError: 'amount'"), Symptom::PythonException, Category::PythonModel},
    {"dbt-test-failed", summary("Got 3 results, configured to fail if != 0"), Symptom::TestFailed, Category::TestFailure},
    {"duckdb-values-list-column", summary("Table \"orders\" does not have a column named \"amount\"", "Binder Error"), Symptom::MissingColumn, Category::Database},
    {"duckdb-referenced-column", summary("Referenced column \"amount\" not found in FROM clause!", "Binder Error"), Symptom::MissingColumn, Category::Database},
    {"duckdb-table-missing", summary("Table with name stg_orders does not exist!", "Catalog Error"), Symptom::MissingRelation, Category::Database},
    {"duckdb-view-missing", summary("View with name stg_orders does not exist!", "Catalog Error"), Symptom::MissingRelation, Category::Database},
    {"duckdb-schema-missing", summary("Schema with name staging does not exist!", "Catalog Error"), Symptom::MissingSchema, Category::Database},
    {"duckdb-function-missing", summary("Scalar Function with name datediff does not exist!", "Catalog Error"), Symptom::MissingFunction, Category::Database},
    {"duckdb-conversion", summary("Could not convert string 'abc' to INT32", "Conversion Error"), Symptom::TypeMismatch, Category::Database},
    {"duckdb-constraint", summary("NOT NULL constraint failed: orders.id", "Constraint Error"), Symptom::ConstraintViolation, Category::Database},
    {"duckdb-dependent-entries", summary("Cannot drop entry \"orders\" because there are entries that depend on it.", "Dependency Error"), Symptom::DependentObjects, Category::Database},
    {"duckdb-write-conflict", summary("Catalog write-write conflict on create with \"orders\"", "TransactionContext Error"), Symptom::LockConflict, Category::Timeout},
    {"duckdb-file-lock", summary("Could not set lock on file \"dev.duckdb\": Conflicting lock is held", "IO Error"), Symptom::LockConflict, Category::Timeout},
    {"duckdb-permission", summary("Cannot launch in-memory database in read-only mode!", "Permission Error"), Symptom::PermissionDenied, Category::Permission},
    {"duckdb-interrupted", summary("Interrupted!", "INTERRUPT Error"), Symptom::QueryTimeout, Category::Timeout},
    {"postgres-column-missing", summary("column \"amount\" does not exist", "Database Error"), Symptom::MissingColumn, Category::Database},
    {"postgres-schema-missing", summary("schema \"staging\" does not exist", "Database Error"), Symptom::MissingSchema, Category::Database},
    {"postgres-function-missing", summary("function datediff(unknown, date, date) does not exist", "Database Error"), Symptom::MissingFunction, Category::Database},
    {"postgres-relation-missing", summary("relation \"public.stg_orders\" does not exist", "Database Error"), Symptom::MissingRelation, Category::Database},
    {"postgres-permission-denied", summary("permission denied for schema analytics", "Database Error"), Symptom::PermissionDenied, Category::Permission},
    {"postgres-statement-timeout", summary("canceling statement due to statement timeout", "Database Error"), Symptom::QueryTimeout, Category::Timeout},
    {"postgres-invalid-input", summary("invalid input syntax for type integer: \"abc\"", "Database Error"), Symptom::TypeMismatch, Category::Database},
    {"postgres-password", summary("connection to server at \"localhost\" (::1), port 5432 failed: FATAL:  password authentication failed for user \"bob\"", "Database Error"), Symptom::CredentialsMissing, Category::Configuration},
    {"postgres-unique", summary("duplicate key value violates unique constraint \"orders_pkey\"", "Database Error"), Symptom::ConstraintViolation, Category::Database},
    {"postgres-not-null", summary("null value in column \"id\" of relation \"orders\" violates not-null constraint", "Database Error"), Symptom::ConstraintViolation, Category::Database},
    {"postgres-connect", summary("could not connect to server: Connection refused", "Database Error"), Symptom::WarehouseUnavailable, Category::Connection},
    {"spark-unresolved-column", summary("[UNRESOLVED_COLUMN.WITH_SUGGESTION] A column or function parameter with name `amount` cannot be resolved."), Symptom::MissingColumn, Category::Database},
    {"spark-table-or-view-not-found", summary("[TABLE_OR_VIEW_NOT_FOUND] The table or view `main`.`stg_orders` cannot be found."), Symptom::MissingRelation, Category::Database},
    {"spark-cast-invalid-input", summary("[CAST_INVALID_INPUT] The value 'abc' of the type \"STRING\" cannot be cast to \"INT\" because it is malformed."), Symptom::TypeMismatch, Category::Database},
    {"spark-datatype-mismatch", summary("[DATATYPE_MISMATCH.BINARY_OP_DIFF_TYPES] Cannot resolve \"(a + b)\" due to data type mismatch"), Symptom::TypeMismatch, Category::Database},
    {"spark-check-constraint", summary("[CHECK_CONSTRAINT_VIOLATION] CHECK constraint positive (amount > 0) violated by row with values"), Symptom::ConstraintViolation, Category::Database},
    {"spark-not-null-constraint", summary("[NOT_NULL_CONSTRAINT_VIOLATION] NULL value appeared in non-nullable field"), Symptom::ConstraintViolation, Category::Database},
    {"delta-not-null-constraint", summary("[DELTA_NOT_NULL_CONSTRAINT_VIOLATED] NOT NULL constraint violated for column: id."), Symptom::ConstraintViolation, Category::Database},
    {"delta-check-constraint", summary("[DELTA_VIOLATE_CONSTRAINT_WITH_VALUES] CHECK constraint positive (amount > 0) violated by row with values: - amount : -1"), Symptom::ConstraintViolation, Category::Database},
    {"spark-schema-not-found", summary("[SCHEMA_NOT_FOUND] The schema `staging` cannot be found."), Symptom::MissingSchema, Category::Database},
    {"spark-unresolved-routine", summary("[UNRESOLVED_ROUTINE] Cannot resolve function `datediff2` on search path"), Symptom::MissingFunction, Category::Database},
    {"delta-concurrent-write", summary("[DELTA_CONCURRENT_APPEND] ConcurrentAppendException: Files were added to the root of the table by a concurrent update."), Symptom::LockConflict, Category::Timeout},
    {"databricks-cluster-start", summary("Error starting cluster 0101-abc: cluster terminated"), Symptom::WarehouseUnavailable, Category::Connection},
    {"databricks-cluster-status", summary("Error getting status of cluster 0101-abc"), Symptom::WarehouseUnavailable, Category::Connection},
    {"databricks-connection", summary("Failed to create connection to the SQL warehouse"), Symptom::WarehouseUnavailable, Category::Connection},
    {"databricks-command-timeout", summary("Command execution timed out after 600 seconds"), Symptom::QueryTimeout, Category::Timeout},
    {"databricks-python-timeout", summary("Python model run timed out after 3600 seconds"), Symptom::QueryTimeout, Category::Timeout},
    {"databricks-oauth-required", summary("client_id is required when not using access token"), Symptom::CredentialsMissing, Category::Configuration},
    {"databricks-client-id-required", summary("client_secret is required to connect to Databricks when client_id is present"), Symptom::CredentialsMissing, Category::Configuration},
};

// Needs no fixture state; it exists to give the parameterised test its suite name and its
// parameter type.
class PatternTest : public ::testing::TestWithParam<PatternCase> {};

// Runs once for each row, so a broken pattern fails under its own name and doesn't hide the
// others. Comparing the id as well as the symptom matters: many rows share a symptom, and a
// message caught by a neighbouring pattern would otherwise still pass.
TEST_P(PatternTest, RecognisesItsRealMessage) {
  const PatternCase& c = GetParam();
  auto result = DbtErrorCatalogue{}.classify(c.input);
  // The result holds one of several alternatives. get_if gives null for the others instead of
  // throwing, which lets the next line report an unrecognised message as an ordinary failure.
  const auto* recognised = std::get_if<nuv_sdk::contracts::error_catalogue::Recognised>(&result.value);
  // Has to be an ASSERT: the lines below dereference the pointer, so the test must stop here when
  // nothing was recognised.
  ASSERT_NE(recognised, nullptr);
  EXPECT_EQ(recognised->match.id, c.code);
  EXPECT_EQ(recognised->match.symptom, c.symptom);
  EXPECT_EQ(recognised->match.category, c.category);
}

// The last argument names each test after its pattern. GoogleTest accepts only letters, digits and
// underscores in such a name, so "dbt-missing-ref" becomes "dbt_missing_ref". Codes that differ
// only in a dash against an underscore would end up as the same name, which GoogleTest rejects.
INSTANTIATE_TEST_SUITE_P(Catalogue, PatternTest, ::testing::ValuesIn(k_pattern_cases), [](const auto& info) {
  // A copy, because the code is a read-only view and the loop below changes characters in place.
  std::string name(info.param.code);
  for (char& letter : name) {
    if (letter == '-') letter = '_';
  }
  return name;
});

// One row of the second table, for inputs where the choice between patterns, or the lack of one,
// is the point. Unlike a pattern row it can expect no match, and it can expect a subject for the
// match.
struct FallbackCase {
  // Only labels the failure output through SCOPED_TRACE, so it may hold blanks and commas, unlike
  // a GoogleTest name.
  std::string_view name;
  ErrorSummary input;
  std::optional<std::string_view> code;  // none: unrecognised
  // Expected even when no code is: an unrecognised error can still be sorted by its class or by
  // the bracketed start of its message, and is Unknown when neither helps.
  Category category;
  // What the match says the error is about. A row that leaves it out expects no subject; it isn't
  // skipped in the comparison.
  std::optional<std::string> about = std::nullopt;
};

// The first row holds both "column" and "relation" and must go to the column pattern. A class is
// compared without regard to case, so "CONVERSION error" matches even with the message "whatever",
// but it is compared whole, so "Binder Error extra" matches nothing. Without a pattern the
// category falls back in steps: "[X] y" gives Database even when the outer class is "Parsing
// Error", and a kind that decides nothing, such as "Runtime Error", lets the outer "Database
// Error" decide. An exception is named as the subject only when it is a known one: KeyError is,
// ShopError isn't.
const FallbackCase k_fallback_cases[] = {
    {"column row comes before relation", summary("column \"x\" of relation \"t\" does not exist", "Database Error"), "postgres-column-missing", Category::Database},
    {"postgres rows need the class", summary("relation \"t\" does not exist"), std::nullopt, Category::Unknown},
    {"class in any case, no needles", summary("whatever", "CONVERSION error"), "duckdb-conversion", Category::Database},
    {"class compared whole", summary("Referenced column x not found", "Binder Error extra"), std::nullopt, Category::Unknown},
    {"needles see capitals", summary("DEPENDS ON A NODE NAMED 'x' WHICH WAS NOT FOUND"), "dbt-missing-ref", Category::Dependency},
    {"python prefix names the exception", summary("Python model failed: KeyError: 'a'"), "dbt-python-model", Category::PythonModel, "KeyError"},
    {"small p prefix", summary("python model failed: KeyError: 'a'"), "dbt-python-model", Category::PythonModel},
    {"unknown exception name", summary("Python model failed: ShopError: x"), "dbt-python-model", Category::PythonModel},
    {"exception kind", summary("division by zero", "ZeroDivisionError"), "python-exception", Category::PythonModel, "ZeroDivisionError"},
    {"exception-shaped kind not known", summary("x", "ShopFailureError"), "python-exception", Category::PythonModel},
    {"bare Error kind", summary("x", "Error"), std::nullopt, Category::Unknown},
    {"bare Exception kind, bracket message", summary("[X] y", "Exception"), std::nullopt, Category::Database},
    {"outer parsing error", summary("x", std::nullopt, "Parsing Error"), std::nullopt, Category::Compilation},
    {"kind not in table, outer is", summary("x", "Runtime Error", "Database Error"), std::nullopt, Category::Database},
    {"bracket beats outer kind", summary("[X] y", std::nullopt, "Parsing Error"), std::nullopt, Category::Database},
    {"empty", summary(""), std::nullopt, Category::Unknown},
};

// Uses one catalogue for the whole table, so the rows also show that a classification doesn't
// depend on those made before it.
TEST(Classify, RowOrderAndFallbacks) {
  DbtErrorCatalogue catalogue;
  for (const FallbackCase& c : k_fallback_cases) {
    // Adds the row's name to failures in this pass of the loop, since the rows share the same
    // source lines.
    SCOPED_TRACE(c.name);
    auto result = catalogue.classify(c.input);
    // The category is asked of the result itself, not of a match, because it has to be there for
    // unrecognised errors too.
    EXPECT_EQ(result.category(), c.category);
    const auto* recognised = std::get_if<nuv_sdk::contracts::error_catalogue::Recognised>(&result.value);
    // Checks both directions at once: a row with a code must be recognised and a row without one
    // must not be. Past this line a match implies a code, which is what lets the dereference of
    // c.code below rely on a value. A mismatch ends the whole test, so the rows after it don't
    // run.
    ASSERT_EQ(recognised != nullptr, c.code.has_value());
    if (recognised != nullptr) {
      EXPECT_EQ(recognised->match.id, *c.code);
      // Compares optionals, so an unexpected subject fails just as a missing one does.
      EXPECT_EQ(recognised->match.about, c.about);
    }
  }
}

// Shows the two kinds of hint and a match with neither: a failed test offers a rerun with an extra
// argument, a missing profile offers a command to run, and a missing table offers nothing.
TEST(Classify, HintsByKind) {
  DbtErrorCatalogue catalogue;
  // std::get throws when the error isn't recognised, which GoogleTest reports as a failure of this
  // test, so no separate check is needed here.
  auto test_failed = std::get<nuv_sdk::contracts::error_catalogue::Recognised>(
      catalogue.classify(summary("Got 1 result, configured to fail if != 0")).value);
  // Stops the test before the rerun hint is dereferenced.
  ASSERT_TRUE(test_failed.match.rerun.has_value());
  EXPECT_EQ(test_failed.match.rerun->argument, "--store-failures");
  // The wording is compared in full, so a change to the text of the hint has to be made here too.
  EXPECT_EQ(test_failed.match.rerun->text.str(),
            "See the rows that fail: run the test again, keeping them in a table in the warehouse:");
  auto profile = std::get<nuv_sdk::contracts::error_catalogue::Recognised>(
      catalogue.classify(summary("Could not find profile named 'x'")).value);
  // Guards the index below and also makes sure that no second suggestion is added unnoticed.
  ASSERT_EQ(profile.match.suggestions.size(), 1u);
  EXPECT_EQ(profile.match.suggestions[0].text.str(), "Check that dbt can connect with this profile:");
  EXPECT_EQ(profile.match.suggestions[0].commands, std::vector<std::string>{"dbt debug"});
  auto table = std::get<nuv_sdk::contracts::error_catalogue::Recognised>(
      catalogue.classify(summary("Table with name x does not exist!", "Catalog Error")).value);
  EXPECT_TRUE(table.match.suggestions.empty());
  EXPECT_FALSE(table.match.rerun.has_value());
}

// The catalogue describes itself twice, once as a catalogue and once as a provider, and both carry
// the version. When that version changes, the two expectations of "5" here have to change
// together.
TEST(Classify, DescribesItself) {
  DbtErrorCatalogue catalogue;
  EXPECT_EQ(catalogue.catalogue(), (nuv_sdk::contracts::error_catalogue::CatalogueInfo{"dbt", "5", "dbt"}));
  nuv_sdk::provider::ProviderInfo info = catalogue.info();
  EXPECT_EQ(info.kind, "dbt");
  EXPECT_EQ(info.name, "dbt-error-catalogue");
  EXPECT_EQ(info.version, "5");
  // Compared as a whole set, so the test fails on an extra capability as well as on a missing
  // ErrorExplain.
  nuv_core::capability::CapabilitySet want;
  want.insert(nuv_core::capability::KnownCapability::ErrorExplain);
  EXPECT_EQ(info.capabilities, want);
}

// The subject of a missing ref comes from the caller's argument and not from the message: the
// message names 'stg' in both calls, but the match is about "stg" only when the caller passes it.
TEST(ClassifyProject, MissingRefPointsAtTheNamedNode) {
  DbtErrorCatalogue catalogue;
  ErrorSummary missing = summary("Model 'model.a.b' depends on a node named 'stg' which was not found");
  auto about = std::get<nuv_sdk::contracts::error_catalogue::Recognised>(catalogue.classify_project(missing, "stg").value);
  EXPECT_EQ(about.match.about, std::optional<std::string>("stg"));
  auto nobody = std::get<nuv_sdk::contracts::error_catalogue::Recognised>(catalogue.classify_project(missing, std::nullopt).value);
  EXPECT_EQ(nobody.match.about, std::nullopt);
  // For another pattern the passed name has no effect. "x" even occurs in this message, and the
  // result must still equal that of a plain classify.
  ErrorSummary other = summary("Table with name x does not exist!", "Catalog Error");
  EXPECT_EQ(catalogue.classify_project(other, "x"), catalogue.classify(other));
}

}  // namespace
}  // namespace nuv_provider_dbt::error_catalogue
