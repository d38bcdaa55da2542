#pragma once
// Handing a local file to the user's browser: the program named by BROWSER, else the desktop's
// opener for files. The program is started from an argument list (never through a shell), so a
// path or a BROWSER value is never read as shell syntax.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nuv_cli::commands::browser_opener {

enum class OpenerKind : unsigned char {
  Browser,  // the BROWSER program: opened once it has started
  Desktop,  // the desktop's opener: opened unless it fails (exits with a status other than 0)
};

struct Opener {
  std::string program;  // looked up on PATH when it has no slash
  OpenerKind kind = OpenerKind::Desktop;
  friend bool operator==(const Opener&, const Opener&) = default;
};

// The BROWSER program when the variable holds a name, else the platform's desktop opener
// ("xdg-open"; "open" on macOS).
[[nodiscard]] Opener choose_opener(std::optional<std::string_view> browser_variable);

// How long `open_with` waits for the program to end before leaving it running.
inline constexpr std::chrono::milliseconds k_open_wait{3000};

// Starts the program with the path as its one argument, its standard input and output on
// /dev/null (so nothing it prints mixes with the report), and waits for it up to `wait`: a
// program that ends in that time is reaped and judged by its kind; one still running (a browser
// that stays in the foreground) has started and counts as opened, and is left to run. False when
// the program can't be started.
[[nodiscard]] bool open_with(const Opener& opener, const std::filesystem::path& path,
                             std::chrono::milliseconds wait = k_open_wait);

// The path made absolute on the file system (symbolic links resolved), or the path as given when
// that fails.
[[nodiscard]] std::filesystem::path absolute_on_disk(const std::filesystem::path& path);

}  // namespace nuv_cli::commands::browser_opener
