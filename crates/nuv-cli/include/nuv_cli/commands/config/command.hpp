#pragma once
// `nuv config explain [KEY]`: the selected profile, the configuration files looked for, and every
// key that is set, with its effective value, the layer that set it and what it replaced. It reads
// only the configuration the command flow loaded.

#include <nuv_cli/module.hpp>
#include <nuv_cli/present/view.hpp>

#include <nuv_config/load.hpp>
#include <nuv_config/source.hpp>
#include <nuv_config/value.hpp>

#include <nuv_core/json/writer.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuv_cli::commands::config {

// Shown in place of a plain value under a credential-named key, in every mode.
inline constexpr std::string_view k_not_shown = "(not shown)";

struct ProfileChoice {
  std::string name;
  std::string selected_by;
  friend bool operator==(const ProfileChoice&, const ProfileChoice&) = default;
};

struct FileStatus {
  nuv_config::source::FileKind kind = nuv_config::source::FileKind::User;
  std::filesystem::path path;
  bool loaded = false;  // found and read
  friend bool operator==(const FileStatus&, const FileStatus&) = default;
};

// A value shown in a row. `hidden` marks a plain value under a credential-named key: it is
// never shown, only "(not shown)".
struct ShownValue {
  nuv_config::TomlValue value;
  bool hidden = false;
  friend bool operator==(const ShownValue&, const ShownValue&) = default;
};

struct Overridden {
  std::optional<std::string> key;  // only when set at a key above or below the row's key
  ShownValue value;
  nuv_config::source::Source source;
  friend bool operator==(const Overridden&, const Overridden&) = default;
};

struct ExplainRow {
  std::string key;  // dotted
  ShownValue value;
  nuv_config::source::Source source;
  std::vector<Overridden> overridden;  // latest layer first
  friend bool operator==(const ExplainRow&, const ExplainRow&) = default;
};

struct Explanation {
  static constexpr std::string_view k_command_id = "config.explain";

  std::optional<ProfileChoice> profile;
  std::vector<FileStatus> files;  // in the loader's order
  std::optional<std::string> filter;
  std::vector<ExplainRow> keys;  // in key order

  [[nodiscard]] present::view::ViewNode view() const;
  // {profile, files, filter, keys}; paths that are not UTF-8 are written lossily (the command
  // refuses them in json mode before writing).
  void write_json(nuv_core::json::Writer& out) const;
};

// The rows for every set key at or under `filter` (dotted, compared segment by segment and
// exactly; empty segments kept, so "output." matches nothing); every key without a filter.
[[nodiscard]] std::vector<ExplainRow> explain_rows(const nuv_config::load::Loaded& loaded,
                                                   std::optional<std::string_view> filter);

// The whole report for the loaded configuration and the `KEY` argument.
[[nodiscard]] Explanation explain(const nuv_config::load::Loaded& loaded, std::optional<std::string_view> filter);

// The display text of a shown value: "(not shown)" when hidden, else `config_value_into`.
[[nodiscard]] std::string value_text(const ShownValue& value);

// The JSON equivalent of a TOML value: tables with keys in byte order, non-finite floats as null,
// date-times as {"$__toml_private_datetime": text}.
void write_toml_json(nuv_core::json::Writer& out, const nuv_config::TomlValue& value);

class Config final : public module::Module {
 public:
  [[nodiscard]] cli::Command command() const override;
  [[nodiscard]] std::string name() const override { return "config"; }
  [[nodiscard]] std::expected<void, exit::CliError> run(const cli::Matches& matches,
                                                        module::Context& context) const override;
};

}  // namespace nuv_cli::commands::config
