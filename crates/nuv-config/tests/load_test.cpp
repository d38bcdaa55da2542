/*
 * Runs the whole load on real files in a temporary tree and compares the outcome letter for
 * letter: the live value of a key, what it replaced, the chosen profile, or the full error text
 * with its code. Most of it is a table of rows pushed through one loop; the separate tests below
 * look at the loaded object as a whole. User, project and local files apply in that order and
 * later ones win. The chosen profile's sections go over all three in the same order, and flags
 * beat the environment.
 */
#include <nuv_config/load.hpp>

#include "temp_tree.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuv_config::load {
namespace {

using nuv_config::testing::TempTree;

// The three files of every case; a file without text does not exist.
constexpr std::string_view k_user = "home/.config/nuv/config.toml";
// Rows spell this path out again after `{root}/` in their expected texts, so a change here has to
// be made there too.
constexpr std::string_view k_project = "w/nuv.toml";
constexpr std::string_view k_local = "w/.nuv/local.toml";

// What one key should look like after a successful load. A table filled through its members has no
// value of its own: when the project file sets `output.width = 100`, the key `output.width` is
// live but `output` is not.
struct WantKey {
  KeyPath key;
  std::optional<std::string> effective;  // "{value as TOML} @ {source}", none when not live
  // Each entry carries its own key because it may differ from the one asked about. Setting
  // `NUV__OUTPUT` to `{ width = 90 }` replaces the table as one value, so `output` lists both
  // `output.width` and `output.format` as replaced.
  std::vector<std::string> replaced;     // "{key} = {value as TOML} @ {source}", latest first
};

// Rows use designated initializers, which must follow the order of declaration, so moving a member
// here breaks rows that name it. The defaults let a row leave out what it doesn't need.
struct LoadCase {
  std::string_view name;
  std::optional<std::string_view> user = {};
  std::optional<std::string_view> project = {};
  std::optional<std::string_view> local = {};
  // Variables apply in name order, not in the order a row lists them. `NUV__OUTPUT__WIDTH` sorts
  // before `NUV__output__width` because ASCII puts capitals first, so the row that gives them 90
  // and 95 ends with 95 and reports 90 as replaced.
  Environment env = {};
  // A flag carries its key and a typed value, so its name need not resemble the key: `--json` sets
  // `output.format` to `json`. The name shows up as the source in texts.
  std::vector<FlagValue> flags = {};
  // Stands for the `--profile` argument. Without it, `NUV_PROFILE` wins over `default_profile`, an
  // empty `NUV_PROFILE` counts as unset, and among several files the latest `default_profile`
  // decides.
  std::optional<std::string> profile = {};
  // Either the whole error text ({root} stands for the tree) and its code, or what loads.
  std::optional<std::string> error = {};
  // Compared just in rows that set `error`; in other rows it is ignored.
  std::string_view code = {};
  // Keys that a row sets but doesn't list here go unchecked, so a new row should name each key it
  // cares about.
  std::vector<WantKey> keys = {};
  // Leaving this out of a row that loads is itself a check: the test then demands that no profile
  // was chosen. The second part names what made the choice: `--profile`, `NUV_PROFILE` or
  // `default_profile`.
  std::optional<SelectedProfile> selected = {};
};

// Fills in the tree's path, which isn't known until the test runs and so can't be written in the
// table.
std::string expand(std::string_view text, const std::filesystem::path& root) {
  std::string out(text);
  for (std::size_t at = out.find("{root}"); at != std::string::npos; at = out.find("{root}", at)) {
    out.replace(at, 6, root.string());
    // Continuing behind the inserted path means its text isn't searched again, so the loop ends
    // even if the path itself contained `{root}`.
    at += root.string().size();
  }
  return out;
}

// Builds the same form that the rows use. Text keeps its TOML quotes, as in `"debug" @ environment
// NUV__LOG__LEVEL`, so the string `"90"` can't pass for the number 90.
std::string describe(const Setting& setting) {
  return to_toml_text(setting.value) + " @ " + source::to_string(setting.source);
}

// The strings from here to the table are built at run time, as the table is, and within one source
// file that happens from top to bottom. They must stay above the table, or its rows would join
// strings that don't exist yet. The leading space separates this tail from the closing bracket of
// the source.
const std::string k_credential_tail =
    " looks like a credential and must be a secret reference, e.g. { secret = \"env:VAR\" }; plaintext secrets are "
    "not allowed in configuration";
// `profiles` is absent from the list because a profile can't hold further profiles: the row that
// nests them gets this list as the names expected instead.
const std::string k_root_names =
    "one of `version`, `default_profile`, `project`, `output`, `log`, `state`, `providers`, `policy`";
// Shared by two rows, since both the environment and a profile section are refused as places for
// `default_profile`.
const std::string k_default_profile_message =
    "default_profile can only be set at the top level of a configuration file; use --profile or NUV_PROFILE to "
    "choose a profile instead";

// Secrets are checked layer by layer, other rules on the merged result. A plaintext password in
// the user file is therefore refused even when the project file replaces it with a reference,
// while a replaced `version = 2` or `output.width = 5` passes. With several secret problems, the
// earlier layer is reported first, and within one file the smallest key path: `providers.a` before
// `providers.w`, though written after it. A credential is also reported ahead of an undeclared
// key, as the lone `token` row shows.
const LoadCase k_load_cases[] = {
    {.name = "nothing set", .keys = {{{"output", "width"}, std::nullopt, {}}, {{"output"}, std::nullopt, {}}}},
    {.name = "project replaces user",
     .user = "output.width = 80",
     .project = "output.width = 100",
     .keys = {{{"output", "width"},
               "100 @ project file {root}/w/nuv.toml",
               {"output.width = 80 @ user file {root}/" + std::string(k_user)}},
              {{"output"}, std::nullopt, {}}}},
    {.name = "three layers, latest first",
     .user = "output.width = 80",
     .project = "output.width = 90",
     .env = {{"NUV__OUTPUT__WIDTH", "100"}},
     .keys = {{{"output", "width"},
               "100 @ environment NUV__OUTPUT__WIDTH",
               {"output.width = 90 @ project file {root}/w/nuv.toml",
                "output.width = 80 @ user file {root}/home/.config/nuv/config.toml"}}}},
    {.name = "plain value over a table",
     .project = "[output]\nwidth = 100",
     .local = "output = \"plain\"",
     .error = "invalid configuration at `output` (from local file {root}/w/.nuv/local.toml): invalid type: string "
              "<value>, expected struct OutputConfig\nin `output`\n",
     .code = "NUV-E0102"},
    {.name = "whole table from the environment",
     .user = "output.format = \"plain\"",
     .project = "output.width = 100",
     .env = {{"NUV__OUTPUT", "{ width = 90 }"}},
     .keys = {{{"output"},
               "{ width = 90 } @ environment NUV__OUTPUT",
               {"output.width = 100 @ project file {root}/w/nuv.toml",
                "output.format = \"plain\" @ user file {root}/home/.config/nuv/config.toml"}},
              {{"output", "width"}, std::nullopt, {}}}},
    {.name = "value below replaces a plain value",
     .user = "policy.rules = \"x\"",
     .env = {{"NUV__POLICY__RULES__A", "1"}},
     .keys = {{{"policy", "rules", "a"},
               "1 @ environment NUV__POLICY__RULES__A",
               {"policy.rules = \"x\" @ user file {root}/home/.config/nuv/config.toml"}},
              {{"policy", "rules"}, std::nullopt, {}}}},
    {.name = "empty provider table records nothing",
     .project = "[providers]\n[providers.warehouse]\n[providers.lake.settings]",
     .keys = {{{"providers", "warehouse"}, std::nullopt, {}}}},
    {.name = "secret reference is one setting",
     .project = "[providers.w]\nkind = \"dbt\"\nsettings.password = { secret = \"env:PW\" }",
     .keys = {{{"providers", "w", "settings", "password"},
               "{ secret = \"env:PW\" } @ project file {root}/w/nuv.toml",
               {}}}},
    {.name = "reference with a note",
     .project = "[providers.w]\nkind = \"dbt\"\nsettings.password = { secret = \"env:PW\", note = \"hunter2\" }",
     .error = "`providers.w.settings.password.note` (from project file {root}/w/nuv.toml)" + k_credential_tail,
     .code = "NUV-E0103"},
    {.name = "environment values read as TOML",
     .env = {{"NUV__OUTPUT__WIDTH", "90"}, {"NUV__LOG__LEVEL", "debug"}, {"NUV__POLICY__RULES__LIST", "[1, 2]"}},
     .keys = {{{"output", "width"}, "90 @ environment NUV__OUTPUT__WIDTH", {}},
              {{"log", "level"}, "\"debug\" @ environment NUV__LOG__LEVEL", {}},
              {{"policy", "rules", "list"}, "[1, 2] @ environment NUV__POLICY__RULES__LIST", {}}}},
    {.name = "empty environment value",
     .env = {{"NUV__OUTPUT__FORMAT", ""}},
     .error = "invalid configuration at `output.format` (from environment NUV__OUTPUT__FORMAT): unknown variant ``, "
              "expected one of `human`, `plain`, `json`\nin `output.format`\n",
     .code = "NUV-E0102"},
    {.name = "empty segment inside",
     .env = {{"NUV__OUTPUT____WIDTH", "1"}},
     .error = "invalid configuration at `output.\"\".width` (from environment NUV__OUTPUT____WIDTH): empty key segment",
     .code = "NUV-E0102"},
    {.name = "empty segment at the end",
     .env = {{"NUV__OUTPUT__", "1"}},
     .error = "invalid configuration at `output.\"\"` (from environment NUV__OUTPUT__): empty key segment",
     .code = "NUV-E0102"},
    {.name = "triple underscore",
     .env = {{"NUV__POLICY__RULES___B", "1"}},
     .keys = {{{"policy", "rules", "_b"}, "1 @ environment NUV__POLICY__RULES___B", {}}}},
    {.name = "default_profile from the environment",
     .env = {{"NUV__DEFAULT_PROFILE", "ci"}},
     .error = "invalid configuration at `default_profile` (from environment NUV__DEFAULT_PROFILE): " +
              k_default_profile_message,
     .code = "NUV-E0102"},
    {.name = "variables in name order",
     .env = {{"NUV__output__width", "95"}, {"NUV__OUTPUT__WIDTH", "90"}},
     .keys = {{{"output", "width"},
               "95 @ environment NUV__output__width",
               {"output.width = 90 @ environment NUV__OUTPUT__WIDTH"}}}},
    {.name = "spelling taken from the files",
     .project = "[providers.Warehouse]\nkind = \"dbt\"",
     .env = {{"NUV__PROVIDERS__WAREHOUSE__KIND", "databricks"},
             {"NUV__PROVIDERS__WAREHOUSE__SETTINGS__TARGET", "prod"}},
     .keys = {{{"providers", "Warehouse", "kind"},
               "\"databricks\" @ environment NUV__PROVIDERS__WAREHOUSE__KIND",
               {"providers.Warehouse.kind = \"dbt\" @ project file {root}/w/nuv.toml"}},
              {{"providers", "Warehouse", "settings", "target"},
               "\"prod\" @ environment NUV__PROVIDERS__WAREHOUSE__SETTINGS__TARGET",
               {}}}},
    {.name = "width flag below the minimum",
     .project = "output.width = 100",
     .flags = {FlagValue{{"output", "width"}, "--width", TomlValue(10)}},
     .error = "invalid configuration at `output.width` (from flag --width): width 10 is below the minimum of 20",
     .code = "NUV-E0102"},
    {.name = "flags come last",
     .user = "output.format = \"plain\"",
     .env = {{"NUV__OUTPUT__FORMAT", "human"}},
     .flags = {FlagValue{{"output", "format"}, "--json", TomlValue("json")}},
     .keys = {{{"output", "format"},
               "\"json\" @ flag --json",
               {"output.format = \"human\" @ environment NUV__OUTPUT__FORMAT",
                "output.format = \"plain\" @ user file {root}/home/.config/nuv/config.toml"}}}},
    {.name = "undefined profile",
     .user = "[profiles.dev]\n[profiles.alpha]",
     .project = "[profiles.dev]\noutput.width = 80",
     .profile = "ci",
     .error = "profile `ci` (selected by --profile) is not defined; defined profiles: alpha, dev",
     .code = "NUV-E0104"},
    {.name = "undefined profile with none defined",
     .env = {{"NUV_PROFILE", "ci"}},
     .error = "profile `ci` (selected by NUV_PROFILE) is not defined; no profiles are defined",
     .code = "NUV-E0104"},
    {.name = "profile sections in file order",
     .user = "[profiles.ci]\noutput.width = 70",
     .project = "output.width = 100\n[profiles.ci]\noutput.width = 80\nlog.level = \"info\"",
     .local = "output.width = 120",
     .profile = "ci",
     .keys = {{{"output", "width"},
               "80 @ profile `ci` in project file {root}/w/nuv.toml",
               {"output.width = 70 @ profile `ci` in user file {root}/home/.config/nuv/config.toml",
                "output.width = 120 @ local file {root}/w/.nuv/local.toml",
                "output.width = 100 @ project file {root}/w/nuv.toml"}},
              {{"log", "level"}, "\"info\" @ profile `ci` in project file {root}/w/nuv.toml", {}}},
     .selected = SelectedProfile{"ci", "--profile"}},
    {.name = "latest default_profile selects",
     .user = "[profiles.ci]\nlog.level = \"debug\"",
     .project = "default_profile = \"dev\"",
     .local = "default_profile = \"ci\"",
     .keys = {{{"log", "level"}, "\"debug\" @ profile `ci` in user file {root}/home/.config/nuv/config.toml", {}}},
     .selected = SelectedProfile{"ci", "default_profile"}},
    {.name = "empty NUV_PROFILE is ignored",
     .project = "default_profile = \"dev\"\n[profiles.dev]\n[profiles.ci]",
     .env = {{"NUV_PROFILE", ""}},
     .selected = SelectedProfile{"dev", "default_profile"}},
    {.name = "NUV_PROFILE over default_profile",
     .project = "default_profile = \"dev\"\n[profiles.dev]\n[profiles.ci]",
     .env = {{"NUV_PROFILE", "ci"}},
     .selected = SelectedProfile{"ci", "NUV_PROFILE"}},
    {.name = "default_profile that is not text",
     .project = "default_profile = 3",
     .error = "invalid configuration at `default_profile` (from project file {root}/w/nuv.toml): invalid type: integer "
              "`3`, expected a string\nin `default_profile`\n",
     .code = "NUV-E0102"},
    {.name = "profile that is not a table",
     .user = "profiles.dev = 3",
     .project = "[profiles.dev]\noutput.width = 80",
     .profile = "dev",
     .error = "invalid configuration at `profiles.dev` (from user file {root}/home/.config/nuv/config.toml): a profile "
              "must be a table",
     .code = "NUV-E0102"},
    {.name = "default_profile inside a profile",
     .project = "[profiles.ci]\ndefault_profile = \"x\"",
     .profile = "ci",
     .error = "invalid configuration at `default_profile` (from profile `ci` in project file {root}/w/nuv.toml): " +
              k_default_profile_message,
     .code = "NUV-E0102"},
    {.name = "profiles nested in a profile",
     .project = "[profiles.dev.profiles.x]\na = 1",
     .profile = "dev",
     .error = "invalid configuration at `profiles` (from profile `dev` in project file {root}/w/nuv.toml): unknown "
              "field `profiles`, expected " +
              k_root_names + "\n",
     .code = "NUV-E0102"},
    {.name = "profiles key that is not a table",
     .project = "profiles = \"dev\"",
     .error =
         "invalid configuration at `profiles` (from project file {root}/w/nuv.toml): must be a table of named profiles",
     .code = "NUV-E0102"},
    {.name = "replaced plaintext still refused",
     .user = "[providers.w.settings]\npassword = \"hunter2\"",
     .project = "[providers.w]\nkind = \"dbt\"\nsettings.password = { secret = \"env:PW\" }",
     .error =
         "`providers.w.settings.password` (from user file {root}/home/.config/nuv/config.toml)" + k_credential_tail,
     .code = "NUV-E0103"},
    {.name = "earlier layer's problem first",
     .user = "[providers.w.settings]\ntoken = \"hunter2\"",
     .project = "[providers.w.settings]\ntoken = { secret = \"nocolon\" }",
     .error = "`providers.w.settings.token` (from user file {root}/home/.config/nuv/config.toml)" + k_credential_tail,
     .code = "NUV-E0103"},
    {.name = "smallest key path first",
     .project = "[providers.w.settings]\ntoken = \"hunter2\"\n[providers.a.settings]\napi_key = { secret = \"x\" }",
     .error = "invalid secret reference at `providers.a.settings.api_key` (from project file {root}/w/nuv.toml): a "
              "secret reference must be `<scheme>:<name>`",
     .code = "NUV-E0103"},
    {.name = "credential before undeclared key",
     .project = "token = \"hunter2\"",
     .error = "`token` (from project file {root}/w/nuv.toml)" + k_credential_tail,
     .code = "NUV-E0103"},
    {.name = "plaintext credential from the environment",
     .env = {{"NUV__PROVIDERS__W__SETTINGS__PASSWORD", "hunter2"}},
     .error =
         "`providers.w.settings.password` (from environment NUV__PROVIDERS__W__SETTINGS__PASSWORD)" + k_credential_tail,
     .code = "NUV-E0103"},
    {.name = "reference from the environment",
     .project = "[providers.w]\nkind = \"dbt\"",
     .env = {{"NUV__PROVIDERS__W__SETTINGS__PASSWORD", "{ secret = \"env:PW\" }"}},
     .keys = {{{"providers", "w", "settings", "password"},
               "{ secret = \"env:PW\" } @ environment NUV__PROVIDERS__W__SETTINGS__PASSWORD",
               {}}}},
    {.name = "replaced version passes",
     .user = "version = 2\noutput.width = 5",
     .local = "version = 1\noutput.width = 80",
     .keys = {{{"version"},
               "1 @ local file {root}/w/.nuv/local.toml",
               {"version = 2 @ user file {root}/home/.config/nuv/config.toml"}}}},
    {.name = "surviving value names its layer",
     .user = "version = 1",
     .project = "version = 2",
     .error = "invalid configuration at `version` (from project file {root}/w/nuv.toml): unsupported configuration "
              "version 2; this build reads version 1",
     .code = "NUV-E0102"},
    {.name = "unknown variant from the environment",
     .env = {{"NUV__OUTPUT__FORMAT", "xml"}},
     .error = "invalid configuration at `output.format` (from environment NUV__OUTPUT__FORMAT): unknown variant `xml`, "
              "expected one of `human`, `plain`, `json`\nin `output.format`\n",
     .code = "NUV-E0102"},
    {.name = "missing kind blames the entry's first value",
     .user = "[providers.warehouse.settings]\nb = 1",
     .env = {{"NUV__PROVIDERS__WAREHOUSE__SETTINGS__A", "2"}},
     .error =
         "invalid configuration at `providers.warehouse` (from environment NUV__PROVIDERS__WAREHOUSE__SETTINGS__A): "
         "missing field `kind`\nin `providers.warehouse`\n",
     .code = "NUV-E0102"},
    {.name = "undeclared key names its table",
     .project = "[output]\ncolour = \"never\"",
     .error = "invalid configuration at `output.colour` (from project file {root}/w/nuv.toml): unknown field `colour`, "
              "expected one of `format`, `color`, `width`\nin `output`\n",
     .code = "NUV-E0102"},
    {.name = "quoted values are hidden",
     .project = "[providers]\nwarehouse = \"s3cr3t\\\" value\"",
     .error = "invalid configuration at `providers.warehouse` (from project file {root}/w/nuv.toml): invalid type: "
              "string <value>, expected struct ProviderConfig\nin `providers.warehouse`\n",
     .code = "NUV-E0102"},
    {.name = "not valid TOML",
     .project = "a = ",
     .error = "{root}/w/nuv.toml is not valid TOML: line 1, column 5: Error while parsing key-value pair: encountered "
              "end-of-file",
     .code = "NUV-E0101"},
    {.name = "unreadable user file hides a bad project file",
     .user = "\xff",
     .project = "a = ",
     .error = "cannot read {root}/home/.config/nuv/config.toml: stream did not contain valid UTF-8",
     .code = "NUV-E0101"},
};

TEST(Load, Cases) {
  for (const LoadCase& c : k_load_cases) {
    SCOPED_TRACE(c.name);
    // Created inside the loop so that a file written for one row can't be picked up by the next.
    TempTree tree;
    // Pointers to the optionals keep an absent file apart from one with empty text, without
    // copying the texts.
    const std::pair<std::string_view, const std::optional<std::string_view>*> files[] = {
        {k_user, &c.user}, {k_project, &c.project}, {k_local, &c.local}};
    for (const auto& [relative, text] : files) {
      if (*text) tree.write(relative, **text);
    }
    Inputs inputs;
    // Double underscores split a name into segments, which are lower-cased unless a file already
    // spells the key otherwise: `WAREHOUSE` becomes `Warehouse` when the project file has that
    // table. In `RULES___B` the split takes the first two underscores and leaves `_b`. Values are
    // read as TOML where possible, so `90` is a number and `[1, 2]` an array, while `debug` stays
    // text.
    inputs.env = c.env;
    inputs.flags = c.flags;
    inputs.profile = c.profile;
    // The three paths are given whether or not the row wrote the files; a missing one is no error.
    inputs.user = tree.root() / k_user;
    inputs.project = tree.root() / k_project;
    inputs.local = tree.root() / k_local;
    inputs.cwd = tree.root() / "w";

    auto loaded = load(inputs);
    if (c.error) {
      // A failed ASSERT leaves the whole test function, not just this row, so the rows after it
      // don't run. The EXPECT checks let the loop go on.
      ASSERT_FALSE(loaded) << "loaded without error";
      // The text must blame the layer whose value survived: with `version = 1` in the user file
      // and 2 in the project file, it names the project file. A missing field has no value to
      // blame, so the entry's first value by key stands in: for a provider without `kind`,
      // `settings.a` from the environment comes before `settings.b` from the user file.
      EXPECT_EQ(error::to_string(loaded.error()), expand(*c.error, tree.root()));
      EXPECT_EQ(error::code(loaded.error().kind()), c.code);
      // Rows plant `hunter2` and `s3cr3t` as values that must not leak into messages. The exact
      // comparison above covers this too, but these two checks still hold if someone pastes a
      // leaking message into a row as its expected text.
      EXPECT_EQ(to_string(loaded.error()).find("hunter2"), std::string::npos);
      EXPECT_EQ(to_string(loaded.error()).find("s3cr3t"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(loaded) << error::to_string(loaded.error());
    // Compares the name as well as what selected it, and two empty optionals count as equal.
    EXPECT_EQ(loaded->profile, c.selected);
    for (const WantKey& want : c.keys) {
      SCOPED_TRACE(error::display_key(want.key));
      const Setting* effective = loaded->effective(want.key);
      // A null pointer means the key has no live value. It becomes an empty optional, so a value
      // that should not be there fails the comparison just as a missing one does.
      std::optional<std::string> got = effective ? std::optional(describe(*effective)) : std::nullopt;
      std::optional<std::string> wanted =
          want.effective ? std::optional(expand(*want.effective, tree.root())) : std::nullopt;
      EXPECT_EQ(got, wanted);
      std::vector<std::string> replaced;
      for (const Replaced& entry : loaded->replaced(want.key)) {
        // The key comes from the entry, not from the row: asking about `policy.rules.a` can return
        // `policy.rules = "x"`, the plain value that had to give way to the table.
        replaced.push_back(error::display_key(*entry.key) + " = " + describe(*entry.setting));
      }
      std::vector<std::string> wanted_replaced;
      for (const std::string& text : want.replaced) wanted_replaced.push_back(expand(text, tree.root()));
      // Comparing whole vectors checks the order and the count too, so an extra or misplaced entry
      // fails.
      EXPECT_EQ(replaced, wanted_replaced);
    }
  }
}

// With no file, variable or flag, the load still succeeds and yields the default configuration.
// The files looked for are listed as not found, which lets a caller show where a file could go.
TEST(Load, NothingFound) {
  TempTree tree;
  Inputs inputs;
  inputs.user = tree.root() / k_user;
  inputs.project = tree.root() / k_project;
  inputs.local = tree.root() / k_local;
  auto loaded = load(inputs);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->files, (std::vector<FileStatus>{{tree.root() / k_user, false, source::FileKind::User},
                                                    {tree.root() / k_project, false, source::FileKind::Project},
                                                    {tree.root() / k_local, false, source::FileKind::Local}}));
  EXPECT_TRUE(loaded->settings.empty());
  EXPECT_TRUE(loaded->live.empty());
  EXPECT_EQ(loaded->config, Config{});
  EXPECT_EQ(loaded->profile, std::nullopt);
}

// Gives each source its own share of the settings, with a few overlaps, and checks the typed
// configuration instead of the record of single settings.
TEST(Load, MergedDocumentDecodes) {
  TempTree tree;
  tree.write(
      k_user,
      "output.format = \"plain\"\nlog.level = \"info\"\n[providers.w]\nkind = \"dbt\"\nsettings.target = \"dev\"");
  // The `ci` section holds `trace`, which has to beat the `info` at the top level of the user file
  // once the profile is chosen.
  tree.write(
      k_project,
      "version = 1\nstate.db = \"x.db\"\n[providers.w.settings]\nthreads = 4\n[profiles.ci]\nlog.level = \"trace\"");
  tree.write(k_local, "output.width = 100");
  Inputs inputs;
  inputs.user = tree.root() / k_user;
  inputs.project = tree.root() / k_project;
  inputs.local = tree.root() / k_local;
  // The single underscore matters: `NUV_PROFILE` picks a profile, while names starting with
  // `NUV__` set keys.
  inputs.env = {{"NUV__PROVIDERS__W__SETTINGS__TARGET", "prod"}, {"NUV_PROFILE", "ci"}};
  inputs.flags = {FlagValue{{"output", "color"}, "--color", TomlValue("never")}};
  auto loaded = load(inputs);
  ASSERT_TRUE(loaded) << error::to_string(loaded.error());
  const Config& config = loaded->config;
  EXPECT_EQ(config.version, 1u);
  // One struct fed from three places: the format from the user file, the colour from the flag and
  // the width from the local file.
  EXPECT_EQ(config.output, (OutputConfig{OutputFormat::Plain, ColorMode::Never, 100}));
  EXPECT_EQ(config.log.level, LogLevel::Trace);
  EXPECT_EQ(config.state.db, "x.db");
  ASSERT_EQ(config.providers.count("w"), 1u);
  EXPECT_EQ(config.providers.at("w").kind, "dbt");
  // Tables merge member by member instead of replacing each other. `threads` from the project file
  // joins `target` from the user file, whose `dev` then gives way to `prod` from the environment.
  EXPECT_EQ(config.providers.at("w").settings, (TomlTable{{"target", "prod"}, {"threads", 4}}));
  EXPECT_EQ(loaded->files.size(), 3u);
  EXPECT_TRUE(loaded->files[0].found && loaded->files[1].found && loaded->files[2].found);
  const Setting* db = loaded->effective({"state", "db"});
  // Must be an ASSERT, because the pointer is dereferenced next.
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(source::file_of(db->source), tree.root() / k_project);
}

}  // namespace
}  // namespace nuv_config::load

namespace nuv_config::load {
namespace {

// The counterpart to the nesting limit tested on the file reader: a deep but permitted key has to
// make it through merging and decoding as well.
TEST(Load, DeepestAllowedKeysLoad) {
  TempTree tree;
  std::string key = "policy.rules";
  for (int segment = 0; segment < 120; ++segment) key += ".a";
  Inputs inputs;
  // The key has 122 segments, two from `policy.rules` and 120 from the loop. Three arrays and an
  // inline table then nest below the last one.
  inputs.project = tree.write(k_project, key + " = [[[{ b = 1 }]]]\n");
  auto loaded = load(inputs);
  ASSERT_TRUE(loaded) << error::to_string(loaded.error());
  // An array is recorded as one value, so the `b` inside it gets no setting of its own, and the
  // recorded key stops at 122 segments.
  EXPECT_EQ(loaded->settings.size(), 1u);
  EXPECT_EQ(loaded->settings.begin()->first.size(), 122u);
}

}  // namespace
}  // namespace nuv_config::load
