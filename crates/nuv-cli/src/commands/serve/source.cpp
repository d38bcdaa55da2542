// What `nuv serve`'s dashboard is rebuilt from: its options, the settings resolved once, the
// files it depends on, and how a path is shown.

#include <nuv_cli/commands/serve/dashboard.hpp>

#include <nuv_config/load.hpp>

#include <nuv_core/text/utf8.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

namespace nuv_cli::commands::serve_dashboard {

namespace {

// Used here only for the help text; the path in effect comes from the resolved settings.
constexpr std::string_view k_default_state_db = ".nuv/state.db";

// Lossy, so a name that isn't valid UTF-8 still gives printable text; use the result for showing,
// not for opening the file.
std::string display(const std::filesystem::path& path) { return nuv_core::text::lossy_utf8(path.native()); }

// The part of `path` after `base` when `path` lies inside it.
std::optional<std::filesystem::path> inside(const std::filesystem::path& base, const std::filesystem::path& path) {
  // An empty base has no parts to differ in, so without this every path would count as inside it.
  if (base.empty()) return std::nullopt;
  // Compares whole components, not characters: `/work/app` is not a base of `/work/apple`.
  const auto mismatch = std::mismatch(base.begin(), base.end(), path.begin(), path.end());
  if (mismatch.first != base.end()) return std::nullopt;
  std::filesystem::path rest;
  for (auto part = mismatch.second; part != path.end(); ++part) rest /= *part;
  return rest;
}

}  // namespace

cli::Command dashboard_options(cli::Command command) {
  command.arg(cli::long_option(
      "state-db", "PATH",
      fmt::format("SQLite state database the dashboard reads; never created or changed [config: state.db; default: {}]",
                  k_default_state_db)));
  command.arg(cli::long_option("environment", "NAME",
                               "Whose state to show, e.g. dev or prod [config: state.environment; default: the dbt "
                               "target, else `default`]"));
  cli::Arg target = cli::long_option("target", "NAME", "dbt's --target; also the default environment");
  // The environment variable is set on the argument before the move hands it to the command.
  target.env = "DBT_TARGET";
  command.arg(std::move(target));
  command.arg(cli::long_option("sources", "PATH",
                               "`dbt source freshness` results for the plan [default: <target-dir>/sources.json, if "
                               "present]"));
  return command;
}

// Gives the text to show and the absolute text. In `/work/p`, `./target` is shown as typed with
// `/work/p/target` as its absolute form, while `/work/p/target/a.json` is shown as
// `target/a.json`.
ShownPath shown_path(const std::filesystem::path& path) {
  if (path.empty()) return {};
  std::error_code failed;
  std::filesystem::path absolute = path;
  if (path.is_relative()) {
    const std::filesystem::path cwd = std::filesystem::current_path(failed);
    // Without a working directory nothing can be made absolute, so both texts are the path as
    // given.
    if (failed) return {display(path), display(path)};
    absolute = cwd / path;
  }
  std::filesystem::path cleaned;
  for (const auto& part : absolute) {
    // Only `.` parts go. A `..` stays, because after a symlink, dropping it with the part before
    // it could name another file.
    if (part != ".") cleaned /= part;
  }
  ShownPath out{display(path), display(cleaned)};
  if (path.is_relative()) return out;
  const std::filesystem::path cwd = std::filesystem::current_path(failed);
  // Tried before the home directory, so a file of a project under home gets the shorter project
  // form rather than one starting with `~`.
  if (!failed) {
    if (auto rest = inside(cwd, cleaned)) {
      out.shown = display(*rest);
      return out;
    }
  }
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') {
    if (auto rest = inside(home, cleaned)) {
      out.shown = display(std::filesystem::path("~") / *rest);
      return out;
    }
  }
  out.shown = out.absolute;
  return out;
}

std::expected<std::shared_ptr<const DashboardSource>, exit::CliError> DashboardSource::from_args(
    const cli::Matches& matches, const nuv_config::load::Loaded& config) {
  auto settings = resolve_dbt_settings(matches, config, "nuv serve");
  if (!settings) return std::unexpected(std::move(settings.error()));
  return std::make_shared<const DashboardSource>(
      DashboardSource{matches, std::move(*settings), relation_links::workspaces(config)});
}

// Lists the paths whether or not the files exist yet. In SQLite's WAL mode a commit can land in
// the `-wal` file and leave the database file untouched, so both are listed.
std::vector<std::filesystem::path> DashboardSource::watched_files() const {
  const std::string db = settings.state_db.value;
  const std::optional<std::string_view> sources = matches.get_one("sources");
  return {std::filesystem::path(db), std::filesystem::path(db + "-wal"),
          sources ? std::filesystem::path(std::string(*sources))
                  : std::filesystem::path(settings.target_dir.value) / "sources.json",
          std::filesystem::path(db + ".last-run.json")};
}

}  // namespace nuv_cli::commands::serve_dashboard
