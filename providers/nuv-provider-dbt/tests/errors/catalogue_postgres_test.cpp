// Classifies a message from a real PostgreSQL server: a throwaway cluster on a Unix socket in a
// temporary directory, started and stopped by the test. Skipped, with the reason, when the server
// programs are missing or can't be run here.

#include <nuv_provider_dbt/errors/catalogue.hpp>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace nuv_provider_dbt::error_catalogue {
namespace {

const std::filesystem::path k_server_bin = "/usr/lib/postgresql/15/bin";

struct CommandResult {
  int status = -1;
  std::string output;  // standard output and standard error together
};

CommandResult run(const std::string& command) {
  CommandResult result;
  // From the root directory: the server's programs may run as nobody, who may not reach ours, and
  // psql then puts a warning before what it was asked.
  FILE* pipe = ::popen(("cd / && " + command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  std::array<char, 4096> buffer{};
  std::size_t read = 0;
  while ((read = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) result.output.append(buffer.data(), read);
  result.status = ::pclose(pipe);
  return result;
}

// Runs the server's programs as the unprivileged user "nobody" when the test runs as root,
// since PostgreSQL refuses to run as root.
class ThrowawayCluster {
 public:
  ThrowawayCluster() {
    dir_ = std::filesystem::temp_directory_path() / ("nuv-pg-test-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    if (::geteuid() == 0) {
      prefix_ = "runuser -u nobody -- ";
      std::filesystem::permissions(dir_, std::filesystem::perms::all);
      run("chown nobody " + dir_.string());
    }
  }
  ~ThrowawayCluster() {
    if (started_) run(prefix_ + (k_server_bin / "pg_ctl").string() + " -D " + data() + " -m immediate stop");
    std::filesystem::remove_all(dir_);
  }

  // Empty when the cluster runs; otherwise why it doesn't.
  std::string start() {
    CommandResult init = run(prefix_ + (k_server_bin / "initdb").string() + " -D " + data() + " -U postgres -A trust");
    if (init.status != 0) return "initdb failed: " + init.output;
    CommandResult start = run(prefix_ + (k_server_bin / "pg_ctl").string() + " -D " + data() + " -w -l " + data() +
                              "/server.log -o \"-k " + dir_.string() + " -c listen_addresses=''\" start");
    if (start.status != 0) return "pg_ctl start failed: " + start.output;
    started_ = true;
    return {};
  }

  CommandResult query(const std::string& sql) {
    return run(prefix_ + "psql -X -h " + dir_.string() + " -U postgres -d postgres -v ON_ERROR_STOP=1 -c \"" + sql + "\"");
  }

 private:
  [[nodiscard]] std::string data() const { return (dir_ / "data").string(); }

  std::filesystem::path dir_;
  std::string prefix_;
  bool started_ = false;
};

TEST(PostgresMessages, RelationMissingFromARealServer) {
  if (!std::filesystem::exists(k_server_bin / "initdb") || run("command -v psql").status != 0) {
    GTEST_SKIP() << "PostgreSQL 15 server programs are not installed (scripts/install-deps installs them)";
  }
  ThrowawayCluster cluster;
  if (std::string why = cluster.start(); !why.empty()) GTEST_SKIP() << "can't run a PostgreSQL cluster here: " << why;

  CommandResult failed = cluster.query("select * from public.stg_orders");
  ASSERT_NE(failed.status, 0) << failed.output;
  // psql prints "ERROR:  relation "public.stg_orders" does not exist" and the query position;
  // dbt shows the same server line under its "Database Error" class.
  std::string line = failed.output.substr(0, failed.output.find('\n'));
  const std::string prefix = "ERROR:  ";
  ASSERT_TRUE(line.starts_with(prefix)) << failed.output;
  nuv_sdk::contracts::run_events::ErrorSummary summary;
  summary.message = line.substr(prefix.size());
  summary.kind = "Database Error";
  EXPECT_EQ(summary.message, "relation \"public.stg_orders\" does not exist");

  auto result = DbtErrorCatalogue{}.classify(summary);
  const auto* recognised = std::get_if<nuv_sdk::contracts::error_catalogue::Recognised>(&result.value);
  ASSERT_NE(recognised, nullptr);
  EXPECT_EQ(recognised->match.id, "postgres-relation-missing");
  EXPECT_EQ(recognised->match.symptom, nuv_core::failure::Symptom::MissingRelation);
  EXPECT_EQ(recognised->match.category, nuv_core::failure::Category::Database);
}

}  // namespace
}  // namespace nuv_provider_dbt::error_catalogue
