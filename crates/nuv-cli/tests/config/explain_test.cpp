/*
 * Checks how loaded settings become an explanation: which keys get a row, which value wins, what
 * it overrode and where each value came from. Four tests go through `load`, with user and project
 * files under a temporary directory; two fill in a `Loaded` by hand. The explanation is then
 * compared as rows, plain text or JSON, with the temporary path replaced by `<tmp>` so that the
 * expected text holds on each run. The last test leaves loading out and checks the text and JSON
 * forms of single values.
 */
#include <nuv_cli/commands/config/command.hpp>

#include <nuv_cli/present/backend/plain.hpp>

#include "commands/config/value.hpp"

#include <nuv_testing/golden_file.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
namespace config = nuv_cli::commands::config;
using nuv_config::load::Loaded;

// Owns the temporary directory and the helpers that load from it and render with its path masked.
class ConfigExplain : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "nuv-explain-XXXXXX").string();
    // `mkdtemp` creates the directory and returns a pointer into `pattern`, so the path is copied
    // before that string goes away.
    root_ = fs::path(::mkdtemp(pattern.data()));
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // Creates the parent directories as needed and returns the full path. The file is closed, and so
  // complete, by the time the path is handed back.
  fs::path write(const std::string& relative, const std::string& text) {
    const fs::path path = root_ / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // Loads with a user and a project file (each written when its text is given).
  Loaded load(std::optional<std::string> user, std::optional<std::string> project,
              nuv_config::load::Environment env = {}) {
    nuv_config::load::Inputs inputs;
    inputs.env = std::move(env);
    // A file without text still gets a path in the inputs, though nothing is written there. That
    // is how the explanation can name it and add `(not found)`.
    inputs.user = user ? write("home/config.toml", *user) : root_ / "home/config.toml";
    inputs.project = project ? write("work/nuv.toml", *project) : root_ / "work/nuv.toml";
    auto loaded = nuv_config::load::load(inputs);
    // A failed load is recorded without ending the test, since an ASSERT can't be used in a
    // function that returns a value. The caller then goes on with an empty `Loaded`.
    EXPECT_TRUE(loaded) << (loaded ? "" : nuv_config::error::to_string(loaded.error()));
    return loaded ? std::move(*loaded) : Loaded{};
  }

  std::string plain(const config::Explanation& explanation) {
    std::string out;
    nuv_cli::present::backend::plain::render(explanation.view(), out);
    // The temporary directory differs per run.
    for (std::size_t at = out.find(root_.string()); at != std::string::npos; at = out.find(root_.string()))
      out.replace(at, root_.string().size(), "<tmp>");
    return out;
  }

  // Renders the document with indentation, unlike the default writer in the last test, and adds a
  // final line break.
  std::string json(const config::Explanation& explanation) {
    nuv_core::json::Writer out(true);
    explanation.write_json(out);
    std::string text = out.take() + "\n";
    // Searching from the start each time comes to an end because `<tmp>` does not contain the path
    // it replaces.
    for (std::size_t at = text.find(root_.string()); at != std::string::npos; at = text.find(root_.string()))
      text.replace(at, root_.string().size(), "<tmp>");
    return text;
  }

  fs::path root_;
};

// With no values there is no key table at all, just the header and a notice. Both missing files
// are still listed.
TEST_F(ConfigExplain, NothingSetShowsTheDefaultsNotice) {
  const Loaded loaded = load(std::nullopt, std::nullopt);
  EXPECT_EQ(plain(config::explain(loaded, std::nullopt)),
            "Configuration\n\nprofile: none\nuser file: <tmp>/home/config.toml (not found)\n"
            "project file: <tmp>/work/nuv.toml (not found)\n\n"
            "info: no configuration values are set; built-in defaults apply\n");
  // Cuts the text at its last `info` to compare the notice alone. The filter is quoted as given,
  // with its final dot.
  EXPECT_EQ(plain(config::explain(loaded, "output.")).substr(plain(config::explain(loaded, "output.")).rfind("info")),
            "info: no configuration value is set at or under `output.`; built-in defaults apply\n");
}

// The `output` filter drops `log.level`. With a single layer setting the colour there is nothing
// to override, so the text ends after the one row and has no overrides section.
TEST_F(ConfigExplain, OneKeyUnderTheFilterWithoutOverrides) {
  const Loaded loaded = load(std::nullopt, "[output]\ncolor = \"never\"\n[log]\nlevel = \"info\"\n");
  const config::Explanation explanation = config::explain(loaded, "output");
  ASSERT_EQ(explanation.keys.size(), 1u);
  EXPECT_EQ(plain(explanation),
            "Configuration\n\nprofile: none\nuser file: <tmp>/home/config.toml (not found)\n"
            "project file: <tmp>/work/nuv.toml\n\n"
            "key\tvalue\tsource\noutput.color\t\"never\"\tproject file <tmp>/work/nuv.toml\n");
}

// The width is set three times: 80 in the project file, 120 in its `ci` profile, 90 in the
// environment. The environment wins, and the losers are listed from the strongest down, 120 and
// then 80. The colour shows the simpler case, project over user.
TEST_F(ConfigExplain, ProjectValueOverridesTheUserValue) {
  const Loaded loaded = load("[output]\ncolor = \"always\"\n",
                             "[output]\ncolor = \"never\"\nwidth = 80\n[profiles.ci.output]\nwidth = 120\n",
                             {{"NUV__OUTPUT__WIDTH", "90"}, {"NUV_PROFILE", "ci"}});
  const config::Explanation explanation = config::explain(loaded, std::nullopt);
  const std::string text = plain(explanation);
  EXPECT_NE(text.find("output.width\t90\tenvironment NUV__OUTPUT__WIDTH\n"), std::string::npos) << text;
  EXPECT_NE(text.find("profile: ci (from NUV_PROFILE)\n"), std::string::npos) << text;
  // Compares everything from the overrides heading to the end, so an extra or missing entry fails
  // as well.
  EXPECT_EQ(text.substr(text.find("overrides\n")),
            "overrides\n  output.color = \"never\"\n    overrides \"always\" from user file <tmp>/home/config.toml\n"
            "  output.width = 90\n    overrides 120 from profile `ci` in project file <tmp>/work/nuv.toml\n"
            "    overrides 80 from project file <tmp>/work/nuv.toml\n");
  // The JSON form is compared with a stored file, so a change in its layout means updating that
  // file too.
  nuv_testing::expect_golden("config_explain.json", json(explanation));
}

// `providers.wh` and `providers.whx` share a prefix as text but not as segments, so a filter for
// one must not bring in the other.
TEST_F(ConfigExplain, FilterComparesWholeSegments) {
  const Loaded loaded = load(std::nullopt,
                             "[providers.wh]\nkind = \"dbt\"\n[providers.whx]\nkind = \"dbt\"\n"
                             "[providers.wh.settings]\npassword = { secret = \"env:WH_PW\" }\n");
  struct FilterCase {
    std::optional<std::string_view> filter;
    std::vector<std::string> keys;
  };
  // The first filter takes in what lies below it at any depth. `providers.w` is only part of a
  // segment, `providers.` ends in an empty one and `Providers` differs in case, so these three
  // match nothing.
  const FilterCase cases[] = {
      {"providers.wh", {"providers.wh.kind", "providers.wh.settings.password"}},
      {"providers.whx", {"providers.whx.kind"}},
      {"providers.w", {}},
      {"providers.", {}},
      {"Providers", {}},
  };
  for (const FilterCase& c : cases) {
    SCOPED_TRACE(std::string(c.filter.value_or("(none)")));
    std::vector<std::string> keys;
    // Goes to the rows directly, without the header and the rendering, as the keys and their order
    // are all that matters here.
    for (const config::ExplainRow& row : config::explain_rows(loaded, c.filter)) keys.push_back(row.key);
    EXPECT_EQ(keys, c.keys);
  }
  // A secret reference is shown by its scheme and name, and in JSON as the reference table.
  const config::Explanation explanation = config::explain(loaded, "providers.wh.settings");
  EXPECT_NE(plain(explanation).find("providers.wh.settings.password\tsecret(env:WH_PW)\t"), std::string::npos);
  EXPECT_NE(json(explanation).find("\"value\": {\n        \"secret\": \"env:WH_PW\"\n      },"), std::string::npos)
      << json(explanation);
}

// Loading refuses a plain value under a credential-named key; should one ever be recorded, it
// is still never shown, in any mode.
TEST_F(ConfigExplain, PlainCredentialIsNeverShown) {
  // Filled in by hand because `load` would not produce this state.
  Loaded loaded;
  const nuv_config::KeyPath key = {"providers", "wh", "settings", "api_token"};
  // Two values under one key, so that the winner and the value it overrode are both put to the
  // test. They share the start `hunter`, which lets one search below cover both.
  loaded.settings[key] = {
      nuv_config::load::Setting{nuv_config::source::Source{nuv_config::source::Env{"NUV__X"}}, "hunter2", 1},
      nuv_config::load::Setting{nuv_config::source::Source{nuv_config::source::Env{"NUV__Y"}}, "hunter3", 2}};
  loaded.live.insert(key);
  const config::Explanation explanation = config::explain(loaded, std::nullopt);
  ASSERT_EQ(explanation.keys.size(), 1u);
  const std::string text = plain(explanation);
  const std::string document = json(explanation);
  // Absence alone would also hold for a missing row, so the placeholder must be there as well.
  for (const std::string& shown : {text, document}) {
    EXPECT_EQ(shown.find("hunter"), std::string::npos) << shown;
    EXPECT_NE(shown.find("(not shown)"), std::string::npos) << shown;
  }
}

// A value that replaced a whole table set earlier above it names that table's key.
TEST_F(ConfigExplain, ReplacedAtAnotherKeyNamesIt) {
  Loaded loaded;
  const nuv_config::KeyPath table_key = {"providers", "wh", "settings"};
  const nuv_config::KeyPath leaf_key = {"providers", "wh", "settings", "port"};
  // The table holds the port 5432 under `settings`; the flag later sets 6543 at `settings.port`.
  nuv_config::TomlTable table;
  table["port"] = nuv_config::TomlValue(std::int64_t{5432});
  loaded.settings[table_key] = {
      nuv_config::load::Setting{nuv_config::source::Source{nuv_config::source::Env{"NUV__A"}}, table, 1}};
  loaded.settings[leaf_key] = {nuv_config::load::Setting{
      nuv_config::source::Source{nuv_config::source::Flag{"--port"}}, nuv_config::TomlValue(std::int64_t{6543}), 2}};
  // Only the leaf is live. The table's key therefore gets no row of its own and appears as the one
  // overridden entry of the port.
  loaded.live.insert(leaf_key);
  const config::Explanation explanation = config::explain(loaded, std::nullopt);
  ASSERT_EQ(explanation.keys.size(), 1u);
  ASSERT_EQ(explanation.keys[0].overridden.size(), 1u);
  EXPECT_EQ(explanation.keys[0].overridden[0].key, "providers.wh.settings");
  const std::string text = plain(explanation);
  // The wording differs from the usual case: `replaces` with key and value, where an override at
  // the same key says `overrides` and gives the value alone.
  EXPECT_NE(text.find("    replaces providers.wh.settings = { port = 5432 } from environment NUV__A\n"), std::string::npos)
      << text;
  EXPECT_NE(json(explanation).find("\"key\": \"providers.wh.settings\",\n"), std::string::npos) << json(explanation);
}

// Checks both forms of one value side by side, since they treat NaN, dates and secret references
// differently.
TEST(ConfigValue, TomlTextAndJsonForms) {
  nuv_config::DateTime date_time;
  // Only the date is filled in, so no time of day appears in either form.
  date_time.date = nuv_config::Date{2026, 3, 1};
  nuv_config::TomlTable table;
  // `b` is inserted before `a`, but both forms print `a` first: the order is that of the keys, not
  // of insertion.
  table["b"] = nuv_config::TomlValue(std::int64_t{2});
  // JSON has no NaN, so it becomes null there while the text keeps `nan`. The date becomes a small
  // object in JSON, which tells it from an ordinary string.
  table["a"] = nuv_config::TomlValue(nuv_config::TomlArray{true, 1.5, std::nan(""), date_time});
  nuv_config::TomlTable reference;
  // A table whose one key is `secret` is read as a reference: the text shortens it to
  // `secret(...)`, and JSON keeps the table.
  reference["secret"] = "vault:db/pw";
  struct ValueCase {
    std::string_view name;
    nuv_config::TomlValue value;
    std::string text;
    std::string json;
  };
  const ValueCase cases[] = {
      {"text", "a \"b\"", R"("a \"b\"")", R"("a \"b\"")"},
      {"nested", table, "{ a = [true, 1.5, nan, 2026-03-01], b = 2 }",
       R"({"a":[true,1.5,null,{"$__toml_private_datetime":"2026-03-01"}],"b":2})"},
      {"secret reference", reference, "secret(vault:db/pw)", R"({"secret":"vault:db/pw"})"},
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nuv_cli::commands::state::config_value_into(c.value), c.text);
    // The default writer puts no spaces or line breaks between tokens, so the expected JSON is a
    // single line.
    nuv_core::json::Writer out;
    config::write_toml_json(out, c.value);
    EXPECT_EQ(out.text(), c.json);
  }
}

}  // namespace
