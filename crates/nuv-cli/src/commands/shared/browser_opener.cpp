#include <nuv_cli/commands/shared/browser_opener.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>
#include <vector>

extern char** environ;

namespace nuv_cli::commands::browser_opener {

namespace {

#if defined(__APPLE__)
constexpr std::string_view k_desktop_opener = "open";
#else
constexpr std::string_view k_desktop_opener = "xdg-open";
#endif

constexpr std::chrono::milliseconds k_poll{10};

// Owns the spawn attributes' file actions for the duration of one spawn.
class FileActions {
 public:
  FileActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  ~FileActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  // Nothing the program reads or prints meets nuv's own streams: its messages are not nuv's.
  [[nodiscard]] bool quiet_standard_streams() {
    return ok_ && ::posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0) == 0 &&
           ::posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0) == 0 &&
           ::posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0) == 0;
  }
  [[nodiscard]] const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

}  // namespace

Opener choose_opener(std::optional<std::string_view> browser_variable) {
  if (browser_variable && !browser_variable->empty()) return Opener{std::string(*browser_variable), OpenerKind::Browser};
  return Opener{std::string(k_desktop_opener), OpenerKind::Desktop};
}

bool open_with(const Opener& opener, const std::filesystem::path& path, std::chrono::milliseconds wait) {
  FileActions actions;
  if (!actions.quiet_standard_streams()) return false;
  std::string program = opener.program;
  std::string argument = path.string();
  std::vector<char*> argv = {program.data(), argument.data(), nullptr};
  pid_t child = 0;
  if (::posix_spawnp(&child, program.c_str(), actions.get(), nullptr, argv.data(), environ) != 0) return false;

  // A browser may stay in the foreground for as long as it is open: wait a little for the usual
  // quick hand-over, and past that leave it running (the system reaps it once this process ends).
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    int status = 0;
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) {
      if (opener.kind == OpenerKind::Browser) return true;
      return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    if (done < 0 && errno != EINTR) return opener.kind == OpenerKind::Browser;
    if (std::chrono::steady_clock::now() >= deadline) return true;
    std::this_thread::sleep_for(k_poll);
  }
}

std::filesystem::path absolute_on_disk(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::path resolved = std::filesystem::canonical(path, error);
  if (error) return path;
  return resolved;
}

}  // namespace nuv_cli::commands::browser_opener
