/*
 * Finds the PostgreSQL programs, then runs them as child processes to build, query and tear down a
 * throwaway cluster. Every program goes through one fork-and-exec helper that sends its output to
 * files in the cluster's directory, and those files supply both query results and failure texts.
 * `find_postgres` comes first, and its result feeds `start`, which runs initdb to its end,
 * launches the server and polls it with `run` until a query succeeds. The server's process id is
 * the shared state: `start` sets it, and `wait_until_ready` and `stop` reset it to -1 once the
 * child has been waited for.
 */
#include "analyze/scratch_postgres.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

namespace nuv_provider_sqlparser::testing_support {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_port = "5432";  // names the socket file; the server opens no TCP port
constexpr std::string_view k_superuser = "postgres";

// Execute permission alone is not enough: a folder that may be entered passes `access` too, hence
// the regular file test.
bool is_program(const fs::path& path) {
  return ::access(path.c_str(), X_OK) == 0 && fs::is_regular_file(path);
}

// Tries the PATH entries from left to right and returns the first hit. Empty entries are skipped,
// so "/a::/b" looks in /a and then /b, not in the current directory.
std::optional<fs::path> on_search_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest = path;
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    // With no colon left, `colon` is npos and `substr` takes the whole rest, so the last entry is
    // tried before the loop ends.
    const std::string_view folder = rest.substr(0, colon);
    if (!folder.empty() && is_program(fs::path(folder) / name)) return fs::path(folder) / name;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// initdb's folder, from the search path first, then the newest Debian package folder.
std::vector<fs::path> program_folders() {
  std::vector<fs::path> folders;
  if (auto initdb = on_search_path("initdb")) {
    std::error_code error;
    // Follows links, so an initdb linked into a common folder leads to its real folder, where
    // `postgres` is looked for beside it.
    const fs::path real = fs::canonical(*initdb, error);
    folders.push_back((error ? *initdb : real).parent_path());
  }
  std::vector<std::pair<int, fs::path>> packaged;
  std::error_code error;
  // With the error code overload a missing folder gives an empty loop instead of an exception.
  for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", error)) {
    const std::string version = entry.path().filename().string();
    if (version.empty() || !std::all_of(version.begin(), version.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    packaged.emplace_back(std::stoi(version), entry.path() / "bin");
  }
  // Compares numbers, not text: 16 comes before 9, while as strings "9" would sort ahead of "16".
  std::sort(packaged.begin(), packaged.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (auto& [version, folder] : packaged) folders.push_back(std::move(folder));
  return folders;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

struct Launch {
  std::vector<std::string> argv;
  // When empty, the program keeps the account of this process.
  std::optional<std::pair<uid_t, gid_t>> account;
  fs::path output;
  fs::path errors;
  bool quits_with_parent = false;
};

// Starts the program with standard input from the null device and its two outputs in files.
std::expected<pid_t, std::string> launch(const Launch& what) {
  std::vector<char*> argv;
  // The pointers lead into the strings of `what`, which must stay unchanged until the fork. The
  // array is built before it so that the child need not allocate memory, which is unsafe after
  // forking a process with several threads.
  for (const std::string& argument : what.argv) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) return std::unexpected(std::string("fork failed: ") + std::strerror(errno));
  if (child == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    // The files are opened before the change of account, so that account needs no right to create
    // them.
    const int out = ::open(what.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(what.errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(126);
    if (what.account) {
      // The order matters: once `setuid` has given up root, the process may no longer change its
      // groups.
      if (::setgroups(0, nullptr) != 0 || ::setgid(what.account->second) != 0 || ::setuid(what.account->first) != 0) {
        ::_exit(126);
      }
    }
    // Set after the change of account, which clears it; the server quits at once if the test dies.
    if (what.quits_with_parent && (::prctl(PR_SET_PDEATHSIG, SIGQUIT) != 0 || ::getppid() != parent)) ::_exit(126);
    ::execv(argv.front(), argv.data());
    ::_exit(127);
  }
  // A process id means only that the fork worked. A failed setup or exec shows up later, as exit
  // status 126 or 127.
  return child;
}

// The exit code, or none when a signal ended the program.
std::optional<int> wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return std::nullopt;
}

// Runs the program to its end; the failure text is its standard error (or output) when it failed.
std::optional<std::string> run_to_end(const Launch& what) {
  auto pid = launch(what);
  if (!pid) return pid.error();
  const std::optional<int> code = wait_for(*pid);
  // An empty optional does not equal 0, so an end by signal counts as a failure as well.
  if (code == 0) return std::nullopt;
  std::string message = trimmed(read_text(what.errors));
  if (message.empty()) message = trimmed(read_text(what.output));
  if (code == 126 || code == 127) message += "\n(could not start " + what.argv.front() + ")";
  return what.argv.front() + " failed" + (code ? " with status " + std::to_string(*code) : " on a signal") + ": " +
         message;
}

}  // namespace

// Takes the first folder holding both initdb and postgres, so the two come from one installation;
// psql may come from elsewhere on the search path. A missing psql or account ends the search with
// an error instead of trying the next folder.
std::expected<PostgresPrograms, std::string> find_postgres() {
  for (const fs::path& folder : program_folders()) {
    if (!is_program(folder / "initdb") || !is_program(folder / "postgres")) continue;
    PostgresPrograms programs{
        .initdb = folder / "initdb", .postgres = folder / "postgres", .psql = {}, .server_account = {}};
    if (is_program(folder / "psql")) {
      programs.psql = folder / "psql";
    } else if (auto psql = on_search_path("psql")) {
      programs.psql = *psql;
    } else {
      return std::unexpected("PostgreSQL's psql is not installed (scripts/install-deps installs it)");
    }
    if (::geteuid() == 0) {
      const passwd* account = ::getpwnam("postgres");
      if (account == nullptr) {
        return std::unexpected("running as root, and there is no `postgres` account to run the PostgreSQL server as");
      }
      // Copies the ids, since `getpwnam` returns a pointer to storage that a later call may
      // overwrite.
      programs.server_account = std::pair{account->pw_uid, account->pw_gid};
    }
    return programs;
  }
  return std::unexpected(
      "PostgreSQL is not installed: no initdb and postgres on the search path or in /usr/lib/postgresql/*/bin "
      "(scripts/install-deps installs it)");
}

std::expected<std::unique_ptr<ScratchPostgres>, std::string> ScratchPostgres::start(const PostgresPrograms& programs) {
  std::error_code error;
  fs::path base = fs::temp_directory_path(error);
  if (error) base = "/tmp";
  std::string pattern = (base / "nuv-postgres-XXXXXX").string();
  // Replaces the X's in `pattern` with the name it made, so `pattern` is the real path afterwards.
  // The directory is open to its owner only, which is why another server account must be made its
  // owner below.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected("cannot make a temporary directory in " + base.string() + ": " + std::strerror(errno));
  }
  // From here on the destructor removes the directory, whatever fails.
  std::unique_ptr<ScratchPostgres> cluster(new ScratchPostgres(programs, pattern));
  const fs::path& directory = cluster->directory_;
  if (programs.server_account &&
      ::chown(directory.c_str(), programs.server_account->first, programs.server_account->second) != 0) {
    return std::unexpected("cannot hand " + directory.string() + " to the postgres account: " + std::strerror(errno));
  }
  const fs::path data = directory / "data";
  // `trust` lets psql log in as `postgres` while running under a different system account.
  // Skipping the sync costs nothing here, as the cluster is deleted after use.
  if (auto failed =
          run_to_end({.argv = {programs.initdb.string(), "--pgdata=" + data.string(), "--username=postgres",
                               "--auth=trust", "--encoding=UTF8", "--locale=C", "--no-sync", "--no-instructions"},
                      .account = programs.server_account,
                      .output = directory / "initdb.out",
                      .errors = directory / "initdb.err"})) {
    return std::unexpected(*failed);
  }
  // Turning off fsync and its companions gives up crash recovery for speed. With the logging
  // collector off, messages stay on standard error and so land in server.log, which the failure
  // texts quote.
  auto server =
      launch({.argv = {programs.postgres.string(), "-D", data.string(),          "-k", directory.string(),  "-p",
                       std::string(k_port),        "-c", "listen_addresses=",    "-c", "fsync=off",         "-c",
                       "synchronous_commit=off",   "-c", "full_page_writes=off", "-c", "max_connections=8", "-c",
                       "shared_buffers=16MB",      "-c", "logging_collector=off"},
              .account = programs.server_account,
              .output = directory / "server.out",
              .errors = directory / "server.log",
              .quits_with_parent = true});
  if (!server) return std::unexpected(server.error());
  // Stored before the wait, so that if the server never answers, the destructor still stops it.
  cluster->server_ = *server;
  if (auto failed = cluster->wait_until_ready()) return std::unexpected(*failed);
  return cluster;
}

std::optional<std::string> ScratchPostgres::wait_until_ready() {
  // A loaded machine may take long to start a cluster: the bound is for a server that never answers.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  std::string last;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // Zero means the server is still running. Its own id means it has ended and been reaped, so
    // the id is cleared before `stop` could signal a process that has since reused it.
    if (::waitpid(server_, &status, WNOHANG) == server_) {
      server_ = -1;
      return "the PostgreSQL server stopped while starting: " + trimmed(read_text(directory_ / "server.log"));
    }
    // `template1` exists in every fresh cluster. Each attempt is a full `run`, so it uses up a
    // script number and leaves its files behind.
    auto answer = run("template1", "select 1;");
    if (answer) return std::nullopt;
    last = answer.error();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return "the PostgreSQL server did not answer within 3 minutes: " + last + "\n" +
         trimmed(read_text(directory_ / "server.log"));
}

// Each call starts a new psql session, so settings and temporary tables do not carry over to the
// next. The counter gives each call its own files, such as script-3.sql, script-3.out and
// script-3.err.
std::expected<std::string, std::string> ScratchPostgres::run(std::string_view database, std::string_view script) {
  const std::string stem = "script-" + std::to_string(++scripts_run_);
  const fs::path file = directory_ / (stem + ".sql");
  {
    std::ofstream out(file, std::ios::binary);
    out << "set client_min_messages = warning;\n" << script << "\n";
    if (!out) return std::unexpected("cannot write " + file.string());
  }
  // Without ON_ERROR_STOP psql would carry on after a failed statement and still exit with 0,
  // hiding the error from `run_to_end`. Skipping psqlrc keeps a user's own settings from changing
  // the output format.
  const Launch what{.argv = {programs_.psql.string(), "--no-psqlrc", "--quiet", "--no-align", "--tuples-only",
                             "--field-separator=\x1f", "--record-separator=\x1e", "--set=ON_ERROR_STOP=1",
                             "--host=" + directory_.string(), "--port=" + std::string(k_port),
                             "--username=" + std::string(k_superuser), "--dbname=" + std::string(database),
                             "--file=" + file.string()},
                    .account = std::nullopt,
                    .output = directory_ / (stem + ".out"),
                    .errors = directory_ / (stem + ".err")};
  if (auto failed = run_to_end(what)) return std::unexpected(*failed);
  return read_text(what.output);
}

void ScratchPostgres::stop() {
  // This guard is vital: `kill` with -1 would signal every process this user may signal, and with
  // 0 the whole process group.
  if (server_ <= 0) return;
  ::kill(server_, SIGINT);  // a fast shutdown: open sessions are ended
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int status = 0;
  // Only 0 means still running; the loop also ends when `waitpid` fails, for instance because the
  // child is already gone.
  while (::waitpid(server_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(server_, SIGKILL);
      ::waitpid(server_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  server_ = -1;
}

// The server must have ended before its files are removed, or it could still write into the
// directory. The error code overload keeps a failed removal from throwing out of the destructor.
ScratchPostgres::~ScratchPostgres() {
  stop();
  std::error_code error;
  fs::remove_all(directory_, error);
}

}  // namespace nuv_provider_sqlparser::testing_support
