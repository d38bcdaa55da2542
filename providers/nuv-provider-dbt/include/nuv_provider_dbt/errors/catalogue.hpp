#pragma once
// dbt's error catalogue: the failure messages of dbt and its adapters (DuckDB, Postgres, Spark,
// Delta Lake on Databricks) that the program recognises, each as a coded pattern with a failure
// category, a symptom and, for some symptoms, a next step. Matching is plain substring search
// over one lowercased message line: no regular expression ever runs over outside text.
//
// `project_index` indexes the project's nodes once for failure explanations: files, language,
// what a test checks, and the calls in a node's Jinja to macros nothing defines.

#include <nuv_provider_dbt/artifacts/manifest.hpp>

#include <nuv_sdk/contracts/error_catalogue.hpp>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace nuv_provider_dbt::error_catalogue {

namespace contract = nuv_sdk::contracts::error_catalogue;

inline constexpr std::string_view k_catalogue_version = "5";

class DbtErrorCatalogue final : public contract::ErrorCatalogue {
 public:
  // Kind "dbt", name "dbt-error-catalogue", version "5", the one capability error_explain.
  [[nodiscard]] nuv_sdk::provider::ProviderInfo info() const override;
  // Name "dbt", version "5", engine "dbt".
  [[nodiscard]] contract::CatalogueInfo catalogue() const override;
  // The first pattern that matches, else an exception-shaped kind as a Python exception, else a
  // category guessed from the kind, a "[" message or the outer kind. Never fails.
  [[nodiscard]] contract::Classification classify(
      const nuv_sdk::contracts::run_events::ErrorSummary& summary) const override;

  // `classify` of a failure that stopped the run before any node ran; a missing-reference match is
  // about the node dbt says was not found (when it is code-like).
  [[nodiscard]] contract::Classification classify_project(const nuv_sdk::contracts::run_events::ErrorSummary& summary,
                                                          std::optional<std::string_view> missing_node) const;
};

// Whether a text has the shape of an exception class: an ASCII capital, then ASCII letters and
// digits, ending in "Error" (more than 5 characters) or "Exception" (more than 9).
[[nodiscard]] bool has_exception_shape(std::string_view text);

// A macro id's own name: the rest after "macro.", a package and a dot; nothing for other ids.
[[nodiscard]] std::optional<std::string_view> macro_name(std::string_view macro_id);

// The three name sets taken from the macro ids, each in byte order without repeats.
[[nodiscard]] std::set<std::string, std::less<>> macro_names(const SortedMap<artifacts::DbtMacro>& macros);
[[nodiscard]] std::set<std::string, std::less<>> qualified_macro_names(const SortedMap<artifacts::DbtMacro>& macros);
[[nodiscard]] std::set<std::string_view> macro_packages(const SortedMap<artifacts::DbtMacro>& macros);

// A called name with the 1-based line of its Jinja block.
struct JinjaCall {
  std::string name;
  std::uint64_t line = 0;
  friend bool operator==(const JinjaCall&, const JinjaCall&) = default;
};

// The calls in the `{{ }}` and `{% %}` blocks of raw code, in order. Scanning stops at a block
// that never closes; calls found before it stand.
[[nodiscard]] std::vector<JinjaCall> jinja_calls(std::string_view raw_code);

// The sorted list of names dbt's Jinja context always defines.
[[nodiscard]] bool is_jinja_builtin(std::string_view name);

// The index of every named node (a later node of the same id replaces an earlier one) and the
// project's macro names. Compiled files are "{target_dir}/compiled/{package}/{original_file_path}"
// for models, snapshots and singular tests, only when a target directory is given.
[[nodiscard]] contract::ProjectIndex project_index(const artifacts::Manifest& manifest,
                                                   std::optional<std::string_view> target_dir);

}  // namespace nuv_provider_dbt::error_catalogue
