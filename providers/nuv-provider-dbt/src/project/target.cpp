#include <nuv_provider_dbt/project/target.hpp>

#include "util/json.hpp"
#include "util/trim.hpp"

#include <nuv_core/json/reader.hpp>

#include <re2/re2.h>
#include <boost/url/authority_view.hpp>

#include <optional>

namespace nuv_provider_dbt::target {
namespace {

using nuv_core::json::Value;
using nuv_core::state::TargetIdentity;

const Value* at_pointer(const Value& root, std::string_view first, std::string_view second) {
  const Value* parent = root.find(first);
  return parent != nullptr ? parent->find(second) : nullptr;
}

std::optional<std::string> non_empty_text(const Value& object, std::string_view key) {
  const Value* member = object.find(key);
  if (member == nullptr || !member->is_string() || member->as_string()->empty()) return std::nullopt;
  return *member->as_string();
}

// The compiled text of the first CompiledNode line, or nothing when that line has none (or
// there is no such line).
std::optional<std::string> first_compiled(std::string_view output) {
  while (!output.empty()) {
    std::size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto value = parse_json(line);
    if (!value) continue;
    const Value* name = at_pointer(*value, "info", "name");
    if (name == nullptr || name->as_string() == nullptr || *name->as_string() != "CompiledNode") continue;
    const Value* compiled = at_pointer(*value, "data", "compiled");
    if (compiled == nullptr || !compiled->is_string()) return std::nullopt;
    return *compiled->as_string();
  }
  return std::nullopt;
}

// Where the first credential parameter starts, or the text's end.
std::size_t credentials_start(std::string_view text) {
  static const RE2 k_pattern{std::string(k_credential_parameter)};  // immutable once built
  re2::StringPiece found;
  if (!k_pattern.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, &found, 1)) {
    return text.size();
  }
  return static_cast<std::size_t>(found.data() - text.data());
}

// The length of the URL's "scheme://", or 0 when the text isn't a URL.
std::size_t url_start_length(std::string_view text) {
  static const RE2 k_pattern{std::string(k_url_start)};  // immutable once built
  re2::StringPiece found;
  if (!k_pattern.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::ANCHOR_START, &found, 1)) {
    return 0;
  }
  return found.size();
}

// Whether the text is an authority a URL parser reads (a host, or a bracketed address, and a
// port of digits), with no user part.
bool valid_authority(std::string_view authority) {
  auto parsed = boost::urls::parse_authority(authority);
  return parsed && !parsed->has_userinfo();
}

// Scheme, host, port and path of a URL without credential parameters. Its user part ends at the
// last '@' before the query: libpq reads the authority up to the first '/', so a password may hold
// '?' or '#', and a base64 password may hold '/' too. An '@' only in the query or fragment belongs
// to them, unless what the parser takes for the authority then isn't one (a password holding '/'
// and '?' or '#').
std::string url_location(std::string_view url, std::size_t scheme_length) {
  const std::string_view scheme = url.substr(0, scheme_length);
  std::string_view rest = url.substr(scheme_length);
  const std::size_t slash = rest.find('/');
  const std::size_t query = slash == std::string_view::npos ? slash : rest.find_first_of("?#", slash);
  std::size_t at = rest.substr(0, query).rfind('@');
  if (at == std::string_view::npos && rest.find('@') != std::string_view::npos &&
      !valid_authority(rest.substr(0, rest.find_first_of("/?#")))) {
    at = rest.rfind('@');
  }
  if (at != std::string_view::npos) rest.remove_prefix(at + 1);
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.empty()) return {};
  return std::string(scheme) + std::string(rest);
}

}  // namespace

std::string strip_credentials(std::string_view location, LocationKind kind) {
  const std::string_view kept = location.substr(0, credentials_start(location));
  if (const std::size_t scheme = url_start_length(kept); scheme > 0) return url_location(kept, scheme);
  if (kind == LocationKind::File) return std::string(kept);
  // A password may hold any of '/', '?', '#', ';' and '@', but it ends before the last '@'.
  const std::size_t at_sign = kept.rfind('@');
  const std::string_view tail = at_sign == std::string_view::npos ? kept : kept.substr(at_sign + 1);
  return std::string(tail.substr(0, tail.find_first_of("#;?")));
}

namespace {

// A file location as it names the file: a relative path joined onto the directory dbt ran in. A
// name with a scheme of its own (duckdb's `md:` and `s3:`) or `:memory:` is no path of this host.
std::string file_location(std::string_view given, const std::filesystem::path& working_dir) {
  static const RE2 k_own_scheme("^[A-Za-z][A-Za-z0-9+.-]+:");  // immutable once built
  std::string stripped = strip_credentials(given, LocationKind::File);
  const std::filesystem::path path(stripped);
  if (stripped.empty() || path.is_absolute() || working_dir.empty() || stripped.front() == ':' ||
      RE2::PartialMatch(stripped, k_own_scheme) || url_start_length(stripped) > 0) {
    return stripped;
  }
  return (working_dir / path).lexically_normal().string();
}

bool is_true(const Value& object, std::string_view key) {
  const Value* member = object.find(key);
  return member != nullptr && member->as_bool() == std::optional<bool>(true);
}

}  // namespace

std::expected<TargetIdentity, std::string> parse(std::string_view output, const std::filesystem::path& working_dir) {
  std::optional<std::string> compiled = first_compiled(output);
  if (!compiled) return std::unexpected(std::string("dbt printed no compiled query"));
  auto target = parse_json(trim(*compiled));
  if (!target) return std::unexpected("unreadable target: " + nuv_core::json::to_string(target.error()));
  const Value* marker = target->find("nuv_target");
  if (marker == nullptr || !marker->is_integer() || marker->as_uint() != std::optional<std::uint64_t>(1)) {
    return std::unexpected(std::string("the compiled query isn't NUV's target check"));
  }
  std::optional<std::string> name = non_empty_text(*target, "name");
  if (!name) return std::unexpected(std::string("dbt's target has no name"));
  std::optional<std::string> location;
  if (std::optional<std::string> given = non_empty_text(*target, "location")) {
    std::string stripped =
        is_true(*target, "location_is_path") ? file_location(*given, working_dir) : strip_credentials(*given);
    if (!stripped.empty()) location = std::move(stripped);
  }
  return TargetIdentity{.name = std::move(*name)}
      .with_profile(non_empty_text(*target, "profile"))
      .with_kind(non_empty_text(*target, "type"))
      .with_location(std::move(location))
      .with_location_digest(non_empty_text(*target, "location_digest"))
      .with_database(non_empty_text(*target, "database"));
}

}  // namespace nuv_provider_dbt::target
