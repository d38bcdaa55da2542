// The reload of `nuv serve` without its watch: the project is loaded as `serve` loads it, then,
// again and again, the manifest's modification time is changed and the loader the server's
// reload loop calls runs once, while the snapshot before it is held as the server holds the one
// it serves. So the figures are the reload's own work, apart from the watch's wait for the
// watched files to settle (one to two polls of a second).
//
// Run it in the project directory with the options `nuv serve` takes there (--port and the
// like are accepted and unused). For each reload it writes the wall time and the process's peak
// resident size during it (VmHWM, reset before the reload through /proc/self/clear_refs), then
// the median with the smallest and largest.
#include <nuv_cli/commands/serve/command.hpp>
#include <nuv_cli/commands/serve/dashboard.hpp>
#include <nuv_cli/commands/shared/dbt_settings.hpp>
#include <nuv_cli/present/path_text.hpp>

#include "commands/serve/reload.hpp"

#include <nuv_config/load.hpp>

#include <nuv_core/util/free_memory.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace cli = nuv_cli::cli;
namespace serve = nuv_cli::commands::serve;

constexpr std::string_view k_usage =
    "usage: serve_reload_bench [--repeat N] [SERVE OPTIONS...]\n"
    "Loads the project in the current directory as `nuv serve` does with SERVE OPTIONS (for example\n"
    "--target-dir target --dialect generic), then N times (default 5) changes the modification time\n"
    "of the target directory's manifest.json and runs the server's reload loader once, the snapshot\n"
    "before held meanwhile. Prints the first load's time, then each reload's time and peak resident\n"
    "size (VmHWM, reset before it), then their median (smallest-largest). Needs a Release build.\n";

// A field of /proc/self/status in KiB; 0 when it can't be read.
std::uint64_t status_kib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stoull(line.substr(field.size() + 1));
    }
  }
  return 0;
}

// Makes VmHWM the resident size of now; false where the system can't.
bool reset_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string spread(std::vector<double> values, double scale, std::string_view unit) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  const double median = values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
  return fmt::format("{:8.2f} {} ({:.2f}\u2013{:.2f})", median * scale, unit, values.front() * scale,
                     values.back() * scale);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args{"serve"};
  std::size_t repeat = 5;
  for (int at = 1; at < argc; ++at) {
    const std::string_view arg = argv[at];
    if (arg == "--help" || arg == "-h") {
      std::fputs(k_usage.data(), stdout);
      return 0;
    }
    if (arg == "--repeat" && at + 1 < argc) {
      repeat = std::stoul(argv[++at]);
      continue;
    }
    args.emplace_back(arg);
  }
  if (repeat == 0) {
    std::fputs(k_usage.data(), stderr);
    return 2;
  }
  const nuv_config::load::Environment config_env = nuv_config::load::process_environment();
  const cli::EnvVars env(config_env);
  const cli::Command command = serve::Serve{}.command();
  auto matches = cli::parse(command, args, env);
  if (!matches) {
    std::fputs(k_usage.data(), stderr);
    return 2;
  }
  auto config = nuv_config::load::load(nuv_config::load::Inputs::discover(std::filesystem::current_path(), config_env));
  if (!config) {
    std::fputs("serve_reload_bench: the configuration can't be read\n", stderr);
    return 2;
  }
  auto target_dir = nuv_cli::commands::resolve_target_dir(*matches, *config, "nuv serve");
  auto dashboard_source = nuv_cli::commands::serve_dashboard::DashboardSource::from_args(*matches, *config);
  if (!target_dir || !dashboard_source) {
    std::fputs("serve_reload_bench: the dbt settings can't be resolved\n", stderr);
    return 2;
  }

  // As `nuv serve` starts: the first snapshot, then the loader its reload loop calls.
  const std::filesystem::path target(*target_dir);
  auto inputs = std::make_shared<serve::ReloadInputs>();
  inputs->target_dir = target;
  inputs->source = nuv_cli::commands::lineage::SourceArgs::from_arg_matches(*matches);
  inputs->cache = std::make_shared<const nuv_lineage::cache::MemoryCache>();
  inputs->dashboard_source = *dashboard_source;
  inputs->project_files = serve::project_paths(target, inputs->source, **dashboard_source);
  inputs->kept_signature = nuv_web::server::signature(inputs->project_files);
  const auto began = std::chrono::steady_clock::now();
  auto served = (*dashboard_source)->load(target, inputs->source, *inputs->cache, nuv_cli::present::path_text(target));
  if (!served) {
    std::fprintf(stderr, "serve_reload_bench: %s\n", served.error().message.c_str());
    return 1;
  }
  inputs->first.emplace(std::move(served->snapshot));
  inputs->kept = std::move(served->kept);
  nuv_core::util::keep_pages_small();
  // Held as the server holds the snapshot it serves.
  std::shared_ptr<const nuv_web::server::Snapshot> shown =
      std::make_shared<const nuv_web::server::Snapshot>(std::move(*serve::reload_snapshot(*inputs)));
  nuv_core::util::return_free_memory();
  std::printf("first load %.2f s, resident %.0f MiB\n", seconds_since(began), status_kib("VmRSS") / 1024.0);

  const std::filesystem::path manifest = target / "manifest.json";
  std::vector<double> times;
  std::vector<double> peaks;
  for (std::size_t round = 0; round < repeat; ++round) {
    std::filesystem::last_write_time(manifest, std::filesystem::file_time_type::clock::now());
    const bool reset = reset_peak();
    const auto started = std::chrono::steady_clock::now();
    auto next = serve::reload_snapshot(*inputs);
    const double took = seconds_since(started);
    if (!next) {
      std::fprintf(stderr, "serve_reload_bench: the reload failed: %s\n", next.error().c_str());
      return 1;
    }
    // As the server swaps: the snapshot before goes (no request holds it here), then the
    // allocator's free pages go back to the system.
    shown = std::make_shared<const nuv_web::server::Snapshot>(std::move(*next));
    nuv_core::util::return_free_memory();
    const double peak = reset ? static_cast<double>(status_kib("VmHWM")) : 0.0;
    times.push_back(took);
    peaks.push_back(peak);
    std::printf("reload %zu: %.3f s, peak %.0f MiB, resident after %.0f MiB\n", round + 1, took, peak / 1024.0,
                status_kib("VmRSS") / 1024.0);
  }
  std::printf("median of %zu (min\u2013max):\n", repeat);
  std::printf("  reload        %s\n", spread(times, 1.0, "s").c_str());
  std::printf("  peak resident %s\n", spread(peaks, 1.0 / 1024.0, "MiB").c_str());
  return 0;
}
