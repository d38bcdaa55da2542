// The kept project: the same load while the files it was read from stay as they were, a fresh
// one after any of them changed, appeared or went, or with other source options, and nothing kept
// while keeping is off.

#include "lineage_support.hpp"

#include <nuv_cli/commands/lineage/kept_project.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

namespace {

using lineage_support::CatalogEntry;
using lineage_support::dialect;
using lineage_support::Node;
using lineage_support::Project;
using nuv_cli::commands::lineage::keep_loaded_projects;
using nuv_cli::commands::lineage::kept_project;
using nuv_cli::commands::lineage::KeptProject;
using nuv_cli::commands::lineage::shared_load;
using nuv_cli::commands::lineage::SourceArgs;

std::vector<Node> kept_nodes() {
  return {{.id = "model.p.m", .relation = "db.s.m", .sql = "select 1 as id", .parents = {"seed.p.raw"}},
          {.id = "seed.p.raw", .type = "seed", .relation = "db.s.raw"}};
}

// Keeping is process-wide: each test turns it on and leaves it off.
class KeptProjectTest : public ::testing::Test {
 protected:
  void SetUp() override { keep_loaded_projects(true); }
  void TearDown() override { keep_loaded_projects(false); }

  std::shared_ptr<const KeptProject> kept(const SourceArgs& source = dialect("generic")) {
    auto project = kept_project(project_.path(), source);
    EXPECT_TRUE(project.has_value());
    if (!project) throw std::runtime_error("the project did not load");
    return *project;
  }

  std::string read_text(const std::string& name) const {
    std::ifstream in(project_.path() / name);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // The seed's columns are the catalog's.
  Project project_{kept_nodes(), std::vector<CatalogEntry>{{"seed.p.raw", {"id", "amount"}}}};
};

// Each change is made to the files between two loads; `read_again` says whether the second load
// must read them anew.
struct ChangeCase {
  std::string_view name;
  std::function<void(const std::filesystem::path&)> change;
  bool read_again = true;
};

void set_modified(const std::filesystem::path& file, std::filesystem::file_time_type time) {
  std::filesystem::last_write_time(file, time);
}

TEST_F(KeptProjectTest, KeptWhileTheFilesStayAsTheyWere) {
  const auto now = std::filesystem::last_write_time(project_.path() / "manifest.json");
  const ChangeCase cases[] = {
      {"nothing", [](const std::filesystem::path&) {}, false},
      {"a file only read", [](const std::filesystem::path& dir) { std::ifstream(dir / "manifest.json").get(); }, false},
      {"the manifest touched", [&](const std::filesystem::path& dir) {
         set_modified(dir / "manifest.json", now + std::chrono::seconds(5));
       }},
      {"the catalog touched", [&](const std::filesystem::path& dir) {
         set_modified(dir / "catalog.json", now + std::chrono::seconds(7));
       }},
      // The same bytes in a new file, its modification time set back: another inode.
      {"the manifest replaced with its time kept", [&](const std::filesystem::path& dir) {
         const auto before = std::filesystem::last_write_time(dir / "manifest.json");
         std::filesystem::copy_file(dir / "manifest.json", dir / "manifest.new");
         set_modified(dir / "manifest.new", before);
         std::filesystem::rename(dir / "manifest.new", dir / "manifest.json");
       }},
      {"the catalog gone", [](const std::filesystem::path& dir) { std::filesystem::remove(dir / "catalog.json"); }},
      {"a catalog come", [](const std::filesystem::path& dir) {
         std::ofstream(dir / "catalog.json") << lineage_support::catalog_text({{"seed.p.raw", {"id"}}});
       }},
  };
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::shared_ptr<const KeptProject> first = kept();
    c.change(project_.path());
    const std::shared_ptr<const KeptProject> second = kept();
    EXPECT_EQ(first != second, c.read_again);
    EXPECT_TRUE(second->loaded.has_value());
  }
}

TEST_F(KeptProjectTest, WhatIsReadAgainIsTheNewText) {
  auto before = shared_load(project_.path(), dialect("generic"));
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ((*before)->graph.node("seed.p.raw")->columns, (std::vector<std::string>{"id", "amount"}));
  // A catalog of the same size whose column changed its name: only the times tell.
  std::string catalog = read_text("catalog.json");
  const std::size_t at = catalog.find("\"amount\"");
  ASSERT_NE(at, std::string::npos);
  for (std::size_t index = at; (index = catalog.find("amount", index)) != std::string::npos;) {
    catalog.replace(index, 6, "total_");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::ofstream(project_.path() / "catalog.json", std::ios::trunc) << catalog;
  auto after = shared_load(project_.path(), dialect("generic"));
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ((*after)->graph.node("seed.p.raw")->columns, (std::vector<std::string>{"id", "total_"}));
  // The first caller still holds what it was given.
  EXPECT_EQ((*before)->graph.node("seed.p.raw")->columns, (std::vector<std::string>{"id", "amount"}));
}

TEST_F(KeptProjectTest, OtherOptionsLoadAnother) {
  const std::shared_ptr<const KeptProject> generic = kept(dialect("generic"));
  const std::shared_ptr<const KeptProject> postgres = kept(dialect("postgres"));
  EXPECT_NE(generic, postgres);
  EXPECT_EQ((*postgres->loaded).summary().dialect, "postgres");
  EXPECT_EQ(kept(dialect("postgres")), postgres);
  SourceArgs json = dialect("postgres");
  json.artifacts = nuv_cli::commands::lineage::ArtifactsMode::Json;
  EXPECT_NE(kept(json), postgres);
}

TEST_F(KeptProjectTest, FailuresAndKeepingOff) {
  // A failed lineage load is kept with its artifacts, and given as the load's error.
  const std::shared_ptr<const KeptProject> unknown = kept(dialect("oracle"));
  ASSERT_FALSE(unknown->loaded.has_value());
  EXPECT_EQ(unknown->loaded.error().code, "NUV-E0203");
  auto failed = shared_load(project_.path(), dialect("oracle"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, "NUV-E0203");

  // Artifacts that can't be read: the error `Loaded::from_dir` gives, and nothing kept.
  std::filesystem::remove(project_.path() / "manifest.json");
  auto missing = shared_load(project_.path(), dialect("generic"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, "NUV-E0201");
  EXPECT_EQ(missing.error().hint, std::optional<std::string>(
                                      "run `dbt compile` (and `dbt docs generate` for warehouse columns) first"));

  project_.write(kept_nodes(), std::nullopt, R"("project_name":"p")");
  keep_loaded_projects(false);
  const std::shared_ptr<const KeptProject> once = kept();
  EXPECT_NE(kept(), once);
  auto loaded = shared_load(project_.path(), dialect("generic"));
  ASSERT_TRUE(loaded.has_value());
  EXPECT_NE((*loaded)->graph.node("model.p.m"), nullptr);
}

}  // namespace
