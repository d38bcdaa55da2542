#include <nuv_cli/commands/serve/dashboard.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace nuv_cli::commands::serve_dashboard {
namespace {

// Runs `body` with the working directory and HOME given, restoring both afterwards.
template <class Body>
void with_places(const std::filesystem::path& cwd, const char* home, Body body) {
  const std::filesystem::path before = std::filesystem::current_path();
  const char* old_home = std::getenv("HOME");
  const std::optional<std::string> kept = old_home != nullptr ? std::optional<std::string>(old_home) : std::nullopt;
  std::filesystem::current_path(cwd);
  if (home != nullptr) {
    ::setenv("HOME", home, 1);
  } else {
    ::unsetenv("HOME");
  }
  body();
  std::filesystem::current_path(before);
  if (kept) {
    ::setenv("HOME", kept->c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

TEST(ShownPath, RelativeUnderTheWorkingDirectoryOrHome) {
  const std::filesystem::path root = std::filesystem::temp_directory_path() / "nuv-shown-path";
  std::filesystem::create_directories(root / "home/u/p");
  std::filesystem::create_directories(root / "elsewhere");
  const std::filesystem::path db = root / "home/u/p/.nuv/state.db";
  with_places(root / "home/u/p", (root / "home/u").c_str(), [&] {
    EXPECT_EQ(shown_path(db).shown, ".nuv/state.db");
    const ShownPath relative = shown_path("./.nuv/state.db");
    EXPECT_EQ(relative.shown, "./.nuv/state.db");
    EXPECT_EQ(relative.absolute, (root / "home/u/p/.nuv/state.db").string());
  });
  with_places(root / "elsewhere", (root / "home/u").c_str(),
              [&] { EXPECT_EQ(shown_path(db).shown, "~/p/.nuv/state.db"); });
  with_places(root / "elsewhere", "", [&] { EXPECT_EQ(shown_path(db).shown, db.string()); });
  with_places(root / "elsewhere", nullptr, [&] { EXPECT_EQ(shown_path(db).shown, db.string()); });
  EXPECT_EQ(shown_path("").shown, "");
  EXPECT_EQ(shown_path("").absolute, "");
  std::filesystem::remove_all(root);
}

TEST(Modules, StateIsReadyOnlyWithARecordedRun) {
  const auto ready = modules(true);
  ASSERT_EQ(ready.size(), 4U);
  EXPECT_EQ(ready[0].name, "Lineage (column-level)");
  EXPECT_EQ(ready[1].state, nuv_web::dashboard::ModuleState::Ready);
  EXPECT_FALSE(ready[1].note);
  EXPECT_EQ(ready[2].note, "nuv erd");
  EXPECT_EQ(ready[3].state, nuv_web::dashboard::ModuleState::Planned);
  const auto unset = modules(false);
  EXPECT_EQ(unset[1].state, nuv_web::dashboard::ModuleState::NotSetUp);
  EXPECT_EQ(unset[1].note, "record a first run");
}

}  // namespace
}  // namespace nuv_cli::commands::serve_dashboard
