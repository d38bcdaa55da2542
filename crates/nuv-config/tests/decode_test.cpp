/*
 * Tests the way from TOML text to a Config. The helper `parse` sends text through the real reader,
 * decode turns the resulting table into a record, and check then judges the record's values. A
 * table of small documents pins the exact failure for each mistake, and two further tests compare
 * an empty and a full document with the records they should give.
 */
#include <nuv_config/decode.hpp>

#include "toml_reader.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace nuv_config {
namespace {

// A text that doesn't parse is recorded as a test failure, and an empty table is returned so that
// the caller can go on. An empty table decodes without error, so the expectation here is what
// exposes a typo in a test document.
TomlTable parse(std::string_view text) {
  auto table = read_toml(text);
  EXPECT_TRUE(table.has_value()) << text;
  return table ? *table : TomlTable{};
}

// One document and its expected outcome. The failure is compared as a whole, so its path, message
// and number must all match.
struct DecodeCase {
  std::string_view name;
  std::string_view toml;
  std::optional<DecodeFailure> want;  // none: decodes and passes the checks
};

// Shared by the cases with an unknown root key. It must stay defined above the case table, which
// builds messages from it: objects at namespace scope in one file are initialized in the order of
// their definitions.
const std::string k_root_names =
    "one of `version`, `default_profile`, `project`, `output`, `log`, `state`, `providers`, `policy`";

// The number at the end of each failure is the length of its path, or one less when the last
// segment is an unknown field: `output.width` has 2 and the unknown `output.colour` has 1. Several
// cases sit on either side of a limit, such as 65535 and 65536 for u16, 4294967296 for u32, and 19
// and 20 for the smallest width. The last two fix which failure wins: an unsupported version comes
// before a narrow width, but a value that can't be decoded comes before both kinds of check.
const DecodeCase k_decode_cases[] = {
    {"empty document", "", std::nullopt},
    {"version 1", "version = 1", std::nullopt},
    {"width at the minimum", "output.width = 20", std::nullopt},
    {"width at the maximum", "output.width = 65535", std::nullopt},
    {"any policy rules", "[policy.rules]\na = [1, {b = 2}]\nc.d = 1979-05-27", std::nullopt},
    {"negative version", "version = -1", DecodeFailure{{"version"}, "invalid value: integer `-1`, expected u32", 1}},
    {"version too large", "version = 4294967296",
     DecodeFailure{{"version"}, "invalid value: integer `4294967296`, expected u32", 1}},
    {"float version", "version = 1.5",
     DecodeFailure{{"version"}, "invalid type: floating point `1.5`, expected u32", 1}},
    {"width too large", "output.width = 65536",
     DecodeFailure{{"output", "width"}, "invalid value: integer `65536`, expected u16", 2}},
    {"width as text", "output.width = \"80\"",
     DecodeFailure{{"output", "width"}, "invalid type: string \"80\", expected u16", 2}},
    {"escaped text", "output.width = \"tab\\there\\u200b\\\"\"",
     DecodeFailure{{"output", "width"}, "invalid type: string \"tab\\there\\u{200b}\\\"\", expected u16", 2}},
    {"first failing key in byte order", "log.level = \"x\"\noutput.width = \"wide\"",
     DecodeFailure{
         {"log", "level"}, "unknown variant `x`, expected one of `off`, `error`, `warn`, `info`, `debug`, `trace`", 2}},
    {"variant case matters", "output.format = \"JSON\"",
     DecodeFailure{{"output", "format"}, "unknown variant `JSON`, expected one of `human`, `plain`, `json`", 2}},
    {"colour list", "output.color = \"red\"",
     DecodeFailure{{"output", "color"}, "unknown variant `red`, expected one of `auto`, `always`, `never`", 2}},
    {"integer for a variant", "output.color = 1",
     DecodeFailure{{"output", "color"}, "invalid type: unit variant, expected string only", 2}},
    {"array for a variant", "log.level = [\"warn\"]",
     DecodeFailure{{"log", "level"}, "invalid type: unit variant, expected string only", 2}},
    {"unknown output key", "[output]\ncolour = \"never\"",
     DecodeFailure{{"output", "colour"}, "unknown field `colour`, expected one of `format`, `color`, `width`", 1}},
    {"unknown state key", "[state]\npath = \"x\"",
     DecodeFailure{{"state", "path"}, "unknown field `path`, expected `db` or `environment`", 1}},
    {"unknown project key", "[project]\nid = 1",
     DecodeFailure{{"project", "id"}, "unknown field `id`, expected `name`", 1}},
    {"unknown root key", "profile = \"dev\"",
     DecodeFailure{{"profile"}, "unknown field `profile`, expected " + k_root_names, 0}},
    {"keys are case sensitive", "Output.width = 80",
     DecodeFailure{{"Output"}, "unknown field `Output`, expected " + k_root_names, 0}},
    {"provider without kind", "[providers.warehouse.settings]\ntarget = \"dev\"",
     DecodeFailure{{"providers", "warehouse"}, "missing field `kind`", 2}},
    {"unknown provider key", "[providers.warehouse]\nkind = \"dbt\"\ntype = 1",
     DecodeFailure{{"providers", "warehouse", "type"}, "unknown field `type`, expected `kind` or `settings`", 2}},
    {"provider given as text", "providers.warehouse = \"dbt\"",
     DecodeFailure{{"providers", "warehouse"}, "invalid type: string \"dbt\", expected struct ProviderConfig", 2}},
    {"providers not a table", "providers = 1",
     DecodeFailure{{"providers"}, "invalid type: integer `1`, expected a map", 1}},
    {"rules not a table", "policy.rules = [1]",
     DecodeFailure{{"policy", "rules"}, "invalid type: sequence, expected a map", 2}},
    {"settings not a table", "[providers.w]\nkind = \"dbt\"\nsettings = true",
     DecodeFailure{{"providers", "w", "settings"}, "invalid type: boolean `true`, expected a map", 3}},
    {"boolean for a table", "output = true",
     DecodeFailure{{"output"}, "invalid type: boolean `true`, expected struct OutputConfig", 1}},
    {"array for a table", "state = [1]",
     DecodeFailure{{"state"}, "invalid type: sequence, expected struct StateConfig", 1}},
    {"table for a string", "state.db = { secret = \"env:X\" }",
     DecodeFailure{{"state", "db"}, "invalid type: map, expected a string", 2}},
    {"date-time for a string", "project.name = 1979-05-27",
     DecodeFailure{{"project", "name"}, "invalid type: date-time \"1979-05-27\", expected a string", 2}},
    {"unsupported version", "version = 2",
     DecodeFailure{{"version"}, "unsupported configuration version 2; this build reads version 1", 1}},
    {"version zero", "version = 0",
     DecodeFailure{{"version"}, "unsupported configuration version 0; this build reads version 1", 1}},
    {"narrow width", "output.width = 19", DecodeFailure{{"output", "width"}, "width 19 is below the minimum of 20", 2}},
    {"version check first", "version = 2\noutput.width = 10",
     DecodeFailure{{"version"}, "unsupported configuration version 2; this build reads version 1", 1}},
    {"decoding before the checks", "version = 2\noutput.format = \"X\"",
     DecodeFailure{{"output", "format"}, "unknown variant `X`, expected one of `human`, `plain`, `json`", 2}},
};

TEST(Decode, Cases) {
  for (const DecodeCase& c : k_decode_cases) {
    // The loop goes on after a mismatch, so the trace is what tells which case a failure message
    // belongs to.
    SCOPED_TRACE(c.name);
    auto decoded = decode(parse(c.toml));
    // Stays empty when both stages pass, which is what cases without an expected failure compare
    // with. Errors from decode and check land in the same variable, so a case doesn't state which
    // stage refused the document; check runs only on a record that decoded.
    std::optional<DecodeFailure> got;
    if (!decoded) {
      got = decoded.error();
    } else if (auto checked = check(*decoded); !checked) {
      got = checked.error();
    }
    EXPECT_EQ(got, c.want);
  }
}

// Pins that no key is required at the root, and that decoding adds nothing to the defaults a
// Config already has.
TEST(Decode, EmptyTableIsTheDefaultRecord) {
  auto decoded = decode(TomlTable{});
  // Has to be an ASSERT, since the next line dereferences the result.
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, Config{});
}

TEST(Decode, FullDocument) {
  // The root keys must stay above the first header, because in TOML a key after
  // `[providers.warehouse]` belongs to that table. The document mixes dotted keys, inline tables
  // and headers on purpose, as all three should lead to the same kind of nested table.
  auto decoded = decode(parse(R"(
version = 1
default_profile = "dev"
project.name = "shop"
output = { format = "json", color = "never", width = 120 }
log.level = "debug"
state = { db = "x/state.db", environment = "ci" }
[providers.warehouse]
kind = "dbt"
settings = { target = "dev", threads = 4, when = 1979-05-27T07:32:00Z, list = [1, 2] }
[providers.lake]
kind = "databricks"
[policy.rules]
max_lag = "1h"
)"));
  ASSERT_TRUE(decoded) << decoded.error().message;
  const Config& config = *decoded;
  EXPECT_EQ(config.version, 1u);
  EXPECT_EQ(config.default_profile, "dev");
  EXPECT_EQ(config.project.name, "shop");
  // Comparing whole records also catches a member that was decoded into the wrong place.
  EXPECT_EQ(config.output, (OutputConfig{OutputFormat::Json, ColorMode::Never, 120}));
  EXPECT_EQ(config.log.level, LogLevel::Debug);
  EXPECT_EQ(config.state, (StateConfig{"x/state.db", "ci"}));
  // The size is asserted because the next line dereferences begin().
  ASSERT_EQ(config.providers.size(), 2u);
  // `lake` comes first although the text names `warehouse` first: providers iterate by key, not in
  // document order.
  EXPECT_EQ(config.providers.begin()->first, "lake");
  const ProviderConfig& warehouse = config.providers.at("warehouse");
  EXPECT_EQ(warehouse.kind, "dbt");
  // Settings are kept as TOML values of their own kind, so the number is compared with an integer
  // value and not with text.
  EXPECT_EQ(warehouse.settings.at("threads"), TomlValue(4));
  // Comparing the text form covers the offset too: the `Z` is read as an offset of 0 and must be
  // written back as `Z`, whereas a lost offset would print nothing after the seconds.
  EXPECT_EQ(to_toml_text(warehouse.settings.at("when")), "1979-05-27T07:32:00Z");
  EXPECT_EQ(warehouse.settings.at("list"), TomlValue(TomlArray{1, 2}));
  // A provider needs only `kind`; leaving out `settings` gives an empty table, not a failure.
  EXPECT_TRUE(config.providers.at("lake").settings.empty());
  // Policy rules are carried along without interpretation, so `1h` is still a string here.
  EXPECT_EQ(config.policy.rules.at("max_lag"), TomlValue("1h"));
}

}  // namespace
}  // namespace nuv_config
