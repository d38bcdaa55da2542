/*
 * Turns the merged configuration table into a `Config`, then checks the two limits that a value's
 * type alone cannot express. Control goes from the root table to one function per section and on
 * to small decoders for strings, unsigned integers, enums and maps. Each level hands down the key
 * path it has reached, so a failure found deep inside already carries its full place, and each
 * caller passes that failure up unchanged. Tables are sorted maps, so the walk order, and with it
 * the failure reported first, does not depend on the order in which the keys were written. `check`
 * works on the decoded result and so has to come after `decode`.
 */
#include <nuv_config/decode.hpp>

#include "escape.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <limits>
#include <span>
#include <string_view>

namespace nuv_config {

namespace {

using Path = std::vector<std::string>;

// For a failure at a key the document does declare: the whole path counts as context. A bad width
// gives the key {output, width} and a context length of 2.
std::unexpected<DecodeFailure> fail(const Path& path, std::string message) {
  return std::unexpected(DecodeFailure{path, std::move(message), path.size()});
}

// Returns an extended copy, so the caller's path stays at the table while its loop goes on to
// sibling keys.
Path child(const Path& path, std::string_view key) {
  Path out = path;
  out.emplace_back(key);
  return out;
}

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_names(std::span<const std::string_view> names) {
  // The name lists passed in hold at least one entry; an empty one would come out as a bare "one
  // of ".
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t index = 0; index < names.size(); ++index) {
    if (index > 0) out += ", ";
    out += fmt::format("`{}`", names[index]);
  }
  return out;
}

// Takes the path of the table, not of the key, because it appends the key itself. The key is part
// of the reported path but not of the context: `colour` under `output` gives {output, colour} with
// a context length of 1.
std::unexpected<DecodeFailure> unknown_field(const Path& table_path, std::string_view key,
                                             std::span<const std::string_view> names) {
  return std::unexpected(DecodeFailure{child(table_path, key),
                                       fmt::format("unknown field `{}`, expected {}", key, expected_names(names)),
                                       table_path.size()});
}

// Builds the text from the kind found and the caller's wording: `true` given for the width reads
// "invalid type: boolean `true`, expected u16".
std::unexpected<DecodeFailure> wrong_type(const Path& path, const TomlValue& value, std::string_view what) {
  return fail(path, fmt::format("invalid type: {}, expected {}", describe_found(value), what));
}

[[nodiscard]] std::expected<std::string, DecodeFailure> decode_string(const TomlValue& value, const Path& path) {
  if (const std::string* text = value.as_string()) return *text;
  return wrong_type(path, value, "a string");
}

// Accepts only TOML integers, so the float 80.0 is a wrong type and is not converted. `what` is
// the type name shown in the message and must be kept in step with `Unsigned` by the caller.
template <typename Unsigned>
[[nodiscard]] std::expected<Unsigned, DecodeFailure> decode_unsigned(const TomlValue& value, const Path& path,
                                                                     std::string_view what) {
  const std::int64_t* number = value.as_integer();
  if (number == nullptr) return wrong_type(path, value, what);
  // The sign is tested before the cast, so only non-negative numbers are compared with the limit.
  // For a 16-bit target 65535 passes, while 65536 fails with "invalid value: integer `65536`,
  // expected u16".
  if (*number < 0 || static_cast<std::uint64_t>(*number) > std::numeric_limits<Unsigned>::max()) {
    return fail(path, fmt::format("invalid value: integer `{}`, expected {}", *number, what));
  }
  return static_cast<Unsigned>(*number);
}

// The position of the matching name is cast straight to the enumerator, so `names` must list the
// words in the enum's declaration order, with values counting up from 0. "json" stands at index 2
// and becomes `OutputFormat::Json`. The comparison is exact: "JSON" is an unknown variant.
template <typename Enum, std::size_t Count>
[[nodiscard]] std::expected<Enum, DecodeFailure> decode_enum(const TomlValue& value, const Path& path,
                                                             const std::array<std::string_view, Count>& names) {
  const std::string* text = value.as_string();
  if (text == nullptr) {
    // These two texts are fixed and do not describe the value found: an integer, a boolean or an
    // array all give the "unit variant" wording, and only a table gives "map".
    if (value.is_table()) return fail(path, "invalid type: map, expected string only");
    return fail(path, "invalid type: unit variant, expected string only");
  }
  for (std::size_t index = 0; index < Count; ++index) {
    if (*text == names[index]) return static_cast<Enum>(index);
  }
  return fail(path, fmt::format("unknown variant `{}`, expected {}", *text, expected_names(names)));
}

// A table member: only a table is taken. The document refuses an array or a date-time here
// too, rather than reading an array's elements into the members by position.
[[nodiscard]] std::expected<const TomlTable*, DecodeFailure> expect_table(const TomlValue& value, const Path& path,
                                                                          std::string_view what) {
  // The pointer refers into `value` and owns nothing, so it must not outlive it. Callers write
  // `**table`: once for the expected, once for the pointer.
  if (const TomlTable* table = value.as_table()) return table;
  return wrong_type(path, value, what);
}

// These key lists only feed the "unknown field" messages, in the order given here. Which keys are
// accepted is decided by the comparisons in the decoders below, so a new key has to be added in
// both places.
constexpr std::array<std::string_view, 8> k_root_keys = {"version", "default_profile", "project",   "output",
                                                         "log",     "state",           "providers", "policy"};
constexpr std::array<std::string_view, 1> k_project_keys = {"name"};
constexpr std::array<std::string_view, 3> k_output_keys = {"format", "color", "width"};
constexpr std::array<std::string_view, 1> k_log_keys = {"level"};
constexpr std::array<std::string_view, 2> k_state_keys = {"db", "environment"};
constexpr std::array<std::string_view, 2> k_provider_keys = {"kind", "settings"};
constexpr std::array<std::string_view, 1> k_policy_keys = {"rules"};
// Unlike the key lists, these three drive the decoding through `decode_enum`: reordering one
// changes which enumerator a word yields. The words must also stay equal to those `to_string`
// returns for the same enumerators.
constexpr std::array<std::string_view, 3> k_format_names = {"human", "plain", "json"};
constexpr std::array<std::string_view, 3> k_color_names = {"auto", "always", "never"};
constexpr std::array<std::string_view, 6> k_level_names = {"off", "error", "warn", "info", "debug", "trace"};

[[nodiscard]] std::expected<ProjectConfig, DecodeFailure> decode_project(const TomlValue& value, const Path& path) {
  auto table = expect_table(value, path, "struct ProjectConfig");
  if (!table) return std::unexpected(table.error());
  ProjectConfig out;
  for (const auto& [key, entry] : **table) {
    // Keys arrive in byte order, so with both `colour` and a non-string `name` present, `colour`
    // is the one reported.
    if (key != "name") return unknown_field(path, key, k_project_keys);
    auto name = decode_string(entry, child(path, key));
    if (!name) return std::unexpected(name.error());
    out.name = std::move(*name);
  }
  return out;
}

[[nodiscard]] std::expected<OutputConfig, DecodeFailure> decode_output(const TomlValue& value, const Path& path) {
  auto table = expect_table(value, path, "struct OutputConfig");
  if (!table) return std::unexpected(table.error());
  OutputConfig out;
  for (const auto& [key, entry] : **table) {
    const Path entry_path = child(path, key);
    if (key == "format") {
      auto format = decode_enum<OutputFormat>(entry, entry_path, k_format_names);
      if (!format) return std::unexpected(format.error());
      out.format = *format;
    } else if (key == "color") {
      auto color = decode_enum<ColorMode>(entry, entry_path, k_color_names);
      if (!color) return std::unexpected(color.error());
      out.color = *color;
    } else if (key == "width") {
      // Only the 16-bit range is enforced here: 70000 fails, but 5 decodes and is refused later by
      // `check`.
      auto width = decode_unsigned<std::uint16_t>(entry, entry_path, "u16");
      if (!width) return std::unexpected(width.error());
      out.width = *width;
    } else {
      // Passes `path` rather than `entry_path`, which already ends in the key and would make it
      // appear twice.
      return unknown_field(path, key, k_output_keys);
    }
  }
  return out;
}

[[nodiscard]] std::expected<LogConfig, DecodeFailure> decode_log(const TomlValue& value, const Path& path) {
  auto table = expect_table(value, path, "struct LogConfig");
  if (!table) return std::unexpected(table.error());
  LogConfig out;
  for (const auto& [key, entry] : **table) {
    if (key != "level") return unknown_field(path, key, k_log_keys);
    auto level = decode_enum<LogLevel>(entry, child(path, key), k_level_names);
    if (!level) return std::unexpected(level.error());
    out.level = *level;
  }
  return out;
}

[[nodiscard]] std::expected<StateConfig, DecodeFailure> decode_state(const TomlValue& value, const Path& path) {
  auto table = expect_table(value, path, "struct StateConfig");
  if (!table) return std::unexpected(table.error());
  StateConfig out;
  for (const auto& [key, entry] : **table) {
    // Picks the destination first so that both keys share one decoding step. An unknown key
    // returns before the pointer is used, so it is set whenever it is dereferenced.
    std::optional<std::string>* member = nullptr;
    if (key == "db") {
      member = &out.db;
    } else if (key == "environment") {
      member = &out.environment;
    } else {
      return unknown_field(path, key, k_state_keys);
    }
    auto text = decode_string(entry, child(path, key));
    if (!text) return std::unexpected(text.error());
    *member = std::move(*text);
  }
  return out;
}

// Copies the table as it is, without looking at its keys or values, so unknown names inside
// `settings` or `rules` are not refused here.
[[nodiscard]] std::expected<TomlTable, DecodeFailure> decode_map(const TomlValue& value, const Path& path) {
  if (const TomlTable* table = value.as_table()) return *table;
  return wrong_type(path, value, "a map");
}

[[nodiscard]] std::expected<ProviderConfig, DecodeFailure> decode_provider(const TomlValue& value, const Path& path) {
  auto table = expect_table(value, path, "struct ProviderConfig");
  if (!table) return std::unexpected(table.error());
  ProviderConfig out;
  // A separate flag is needed because `kind` is a plain string: `kind = ""` is accepted, so an
  // empty member cannot stand for a missing key.
  bool has_kind = false;
  for (const auto& [key, entry] : **table) {
    const Path entry_path = child(path, key);
    if (key == "kind") {
      auto kind = decode_string(entry, entry_path);
      if (!kind) return std::unexpected(kind.error());
      out.kind = std::move(*kind);
      has_kind = true;
    } else if (key == "settings") {
      auto settings = decode_map(entry, entry_path);
      if (!settings) return std::unexpected(settings.error());
      out.settings = std::move(*settings);
    } else {
      return unknown_field(path, key, k_provider_keys);
    }
  }
  // Tested after the loop, so a wrong key or value inside the provider is reported before the
  // missing `kind`. The path ends at the provider's name, since there is no `kind` entry to point
  // to.
  if (!has_kind) return fail(path, "missing field `kind`");
  return out;
}

[[nodiscard]] std::expected<std::map<std::string, ProviderConfig>, DecodeFailure> decode_providers(
    const TomlValue& value, const Path& path) {
  const TomlTable* table = value.as_table();
  if (table == nullptr) return wrong_type(path, value, "a map");
  std::map<std::string, ProviderConfig> out;
  for (const auto& [name, entry] : *table) {
    // Provider names are free, so there is no unknown-field case at this level; the name becomes a
    // path segment, as in {providers, wh, kind}.
    auto provider = decode_provider(entry, child(path, name));
    if (!provider) return std::unexpected(provider.error());
    out.emplace(name, std::move(*provider));
  }
  return out;
}

[[nodiscard]] std::expected<PolicyConfig, DecodeFailure> decode_policy(const TomlValue& value, const Path& path) {
  auto table = expect_table(value, path, "struct PolicyConfig");
  if (!table) return std::unexpected(table.error());
  PolicyConfig out;
  for (const auto& [key, entry] : **table) {
    // An empty `policy` table is accepted and leaves the rules empty.
    if (key != "rules") return unknown_field(path, key, k_policy_keys);
    auto rules = decode_map(entry, child(path, key));
    if (!rules) return std::unexpected(rules.error());
    out.rules = std::move(*rules);
  }
  return out;
}

// Decodes one root entry into its member of `config`.
[[nodiscard]] std::expected<void, DecodeFailure> decode_root_entry(Config& config, const std::string& key,
                                                                   const TomlValue& entry) {
  // A path of one segment, which the section decoders extend.
  const Path path{key};
  if (key == "version") {
    auto version = decode_unsigned<std::uint32_t>(entry, path, "u32");
    if (!version) return std::unexpected(version.error());
    config.version = *version;
  } else if (key == "default_profile") {
    auto name = decode_string(entry, path);
    if (!name) return std::unexpected(name.error());
    config.default_profile = std::move(*name);
  } else if (key == "project") {
    auto project = decode_project(entry, path);
    if (!project) return std::unexpected(project.error());
    config.project = std::move(*project);
  } else if (key == "output") {
    auto output = decode_output(entry, path);
    if (!output) return std::unexpected(output.error());
    config.output = *output;
  } else if (key == "log") {
    auto log = decode_log(entry, path);
    if (!log) return std::unexpected(log.error());
    config.log = *log;
  } else if (key == "state") {
    auto state = decode_state(entry, path);
    if (!state) return std::unexpected(state.error());
    config.state = std::move(*state);
  } else if (key == "providers") {
    auto providers = decode_providers(entry, path);
    if (!providers) return std::unexpected(providers.error());
    config.providers = std::move(*providers);
  } else if (key == "policy") {
    auto policy = decode_policy(entry, path);
    if (!policy) return std::unexpected(policy.error());
    config.policy = std::move(*policy);
  } else {
    // The empty path stands for the root table: the reported key is just the unknown name, with a
    // context length of 0.
    return unknown_field({}, key, k_root_keys);
  }
  return {};
}

// Keeps a float recognisable as one in messages: a whole number formatted as "80" becomes "80.0",
// while a text with a point or an exponent is left alone.
std::string float_found(double number) {
  if (std::isnan(number)) return "NaN";
  std::string text = fmt::format("{}", number);
  // The finiteness test keeps an infinity from becoming "inf.0".
  if (std::isfinite(number) && text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

std::string describe_found(const TomlValue& value) {
  // `kind()` is the index of the value's variant, so within each case the matching view is
  // non-null and can be dereferenced.
  switch (value.kind()) {
    case TomlKind::String:
      return "string " + debug_quoted(*value.as_string());
    case TomlKind::Integer:
      return fmt::format("integer `{}`", *value.as_integer());
    case TomlKind::Float:
      return fmt::format("floating point `{}`", float_found(*value.as_float()));
    case TomlKind::Boolean:
      return fmt::format("boolean `{}`", *value.as_boolean());
    case TomlKind::DateTime:
      return "date-time " + debug_quoted(to_string(*value.as_date_time()));
    case TomlKind::Array:
      return "sequence";
    case TomlKind::Table:
      return "map";
  }
  return "map";
}

std::expected<Config, DecodeFailure> decode(const TomlTable& table) {
  // Keys missing from the table leave their members as constructed here: optionals absent, maps
  // empty. An empty table therefore decodes successfully.
  Config config;
  for (const auto& [key, entry] : table) {
    // On a failure the partly filled `config` is dropped. If both `log` and `output` are wrong,
    // `log` is reported, as it sorts first.
    auto decoded = decode_root_entry(config, key, entry);
    if (!decoded) return std::unexpected(decoded.error());
  }
  return config;
}

std::expected<void, DecodeFailure> check(const Config& config) {
  // An absent version passes; any number other than 1, including 0, is refused.
  if (config.version && *config.version != 1) {
    return std::unexpected(
        DecodeFailure{{"version"},
                      fmt::format("unsupported configuration version {}; this build reads version 1", *config.version),
                      1});
  }
  // An absent width is skipped, 20 passes and 19 fails. The context length of 2 is written by hand
  // and must match the number of segments in the key beside it.
  if (config.output.width && *config.output.width < 20) {
    return std::unexpected(DecodeFailure{
        {"output", "width"}, fmt::format("width {} is below the minimum of 20", *config.output.width), 2});
  }
  return {};
}

}  // namespace nuv_config
