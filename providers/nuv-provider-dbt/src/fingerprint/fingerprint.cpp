/*
 * Computes the digests that tell whether a dbt node, or the checks on it, changed between two
 * manifests. A node's config, macros, contract, relation, engine and code are written as stable
 * text, each text is hashed, and the named digests form the fingerprint; input that can't be
 * described gives an error text instead. The free function works everything out for one node,
 * while the index reaches the same core through memoised lookups. Index entries are views and
 * pointers into the manifest, so the manifest must outlive the index and stay unchanged. One mutex
 * guards the maps filled on demand.
 */
#include <nuv_provider_dbt/fingerprint/fingerprint.hpp>

#include "fingerprint/normalize.hpp"
#include "util/trim.hpp"

#include <nuv_core/json/writer.hpp>
#include <nuv_core/state/digest.hpp>
#include <nuv_core/text/utf8.hpp>

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace nuv_provider_dbt::fingerprint {
namespace {

using artifacts::DbtMacro;
using artifacts::Manifest;
using artifacts::ManifestNode;
using artifacts::ResourceType;
using nuv_core::json::Value;
using nuv_core::state::DigestMap;
using nuv_core::state::Fingerprint;
using nuv_core::state::sha256_hex;

// These three texts are returned as the error when a node lacks what its fingerprint needs.
constexpr std::string_view k_no_config = "dbt recorded no config for it";
constexpr std::string_view k_no_checksum = "dbt recorded no checksum of its content (e.g. a seed over 1 MiB)";
constexpr std::string_view k_no_compiled = "no compiled SQL in the manifest; run `dbt compile` (or `run`/`build`) first";
// Erased from a config before it is hashed, so a change of `tags` alone leaves the `config` part
// as it was.
constexpr std::array<std::string_view, 5> k_cosmetic_config_keys = {"docs", "freshness", "meta", "state", "tags"};
constexpr std::array<std::string_view, 4> k_hook_keys = {"pre-hook", "post-hook", "pre_hook", "post_hook"};
// Looked for as whole words in hooks and macro SQL; one hit stops a node with hooks from getting a
// fingerprint.
constexpr std::array<std::string_view, 8> k_context_names = {"var",    "env_var", "builtins",  "context",
                                                             "target", "flags",   "run_query", "statement"};
// Compared with the end of a macro's name, so `default__generate_schema_name` matches as well.
constexpr std::array<std::string_view, 3> k_naming_suffixes = {"generate_schema_name", "generate_alias_name",
                                                               "generate_database_name"};

std::string missing_macro(std::string_view id) {
  return fmt::format("it calls macro `{}`, which the artifacts don't include", id);
}

// The config value is at most as deep as the JSON reader allows (128 levels), so recursion is bounded.
void write_canonical(const Value& value, std::string& out) {
  switch (value.kind()) {
    case nuv_core::json::Kind::Object: {
      const nuv_core::json::Object& object = *value.as_object();
      std::vector<const nuv_core::json::Member*> members;
      members.reserve(object.size());
      for (const nuv_core::json::Member& member : object) members.push_back(&member);
      // Sorting by key makes the text independent of the order in the manifest: {"b":1,"a":2} is
      // written as {"a":2,"b":1}. Pointers are sorted so that no member value is copied.
      std::sort(members.begin(), members.end(),
                [](const nuv_core::json::Member* left, const nuv_core::json::Member* right) { return left->key < right->key; });
      out.push_back('{');
      bool first = true;
      for (const nuv_core::json::Member* member : members) {
        if (!first) out.push_back(',');
        first = false;
        nuv_core::json::append_string(out, member->key);
        out.push_back(':');
        write_canonical(member->value, out);
      }
      out.push_back('}');
      return;
    }
    // Items keep their order, so two arrays that differ in order alone give different text.
    case nuv_core::json::Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const Value& item : *value.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_canonical(item, out);
      }
      out.push_back(']');
      return;
    }
    default:
      nuv_core::json::append_value(out, value, false);
      return;
  }
}

// The package of a macro id: the text between its first and second '.'.
std::string_view package_of(std::string_view macro_id) {
  // `macro.dbt_utils.star` gives `dbt_utils`. An id without a dot gives an empty package, and one
  // with a single dot gives the text after it.
  std::size_t first = macro_id.find('.');
  if (first == std::string_view::npos) return {};
  std::string_view rest = macro_id.substr(first + 1);
  return rest.substr(0, rest.find('.'));
}

std::string_view last_segment(std::string_view macro_id) {
  std::size_t dot = macro_id.rfind('.');
  return dot == std::string_view::npos ? macro_id : macro_id.substr(dot + 1);
}

// '_' or a letter or number in the Unicode sense joins a name to its neighbours.
bool joins_words(std::string_view text, std::size_t start) {
  // The caller must pass a start inside the text. Setting bit 0x20 folds ASCII capitals onto small
  // letters, so one range test covers both, and ASCII never reaches the regular expression.
  unsigned char first = static_cast<unsigned char>(text[start]);
  if (first < 0x80) return first == '_' || (first >= '0' && first <= '9') || ((first | 0x20) >= 'a' && (first | 0x20) <= 'z');
  std::size_t length = nuv_core::text::valid_sequence_length(text.substr(start));
  // A byte that starts no valid UTF-8 sequence counts as a separator, not as part of a word.
  if (length == 0) return false;
  static const RE2 k_letter_or_number(R"([\pL\pN])");  // immutable once built
  return RE2::FullMatch(re2::StringPiece(text.data() + start, length), k_letter_or_number);
}

std::size_t start_of_previous(std::string_view text, std::size_t end) {
  // Needs `end` above 0. From there it steps back over continuation bytes, at most three, to the
  // lead byte: for a two-byte letter before `end` it returns `end - 2`.
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return start;
}

// The work of fingerprinting, with the lookups that `FingerprintIndex` memoises passed in.
struct Lookups {
  // The `macros` component text for a node's roots, or the missing-macro error.
  std::function<std::expected<std::string, std::string>(const ManifestNode&)> macros_text;
  // The context names a macro's SQL reads.
  std::function<std::vector<std::string>(const DbtMacro&)> macro_context_names;
};

// Returns the reason a node with hooks can't be fingerprinted, or nothing when there is none. The
// hooks' own text is searched first, then the project and package macros reachable from the node.
std::optional<std::string> hook_failure(const Manifest& manifest, const ManifestNode& node, const Lookups& lookups) {
  std::vector<std::string> hooks = hook_texts(node.config.raw);
  if (hooks.empty()) return std::nullopt;
  for (const Part& hook : hook_sources(hooks)) {
    std::vector<std::string> names = context_names_in(hook.second);
    if (!names.empty()) {
      return fmt::format("it has hooks, and {} read {} when it runs, which NUV can't see; it is always built", hook.first,
                         fmt::join(quoted_names(names), ", "));
    }
  }
  // dbt's own and the adapter's macros read the context by design and are the same for every
  // project on one dbt version, so they are neither inspected nor followed.
  std::string adapter_package = "dbt_" + manifest.adapter_type.value_or("");
  // The whole package name is compared: with adapter `postgres`, macros of `dbt_postgres` are
  // skipped while those of `dbt_utils` are still inspected.
  auto is_engine_macro = [&](std::string_view id) {
    std::string_view package = package_of(id);
    return package == "dbt" || package == adapter_package;
  };
  std::set<std::string_view> visited;
  std::vector<std::string_view> work(node.depends_on_macros.begin(), node.depends_on_macros.end());
  while (!work.empty()) {
    std::string_view id = work.back();
    work.pop_back();
    // Inserting before following the dependencies lets macros that call each other end the walk.
    if (is_engine_macro(id) || !visited.insert(id).second) continue;
    if (const DbtMacro* found = manifest.macros.find(id)) {
      for (const std::string& next : found->depends_on_macros) work.push_back(next);
    }
  }
  // The set is sorted by id, so the macro named in the message doesn't depend on the order of the
  // walk.
  for (std::string_view id : visited) {
    const DbtMacro* found = manifest.macros.find(id);
    // A missing macro is passed over here because the `macros` part, built next, fails with an
    // error that names it.
    if (found == nullptr) continue;
    std::vector<std::string> names = lookups.macro_context_names(*found);
    if (!names.empty()) {
      return fmt::format("it has hooks, and macro `{}` reads {} when it runs, which NUV can't see; it is always built",
                         id, fmt::join(quoted_names(names), ", "));
    }
  }
  return std::nullopt;
}

std::string contract_text(const ManifestNode& node) {
  std::string text;
  for (const auto& [column, data_type] : node.column_types) text += fmt::format("type {} {}\n", column, data_type);
  std::vector<std::string> lines = constraint_lines(node.constraints);
  // Sorted so that listing the same constraints in another order leaves the text the same. A node
  // with neither column types nor constraints gives an empty text, which is still hashed as a
  // part.
  std::sort(lines.begin(), lines.end());
  for (const std::string& line : lines) {
    text += line;
    text.push_back('\n');
  }
  return text;
}

Fingerprint from_parts(const Parts& parts) {
  // Parts are keyed by name, so each name must be pushed once: a second part of the same name
  // would replace the first.
  DigestMap components;
  for (Part& hashed : hashed_parts(parts)) components.insert_or_assign(std::move(hashed.first), std::move(hashed.second));
  return Fingerprint::from_digests(std::move(components));
}

std::expected<Fingerprint, std::string> fingerprint_with(const Manifest& manifest, const ManifestNode& node,
                                                         const Lookups& lookups) {
  // Hooks are judged before anything else, so their message wins when the node also lacks a config
  // or compiled code.
  if (std::optional<std::string> failure = hook_failure(manifest, node, lookups)) return std::unexpected(*failure);
  auto config = config_text(node);
  if (!config) return std::unexpected(config.error());
  auto macros = lookups.macros_text(node);
  if (!macros) return std::unexpected(macros.error());

  Parts parts;
  // The scheme text is a part of its own, so changing it changes each node's fingerprint and marks
  // older ones as different.
  push_part(parts, {"scheme", std::string(k_node_scheme)});
  push_part(parts, {"config", std::move(*config)});
  push_part(parts, {"macros", std::move(*macros)});
  push_part(parts, {"contract", contract_text(node)});
  push_part(parts, {"relation", node.relation_name.value_or("")});
  push_part(parts, {"engine", engine_text(manifest)});

  // Python nodes take the checksum path whatever their resource type, since the SQL normaliser
  // further down is meant for SQL text.
  const bool is_python = node.language.has_value() && *node.language == "python";
  const bool file_path = node.resource_type == ResourceType::Seed || node.resource_type == ResourceType::Source ||
                         node.resource_type == ResourceType::Test || node.resource_type == ResourceType::Other || is_python;
  auto checksum_part = [&]() -> std::expected<void, std::string> {
    // An empty checksum is refused like a missing one: hashing it would give nodes with unknown
    // content the same `file` digest.
    if (!node.checksum.has_value() || node.checksum->empty()) return std::unexpected(std::string(k_no_checksum));
    push_part(parts, {"file", *node.checksum});
    return {};
  };
  if (file_path) {
    if (auto file = checksum_part(); !file) return std::unexpected(file.error());
    // Python code needs both parts: the checksum stands for the source, and the compiled code is
    // hashed exactly as it is, without normalising.
    if (is_python) {
      if (!node.compiled_code.has_value() || is_blank(*node.compiled_code)) return std::unexpected(std::string(k_no_compiled));
      push_part(parts, {"compiled_code", *node.compiled_code});
    }
    return from_parts(parts);
  }

  // Blank compiled code is an error too, so a node that was never compiled can't match another one
  // by its empty text.
  if (!node.compiled_code.has_value() || is_blank(*node.compiled_code)) return std::unexpected(std::string(k_no_compiled));
  const std::string& compiled = *node.compiled_code;
  std::optional<std::string> normalized = normalize::normalize_sql(compiled);
  // When the SQL can't be normalised, the exact compiled text is hashed, so any edit to it then
  // counts as a change.
  push_part(parts, {"sql", normalized.has_value() ? std::move(*normalized) : compiled});
  // Unless the template is known to be pure, the checksum of the source is added as well, and a
  // node without one fails. Missing raw code is treated as not pure.
  if (!node.raw_code.has_value() || !normalize::jinja_is_pure(*node.raw_code)) {
    if (auto file = checksum_part(); !file) return std::unexpected(file.error());
  }
  Fingerprint result = from_parts(parts);
  // Digest of the exact compiled text, kept beside the components. It can differ while the `sql`
  // component stays equal, which shows an edit that normalising removed.
  result.cosmetic.insert_or_assign("sql", sha256_hex(compiled));
  return result;
}

std::vector<std::string> roots_of(const Manifest& manifest, const ManifestNode& node) {
  // Macros that no node names in its dependencies come first. An id listed twice does no harm, as
  // the closure is a set.
  std::vector<std::string> roots = implicit_macros(manifest.macros, node.materialized);
  roots.insert(roots.end(), node.depends_on_macros.begin(), node.depends_on_macros.end());
  return roots;
}

// The macro closure of a check: dbt's own and the adapter's macros (the built-in generic tests)
// are neither kept nor followed.
std::set<std::string> check_macro_closure(const Manifest& manifest, const std::vector<std::string>& roots) {
  // Without an adapter type the prefix is empty, and each id starts with an empty text; the test
  // for emptiness below keeps that from skipping all macros.
  std::string adapter_prefix = manifest.adapter_type.has_value() ? fmt::format("macro.dbt_{}.", *manifest.adapter_type) : "";
  std::set<std::string> visited;
  std::vector<std::string_view> work(roots.begin(), roots.end());
  while (!work.empty()) {
    std::string_view id = work.back();
    work.pop_back();
    // The closing dot matters: `macro.dbt.` does not match `macro.dbt_utils.star`, so package
    // macros stay in the closure.
    if (id.starts_with("macro.dbt.") || (!adapter_prefix.empty() && id.starts_with(adapter_prefix))) continue;
    if (!visited.emplace(id).second) continue;
    if (const DbtMacro* found = manifest.macros.find(id)) {
      for (const std::string& next : found->depends_on_macros) work.push_back(next);
    }
  }
  return visited;
}

std::string join_ids(const std::vector<std::string>& ids) {
  std::string joined;
  for (std::size_t at = 0; at < ids.size(); ++at) {
    if (at > 0) joined.push_back(',');
    joined += ids[at];
  }
  return joined;
}

// The text of one check, or nothing when it can't be described.
std::optional<std::string> data_test_text(const ManifestNode& test,
                                          const std::function<std::expected<std::string, std::string>(
                                              const std::vector<std::string>&)>& macros_text) {
  // A test without a usable config, or with a macro the manifest lacks, has no text, and that
  // leaves the node's whole checks digest empty.
  auto config = config_text(test);
  if (!config) return std::nullopt;
  auto macros = macros_text(test.depends_on_macros);
  if (!macros) return std::nullopt;
  std::string arguments = test.test.has_value() ? canonical_json(test.test->kwargs) : std::string();
  // Missing raw or compiled code becomes an empty field here, whereas a model without compiled
  // code gets an error. The order of the dependencies is part of the text.
  return fmt::format("config {}\nmacros {}\ncode {}\narguments {}\ndepends_on {}\ncompiled {}\n", *config, *macros,
                     test.raw_code.value_or(""), arguments, join_ids(test.depends_on_nodes), test.compiled_code.value_or(""));
}

std::string unit_test_text(const artifacts::DbtUnitTest& unit_test) {
  // Erasing a key needs an object, so a definition of another kind is written as it stands.
  if (!unit_test.raw.is_object()) return canonical_json(unit_test.raw);
  Value definition = unit_test.raw;
  // The creation time is dropped from a copy, so it can't change the digest of a definition that
  // is otherwise the same.
  definition.as_object()->erase("created_at");
  return canonical_json(definition);
}

std::string memo_key(const std::vector<std::string>& ids) {
  std::string key;
  for (const std::string& id : ids) {
    key += id;
    // The NUL after each id keeps lists apart: {"ab", "c"} and {"a", "bc"} would otherwise share a
    // key. The same ids in another order get a second entry with an equal value.
    key.push_back('\0');
  }
  return key;
}

}  // namespace

void canonical_json(const Value& value, std::string& out) { write_canonical(value, out); }

std::string canonical_json(const Value& value) {
  std::string out;
  write_canonical(value, out);
  return out;
}

std::expected<std::string, std::string> config_text(const ManifestNode& node) {
  if (!node.config.raw.is_object()) return std::unexpected(std::string(k_no_config));
  // Keys are erased from a copy because the node belongs to the manifest and must not change.
  Value copy = node.config.raw;
  for (std::string_view key : k_cosmetic_config_keys) copy.as_object()->erase(key);
  return canonical_json(copy);
}

std::set<std::string> macro_closure(const Manifest& manifest, const std::vector<std::string>& roots) {
  std::set<std::string> visited;
  std::vector<std::string_view> work(roots.begin(), roots.end());
  while (!work.empty()) {
    std::string_view id = work.back();
    work.pop_back();
    // An id is kept even when the manifest has no such macro, which lets `macro_digests` report
    // it. The visited set also ends cycles, and its sorted order makes the result independent of
    // the walk.
    if (!visited.emplace(id).second) continue;
    if (const DbtMacro* found = manifest.macros.find(id)) {
      for (const std::string& next : found->depends_on_macros) work.push_back(next);
    }
  }
  return visited;
}

std::expected<std::string, std::string> macro_digests(const Manifest& manifest, const std::set<std::string>& ids) {
  std::string text;
  for (const std::string& id : ids) {
    const DbtMacro* found = manifest.macros.find(id);
    if (found == nullptr) return std::unexpected(missing_macro(id));
    // One line for each macro, id then digest, in id order, so the text changes when a macro joins
    // or leaves the closure or its SQL changes. `memo_macro_digests` must write the same bytes.
    text += fmt::format("{} {}\n", id, sha256_hex(found->macro_sql));
  }
  return text;
}

bool overrides_naming_macro(std::string_view macro_id, std::optional<std::string_view> prefix) {
  std::string_view name = last_segment(macro_id);
  // Without a prefix just the naming suffixes count. An empty prefix differs from none: it would
  // match each macro.
  if (prefix.has_value() && name.starts_with(*prefix)) return true;
  return std::any_of(k_naming_suffixes.begin(), k_naming_suffixes.end(),
                     [&](std::string_view suffix) { return name.ends_with(suffix); });
}

// The ids are views of the map's keys and hold only as long as the map does.
std::vector<std::string_view> relation_macro_ids(const SortedMap<DbtMacro>& macros, std::optional<std::string_view> prefix) {
  std::vector<std::string_view> ids;
  for (const auto& [id, macro] : macros) {
    if (overrides_naming_macro(id, prefix)) ids.push_back(id);
  }
  return ids;
}

std::vector<std::string> implicit_macros(const SortedMap<DbtMacro>& macros, const std::optional<std::string>& materialized) {
  std::optional<std::string> prefix;
  // The closing underscore ends the name: for `view` the prefix is `materialization_view_`, which
  // does not match `materialization_viewer_default`. The package isn't looked at, so a match in
  // any package is included.
  if (materialized.has_value()) prefix = fmt::format("materialization_{}_", *materialized);
  std::vector<std::string> ids;
  for (std::string_view id : relation_macro_ids(macros, prefix)) ids.emplace_back(id);
  return ids;
}

std::vector<std::string> constraint_lines(const std::vector<artifacts::Constraint>& constraints) {
  std::vector<std::string> lines;
  lines.reserve(constraints.size());
  for (const artifacts::Constraint& constraint : constraints) {
    // Absent values leave empty fields: type `not_null` on column `id` gives `constraint not_null
    // [id] to= [] expr=`. Lines keep the order of the input; a caller that wants a stable order
    // must sort them.
    lines.push_back(fmt::format("constraint {} [{}] to={} [{}] expr={}", constraint.type, fmt::join(constraint.columns, ","),
                                constraint.to.value_or(""), fmt::join(constraint.to_columns, ","),
                                constraint.expression.value_or("")));
  }
  return lines;
}

Parts hook_sources(const std::vector<std::string>& hooks) {
  Parts sources;
  sources.reserve(hooks.size());
  // Each hook gets the same label, which `hook_failure` puts into its message as the thing that
  // reads the context.
  for (const std::string& hook : hooks) sources.emplace_back("its hooks", hook);
  return sources;
}

Parts hook_reads(const std::vector<std::string>& names) { return hook_sources(names); }

std::vector<std::string> quoted_names(const std::vector<std::string>& names) {
  std::vector<std::string> quoted;
  quoted.reserve(names.size());
  for (const std::string& name : names) quoted.push_back(fmt::format("`{}`", name));
  return quoted;
}

std::vector<std::string> owned_names(const std::set<std::string_view>& names) {
  return std::vector<std::string>(names.begin(), names.end());
}

Parts hashed_parts(const Parts& parts) {
  Parts hashed;
  hashed.reserve(parts.size());
  // Names stay readable and just the text is hashed, so two fingerprints can be compared part by
  // part.
  for (const Part& part : parts) hashed.emplace_back(part.first, sha256_hex(part.second));
  return hashed;
}

void push_part(Parts& parts, Part part) { parts.push_back(std::move(part)); }

std::vector<std::string> hook_texts(const Value& config) {
  std::vector<std::string> texts;
  if (!config.is_object()) return texts;
  auto take = [&](const Value& element) {
    // A hook is either plain SQL or an object with a `sql` string. An element of another shape
    // adds nothing.
    if (const auto* text = element.as_string()) {
      texts.push_back(*text);
    } else if (const Value* sql = element.find("sql"); sql != nullptr && sql->is_string()) {
      texts.push_back(*sql->as_string());
    }
  };
  for (std::string_view key : k_hook_keys) {
    const Value* hooks = config.find(key);
    if (hooks == nullptr) continue;
    // A key may hold a list of hooks or a single one; both end up as separate texts.
    if (const nuv_core::json::Array* items = hooks->as_array()) {
      for (const Value& item : *items) take(item);
    } else {
      take(*hooks);
    }
  }
  return texts;
}

// Plain text search for whole words, without parsing: `env_var('X')` gives `env_var` but not
// `var`, since the underscore before it joins them. A name inside a comment or a quoted string
// counts too.
std::vector<std::string> context_names_in(std::string_view text) {
  std::vector<std::string> found;
  for (std::string_view name : k_context_names) {
    for (std::size_t at = text.find(name); at != std::string_view::npos; at = text.find(name, at + 1)) {
      // Checking the position first keeps `start_of_previous` from being called at the start of
      // the text, where there is no character before.
      const bool joined_before = at > 0 && joins_words(text, start_of_previous(text, at));
      const bool joined_after = at + name.size() < text.size() && joins_words(text, at + name.size());
      if (!joined_before && !joined_after) {
        found.emplace_back(name);
        // One whole-word hit settles a name, so the result holds no duplicates.
        break;
      }
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

std::string engine_text(const Manifest& manifest) {
  // A missing value is written as `unknown`, so two manifests that both lack it compare as equal
  // here.
  return fmt::format("dbt {} / {}", manifest.dbt_version.value_or("unknown"), manifest.adapter_type.value_or("unknown"));
}

// Works out the closure and digests afresh on each call, which suits a single node; for many nodes
// the index shares that work. The lookups capture by reference and must not outlive this call.
std::expected<Fingerprint, std::string> fingerprint(const Manifest& manifest, const ManifestNode& node) {
  Lookups lookups{
      [&](const ManifestNode& of) { return macro_digests(manifest, macro_closure(manifest, roots_of(manifest, of))); },
      [](const DbtMacro& macro) { return context_names_in(macro.macro_sql); },
  };
  return fingerprint_with(manifest, node, lookups);
}

CheckIndex::CheckIndex(const Manifest& manifest) {
  std::unordered_map<std::string_view, std::vector<std::string_view>> by_node;
  auto add = [&](std::string_view check_id, const std::vector<std::string>& depends_on) {
    for (const std::string& node_id : depends_on) {
      std::vector<std::string_view>& checks = by_node[node_id];
      // A check that names the node twice is listed once; its entries are added together.
      if (checks.empty() || checks.back().data() != check_id.data()) checks.push_back(check_id);
    }
  };
  for (const ManifestNode& node : manifest.nodes) {
    if (node.resource_type == ResourceType::Test) add(node.unique_id, node.depends_on_nodes);
  }
  for (const artifacts::DbtUnitTest& unit_test : manifest.unit_tests) add(unit_test.unique_id, unit_test.depends_on_nodes);
  std::vector<std::pair<std::string, std::vector<std::string_view>>> pairs;
  pairs.reserve(by_node.size());
  for (auto& [node_id, checks] : by_node) pairs.emplace_back(std::string(node_id), std::move(checks));
  by_node_ = SortedMap<std::vector<std::string_view>>::from_pairs(std::move(pairs));
}

const std::vector<std::string_view>& CheckIndex::checking_ids(std::string_view node_id) const {
  const std::vector<std::string_view>* found = by_node_.find(node_id);
  // The reference points into the index, also for a node without checks, so it must not be kept
  // longer than the index.
  return found != nullptr ? *found : none_;
}

std::vector<std::string_view> checks_of(const CheckIndex& index, std::string_view node_id) {
  // Copied before sorting, because the index keeps checks in manifest order, data tests ahead of
  // unit tests.
  std::vector<std::string_view> ids = index.checking_ids(node_id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Lookup state behind the index. The fields above the mutex are filled while the index is built
// and just read afterwards, so they need no lock; the maps below it are touched under the lock.
struct FingerprintIndex::Memo {
  explicit Memo(const Manifest& manifest) : checks(manifest) {}

  CheckIndex checks;
  // Position i holds the digest of entry i of the macros, so the manifest's macros must not be
  // added to, removed or reordered while the index lives.
  std::vector<std::string> macro_sql_digests;  // by position in `manifest.macros`
  std::map<std::string, std::vector<std::string>, std::less<>> implicit_by_materialization;  // "" key: none
  // Used for nodes that have no materialization at all; these have the naming macros alone as
  // implicit ones.
  std::vector<std::string> implicit_without_materialization;
  std::unordered_map<std::string_view, const ManifestNode*> nodes_by_id;
  std::unordered_map<std::string_view, const artifacts::DbtUnitTest*> unit_tests_by_id;
  std::string engine;

  // Filled on demand; guarded by `mutex`. Values never change once stored.
  std::mutex mutex;
  // Errors are stored like results, so a missing macro is searched for once for each list of
  // roots.
  std::unordered_map<std::string, std::expected<std::string, std::string>> macros_by_roots;
  std::unordered_map<std::string, std::expected<std::string, std::string>> check_macros_by_roots;
  // An empty value is an answer as well: this check can't be described.
  std::unordered_map<std::string_view, std::optional<std::string>> check_part_digests;
  // The keys are views, so they must point to the manifest's own ids and not to text of a caller.
  std::unordered_map<std::string_view, std::vector<std::string>> context_names_by_macro;
};

namespace {

// Returns a copy of the stored value, or makes, stores and returns it. Callers need no lock and
// must not already hold this mutex.
template <class Map, class Key, class Make>
auto memoised(std::mutex& mutex, Map& map, const Key& key, Make make) -> typename Map::mapped_type {
  {
    std::lock_guard lock(mutex);
    if (auto found = map.find(key); found != map.end()) return found->second;
  }
  // Made without the lock because making one value can call this function again: the digest of a
  // check looks up its macros under the same mutex, which would otherwise deadlock. Two threads
  // may make the same value at once, so `make` must give equal results.
  typename Map::mapped_type value = make();
  std::lock_guard lock(mutex);
  // If another thread stored the key meanwhile, its equal value stays and this one is just
  // returned.
  map.emplace(key, value);
  return value;
}

}  // namespace

FingerprintIndex::FingerprintIndex(const Manifest& manifest) : manifest_(manifest), memo_(std::make_unique<Memo>(manifest)) {
  memo_->macro_sql_digests.reserve(manifest.macros.size());
  // Pushed in the order of the entries, which `memo_macro_digests` relies on to find a digest by
  // position.
  for (const auto& [id, macro] : manifest.macros) memo_->macro_sql_digests.push_back(sha256_hex(macro.macro_sql));
  memo_->implicit_without_materialization = implicit_macros(manifest.macros, std::nullopt);
  for (const ManifestNode& node : manifest.nodes) {
    memo_->nodes_by_id.emplace(node.unique_id, &node);
    // Finding the implicit macros scans all macros, so it is done once for each distinct
    // materialization instead of once for each node.
    if (node.materialized.has_value() && !memo_->implicit_by_materialization.contains(*node.materialized)) {
      memo_->implicit_by_materialization.emplace(*node.materialized, implicit_macros(manifest.macros, node.materialized));
    }
  }
  for (const artifacts::DbtUnitTest& unit_test : manifest.unit_tests) memo_->unit_tests_by_id.emplace(unit_test.unique_id, &unit_test);
  memo_->engine = engine_text(manifest);
}

// Defined here because destroying the owned `Memo` needs its complete type.
FingerprintIndex::~FingerprintIndex() = default;

const CheckIndex& FingerprintIndex::checks() const { return memo_->checks; }

namespace {

// `macro_digests` through the digests computed once per macro.
std::expected<std::string, std::string> memo_macro_digests(const Manifest& manifest, const std::vector<std::string>& digests,
                                                         const std::set<std::string>& ids) {
  std::string text;
  for (const std::string& id : ids) {
    // Binary search, which needs the entries sorted by id. It also gives the position at which the
    // digest is stored.
    auto found = std::lower_bound(manifest.macros.entries.begin(), manifest.macros.entries.end(), id,
                                  [](const auto& entry, const std::string& wanted) { return entry.first < wanted; });
    // The search returns the first entry not below the id, which may be a different macro, so
    // equality must still be tested.
    if (found == manifest.macros.entries.end() || found->first != id) return std::unexpected(missing_macro(id));
    text += id;
    text.push_back(' ');
    text += digests[static_cast<std::size_t>(found - manifest.macros.entries.begin())];
    text.push_back('\n');
  }
  return text;
}

}  // namespace

std::expected<Fingerprint, std::string> FingerprintIndex::fingerprint(const ManifestNode& node) const {
  // The method is const but fills the maps of the memo, which is why they are locked.
  Memo& memo = *memo_;
  Lookups lookups{
      [&](const ManifestNode& of) {
        // The leading `m` or `-` keeps a node without a materialization apart from one whose
        // materialization is an empty text. For `table` and one macro `a` the key is `mtable`,
        // NUL, `a`, NUL.
        std::string key = of.materialized.has_value() ? "m" + *of.materialized : "-";
        key.push_back('\0');
        key += memo_key(of.depends_on_macros);
        return memoised(memo.mutex, memo.macros_by_roots, key, [&]() {
          const std::vector<std::string>& implicit = of.materialized.has_value()
                                                         ? memo.implicit_by_materialization.at(*of.materialized)
                                                         : memo.implicit_without_materialization;
          std::vector<std::string> roots = implicit;
          roots.insert(roots.end(), of.depends_on_macros.begin(), of.depends_on_macros.end());
          return memo_macro_digests(manifest_, memo.macro_sql_digests, macro_closure(manifest_, roots));
        });
      },
      [&](const DbtMacro& macro) {
        const DbtMacro* in_manifest = manifest_.macros.find(macro.unique_id);
        // The stored key must view the manifest's own id, as the macro passed in might not live as
        // long as the index. A macro the manifest doesn't have is searched without being memoised.
        std::string_view key = in_manifest != nullptr ? std::string_view(in_manifest->unique_id) : std::string_view();
        if (key.empty()) return context_names_in(macro.macro_sql);
        return memoised(memo.mutex, memo.context_names_by_macro, key, [&]() { return context_names_in(macro.macro_sql); });
      },
  };
  // A node whose materialization the index has not seen (not one of the manifest's) still works.
  if (node.materialized.has_value() && !memo.implicit_by_materialization.contains(*node.materialized)) {
    // Qualified because the member of the same name hides the free function here.
    return fingerprint::fingerprint(manifest_, node);
  }
  return fingerprint_with(manifest_, node, lookups);
}

std::vector<std::string_view> FingerprintIndex::checks_of(std::string_view node_id) const {
  return fingerprint::checks_of(memo_->checks, node_id);
}

// Digest of the checks on a node, with one component for each check id. It is empty when the node
// has no checks and also when one of them can't be described, so an empty result doesn't tell the
// two apart.
std::optional<Fingerprint> FingerprintIndex::checks_digest(std::string_view node_id) const {
  std::vector<std::string_view> ids = checks_of(node_id);
  if (ids.empty()) return std::nullopt;
  Memo& memo = *memo_;
  auto check_macros = [&](const std::vector<std::string>& roots) {
    // Kept in a map of its own: the same roots give a different text for a node, whose closure
    // includes dbt's and the adapter's macros.
    return memoised(memo.mutex, memo.check_macros_by_roots, memo_key(roots), [&]() {
      return memo_macro_digests(manifest_, memo.macro_sql_digests, check_macro_closure(manifest_, roots));
    });
  };
  DigestMap components;
  components.emplace("scheme", sha256_hex(k_checks_scheme));
  // The macros of dbt and the adapter are left out of a check's closure, so a change of dbt
  // version or adapter shows here instead.
  components.emplace("engine", sha256_hex(memo.engine));
  for (std::string_view id : ids) {
    // A check that depends on several nodes is described and hashed once. The view is a lasting
    // key because the ids come from the index and point into the manifest.
    std::optional<std::string> digest = memoised(memo.mutex, memo.check_part_digests, id, [&]() -> std::optional<std::string> {
      if (auto node = memo.nodes_by_id.find(id); node != memo.nodes_by_id.end()) {
        std::optional<std::string> text = data_test_text(*node->second, check_macros);
        if (!text) return std::nullopt;
        return sha256_hex(*text);
      }
      if (auto unit_test = memo.unit_tests_by_id.find(id); unit_test != memo.unit_tests_by_id.end()) {
        return sha256_hex(unit_test_text(*unit_test->second));
      }
      return std::nullopt;
    });
    // Leaving the check out instead would give a digest that stays the same when that check
    // changes.
    if (!digest) return std::nullopt;
    components.insert_or_assign(std::string(id), std::move(*digest));
  }
  return Fingerprint::from_digests(std::move(components));
}

}  // namespace nuv_provider_dbt::fingerprint
