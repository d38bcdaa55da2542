/*
 * Pins the wording of artifact errors and the reading of schema versions from the tail of an
 * address. A table pairs version strings with the number or message expected, and one loop runs
 * them against the manifest versions 11 and 12. The remaining tests look into the error's variant,
 * its text and the labels for supported versions.
 */
#include <nuv_provider_dbt/artifacts/error.hpp>

#include <gtest/gtest.h>

namespace nuv_provider_dbt::artifacts {
namespace {

struct VersionCase {
  std::string_view name;
  std::string_view version;
  std::string want;  // the number, or the error's text
};

// The ending v{number}.json is what matters, so a bare file name passes. A leading zero or one
// plus sign is accepted. The number must fit 32 bits: 4294967295 is read and refused as
// unsupported, while 4294967296 is no version at all and gets the other message.
const VersionCase k_version_cases[] = {
    {"address", "https://schemas.getdbt.com/dbt/manifest/v12.json", "12"},
    {"no slash", "v11.json", "11"},
    {"leading zero", "x/v012.json", "12"},
    {"plus sign", "x/v+12.json", "12"},
    {"older version", "https://schemas.getdbt.com/dbt/manifest/v10.json",
     "`t/manifest.json` is dbt manifest schema v10; supported versions: v11, v12"},
    {"latest", "x/latest.json", "`t/manifest.json` is not a valid dbt manifest: unrecognised dbt_schema_version (its URL doesn't end in v{number}.json)"},
    {"no number", "x/v.json", "`t/manifest.json` is not a valid dbt manifest: unrecognised dbt_schema_version (its URL doesn't end in v{number}.json)"},
    {"yaml", "x/v12.yaml", "`t/manifest.json` is not a valid dbt manifest: unrecognised dbt_schema_version (its URL doesn't end in v{number}.json)"},
    {"empty", "", "`t/manifest.json` is not a valid dbt manifest: unrecognised dbt_schema_version (its URL doesn't end in v{number}.json)"},
    {"ends in a slash", "x/v12.json/", "`t/manifest.json` is not a valid dbt manifest: unrecognised dbt_schema_version (its URL doesn't end in v{number}.json)"},
    {"two signs", "v++12.json", "`t/manifest.json` is not a valid dbt manifest: unrecognised dbt_schema_version (its URL doesn't end in v{number}.json)"},
    {"above 32 bits", "v4294967296.json",
     "`t/manifest.json` is not a valid dbt manifest: unrecognised dbt_schema_version (its URL doesn't end in v{number}.json)"},
    {"largest 32-bit number", "v4294967295.json",
     "`t/manifest.json` is dbt manifest schema v4294967295; supported versions: v11, v12"},
};

TEST(SchemaVersion, Check) {
  for (const VersionCase& c : k_version_cases) {
    SCOPED_TRACE(c.name);
    auto checked = check_schema_version("t/manifest.json", "manifest", c.version, {11, 12});
    // Success and failure end up as one string, so a single comparison covers both outcomes.
    EXPECT_EQ(checked ? std::to_string(*checked) : to_string(checked.error()), c.want);
  }
}

TEST(SchemaVersion, UnsupportedKeepsTheList) {
  auto checked = check_schema_version("r.json", "run results", "v7.json", {4, 5, 6});
  ASSERT_FALSE(checked.has_value());
  // The variant carries the numbers themselves, so callers needn't take them from the message.
  const auto* unsupported = std::get_if<DbtError::UnsupportedVersion>(&checked.error().variant);
  ASSERT_NE(unsupported, nullptr);
  EXPECT_EQ(unsupported->found, 7u);
  EXPECT_EQ(unsupported->supported, (std::vector<std::uint32_t>{4, 5, 6}));
  EXPECT_EQ(to_string(checked.error()), "`r.json` is dbt run results schema v7; supported versions: v4, v5, v6");
}

TEST(DbtErrorText, Variants) {
  // A system error prints the platform's own text for the code; an error made with a message
  // prints that message instead, as the next check shows.
  EXPECT_EQ(to_string(DbtError{DbtError::Read{
                "a/manifest.json", IoError::system(std::make_error_code(std::errc::no_such_file_or_directory))}}),
            "cannot read `a/manifest.json`: No such file or directory");
  EXPECT_EQ(to_string(DbtError{DbtError::Read{"t", IoError::with_message(std::errc::no_such_file_or_directory, "gone")}}),
            "cannot read `t`: gone");
  EXPECT_EQ(to_string(DbtError{DbtError::Invalid{"c.json", "catalog", "oops at line 1 column 2"}}),
            "`c.json` is not a valid dbt catalog: oops at line 1 column 2");
  EXPECT_EQ(to_string(DbtError{DbtError::Write{"t/manifest.json",
                                               IoError::system(std::make_error_code(std::errc::no_space_on_device))}}),
            "cannot write `t/manifest.json`: No space left on device");
}

TEST(VersionLabels, InOrder) {
  // The labels keep the order given: 12 before 11 stays so.
  EXPECT_EQ(version_labels({12, 11}), (std::vector<std::string>{"v12", "v11"}));
  EXPECT_TRUE(version_labels({}).empty());
}

}  // namespace
}  // namespace nuv_provider_dbt::artifacts
