// `nuv serve`: the foreground load, the option checks, then the server until it stops, and its
// result as the command's.

#include <nuv_cli/commands/serve/command.hpp>

#include <nuv_cli/commands/lineage/command.hpp>
#include <nuv_cli/commands/lineage/loaded.hpp>
#include <nuv_cli/commands/shared/dbt_settings.hpp>
#include <nuv_cli/present/path_text.hpp>

#include "commands/serve/reload.hpp"
#include "commands/serve/report.hpp"
#include "commands/serve/runtime.hpp"

#include <nuv_web/server/server.hpp>
#include <nuv_web/server/watch.hpp>

#include <nuv_core/util/free_memory.hpp>

#include <fmt/format.h>

#include <chrono>
#include <string>

namespace nuv_cli::commands::serve {

namespace {

using nuv_web::server::WebError;

cli::Command serve_command(std::string name) {
  cli::Command command;
  command.name = std::move(name);
  command.about = "Host the read-only dashboard, the lineage explorer and their JSON API over HTTP";
  cli::Arg host =
      cli::long_option("host", "ADDR", "Address to listen on; anything but loopback exposes the API to your network");
  host.ip_address = true;
  host.default_value = "127.0.0.1";
  command.arg(std::move(host));
  cli::Arg port = cli::long_option("port", "PORT", "Port to listen on; 0 picks a free one");
  port.max_value = 65535;
  port.default_value = "8765";
  command.arg(std::move(port));
  command.arg(cli::long_option("base-path", "PATH", "URL prefix when behind a reverse proxy, e.g. /nuv"));
  cli::Arg allow = cli::long_option("allow-host", "NAME",
                                    "Also accept this Host name, e.g. the one a reverse proxy forwards; repeatable");
  allow.action = cli::ArgAction::Append;
  command.arg(std::move(allow));
  command.arg(cli::long_flag("no-watch", "Don't reload when the dbt artifacts or the state store change"));
  return serve_dashboard::dashboard_options(lineage::SourceArgs::augment_args(std::move(command)));
}

std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

exit::CliError serve_failure(const WebError& error) {
  if (const auto* load = std::get_if<nuv_web::server::LoadError>(&error)) {
    return exit::CliError::make(exit::ExitCode::Failure, "NUV-E0201", load->text);
  }
  if (std::holds_alternative<nuv_web::server::InvalidBasePath>(error)) {
    return exit::CliError::make(exit::ExitCode::Usage, "NUV-E0301", nuv_web::server::to_string(error));
  }
  return exit::CliError::make(exit::ExitCode::Failure, "NUV-E0301", nuv_web::server::to_string(error))
      .with_hint("pick another --port, or 0 for any free port");
}

}  // namespace

cli::Command Serve::command() const { return serve_command(name()); }

std::expected<void, exit::CliError> Serve::run(const cli::Matches& matches, module::Context& context) const {
  auto target_dir = resolve_target_dir(matches, context.config, "nuv serve");
  if (!target_dir) return std::unexpected(std::move(target_dir.error()));
  const std::filesystem::path target(*target_dir);
  const lineage::SourceArgs source = lineage::SourceArgs::from_arg_matches(matches);
  auto cache = std::make_shared<const nuv_lineage::cache::MemoryCache>();
  const bool watching = !matches.get_flag("no-watch");

  // The settings the dashboard is rebuilt from are resolved once, before the load, so that the
  // watched files are signed before it and a change made while it runs is seen by the reload loop.
  auto dashboard_source = serve_dashboard::DashboardSource::from_args(matches, context.config);
  if (!dashboard_source) return std::unexpected(std::move(dashboard_source.error()));
  const std::vector<std::filesystem::path> watched = watched_paths(target, source, **dashboard_source);
  std::optional<nuv_web::server::Signature> initial;
  if (watching) initial = nuv_web::server::signature(watched);

  auto inputs = std::make_shared<ReloadInputs>();
  inputs->dashboard_source = *dashboard_source;
  inputs->project_files = project_paths(target, source, **dashboard_source);
  lineage::Summary summary;
  // The server keeps what it loads for as long as it runs and rebuilds it on every change: what it
  // frees, in a load or in a request, goes back to the system at once.
  nuv_core::util::return_freed_pages_at_once();
  {
    inputs->kept_signature = nuv_web::server::signature(inputs->project_files);
    // The loaded project is dropped once its snapshot is built.
    auto served = (*dashboard_source)->load(target, source, *cache, present::path_text(target));
    if (!served) return std::unexpected(std::move(served.error()));
    summary = std::move(served->summary);
    inputs->first.emplace(std::move(served->snapshot));
    inputs->kept = std::move(served->kept);
  }
  // The load took its memory in huge pages where the system gives them; what stays is kept in
  // small ones (each reload alike).
  nuv_core::util::keep_pages_small();
  inputs->target_dir = target;
  inputs->source = source;
  inputs->cache = cache;
  nuv_web::server::SnapshotLoader loader = [inputs] { return reload_snapshot(*inputs); };

  // The parser let through only an IP address and a port number.
  const nuv_web::server::SocketAddress addr{*nuv_web::server::parse_ip(matches.get_one("host").value_or("127.0.0.1")),
                                            static_cast<std::uint16_t>(std::stoul(
                                                std::string(matches.get_one("port").value_or("8765"))))};
  auto options = nuv_web::server::ServeOptions(addr).with_base_path(matches.get_one("base-path").value_or(""));
  if (!options) return std::unexpected(serve_failure(options.error()));
  for (std::string& name : matches.get_many("allow-host")) options->allowed_hosts.push_back(ascii_lower(std::move(name)));
  if (!nuv_web::server::is_loopback(addr.ip) && options->allowed_hosts.empty()) {
    return std::unexpected(exit::CliError::make(
        exit::ExitCode::Usage, "NUV-E0301",
        fmt::format("listening on {} beyond loopback needs --allow-host with the host name clients use",
                    nuv_web::server::to_string(addr))));
  }
  if (watching) *options = options->with_watch(watched, std::chrono::seconds(1), std::move(initial));

  const std::string base_path = options->base_path;
  std::optional<exit::CliError> report_failure;
  auto on_listening = [&](const nuv_web::server::SocketAddress& bound) {
    const ServeReport report{summary, fmt::format("http://{}{}/", nuv_web::server::to_string(bound), base_path),
                             !nuv_web::server::is_loopback(bound.ip), watching};
    if (auto written = lineage::emit_report(context, report); !written) {
      report_failure = std::move(written.error());
      return;
    }
    if (auto flushed = context.out.flush(); !flushed) {
      report_failure = exit::CliError::make(exit::ExitCode::Failure, "NUV-E0001", io::to_string(flushed.error()));
    }
  };
  const std::expected<void, WebError> served = run_server(std::move(*options), std::move(loader), on_listening);
  if (report_failure) return std::unexpected(std::move(*report_failure));
  if (!served) return std::unexpected(serve_failure(served.error()));
  return {};
}

}  // namespace nuv_cli::commands::serve
