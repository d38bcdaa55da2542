#pragma once
// What dbt compiles a node's code from, compared between two compiles of one project.
//
// dbt renders a node's compiled code from its raw code and the raw code of every ephemeral model
// it refs, transitively (inlined as CTEs); from the macros these call, transitively; from the
// relations of the nodes and sources they name and their own (`this`); from their configs; and
// from inputs no manifest records: the project's vars and settings (dbt_project.yml of the project
// and of each installed package, and --vars), the profile's target, the environment (`env_var`)
// and what the warehouse answers while dbt compiles (`is_incremental()`, macros that look at
// relations). A manifest records the first group whole: raw code and checksums, configs,
// `depends_on`, each macro's `macro_sql` and `depends_on`, relation names. Of the rest NUV sees
// the settings files, read before and after the compiles (`settings_files::SettingsFiles`); the
// environment and --vars of the dbt calls of one run are one by construction (one executor); the
// warehouse's answers are what may differ, and they are what a build changes.

#include <nuv_provider_dbt/artifacts/manifest.hpp>

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace nuv_provider_dbt::fingerprint {

// Two compiles of one project, indexed once for `same_compile_inputs`: their nodes by id, and the
// macros that differ between them with every macro that reaches one. The manifests must outlive
// it and stay unchanged; verdicts are kept as they are found, so one pair serves one thread.
class CompilePair {
 public:
  // `settings_unchanged`: what the manifests don't record was the same from before the earlier
  // compile began until after the later one ended (the settings files read around both equal).
  CompilePair(const artifacts::Manifest& earlier, const artifacts::Manifest& later, bool settings_unchanged);

 private:
  friend bool same_compile_inputs(const CompilePair& compiles, std::string_view id);

  enum class Verdict : std::uint8_t { Pending, Same, Differs };
  using ById = std::unordered_map<std::string_view, const artifacts::ManifestNode*>;

  // The node's own part of the verdict: everything but the ephemeral models it inlines, which
  // are added to `inlined`.
  [[nodiscard]] bool same_itself(std::string_view id, std::vector<std::string_view>& inlined) const;
  [[nodiscard]] bool reaches_changed_macro(const artifacts::ManifestNode& node) const;

  ById earlier_;
  ById later_;
  std::unordered_set<std::string_view> tainted_macros_;  // differ, or reach one that does
  std::vector<std::string_view> tainted_implicit_;       // of those, the ones a node may use unnamed
  bool comparable_ = false;                              // settings unchanged and the same engine
  mutable std::unordered_map<std::string_view, Verdict> verdicts_;
};

// Whether the code the later compile gave a node may stand for the code the earlier gave it: true
// only when both compiles read the same inputs, so that the two codes can differ by nothing but
// the warehouse's answers (an incremental model's `is_incremental()` branch once its table
// exists). It holds when the settings are unchanged, the engine is the same, and in both
// manifests the node and every ephemeral model inlined into it, transitively, have the same
// resource type, language, name, path, raw code, checksum, config, relation, columns, contract,
// test and dependencies; every macro they reach, named or implicit (their materialization's and
// the relation-naming ones), transitively, has the same SQL and dependencies; and every other
// node or source they name has the same relation. A node missing from either manifest, or any
// difference, makes it false. Shared ephemeral models are judged once; the walk uses no
// recursion.
[[nodiscard]] bool same_compile_inputs(const CompilePair& compiles, std::string_view id);

}  // namespace nuv_provider_dbt::fingerprint
