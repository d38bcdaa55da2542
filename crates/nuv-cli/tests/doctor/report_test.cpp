// The doctor's report: its failure message, its JSON form and its view, from hand-made results.

#include <nuv_cli/commands/doctor/checks.hpp>
#include <nuv_cli/commands/doctor/command.hpp>
#include <nuv_cli/present/backend/plain.hpp>

#include <nuv_config/load.hpp>

#include <gtest/gtest.h>

namespace {

using namespace nuv_cli::commands;
using nuv_core::diagnostic::CheckCategory;
using nuv_core::diagnostic::CheckResult;
using nuv_core::diagnostic::HealthReport;
using nuv_core::diagnostic::Status;

// Checks how the doctor's results are judged and shown, without running the program or dbt.
// Hand-made CheckResult values go through HealthReport::make, whose report then feeds the failure
// message, the JSON writer or the plain view; the `strict` flag given there decides whether
// warnings count as failures. The last two tests turn to the checks themselves: how a dbt id is
// shortened for display, and that running the catalogue gives one result for each entry, in the
// same order.
CheckResult result(std::string id, CheckCategory category, Status status, bool required = false) {
  CheckResult check;
  check.id = std::move(id);
  check.category = category;
  check.status = status;
  check.required = required;
  check.message = "m";
  return check;
}

// Renders through the plain backend into a string, so the tests can search for the text a user
// would read.
std::string plain(const doctor::DoctorReport& report) {
  std::string out;
  nuv_cli::present::backend::plain::render(report.view(), out);
  return out;
}

TEST(DoctorReport, FailureMessageListsTheFailingChecks) {
  // Without strict, the unknown result fails because its check is required, while the warning
  // doesn't, so one of the two is counted.
  const auto one = doctor::failure_of(HealthReport::make(
      {result("tools.dbt", CheckCategory::Tools, Status::Unknown, true),
       result("project.name", CheckCategory::Project, Status::Warning)},
      false));
  EXPECT_EQ(one.message, "1 check failed: tools.dbt");
  EXPECT_EQ(one.code, "NUV-E0501");
  EXPECT_EQ(nuv_cli::exit::to_int(one.exit), 5);
  EXPECT_EQ(one.hint, "each check above says what to do; docs/cli.md#nuv-doctor lists every code");

  // The same results with strict: now the warning fails too, and the hint changes to say what
  // --strict adds. The names come out with project before tools, though they were given the other
  // way round.
  const auto two = doctor::failure_of(HealthReport::make(
      {result("tools.dbt", CheckCategory::Tools, Status::Unknown, true),
       result("project.name", CheckCategory::Project, Status::Warning)},
      true));
  EXPECT_EQ(two.message, "2 checks failed: project.name, tools.dbt");
  EXPECT_EQ(two.hint,
            "each check above says what to do; without --strict, warnings and unknown optional checks don't fail");
}

TEST(DoctorReport, JsonLeavesOutAbsentKeys) {
  CheckResult full = result("tools.dbt", CheckCategory::Tools, Status::Warning, true);
  full.provider = "dbt";
  full.code = "NUV-W0504";
  full.hint = "h";
  // The third member is left empty here, so the JSON has no key for it; the view test below fills
  // it and finds it in parentheses.
  full.evidence.push_back({"version", "2.0.0", std::nullopt});
  const doctor::DoctorReport report{
      HealthReport::make({full, result("config.values", CheckCategory::Config, Status::Ok)}, false), {}};
  nuv_core::json::Writer out;
  report.write_json(out);
  // In a check, an absent provider, code or hint leaves out its key, as `config.values` shows. The
  // scope differs: its provider is written as null. The config check comes first although it was
  // passed second.
  EXPECT_EQ(out.text(),
            R"({"scope":{"project_only":false,"provider":null,"connect":false},"verdict":"warnings","strict":false,)"
            R"("summary":{"ok":1,"warning":1,"error":0,"unknown":0,"skipped":0},"checks":[)"
            R"({"id":"config.values","category":"config","status":"ok","required":false,"message":"m","evidence":[]},)"
            R"({"id":"tools.dbt","category":"tools","provider":"dbt","status":"warning","required":true,)"
            R"("code":"NUV-W0504","message":"m","evidence":[{"key":"version","value":"2.0.0"}],"hint":"h"}]})");
}

TEST(DoctorReport, ViewGroupsByCategoryAndShowsTheOptions) {
  CheckResult warned = result("tools.dbt", CheckCategory::Tools, Status::Warning, true);
  warned.code = "NUV-W0504";
  warned.evidence.push_back({"program", "dbt", "default"});
  warned.hint = "try 1.x";
  // The braces give the provider, project-only and connect options, in that order, so the expected
  // line has no `--project`. `--strict` comes from the health report, not from these options.
  const doctor::DoctorReport report{HealthReport::make({warned}, true), {"dbt", false, true}};
  const std::string text = plain(report);
  EXPECT_NE(text.find("verdict: failed"), std::string::npos) << text;
  EXPECT_NE(text.find("options: --provider dbt --connect --strict"), std::string::npos) << text;
  EXPECT_NE(text.find("[warning NUV-W0504] tools.dbt (required): m"), std::string::npos) << text;
  EXPECT_NE(text.find("program: dbt (default)"), std::string::npos) << text;
  EXPECT_NE(text.find("hint: try 1.x"), std::string::npos) << text;

  // The same warning without strict leaves the verdict healthy, and with no options set the whole
  // options line is left out.
  const doctor::DoctorReport lenient{HealthReport::make({warned}, false), {}};
  EXPECT_NE(plain(lenient).find("verdict: healthy, with warnings"), std::string::npos);
  EXPECT_EQ(plain(lenient).find("options:"), std::string::npos);
}

TEST(DoctorChecks, DisplayNames) {
  // How much of the id stays depends on its first part: a model keeps its last part, a source its
  // last two ("raw.orders"), and a test loses the part after its name ("abc123").
  EXPECT_EQ(doctor_checks::display_name("model.shop.staging.stg_orders"), "stg_orders");
  EXPECT_EQ(doctor_checks::display_name("source.shop.raw.orders"), "raw.orders");
  EXPECT_EQ(doctor_checks::display_name("test.shop.not_null_orders_id.abc123"), "not_null_orders_id");
  EXPECT_EQ(doctor_checks::display_name("seed.shop.raw_customers"), "raw_customers");
}

TEST(DoctorChecks, EveryCatalogueEntryHasACheck) {
  // A context whose settings failed: every check past the configuration ends at a gate, so this
  // runs each check without dbt.
  nuv_config::load::Loaded loaded;
  doctor_checks::CheckContext context(
      std::nullopt, std::unexpected(nuv_cli::exit::CliError::make(nuv_cli::exit::ExitCode::Config, "NUV-E0102", "two")),
      loaded, false);
  const auto results = doctor_checks::run_checks(context, false, std::nullopt);
  // Must stop the test on a mismatch, because the lines below index into both lists.
  ASSERT_EQ(results.size(), doctor_checks::SPECS.size());
  for (std::size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i].id, doctor_checks::SPECS[i].id);
  // The positions follow the catalogue: 2 is config.resolution, 3 the first project check, 12
  // capabilities.relation_versions and 13 connectivity.relations. Even with failed settings, the
  // version check is attributed to dbt.
  EXPECT_EQ(results[2].code, std::optional<std::string>("NUV-E0102"));
  EXPECT_EQ(results[3].message, "not checked: `config.resolution` failed");
  EXPECT_EQ(results[12].provider, std::optional<std::string>("dbt"));
  EXPECT_EQ(results[13].status, Status::Skipped);
}

}  // namespace
