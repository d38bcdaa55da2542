// nuv-dashboard-probe: answers one dashboard route from the command line, as `nuv serve` would
// answer it, for the tests and benchmarks of the dashboard until the server answers these routes
// itself. Built with the tests, never installed.
//
//   nuv-dashboard-probe [PROJECT OPTIONS] [--now TIME] [--remote] [--generation N] [--repeat N] ANSWER
//
// ANSWER is one of
//   json shell | json home | json plan [QUERY] | json why NODE
//   json runs [QUERY] | json run RUN | json live | json version | json overlay
//   json catalog [QUERY] | json model ID | json graph | json node [QUERY] | json impact [QUERY]
//   json search [QUERY]
//   page home | page plan [QUERY] | page lineage [QUERY]
//   page runs [QUERY] | page run RUN [QUERY] | page card RUN QUERY
//   page catalog [QUERY] | page model ID [QUERY]
//   record NAME QUERY   (NAME: plan, run-page, runs, card, events, lineage, search, node, impact)
//   font FILE
// QUERY is a raw query string, read as the route reads it; `record` prints the record it reads as
// JSON (absent fields null). A query the route refuses prints the route's 400 text.
// PROJECT OPTIONS are those of `nuv serve`: --target-dir, --project-dir, --artifacts, --state-db,
// --environment, --target, --sources and --dialect. The project is loaded once, as `nuv serve`
// loads it; --repeat answers N times on that one dashboard (one plan cache), writing each answer's
// milliseconds to standard error, one number a line. `json live` reads the wall clock unless --now
// is given. --remote answers as a server beyond loopback
// does (no error texts or paths). The route's body goes to standard output. Exit status: 0 an
// answer, 1 not found, 2 a usage error or a query the route refuses.

#include <nuv_cli/cli/command.hpp>
#include <nuv_cli/commands/lineage/loaded.hpp>
#include <nuv_cli/commands/serve/dashboard.hpp>
#include <nuv_cli/commands/shared/dbt_settings.hpp>

#include <nuv_web/dashboard/runs.hpp>
#include <nuv_web/dashboard/views.hpp>
#include <nuv_web/live/live_run.hpp>
#include <nuv_web/fonts.hpp>
#include <nuv_web/home.hpp>
#include <nuv_web/lineage/routes.hpp>
#include <nuv_web/query/query.hpp>
#include <nuv_web/server/api.hpp>
#include <nuv_web/server/catalog_routes.hpp>
#include <nuv_web/server/router.hpp>
#include <nuv_web/server/server.hpp>
#include <nuv_web/state_pages/plan_page.hpp>
#include <nuv_web/state_pages/routes.hpp>

#include <nuv_lineage/cache/lineage_cache.hpp>

#include <nuv_config/load.hpp>

#include <nuv_core/json/writer.hpp>
#include <nuv_core/state/timestamp.hpp>

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace cli = nuv_cli::cli;
namespace db = nuv_web::dashboard;
using nuv_core::state::Timestamp;

constexpr std::string_view k_usage =
    "usage: nuv-dashboard-probe [--target-dir DIR] [--project-dir DIR] [--artifacts FORMAT] [--state-db PATH]\n"
    "         [--environment NAME] [--target NAME] [--sources PATH] [--dialect NAME] [--now TIME] [--remote]\n"
    "         [--generation N] [--repeat N] ANSWER\n"
    "ANSWER: json shell | json home | json plan [QUERY] | json why NODE | page home | page plan [QUERY]\n"
    "        | json runs [QUERY] | json run RUN | json live | json version | json overlay\n"
    "        | json catalog [QUERY] | json model ID | json graph | json node [QUERY] | json impact [QUERY]\n"
    "        | json search [QUERY] | page lineage [QUERY]\n"
    "        | page runs [QUERY] | page run RUN [QUERY] | page card RUN QUERY | record NAME QUERY | font FILE\n"
    "        | page catalog [QUERY] | page model ID [QUERY]\n"
    "NAME: plan | run-page | runs | card | events | lineage | search | node | impact\n";

cli::Command probe_command() {
  cli::Command command;
  command.name = "nuv-dashboard-probe";
  cli::Arg target_dir = cli::long_option("target-dir", "DIR", "dbt target directory");
  target_dir.env = "DBT_TARGET_PATH";
  command.arg(std::move(target_dir));
  cli::Arg project_dir = cli::long_option("project-dir", "DIR", "the dbt project");
  project_dir.env = "DBT_PROJECT_DIR";
  command.arg(std::move(project_dir));
  command.arg(cli::long_option("artifacts", "FORMAT", "dbt artifacts to read"));
  command.arg(cli::long_option("state-db", "PATH", "SQLite state database the dashboard reads"));
  command.arg(cli::long_option("environment", "NAME", "whose state to show"));
  cli::Arg target = cli::long_option("target", "NAME", "dbt's --target");
  target.env = "DBT_TARGET";
  command.arg(std::move(target));
  command.arg(cli::long_option("sources", "PATH", "`dbt source freshness` results for the plan"));
  command.arg(cli::long_option("dialect", "NAME", "the SQL dialect of the lineage"));
  command.arg(cli::long_option("now", "TIME", "the request time (RFC 3339)"));
  command.arg(cli::long_flag("remote", "answer as beyond loopback"));
  command.arg(cli::long_option("generation", "N", "the server's snapshot generation"));
  command.arg(cli::long_option("repeat", "N", "answer N times"));
  cli::Arg words;
  words.id = "answer";
  words.action = cli::ArgAction::Append;
  words.trailing = true;
  command.arg(std::move(words));
  return command;
}

std::optional<std::uint64_t> number_of(std::optional<std::string_view> text, std::uint64_t fallback) {
  if (!text) return fallback;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

struct Answer {
  int status = 0;
  std::string body;
};

Answer refused(const std::string& error) { return {2, nuv_web::query::rejection_text(error)}; }

// A route's answer: 0 for 200, 1 for 404, 2 for any other status.
Answer of_response(nuv_web::server::Response response) {
  return {response.status == 200 ? 0 : response.status == 404 ? 1 : 2, std::move(response.body)};
}

void text_field(nuv_core::json::Writer& out, std::string_view key, const std::optional<std::string>& text) {
  out.key(key);
  if (text) {
    out.string(*text);
  } else {
    out.null();
  }
}

// The record read from the query as one JSON object, or the route's 400 answer.
template <typename Record, typename Write>
Answer record_answer(std::string_view query, Write write) {
  auto record = Record::read(query);
  if (!record) return refused(record.error());
  nuv_core::json::Writer out;
  out.begin_object();
  write(out, *record);
  out.end_object();
  return {0, out.take()};
}

// `record NAME QUERY`: nullopt for a NAME no route reads.
std::optional<Answer> record_of(std::string_view name, std::string_view query) {
  namespace q = nuv_web::query;
  namespace api = nuv_web::server;
  using nuv_core::json::Writer;
  if (name == "plan") {
    return record_answer<q::PlanQuery>(query, [](Writer& out, const q::PlanQuery& record) {
      text_field(out, "node", record.node);
      text_field(out, "action", record.action);
      text_field(out, "view", record.view);
    });
  }
  if (name == "run-page") {
    return record_answer<q::RunPageQuery>(
        query, [](Writer& out, const q::RunPageQuery& record) { text_field(out, "tab", record.tab); });
  }
  if (name == "runs") {
    return record_answer<q::RunsQuery>(query, [](Writer& out, const q::RunsQuery& record) {
      text_field(out, "outcome", record.outcome);
      text_field(out, "target", record.target);
      text_field(out, "date", record.date);
      text_field(out, "run", record.run);
    });
  }
  if (name == "card") {
    return record_answer<q::RunCardQuery>(
        query, [](Writer& out, const q::RunCardQuery& record) { out.key("node").string(record.node); });
  }
  if (name == "events") {
    return record_answer<q::EventsQuery>(query, [](Writer& out, const q::EventsQuery& record) {
      out.key("since");
      if (record.since) {
        out.unsigned_integer(*record.since);
      } else {
        out.null();
      }
    });
  }
  if (name == "lineage") {
    return record_answer<q::LineagePageQuery>(
        query, [](Writer& out, const q::LineagePageQuery& record) { text_field(out, "node", record.node); });
  }
  if (name == "search") {
    return record_answer<api::SearchQuery>(query, [](Writer& out, const api::SearchQuery& record) {
      out.key("q").string(record.q);
      out.key("limit").unsigned_integer(record.limit);
    });
  }
  if (name == "node") {
    return record_answer<api::NodeQuery>(
        query, [](Writer& out, const api::NodeQuery& record) { out.key("id").string(record.id); });
  }
  if (name == "impact") {
    return record_answer<api::ImpactQuery>(query, [](Writer& out, const api::ImpactQuery& record) {
      out.key("node").string(record.node);
      text_field(out, "column", record.column);
      text_field(out, "kind", record.kind);
    });
  }
  return std::nullopt;
}

struct Probe {
  const db::Dashboard& dashboard;
  const db::Names& names;
  bool show_errors = true;
  std::uint64_t generation = 0;
  std::optional<Timestamp> fixed_now;
  std::string source;  // the served project's label, as /api/version shows it
  const nuv_lineage::exports::GraphDocument* document = nullptr;
  const nuv_web::server::Snapshot* snapshot = nullptr;

  [[nodiscard]] Timestamp now() const { return fixed_now ? *fixed_now : Timestamp::now(); }

  [[nodiscard]] Answer answer(const std::vector<std::string>& words) const {
    const auto word = [&words](std::size_t index) -> std::string_view {
      return index < words.size() ? std::string_view(words[index]) : std::string_view();
    };
    if (word(0) == "json" && word(1) == "shell" && words.size() == 2) {
      Answer out;
      dashboard.shell("home").write(out.body);
      return out;
    }
    if (word(0) == "json" && word(1) == "home" && words.size() == 2) {
      Answer out;
      dashboard.home_at(show_errors, now()).write(out.body);
      return out;
    }
    const auto plan_query = [&] {
      return nuv_web::query::PlanQuery::read(words.size() == 3 ? std::optional(word(2)) : std::nullopt);
    };
    if (word(0) == "json" && word(1) == "plan" && (words.size() == 2 || words.size() == 3)) {
      const auto record = plan_query();
      if (!record) return refused(record.error());
      Answer out;
      dashboard.plan_view(show_errors, now(), record->action, record->node, names).write(out.body);
      return out;
    }
    if (word(0) == "json" && word(1) == "why" && words.size() == 3) {
      const auto view = dashboard.why_view(now(), word(2), names);
      if (!view) return {1, "no such planned node, or no plan: see /api/state/plan"};
      Answer out;
      view->write(out.body);
      return out;
    }
    // The runs, one run, the live runs and the source status.
    if (word(0) == "json" && word(1) == "runs" && (words.size() == 2 || words.size() == 3)) {
      const auto record =
          nuv_web::query::RunsQuery::read(words.size() == 3 ? std::optional(word(2)) : std::nullopt);
      if (!record) return refused(record.error());
      Answer out;
      dashboard.runs_view(show_errors, now(), *record, names).write(out.body);
      return out;
    }
    if (word(0) == "json" && word(1) == "run" && words.size() == 3) {
      const auto view = dashboard.run_view_at(show_errors, now(), word(2), names);
      if (!view) return {1, "no such run among the listed ones: see /api/state/runs"};
      Answer out;
      view->write(out.body);
      return out;
    }
    if (word(0) == "json" && word(1) == "live" && words.size() == 2) {
      const auto wall = fixed_now ? std::chrono::system_clock::time_point(std::chrono::seconds(fixed_now->seconds()))
                                  : std::chrono::system_clock::now();
      Answer out;
      dashboard.live_runs(wall).write(out.body);
      return out;
    }
    if (word(0) == "json" && word(1) == "version" && words.size() == 2) {
      nuv_web::live::SourceStatus status;
      status.generation = generation;
      if (show_errors) status.source = source;
      Answer out;
      status.write(out.body);
      return out;
    }
    if (word(0) == "json" && word(1) == "overlay" && words.size() == 2) {
      return {0, nuv_web::lineage::overlay_document(*snapshot, dashboard, show_errors, now())};
    }
    if (word(0) == "page" && word(1) == "lineage" && (words.size() == 2 || words.size() == 3)) {
      const auto record =
          nuv_web::query::LineagePageQuery::read(words.size() == 3 ? std::optional(word(2)) : std::nullopt);
      if (!record) return refused(record.error());
      return {0, nuv_web::lineage::page_for(*snapshot, dashboard, show_errors, generation, now(), record->node)};
    }
    // The catalog, one catalog node, and the lineage documents, answered as their routes answer.
    const auto raw_query = [&](std::size_t index) {
      return words.size() > index ? std::optional<std::string_view>(word(index)) : std::nullopt;
    };
    const nuv_web::server::CatalogJob catalog_job{dashboard, *snapshot, show_errors, generation, now()};
    const auto answered = [](const nuv_web::state_pages::Answer& answer) -> Answer {
      return {answer.status == 200 ? 0 : answer.status == 404 ? 1 : 2, answer.body};
    };
    if (word(0) == "json" && word(1) == "catalog" && words.size() <= 3) {
      const nuv_web::query::Pairs pairs = nuv_web::query::form_pairs(raw_query(2).value_or(std::string_view()));
      return of_response(nuv_web::server::catalog_answer(*snapshot, dashboard, pairs, show_errors, now()));
    }
    if (word(0) == "json" && word(1) == "model" && words.size() == 3) {
      return of_response(nuv_web::server::model_answer(*snapshot, dashboard, word(2), show_errors, now()));
    }
    if (word(0) == "json" && word(1) == "graph" && words.size() == 2) return {0, std::string(snapshot->graph_json())};
    if (word(0) == "json" && word(1) == "node" && words.size() <= 3) {
      return of_response(nuv_web::server::node_answer(*snapshot, raw_query(2)));
    }
    if (word(0) == "json" && word(1) == "impact" && words.size() <= 3) {
      return of_response(nuv_web::server::impact_answer(*snapshot, raw_query(2)));
    }
    if (word(0) == "json" && word(1) == "search" && words.size() <= 3) {
      return of_response(nuv_web::server::search_answer(*snapshot, raw_query(2)));
    }
    if (word(0) == "page" && word(1) == "home" && words.size() == 2) {
      return {0, nuv_web::home::home_page(dashboard.shell("home"), dashboard.home_at(show_errors, now()), {},
                                          generation)};
    }
    if (word(0) == "page" && word(1) == "plan" && (words.size() == 2 || words.size() == 3)) {
      const auto record = plan_query();
      if (!record) return refused(record.error());
      return {0, nuv_web::state_pages::plan_html(dashboard.shell("state"),
                                                 dashboard.plan_view(show_errors, now(), record->action,
                                                                     record->node, names),
                                                 record->json_view(), generation)};
    }
    // The state pages, answered by the very jobs their routes run.
    if (word(0) == "page" && (word(1) == "runs" || word(1) == "run" || word(1) == "card")) {
      namespace sp = nuv_web::state_pages;
      const sp::Job job{dashboard, names, show_errors, generation, now(), document};
      const auto raw = [&](std::size_t index) {
        return words.size() > index ? std::optional<std::string_view>(word(index)) : std::nullopt;
      };
      const auto status_of = [](const sp::Answer& answer) -> Answer {
        return {answer.status == 200 ? 0 : answer.status == 404 ? 1 : 2, answer.body};
      };
      if (word(1) == "runs" && words.size() <= 3) {
        auto record = nuv_web::query::RunsQuery::read(raw(2));
        if (!record) return refused(record.error());
        return status_of(sp::runs_page(job, *std::move(record)));
      }
      if (word(1) == "run" && (words.size() == 3 || words.size() == 4)) {
        auto record = nuv_web::query::RunPageQuery::read(raw(3));
        if (!record) return refused(record.error());
        return status_of(sp::run_page(job, word(2), *record));
      }
      if (word(1) == "card" && words.size() == 4) {
        auto record = nuv_web::query::RunCardQuery::read(raw(3));
        if (!record) return refused(record.error());
        return status_of(sp::run_card(job, word(2), *record));
      }
    }
    // The catalog and one node's page, answered by the catalog routes' jobs.
    if (word(0) == "page" && word(1) == "catalog" && words.size() <= 3) {
      return answered(nuv_web::server::catalog_page(catalog_job, raw_query(2)));
    }
    if (word(0) == "page" && word(1) == "model" && (words.size() == 3 || words.size() == 4)) {
      return answered(nuv_web::server::model_page(catalog_job, word(2), raw_query(3)));
    }
    if (word(0) == "record" && words.size() == 3) {
      if (auto answer = record_of(word(1), word(2))) return *std::move(answer);
    }
    if (word(0) == "font" && words.size() == 2) {
      const nuv_web::fonts::Font* font = nuv_web::fonts::font(word(1));
      if (font == nullptr) return {1, ""};
      return {0, std::string(font->bytes)};
    }
    return {2, std::string(k_usage)};
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  for (std::string_view arg : args) {
    if (arg == "--help" || arg == "-h") {
      std::fputs(k_usage.data(), stdout);
      return 0;
    }
  }
  const nuv_config::load::Environment config_env = nuv_config::load::process_environment();
  const cli::EnvVars env(config_env);
  const cli::Command command = probe_command();
  auto matches = cli::parse(command, args, env);
  if (!matches) {
    std::fputs(k_usage.data(), stderr);
    return 2;
  }
  const auto repeat = number_of(matches->get_one("repeat"), 1);
  const auto generation = number_of(matches->get_one("generation"), 0);
  std::optional<Timestamp> now;
  if (auto text = matches->get_one("now")) {
    auto parsed = Timestamp::parse(*text);
    if (!parsed) {
      std::fputs("nuv-dashboard-probe: --now needs an RFC 3339 time\n", stderr);
      return 2;
    }
    now = *parsed;
  }
  if (!repeat || !generation || *repeat == 0) {
    std::fputs(k_usage.data(), stderr);
    return 2;
  }

  auto config = nuv_config::load::load(nuv_config::load::Inputs::discover(std::filesystem::current_path(), config_env));
  if (!config) {
    std::fputs("nuv-dashboard-probe: the configuration can't be read\n", stderr);
    return 2;
  }
  auto source_of_dashboard = nuv_cli::commands::serve_dashboard::DashboardSource::from_args(*matches, *config);
  if (!source_of_dashboard) {
    std::fprintf(stderr, "nuv-dashboard-probe: %s\n", source_of_dashboard.error().message.c_str());
    return 2;
  }
  const auto& dashboard_source = **source_of_dashboard;

  // The served lineage, as `nuv serve` loads it: it names the nodes and tells the opaque models.
  // A project whose lineage can't be loaded gets the dashboard of an empty document.
  nuv_cli::commands::lineage::SourceArgs source;
  if (auto dialect = matches->get_one("dialect")) source.dialect = std::string(*dialect);
  if (auto artifacts = matches->get_one("artifacts"); artifacts == "json") {
    source.artifacts = nuv_cli::commands::lineage::ArtifactsMode::Json;
  } else if (artifacts == "info-schema") {
    source.artifacts = nuv_cli::commands::lineage::ArtifactsMode::InfoSchema;
  }
  const nuv_lineage::cache::MemoryCache cache;
  auto lineage = nuv_cli::commands::lineage::Loaded::from_dir(dashboard_source.settings.target_dir.value, source, cache);
  std::optional<nuv_web::server::Snapshot> snapshot;
  if (lineage) {
    snapshot.emplace(dashboard_source.dashboard(*lineage, dashboard_source.settings.target_dir.value));
  } else {
    nuv_lineage::graph::ColumnGraph empty = nuv_lineage::graph::ColumnGraph::from_nodes({});
    db::Dashboard model =
        dashboard_source.model({}, empty, nuv_cli::commands::relation_links::linker(std::nullopt, dashboard_source.workspaces));
    snapshot.emplace(nuv_web::server::Snapshot({}, dashboard_source.settings.target_dir.value, std::move(empty))
                         .with_dashboard(std::move(model)));
  }
  const db::Dashboard dashboard = snapshot->dashboard();
  const db::Names& names = snapshot->lookup();

  const Probe probe{dashboard, names, !matches->get_flag("remote"), *generation, now,
                    dashboard_source.settings.target_dir.value, &snapshot->document, &*snapshot};
  const std::vector<std::string> words = matches->get_many("answer");
  Answer last;
  for (std::uint64_t round = 0; round < *repeat; ++round) {
    const auto started = std::chrono::steady_clock::now();
    last = probe.answer(words);
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - started;
    if (*repeat > 1) std::fprintf(stderr, "%.3f\n", took.count());
  }
  if (last.status == 2 && last.body == k_usage) {
    std::fputs(last.body.c_str(), stderr);
    return 2;
  }
  std::fwrite(last.body.data(), 1, last.body.size(), stdout);
  return last.status;
}
