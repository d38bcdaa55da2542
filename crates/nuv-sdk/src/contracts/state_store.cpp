/*
 * Checks and names what a state store holds: scope names, problems found in a store, and whether a
 * snapshot's schema version can be read. StateScope::create joins a project and an environment
 * into one text after check_name has passed both. StoreCheck::create sorts its lists so that
 * reports of the same findings come out alike. Faults are returned as values, not thrown.
 */
#include <nuv_sdk/contracts/state_store.hpp>

#include <nuv_core/text/escape.hpp>
#include <nuv_core/text/utf8.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace nuv_sdk::contracts::state_store {

namespace {

bool is_control(char32_t code_point) {
  return code_point < 32 || (code_point >= 127 && code_point <= 159);
}

// Checks decoded code points, not bytes: É is stored as the bytes 195 and 137, and 137 alone would
// look like a control character.
bool has_forbidden(std::string_view name) {
  for (std::size_t offset = 0; offset < name.size();) {
    const std::size_t length = nuv_core::text::valid_sequence_length(name.substr(offset));
    if (length > 0) {
      const char32_t code_point = nuv_core::text::decode_sequence(name.substr(offset, length));
      if (code_point == '/' || is_control(code_point)) return true;
    }
    // A byte that starts no valid sequence is stepped over alone, so a `/` right after it is still
    // found; the step is never 0, so the loop ends.
    offset += length == 0 ? 1 : length;
  }
  return false;
}

// Returns the fault's message, or nothing when the name is fine.
std::optional<std::string> check_name(std::string_view word, std::string_view name) {
  if (name.empty()) return fmt::format("the {} name must not be empty", word);
  if (has_forbidden(name)) {
    return fmt::format("the {} name `{}` must not contain `/` or control characters", word, escape_name(name));
  }
  return std::nullopt;
}

}  // namespace

std::string escape_name(std::string_view name) {
  return nuv_core::text::escape(name, "'\"");
}

// Because neither name may hold a `/`, the one in the text marks the split: otherwise `a/b` with
// `c` and `a` with `b/c` would give the same scope. The limit counts bytes with the slash, so
// names of 7 and 4 bytes take 12.
std::expected<StateScope, std::string> StateScope::create(std::string_view project, std::string_view environment) {
  if (auto fault = check_name("project", project)) return std::unexpected(std::move(*fault));
  if (auto fault = check_name("environment", environment)) return std::unexpected(std::move(*fault));
  if (project.size() + 1 + environment.size() > k_max_bytes) {
    return std::unexpected(fmt::format("a state scope is at most {} bytes", k_max_bytes));
  }
  std::string text;
  text.reserve(project.size() + 1 + environment.size());
  text.append(project).append("/").append(environment);
  return StateScope(std::move(text));
}

std::string_view to_string(StoreProblemKind kind) {
  switch (kind) {
    case StoreProblemKind::Damaged:
      return "damaged";
    case StoreProblemKind::NewerSchema:
      return "newer_schema";
    case StoreProblemKind::UnreadableSnapshot:
      return "unreadable_snapshot";
    case StoreProblemKind::InconsistentSnapshot:
      return "inconsistent_snapshot";
    case StoreProblemKind::DanglingHead:
      return "dangling_head";
    case StoreProblemKind::BrokenChain:
      return "broken_chain";
  }
  return "damaged";
}

StoreCheck StoreCheck::create(std::vector<ScopeSummary> scopes, std::vector<StoreProblem> problems,
                              std::optional<std::uint32_t> schema_version, std::uint32_t latest_version) {
  // std::string compares through char_traits<char>, which orders bytes as unsigned values.
  std::stable_sort(scopes.begin(), scopes.end(),
                   [](const ScopeSummary& left, const ScopeSummary& right) { return left.scope < right.scope; });
  // Problems are grouped by kind in the enum's numeric order, then by detail; reordering the
  // enumerators would change the report's order.
  std::stable_sort(problems.begin(), problems.end(), [](const StoreProblem& left, const StoreProblem& right) {
    if (left.kind != right.kind) return left.kind < right.kind;
    return left.detail < right.detail;
  });
  return StoreCheck{std::move(scopes), std::move(problems), schema_version, latest_version};
}

void write_json(nuv_core::json::Writer& out, const ScopeSummary& summary) {
  out.begin_object();
  out.key("scope").string(summary.scope);
  out.key("head");
  // A scope without a head gets null, so the key is always there.
  if (summary.head) {
    out.unsigned_integer(summary.head->value);
  } else {
    out.null();
  }
  out.key("snapshots").unsigned_integer(summary.snapshots);
  out.end_object();
}

void write_json(nuv_core::json::Writer& out, const StoreProblem& problem) {
  out.begin_object();
  out.key("kind").string(to_string(problem.kind));
  out.key("detail").string(problem.detail);
  out.end_object();
}

// The major version must match exactly and the minor may be at most the readable one: a reader of
// 2.3 takes 2.0 to 2.3 and refuses 2.4 and 3.0.
std::expected<void, ProviderError> check_readable(const StateSnapshot& snapshot) {
  const nuv_core::SchemaVersion& version = snapshot.schema_version;
  if (version.major == k_readable_major && version.minor <= k_readable_minor) return {};
  return std::unexpected(ProviderError::failed(
      fmt::format("the stored state is schema version {}.{}, which this NUV (reads {}.{}) can't read; upgrade NUV",
                  version.major, version.minor, k_readable_major, k_readable_minor)));
}

}  // namespace nuv_sdk::contracts::state_store
