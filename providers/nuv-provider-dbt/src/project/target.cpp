#include <nuv_provider_dbt/project/target.hpp>

#include "util/json.hpp"
#include "util/trim.hpp"

#include <nuv_core/json/reader.hpp>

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

}  // namespace

std::expected<TargetIdentity, std::string> parse(std::string_view output) {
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
    std::string stripped = strip_credentials(*given);
    if (!stripped.empty()) location = std::move(stripped);
  }
  return TargetIdentity{.name = std::move(*name)}
      .with_profile(non_empty_text(*target, "profile"))
      .with_kind(non_empty_text(*target, "type"))
      .with_location(std::move(location))
      .with_location_digest(non_empty_text(*target, "location_digest"))
      .with_database(non_empty_text(*target, "database"));
}

std::string strip_credentials(std::string_view location) {
  // A password may hold any of '/', '?', '#', ';' and '@', but it ends before the last '@'.
  const std::size_t at_sign = location.rfind('@');
  const std::string_view tail = at_sign == std::string_view::npos ? location : location.substr(at_sign + 1);
  return std::string(tail.substr(0, tail.find_first_of("#;?")));
}

}  // namespace nuv_provider_dbt::target
