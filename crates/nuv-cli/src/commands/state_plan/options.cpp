/*
 * Adds the options shared by the state commands to a command and returns it. Two small builders
 * keep each option's id equal to its long name and give both forms of --state-db the same default.
 */
#include <nuv_cli/commands/state_plan/options.hpp>

namespace nuv_cli::commands::state_plan {

namespace {

cli::Arg option(std::string id, std::string value_name, std::string help) {
  cli::Arg arg;
  // Copies the id first, because the next line moves the string away.
  arg.id = id;
  arg.long_name = std::move(id);
  arg.value_name = std::move(value_name);
  arg.help = std::move(help);
  return arg;
}

cli::Arg state_db(std::string help) {
  cli::Arg arg = option("state-db", "PATH", std::move(help));
  arg.default_value = ".nuv/state.db";
  return arg;
}

}  // namespace

cli::Command state_args(cli::Command command) {
  // The default named in the help is not set as default_value, so an absent option stays absent in
  // the matches and whoever reads them must work out the directory.
  cli::Arg target_dir = option("target-dir", "DIR", "dbt target directory [default: <project-dir>/target]");
  target_dir.env = "DBT_TARGET_PATH";
  command.arg(std::move(target_dir));

  cli::Arg project_dir =
      option("project-dir", "DIR", "dbt's --project-dir: the dbt project, whose target directory NUV reads [default: .]");
  project_dir.env = "DBT_PROJECT_DIR";
  command.arg(std::move(project_dir));

  cli::Arg artifacts = option("artifacts", "FORMAT", "dbt artifacts to read");
  // artifact_source compares against "json" and "info-schema" literally and takes anything else as
  // auto, so a value renamed only here would silently select auto.
  artifacts.possible_values = {{"auto", "manifest.json, else the dbt Information Schema"},
                               {"json", "manifest.json only"},
                               {"info-schema", "the dbt Information Schema (Parquet) only"}};
  artifacts.default_value = "auto";
  command.arg(std::move(artifacts));

  command.arg(state_db("SQLite state database (created if missing) [config: state.db]"));
  command.arg(option("environment", "NAME",
                     "Keep separate state per environment, e.g. dev and prod [config: state.environment; default: the "
                     "dbt target, else `default`]"));

  cli::Arg target = option("target", "NAME", "dbt's --target (the profile output to use); also the default environment");
  target.env = "DBT_TARGET";
  command.arg(std::move(target));

  // results_file looks this option up by the id "sources".
  command.arg(option("sources", "PATH", "`dbt source freshness` results [default: <target-dir>/sources.json, if present]"));
  return command;
}

cli::Command state_db_arg(cli::Command command) {
  command.arg(state_db("SQLite state database [config: state.db]"));
  return command;
}

}  // namespace nuv_cli::commands::state_plan
