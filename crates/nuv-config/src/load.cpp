/*
 * Builds the effective configuration from layers of settings and keeps track of where each value
 * came from. `load` records file values, then the selected profile, then `NUV__` environment
 * overrides, then flags; each record gets a rising sequence number, and the highest number wins.
 * Credentials are checked over everything recorded, after which `live_paths` picks the winning
 * paths, `merge` rebuilds one table from them, and that table is decoded and checked. The settings
 * and live paths stay in `Loaded`, where `blame` uses them to name the layer behind a failure and
 * `effective` and `replaced` answer queries.
 */
#include <nuv_config/load.hpp>

#include <nuv_config/decode.hpp>
#include <nuv_config/secret.hpp>

#include "toml_reader.hpp"

#include <nuv_core/redact/quoted.hpp>

#include <algorithm>
#include <array>
#include <string_view>

namespace nuv_config::load {

namespace {

using source::Source;

constexpr std::string_view k_default_profile_message =
    "default_profile can only be set at the top level of a configuration file; use --profile or NUV_PROFILE to "
    "choose a profile instead";

std::unexpected<error::ConfigError> invalid(const KeyPath& key, std::string message, Source source) {
  return std::unexpected(
      error::ConfigError{error::Invalid{error::display_key(key), std::move(message), std::move(source)}});
}

// Compares the first `length` segments only, and fails when either path is shorter than that. A
// length of 0 matches any pair.
bool starts_with(const KeyPath& path, const KeyPath& prefix, std::size_t length) {
  if (path.size() < length || prefix.size() < length) return false;
  return std::equal(prefix.begin(), prefix.begin() + static_cast<std::ptrdiff_t>(length), path.begin());
}

// Settings are appended, not overwritten, so each key's list is in ascending `seq` order and
// `back()` is its latest value. The numbers are unique across all keys, which lets `live_paths`
// compare a key with its ancestors and descendants.
struct Recorder {
  SettingMap settings;
  std::uint64_t next_seq = 0;

  void record(KeyPath key, TomlValue value, Source source) {
    settings[std::move(key)].push_back(Setting{std::move(source), std::move(value), next_seq});
    ++next_seq;
  }
};

// A table whose only key is exactly `secret` is a secret reference, recorded whole.
bool is_reference(const TomlValue& value) {
  const TomlTable* table = value.as_table();
  return table != nullptr && table->size() == 1 && table->begin()->first == "secret";
}

// `value` points into the table given to `leaves_of`, so that table must outlive the leaf and stay
// unchanged.
struct Leaf {
  KeyPath key;
  const TomlValue* value;
};

// The leaves of a table in key order: every value that is not a table, plus secret
// references; other tables are descended into, so an empty table yields nothing.
std::vector<Leaf> leaves_of(const TomlTable& table) {
  struct Frame {
    const TomlTable* table;
    TomlTable::const_iterator next;
  };
  std::vector<Leaf> leaves;
  std::vector<Frame> stack{{&table, table.begin()}};
  KeyPath path;  // one segment per frame below the root
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.table->end()) {
      stack.pop_back();
      if (!stack.empty()) path.pop_back();
      continue;
    }
    const auto& [key, value] = *frame.next;
    // Advance before descending, so the walk resumes after this entry. The push below may also
    // reallocate the stack and leave `frame` dangling; `key` and `value` refer to the table's own
    // entry and are not affected.
    ++frame.next;
    if (const TomlTable* nested = value.as_table(); nested != nullptr && !is_reference(value)) {
      path.push_back(key);
      stack.push_back(Frame{nested, nested->begin()});
      continue;
    }
    KeyPath leaf_key = path;
    leaf_key.push_back(key);
    leaves.push_back(Leaf{std::move(leaf_key), &value});
  }
  return leaves;
}

// `read_files` supplies the files in the order user, project, local, so a local value beats the
// others. It has already taken `profiles` out of each table, so profile contents are not recorded
// as ordinary settings.
void record_files(Recorder& recorder, const std::vector<ParsedFile>& parsed) {
  for (const ParsedFile& file : parsed) {
    for (Leaf& leaf : leaves_of(file.table)) {
      recorder.record(std::move(leaf.key), *leaf.value, Source{source::File{file.kind, file.path}});
    }
  }
}

// Precedence is the `--profile` input, then the first non-empty `NUV_PROFILE`, then
// `default_profile` from the last file that sets it. A `default_profile` that is not a string
// selects nothing here.
std::optional<SelectedProfile> select_profile(const Inputs& inputs, const SettingMap& settings) {
  if (inputs.profile) return SelectedProfile{*inputs.profile, "--profile"};
  for (const auto& [name, value] : inputs.env) {
    if (name == "NUV_PROFILE" && !value.empty()) return SelectedProfile{value, "NUV_PROFILE"};
  }
  if (const auto found = settings.find(KeyPath{"default_profile"}); found != settings.end()) {
    if (const std::string* name = found->second.back().value.as_string())
      return SelectedProfile{*name, "default_profile"};
  }
  return std::nullopt;
}

// A profile may be spread over several files, and each part is recorded in file order. All of it
// comes after the plain file settings, so a profile value from the user file still beats a plain
// value from the local file.
[[nodiscard]] std::expected<void, error::ConfigError> record_profile(Recorder& recorder,
                                                                     const std::vector<ParsedFile>& parsed,
                                                                     const SelectedProfile& profile) {
  bool defined = false;
  for (const ParsedFile& file : parsed) {
    if (!file.profiles) continue;
    const auto entry = file.profiles->find(profile.name);
    if (entry == file.profiles->end()) continue;
    defined = true;
    const TomlTable* table = entry->second.as_table();
    if (table == nullptr) {
      return invalid({"profiles", profile.name}, "a profile must be a table",
                     Source{source::File{file.kind, file.path}});
    }
    const Source from{source::Profile{profile.name, file.kind, file.path}};
    for (Leaf& leaf : leaves_of(*table)) {
      // The profile has been chosen by now, so a `default_profile` inside it could have no effect;
      // it is refused instead of being ignored.
      if (leaf.key.front() == "default_profile") return invalid(leaf.key, std::string(k_default_profile_message), from);
      recorder.record(std::move(leaf.key), *leaf.value, from);
    }
  }
  if (defined) return {};
  std::vector<std::string> names;
  for (const ParsedFile& file : parsed) {
    if (!file.profiles) continue;
    for (const auto& [name, value] : *file.profiles) names.push_back(name);
  }
  // Several files may define the same profile name; sorting first brings equal names together so
  // that `unique` can drop them.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return std::unexpected(
      error::ConfigError{error::UndefinedProfile{profile.name, profile.selected_by, std::move(names)}});
}

// The rest of a `NUV__` name split at every `__`, scanning from the left.
std::vector<std::string> split_segments(std::string_view rest) {
  std::vector<std::string> segments;
  while (true) {
    const std::size_t separator = rest.find("__");
    segments.emplace_back(rest.substr(0, separator));
    if (separator == std::string_view::npos) break;
    rest.remove_prefix(separator + 2);
  }
  return segments;
}

// Changes A to Z only and ignores the locale, so the bytes of non-ASCII characters pass through as
// they are.
char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool equal_ignoring_ascii_case(std::string_view left, std::string_view right) {
  if (left.size() != right.size()) return false;
  for (std::size_t index = 0; index < left.size(); ++index) {
    if (ascii_lower(left[index]) != ascii_lower(right[index])) return false;
  }
  return true;
}

// Environment names cannot carry case reliably, so each segment takes the spelling of a key
// already recorded at that place (`providers.Warehouse`), else its lower-case form.
KeyPath resolve_segments(const SettingMap& settings, const std::vector<std::string>& segments) {
  KeyPath resolved;
  for (std::size_t index = 0; index < segments.size(); ++index) {
    std::optional<std::string> spelling;
    // Paths with a common prefix are adjacent in the map, so the scan starts at the prefix and
    // stops when it ends. With `providers.Warehouse.host` recorded, PROVIDERS resolves to
    // `providers` and WAREHOUSE then to `Warehouse`. If two spellings differ only in case, the
    // first in key order is taken.
    for (auto it = settings.lower_bound(resolved); it != settings.end() && starts_with(it->first, resolved, index);
         ++it) {
      const KeyPath& path = it->first;
      // The path equal to the prefix itself has no segment at `index`, so the size test must come
      // first.
      if (path.size() > index && equal_ignoring_ascii_case(path[index], segments[index])) {
        spelling = path[index];
        break;
      }
    }
    resolved.push_back(spelling ? *spelling : lowered(segments[index]));
  }
  return resolved;
}

// «80» is an integer, «true» a boolean, «{ secret = "env:PW" }» a table; text that does not
// read as a TOML value stays a string.
TomlValue env_value(const std::string& text) {
  // Parsing the text as the right-hand side of an assignment gives it TOML's own typing: `"80"`
  // with its quotes is a string, while bare `hello` fails to parse and is kept as text.
  auto document = read_toml("v = " + text);
  if (document) {
    if (auto found = document->find("v"); found != document->end()) return std::move(found->second);
  }
  return TomlValue(text);
}

[[nodiscard]] std::expected<void, error::ConfigError> record_env(Recorder& recorder, const Environment& env) {
  std::vector<std::pair<std::string, std::string>> overrides;
  for (const auto& pair : env) {
    if (pair.first.starts_with("NUV__")) overrides.push_back(pair);
  }
  // Sorting makes the result independent of the order of the environment. When two names resolve
  // to one key, the later in byte order wins: `NUV__a` beats `NUV__A`.
  std::sort(overrides.begin(), overrides.end());
  for (const auto& [name, text] : overrides) {
    // 5 is the length of `NUV__`.
    const std::vector<std::string> segments = split_segments(std::string_view(name).substr(5));
    const Source from{source::Env{name}};
    // `NUV__a____b` splits into `a`, an empty segment and `b`, and a bare `NUV__` into one empty
    // segment.
    if (std::any_of(segments.begin(), segments.end(), [](const std::string& segment) { return segment.empty(); })) {
      KeyPath key;
      for (const std::string& segment : segments) key.push_back(lowered(segment));
      return invalid(key, "empty key segment", from);
    }
    // Looks at everything recorded so far, earlier overrides included, so files and profile must
    // be recorded before the environment for their spellings to be found.
    KeyPath key = resolve_segments(recorder.settings, segments);
    if (key.front() == "default_profile") return invalid(key, std::string(k_default_profile_message), from);
    recorder.record(std::move(key), env_value(text), from);
  }
  return {};
}

// Goes through every recorded setting, not just the winning ones: a plaintext credential in a file
// is an error even when a flag or variable overrides it.
[[nodiscard]] std::expected<void, error::ConfigError> check_credentials(const SettingMap& settings) {
  for (const auto& [key, list] : settings) {
    for (const Setting& setting : list) {
      std::optional<secret::SecretProblem> problem = secret::check_setting(key, setting.value);
      if (!problem) continue;
      if (problem->kind == secret::SecretProblemKind::Plaintext) {
        return std::unexpected(
            error::ConfigError{error::PlaintextCredential{error::display_key(problem->key), setting.source}});
      }
      return std::unexpected(error::ConfigError{
          error::InvalidSecretRef{error::display_key(problem->key), std::move(problem->message), setting.source}});
    }
  }
  return {};
}

std::set<KeyPath> live_paths(const SettingMap& settings) {
  std::set<KeyPath> live;
  for (auto it = settings.begin(); it != settings.end(); ++it) {
    const KeyPath& path = it->first;
    const std::uint64_t latest = it->second.back().seq;
    bool overruled = false;
    KeyPath ancestor;
    // Visits proper ancestors only: for `a.b.c` these are `a` and `a.b`.
    for (std::size_t length = 0; length + 1 < path.size() && !overruled; ++length) {
      ancestor.push_back(path[length]);
      const auto found = settings.find(ancestor);
      overruled = found != settings.end() && found->second.back().seq > latest;
    }
    // Descendants directly follow their ancestor in the map, so the scan can stop at the first
    // path without the prefix.
    for (auto below = std::next(it);
         !overruled && below != settings.end() && starts_with(below->first, path, path.size()); ++below) {
      overruled = below->second.back().seq > latest;
    }
    if (!overruled) live.insert(path);
  }
  return live;
}

// Relies on live paths never being prefixes of one another; otherwise a nested table and a value
// would overwrite each other here.
TomlTable merge(const SettingMap& settings, const std::set<KeyPath>& live) {
  TomlTable merged;
  for (const KeyPath& path : live) {
    // `path.back()` below is undefined for an empty path.
    if (path.empty()) continue;
    TomlTable* table = &merged;
    for (std::size_t index = 0; index + 1 < path.size(); ++index) {
      TomlValue& slot = (*table)[path[index]];
      if (!slot.is_table()) slot = TomlValue(TomlTable{});
      table = slot.as_table();
    }
    (*table)[path.back()] = settings.at(path).back().value;
  }
  return merged;
}

// The source of the first live path, in key order, that shares the first `length` segments
// of `key`.
std::optional<Source> source_of_prefix(const Loaded& loaded, const KeyPath& key, std::size_t length) {
  const KeyPath prefix(key.begin(), key.begin() + static_cast<std::ptrdiff_t>(length));
  const auto first = loaded.live.lower_bound(prefix);
  if (first == loaded.live.end() || !starts_with(*first, prefix, length)) return std::nullopt;
  return loaded.settings.at(*first).back().source;
}

// The layer to blame for a failure at `key`: the one behind the nearest live value at or
// under the longest prefix of `key`.
Source blame(const Loaded& loaded, const KeyPath& key) {
  // For a failure at `providers.main.port` when only `providers.main.host` is live, length 3 finds
  // nothing and length 2 yields the source of `host`.
  for (std::size_t length = key.size(); length > 0; --length) {
    if (std::optional<Source> found = source_of_prefix(loaded, key, length)) return *found;
  }
  // A prefix of length 0 matches everything, so this takes the first live path; Default remains
  // for when nothing is live.
  if (std::optional<Source> found = source_of_prefix(loaded, key, 0)) return *found;
  return Source{source::Default{}};
}

// The parser's wording may quote a configured value, so the finished text goes through the
// redaction with the double quote as delimiter. The key is put in backticks, which are not a
// delimiter here.
std::string decode_message(const DecodeFailure& failure) {
  std::string message = failure.message + "\n";
  if (failure.context_length > 0) {
    message += "in `";
    for (std::size_t index = 0; index < failure.context_length; ++index) {
      if (index > 0) message += '.';
      message += failure.key[index];
    }
    message += "`\n";
  }
  constexpr std::array<char32_t, 1> k_delimiters = {U'"'};
  return nuv_core::redact::quoted(message, k_delimiters, "<value>");
}

}  // namespace

// Null means the key was not set or was overruled by a later ancestor or descendant. The pointer
// refers into `settings` and is valid only as long as that entry is.
const Setting* Loaded::effective(const KeyPath& key) const {
  if (!live.contains(key)) return nullptr;
  return &settings.at(key).back();
}

// Gathers the older settings that the live value at `key` displaced, newest first, from its
// ancestors, the key itself and its descendants. A file value at seq 0 overridden by a variable at
// seq 7 yields the file value. The results point into `settings`.
std::vector<Replaced> Loaded::replaced(const KeyPath& key) const {
  std::vector<Replaced> out;
  if (!live.contains(key)) return out;
  const std::uint64_t latest = settings.at(key).back().seq;
  const auto keep = [&](const KeyPath& path, const std::vector<Setting>& list) {
    for (const Setting& setting : list) {
      if (setting.seq < latest) out.push_back(Replaced{&path, &setting});
    }
  };
  KeyPath ancestor;
  for (std::size_t length = 0; length + 1 < key.size(); ++length) {
    ancestor.push_back(key[length]);
    if (const auto found = settings.find(ancestor); found != settings.end()) keep(found->first, found->second);
  }
  for (auto it = settings.find(key); it != settings.end() && starts_with(it->first, key, key.size()); ++it) {
    keep(it->first, it->second);
  }
  std::sort(out.begin(), out.end(),
            [](const Replaced& left, const Replaced& right) { return left.setting->seq > right.setting->seq; });
  return out;
}

std::expected<Loaded, error::ConfigError> load(const Inputs& inputs) {
  auto read = read_files(inputs);
  if (!read) return std::unexpected(std::move(read.error()));

  Recorder recorder;
  record_files(recorder, read->parsed);

  // Must run before the environment is recorded, so `default_profile` is read from files alone.
  std::optional<SelectedProfile> profile = select_profile(inputs, recorder.settings);
  if (profile) {
    auto recorded = record_profile(recorder, read->parsed, *profile);
    if (!recorded) return std::unexpected(std::move(recorded.error()));
  }

  auto from_env = record_env(recorder, inputs.env);
  if (!from_env) return std::unexpected(std::move(from_env.error()));

  // Flags come last and so beat every other layer; of two flags for the same key, the later one
  // wins.
  for (const FlagValue& flag : inputs.flags) recorder.record(flag.key, flag.value, Source{source::Flag{flag.flag}});

  auto credentials = check_credentials(recorder.settings);
  if (!credentials) return std::unexpected(std::move(credentials.error()));

  Loaded loaded;
  loaded.files = std::move(read->files);
  loaded.profile = std::move(profile);
  loaded.settings = std::move(recorder.settings);
  // Both `settings` and `live` must be filled before decoding, because `blame` searches them if
  // decoding or the check fails.
  loaded.live = live_paths(loaded.settings);

  auto decoded = decode(merge(loaded.settings, loaded.live));
  if (!decoded) {
    return invalid(decoded.error().key, decode_message(decoded.error()), blame(loaded, decoded.error().key));
  }
  loaded.config = std::move(*decoded);

  auto checked = check(loaded.config);
  if (!checked) return invalid(checked.error().key, checked.error().message, blame(loaded, checked.error().key));
  return loaded;
}

}  // namespace nuv_config::load
