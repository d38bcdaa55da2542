#pragma once
// Code fingerprints of dbt nodes and digests of the checks that guard them.
//
// A node's fingerprint is a set of named components, each the SHA-256 of one canonical text
// (scheme, config, reachable macros, contract, relation, engine, and the node's SQL or file
// checksum), folded by `Fingerprint::from_digests`. The planner rebuilds a node when a component
// differs from the one recorded at its last good build, so every text here is stable across
// machines and runs: JSON enters only in its canonical form, sets are walked in byte order.
//
// `FingerprintIndex` serves a whole manifest: it indexes the checks of every node once and
// memoises macro digests and macro closures, so fingerprinting every node of a large project
// costs little more than hashing each node's own code once.

#include <nuv_provider_dbt/artifacts/manifest.hpp>

#include <nuv_core/json/value.hpp>
#include <nuv_core/state/fingerprint.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nuv_provider_dbt::fingerprint {

inline constexpr std::string_view k_node_scheme = "dbt/2";
inline constexpr std::string_view k_checks_scheme = "dbt-checks/3";

// A named component text, before hashing (or after: name and digest).
using Part = std::pair<std::string, std::string>;
using Parts = std::vector<Part>;

// Appends the canonical JSON text of the value: object members in byte order of their keys, no
// white space, strings escaping only '"', '\' and control characters, integers in decimal, other
// numbers in the shortest form that reads back (keeping a fraction or exponent).
void canonical_json(const nuv_core::json::Value& value, std::string& out);
[[nodiscard]] std::string canonical_json(const nuv_core::json::Value& value);

// The `config` component text: the canonical JSON of the node's config without "docs",
// "freshness", "meta", "state" and "tags". Fails with "dbt recorded no config for it" when the
// config is not a JSON object.
[[nodiscard]] std::expected<std::string, std::string> config_text(const artifacts::ManifestNode& node);

// Every macro id reachable from the roots through `depends_on_macros`, in byte order; ids the
// manifest lacks are kept (so `macro_digests` can name them).
[[nodiscard]] std::set<std::string> macro_closure(const artifacts::Manifest& manifest,
                                                  const std::vector<std::string>& roots);

// "{id} {sha256 of macro_sql}\n" per id in byte order; fails with "it calls macro `{}`, which the
// artifacts don't include" for the first id the manifest lacks.
[[nodiscard]] std::expected<std::string, std::string> macro_digests(const artifacts::Manifest& manifest,
                                                                  const std::set<std::string>& ids);

// Whether the macro id's last `.` segment starts with the prefix (when one is given) or ends with
// "generate_schema_name", "generate_alias_name" or "generate_database_name".
[[nodiscard]] bool overrides_naming_macro(std::string_view macro_id, std::optional<std::string_view> prefix);

// The ids, in id order, of the macros `overrides_naming_macro` accepts with the prefix (views
// into the map's keys).
[[nodiscard]] std::vector<std::string_view> relation_macro_ids(const SortedMap<artifacts::DbtMacro>& macros,
                                                               std::optional<std::string_view> prefix);

// The macros a node uses without naming them: materialization macros of its materialization
// (prefix "materialization_{}_") and every package's relation-naming macros, in id order.
[[nodiscard]] std::vector<std::string> implicit_macros(const SortedMap<artifacts::DbtMacro>& macros,
                                                       const std::optional<std::string>& materialized);

// "constraint {type} [{columns}] to={to} [{to_columns}] expr={expression}" per constraint, in
// the given order.
[[nodiscard]] std::vector<std::string> constraint_lines(const std::vector<artifacts::Constraint>& constraints);

// Each hook text labelled "its hooks".
[[nodiscard]] Parts hook_sources(const std::vector<std::string>& hooks);
// Each name read by hooks paired with the label "its hooks".
[[nodiscard]] Parts hook_reads(const std::vector<std::string>& names);
// Each name between backquotes.
[[nodiscard]] std::vector<std::string> quoted_names(const std::vector<std::string>& names);
// The names as owned texts, same order.
[[nodiscard]] std::vector<std::string> owned_names(const std::set<std::string_view>& names);
// (name, sha256_hex of text) per part, same order.
[[nodiscard]] Parts hashed_parts(const Parts& parts);
void push_part(Parts& parts, Part part);

// The hook texts of a node's config: "pre-hook", "post-hook", "pre_hook", "post_hook" in this
// order; arrays give each element; strings give themselves, objects their string `sql`.
[[nodiscard]] std::vector<std::string> hook_texts(const nuv_core::json::Value& config);

// The context names ("var", "env_var", "builtins", "context", "target", "flags", "run_query",
// "statement") the text names as whole words, in byte order.
[[nodiscard]] std::vector<std::string> context_names_in(std::string_view text);

// "dbt {dbt_version} / {adapter_type}", each "unknown" when absent.
[[nodiscard]] std::string engine_text(const artifacts::Manifest& manifest);

// The fingerprint of one node, or the reason its code can't be pinned down. Reads only its
// arguments; for many nodes of one manifest use `FingerprintIndex`, which gives equal results.
[[nodiscard]] std::expected<nuv_core::state::Fingerprint, std::string> fingerprint(
    const artifacts::Manifest& manifest, const artifacts::ManifestNode& node);

// Which checks test which node, built in one pass over the manifest.
class CheckIndex {
 public:
  explicit CheckIndex(const artifacts::Manifest& manifest);

  // The ids of the data tests whose `depends_on_nodes` holds the id, in node order, then those of
  // the unit tests, in their order; a check that names the id twice is listed once. Views into
  // the manifest.
  [[nodiscard]] const std::vector<std::string_view>& checking_ids(std::string_view node_id) const;

 private:
  SortedMap<std::vector<std::string_view>> by_node_;
  std::vector<std::string_view> none_;
};

// `checking_ids` sorted in byte order.
[[nodiscard]] std::vector<std::string_view> checks_of(const CheckIndex& index, std::string_view node_id);

// Fingerprints and checks digests of one manifest's nodes, with the shared work done once. The
// manifest must outlive the index and stay unchanged. Safe to use from several threads.
class FingerprintIndex {
 public:
  explicit FingerprintIndex(const artifacts::Manifest& manifest);
  ~FingerprintIndex();
  FingerprintIndex(const FingerprintIndex&) = delete;
  FingerprintIndex& operator=(const FingerprintIndex&) = delete;

  // Equal to `fingerprint(manifest, node)`.
  [[nodiscard]] std::expected<nuv_core::state::Fingerprint, std::string> fingerprint(
      const artifacts::ManifestNode& node) const;
  // The checks of a node or source, sorted in byte order.
  [[nodiscard]] std::vector<std::string_view> checks_of(std::string_view node_id) const;
  // The digest of the node's checks: "scheme", "engine" and one component per check; nothing
  // when the node has no checks or a check can't be described.
  [[nodiscard]] std::optional<nuv_core::state::Fingerprint> checks_digest(std::string_view node_id) const;

  [[nodiscard]] const CheckIndex& checks() const;

 private:
  struct Memo;
  const artifacts::Manifest& manifest_;
  std::unique_ptr<Memo> memo_;
};

}  // namespace nuv_provider_dbt::fingerprint
