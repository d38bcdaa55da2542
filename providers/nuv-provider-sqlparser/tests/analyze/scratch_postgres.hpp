#pragma once
// A scratch PostgreSQL cluster for tests: initdb into a fresh temporary directory, the server
// listening on a unix socket in that directory only (no TCP), SQL run through psql. The server is
// this process's child and is told to quit should this process die; the destructor stops it and
// removes the directory. Run as root, the cluster belongs to the `postgres` account, since the
// server refuses to run as root.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace nuv_provider_sqlparser::testing_support {

// The programs a cluster needs and the account to run the server as.
struct PostgresPrograms {
  std::filesystem::path initdb;
  std::filesystem::path postgres;
  std::filesystem::path psql;
  std::optional<std::pair<uid_t, gid_t>> server_account;  // set when this process runs as root
};

// The programs on the search path or in the Debian package's folders (/usr/lib/postgresql/N/bin),
// or why there are none: a reason to skip.
[[nodiscard]] std::expected<PostgresPrograms, std::string> find_postgres();

class ScratchPostgres {
 public:
  // A running cluster, or what went wrong (with the programs' own messages).
  [[nodiscard]] static std::expected<std::unique_ptr<ScratchPostgres>, std::string> start(
      const PostgresPrograms& programs);

  ScratchPostgres(const ScratchPostgres&) = delete;
  ScratchPostgres& operator=(const ScratchPostgres&) = delete;
  ~ScratchPostgres();

  // Runs the script in the database and returns what it printed: rows unaligned, without headers,
  // fields split by '\x1f' and rows ended by '\x1e'. The script stops at its first error, which
  // is the failure text.
  [[nodiscard]] std::expected<std::string, std::string> run(std::string_view database, std::string_view script);

 private:
  ScratchPostgres(PostgresPrograms programs, std::filesystem::path directory)
      : programs_(std::move(programs)), directory_(std::move(directory)) {}
  [[nodiscard]] std::optional<std::string> wait_until_ready();
  void stop();

  PostgresPrograms programs_;
  std::filesystem::path directory_;
  pid_t server_ = -1;
  int scripts_run_ = 0;
};

}  // namespace nuv_provider_sqlparser::testing_support
