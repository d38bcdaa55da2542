/*
 * Checks the advice printed when a dbt artifact can't be used, first by calling the hint function
 * on built errors, then through the program itself. A version the readers don't support gets a
 * hint worked out from the artifact's name, the version found and the versions supported; the
 * other failures tried here get back the fallback text the caller passed in. The second half needs
 * old manifests from the fixtures directory and skips when there are none.
 */
#include <nuv_cli/commands/shared/artifacts_hint.hpp>

#include <nuv_testing/standin_shop.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using nuv_cli::commands::artifacts_hint;
using nuv_provider_dbt::artifacts::DbtError;
using nuv_provider_dbt::artifacts::IoError;

constexpr std::string_view k_otherwise = "run `dbt compile` first";

TEST(ArtifactsHint, EveryKindOfFailure) {
  // For a manifest the found version is compared with the supported ones: 10 against {11, 12} asks
  // for a dbt upgrade, while 13 says the file is newer than NUV reads. The other artifacts get one
  // wording whichever side the version falls on, with the list spelled out: {4, 5, 6} becomes "v4,
  // v5 and v6" and {1} just "v1".
  const struct {
    std::string_view name;
    DbtError error;
    std::string want;
  } cases[] = {
      {"missing",
       {DbtError::Read{"t/manifest.json", IoError::system(std::make_error_code(std::errc::no_such_file_or_directory))}},
       std::string(k_otherwise)},
      {"invalid",
       {DbtError::Invalid{"t/manifest.json", "manifest", "expected `{` at line 1 column 1"}},
       std::string(k_otherwise)},
      {"unwritable",
       {DbtError::Write{"t/manifest.json", IoError::system(std::make_error_code(std::errc::no_space_on_device))}},
       std::string(k_otherwise)},
      {"an older manifest",
       {DbtError::UnsupportedVersion{"t/manifest.json", "manifest", 10, {11, 12}}},
       "NUV reads manifest v11 and v12 (dbt 1.7 and later): upgrade dbt, then run `dbt parse`"},
      {"a newer manifest",
       {DbtError::UnsupportedVersion{"t/manifest.json", "manifest", 13, {11, 12}}},
       "NUV reads manifest v11 and v12 (dbt 1.7 and later), and this one is newer: write it with a dbt that writes one "
       "of those (`dbt parse`), or use a NUV that reads it"},
      {"other results",
       {DbtError::UnsupportedVersion{"t/run_results.json", "run results", 3, {4, 5, 6}}},
       "NUV reads run results v4, v5 and v6: write it again with a dbt that writes one of those"},
      {"one version",
       {DbtError::UnsupportedVersion{"t/catalog.json", "catalog", 2, {1}}},
       "NUV reads catalog v1: write it again with a dbt that writes one of those"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(artifacts_hint(c.error, k_otherwise), c.want);
  }
}

// Manifests of dbt before 1.7 get the same hint from every command that reads them.
class OldManifests : public nuv_testing::StandinShop {};

TEST_F(OldManifests, EveryCommandAsksForANewerDbt) {
  const char* fixtures = std::getenv("NUV_FIXTURES");
  if (fixtures == nullptr) GTEST_SKIP() << "no fixture projects ($NUV_FIXTURES)";
  const struct {
    std::string_view dir;
    std::string_view version;
  } manifests[] = {
      {"thorchain-flipside/v6-dbt1.2.0", "v6"},
      {"tuva-demo/v7-dbt1.3.1", "v7"},
      {"jaffle-shop-multiversion/v10-dbt1.6.0", "v10"},
  };
  std::size_t checked = 0;
  for (const auto& manifest : manifests) {
    const fs::path dir = fs::path(fixtures) / manifest.dir;
    // A fixture set may hold just some of these projects, so a missing one is passed over; the
    // count of those checked decides at the end between a pass and a skip.
    if (!fs::exists(dir / "manifest.json")) continue;
    // The whole of stderr is compared, so a command that adds a line or words the hint its own way
    // fails here.
    const std::string error = "error[NUV-E0201]: `" + (dir / "manifest.json").string() + "` is dbt manifest schema " +
                              std::string(manifest.version) +
                              "; supported versions: v11, v12\n"
                              "  hint: NUV reads manifest v11 and v12 (dbt 1.7 and later): upgrade dbt, then run "
                              "`dbt parse`\n";
    for (const std::string command :
         {"state plan", "state policies", "lineage columns", "lineage view", "erd generate"}) {
      SCOPED_TRACE(std::string(manifest.dir) + ": " + command);
      const nuv_testing::Outcome refused = run("$NUV " + command + " --target-dir " + dir.string(), "", false);
      EXPECT_EQ(refused.status, 1);
      EXPECT_EQ(refused.err, error);
    }
    ++checked;
  }
  // Without this the test would pass having run no command at all.
  if (checked == 0) GTEST_SKIP() << "none of the old manifests is in $NUV_FIXTURES";
}

}  // namespace
