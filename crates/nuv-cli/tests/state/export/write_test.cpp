// Writing an export directory: what it holds after a success and after each failure (the lock
// held elsewhere, a directory that can't be made, written or renamed into), and that no failure
// leaves a half-written file or a temporary behind.

#include <nuv_cli/commands/shared/atomic_file.hpp>
#include <nuv_cli/side_files.hpp>

#include "commands/state/export/write.hpp"
#include "state_support.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace nuv_cli::commands::state_export {
namespace {

namespace fs = std::filesystem;
using state_support::read_file;
using state_support::ScratchDir;
using state_support::write_file;

// The order matters: the marker is replaced before the manifest, and the failure texts below name
// what was already replaced on that basis.
const std::vector<ExportFile> k_files = {{"nuv-export.json", "MARKER"}, {"manifest.json", "MANIFEST"}};

// The names written, or the failure as it is shown.
std::string outcome_of(const std::expected<std::vector<std::string>, exit::CliError>& written) {
  if (!written) return exit::to_string(written.error());
  std::string text = "written:";
  // Names are added in the order returned, so comparing this text also checks the order of
  // replacement.
  for (const std::string& name : *written) text += " " + name;
  return text;
}

// What the directory holds: "name=content" per file, "name/" per directory, sorted.
std::set<std::string> listing(const fs::path& dir) {
  std::set<std::string> entries;
  // With an error code, a directory that can't be opened gives an empty set here instead of an
  // exception.
  std::error_code ignored;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir, ignored)) {
    const std::string name = entry.path().filename().string();
    entries.insert(entry.is_directory() ? name + "/" : name + "=" + read_file(entry.path()));
  }
  return entries;
}

// Root may write anywhere, so a read-only directory refuses only an ordinary user: as root the
// write runs in a child process that has become `nobody`.
std::string as_ordinary_user(const std::function<std::string()>& write) {
  // An ordinary user is already refused by a read-only directory, so no child process is needed.
  if (::geteuid() != 0) return write();
  // The child's memory is its own after the fork, so the outcome comes back as text through this
  // pipe.
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return "pipe failed";
  const pid_t child = ::fork();
  // The child ends with `_exit`, so the destructors and exit handlers it inherited from the test
  // program don't run a second time in it.
  if (child == 0) {
    ::close(pipe_ends[0]);
    // The group is changed first: once the user is no longer root, the process may not change its
    // group. The write is skipped if either step fails, since as root it would succeed and prove
    // nothing.
    std::string text = (::setgid(65534) == 0 && ::setuid(65534) == 0) ? write() : "can't become nobody";
    const ssize_t ignored = ::write(pipe_ends[1], text.data(), text.size());
    static_cast<void>(ignored);
    ::_exit(0);
  }
  ::close(pipe_ends[1]);
  std::string text;
  char buffer[512];
  // The read returns 0 at the end because the parent closed its own write end above; with that end
  // open the loop would wait for ever. Reading comes before `waitpid`, so a child with more text
  // than the pipe holds can't block while the parent waits for it.
  for (ssize_t got; (got = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) text.append(buffer, got);
  ::close(pipe_ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return text;
}

class WriteExport : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reachable by the ordinary user of `as_ordinary_user`.
    fs::permissions(scratch_.path(), fs::perms::all);
    // The directory is named but not created, so a test can start with it absent.
    dir_ = scratch_ / "state";
  }
  // Puts recognisable old contents in place, so a listing tells an untouched file from a replaced
  // one.
  void old_export() {
    write_file(dir_ / "nuv-export.json", "OLD MARKER");
    write_file(dir_ / "manifest.json", "OLD MANIFEST");
  }
  ScratchDir scratch_;
  fs::path dir_;
};

TEST_F(WriteExport, CreatesTheDirectoryAndReplacesBothFilesInOrder) {
  // Two levels are missing, `state` and `deeper`, so the export has to create parents too.
  const fs::path nested = dir_ / "deeper";
  EXPECT_EQ(outcome_of(write_export(nested, k_files, 0)), "written: nuv-export.json manifest.json");
  // The empty lock file stays behind after a success. The exact set also shows that no temporary
  // is left.
  EXPECT_EQ(listing(nested), (std::set<std::string>{".nuv-export.lock=", "manifest.json=MANIFEST",
                                                    "nuv-export.json=MARKER"}));
  // A second export replaces both again and keeps the one lock file.
  EXPECT_EQ(outcome_of(write_export(nested, {{"nuv-export.json", "M2"}, {"manifest.json", "F2"}}, 0)),
            "written: nuv-export.json manifest.json");
  EXPECT_EQ(listing(nested), (std::set<std::string>{".nuv-export.lock=", "manifest.json=F2", "nuv-export.json=M2"}));
}

// One way for an export to fail. `setup` receives a path where nothing exists yet and builds the
// obstacle there; `left` is the listing expected afterwards and is not looked at when the path
// isn't a directory.
struct FailureCase {
  std::string_view name;
  std::function<void(const fs::path& dir)> setup;
  bool ordinary_user = false;
  std::string_view want;  // the shown failure, {dir} standing for the directory
  std::set<std::string> left;
};

const FailureCase k_failures[] = {
    {"a file where the directory should be", [](const fs::path& dir) { write_file(dir, "a file"); }, false,
     "error[NUV-E0406]: can't create {dir}: Not a directory\n  hint: nothing was written", {}},
    {"a read-only directory",
     [](const fs::path& dir) {
       write_file(dir / "nuv-export.json", "OLD MARKER");
       write_file(dir / "manifest.json", "OLD MANIFEST");
       // Write permission is taken away after the files are in place. The bits for others matter
       // when the tests run as root, because the child that became `nobody` is neither the owner
       // nor root.
       fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                                fs::perms::others_exec);
     },
     true, "error[NUV-E0406]: can't open the lock `{dir}/.nuv-export.lock`: Permission denied",
     {"manifest.json=OLD MANIFEST", "nuv-export.json=OLD MARKER"}},
    {"a read-only directory with its lock file from an earlier export",
     [](const fs::path& dir) {
       write_file(dir / "nuv-export.json", "OLD MARKER");
       write_file(dir / "manifest.json", "OLD MANIFEST");
       write_file(dir / ".nuv-export.lock", "");
       // The existing lock file can be opened by anyone, so the export gets past the lock and
       // fails at the next step, when it needs a new file in the read-only directory. That is why
       // this case has another message than the one before it.
       fs::permissions(dir / ".nuv-export.lock", fs::perms::all);
       fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                                fs::perms::others_exec);
     },
     true, "error[NUV-E0406]: can't write nuv-export.json in {dir}: Permission denied\n  hint: nothing was replaced",
     {".nuv-export.lock=", "manifest.json=OLD MANIFEST", "nuv-export.json=OLD MARKER"}},
    {"the marker's place taken by a directory",
     [](const fs::path& dir) {
       // A file can't be renamed over a directory. The marker is the first of the two files, so
       // the old manifest must be untouched.
       write_file(dir / "nuv-export.json" / "inside", "x");
       write_file(dir / "manifest.json", "OLD MANIFEST");
     },
     false,
     "error[NUV-E0406]: can't replace nuv-export.json in {dir}: Is a directory; nothing was replaced\n"
     "  hint: run the export again to repair the directory",
     {".nuv-export.lock=", "manifest.json=OLD MANIFEST", "nuv-export.json/"}},
    {"the manifest's place taken by a directory",
     [](const fs::path& dir) {
       // Here the first rename succeeds and the second fails, so the directory ends up mixed: a
       // new marker beside the obstacle. The message has to name the marker as already replaced.
       write_file(dir / "nuv-export.json", "OLD MARKER");
       write_file(dir / "manifest.json" / "inside", "x");
     },
     false,
     "error[NUV-E0406]: can't replace manifest.json in {dir}: Is a directory; already replaced: nuv-export.json; "
     "the rest are as before\n  hint: run the export again to repair the directory",
     {".nuv-export.lock=", "manifest.json/", "nuv-export.json=MARKER"}},
};

TEST_F(WriteExport, EachFailureLeavesTheDirectoryAsItSays) {
  for (const FailureCase& c : k_failures) {
    SCOPED_TRACE(c.name);
    // A directory per case, so no case sees the files or permissions of another.
    const fs::path dir = scratch_ / std::string(c.name);
    c.setup(dir);
    const auto write = [&] { return outcome_of(write_export(dir, k_files, 0)); };
    const std::string shown = c.ordinary_user ? as_ordinary_user(write) : write();
    std::string want(c.want);
    // The 5 is the length of `{dir}`. The real path is known only at run time, so the table holds
    // the placeholder.
    for (std::size_t at; (at = want.find("{dir}")) != std::string::npos;) want.replace(at, 5, dir.string());
    EXPECT_EQ(shown, want);
    // In the first case the path is a plain file, so there is nothing to list.
    if (fs::is_directory(dir)) {
      // Gives write permission back, without which an ordinary user couldn't remove the
      // directory's contents later.
      fs::permissions(dir, fs::perms::all);
      EXPECT_EQ(listing(dir), c.left);
    }
  }
}

// Holds the directory's lock as another export would, from another open of the lock file.
class HeldLock {
 public:
  // An flock lock belongs to the open file, not to the process, so this separate open conflicts
  // with the export's own even though both run in one process.
  explicit HeldLock(const fs::path& dir) {
    fs::create_directories(dir);
    fd_ = ::open((dir / ".nuv-export.lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    // `LOCK_NB` makes an unexpected holder fail the check at once instead of hanging the test.
    EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0);
  }
  ~HeldLock() { release(); }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  // Closing the one descriptor drops the lock. Setting it to -1 lets the destructor call this
  // again after an early release without closing a number that may since belong to another file.
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

TEST_F(WriteExport, AHeldLockWithoutWaitingFailsAtOnceAndWritesNothing) {
  old_export();
  // The lock stays held for the whole test: a refusal at all shows the export didn't wait for it.
  const HeldLock held(dir_);
  EXPECT_EQ(outcome_of(write_export(dir_, k_files, 0)),
            fmt::format("error[NUV-E0406]: another export to {0} is still running (it holds `{0}/.nuv-export.lock`): "
                        "nothing was written\n  hint: wait for it to finish, then export again",
                        dir_.string()));
  EXPECT_EQ(listing(dir_), (std::set<std::string>{".nuv-export.lock=", "manifest.json=OLD MANIFEST",
                                                  "nuv-export.json=OLD MARKER"}));
}

TEST_F(WriteExport, WaitsForALockReleasedWithinTheLockWait) {
  HeldLock held(dir_);
  // The lock is taken before this thread starts, so the export can't slip in ahead of it. The
  // thread uses `held` by reference, and the join below ends that use before `held` is destroyed.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    held.release();
  });
  // A wait far longer than the release takes, however busy the machine.
  EXPECT_EQ(outcome_of(write_export(dir_, k_files, 300)), "written: nuv-export.json manifest.json");
  releaser.join();
}

TEST(AtomicFile, ReplacesWholeAndLeavesNoTemporaryOnFailure) {
  ScratchDir scratch;
  const fs::path target = scratch / "record.json";
  ASSERT_TRUE(nuv_cli::replace_file(target, "first", ".tmp", 0600).has_value());
  // The first call finds no target and the second finds one, so both creating and replacing are
  // covered.
  ASSERT_TRUE(nuv_cli::replace_file(target, "second", ".tmp", 0600).has_value());
  EXPECT_EQ(read_file(target), "second");
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // A directory in the target's place refuses the rename; the old entry stays, the temporary goes.
  const fs::path taken = scratch / "taken";
  write_file(taken / "inside", "x");
  auto failed = nuv_cli::replace_file(taken, "bytes", ".tmp", 0600);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().os_error, EISDIR);
  // The scratch directory is listed as a whole, so a leftover temporary of any of the three calls
  // would show up as an extra entry.
  EXPECT_EQ(listing(scratch.path()), (std::set<std::string>{"record.json=second", "taken/"}));
}

TEST(AtomicFile, TemporaryNamesArePrefixedAndNeverReused) {
  ScratchDir scratch;
  // Both temporaries are alive at once, so the second has to find a name beside the first.
  auto first = atomic_file::Temporary::create(scratch.path(), ".nuv-export-", 0666);
  auto second = atomic_file::Temporary::create(scratch.path(), ".nuv-export-", 0666);
  ASSERT_TRUE(first && second);
  const std::string name = first->path().filename().string();
  // The name is the prefix and the random letters with nothing added: 12 characters plus
  // `k_random_letters`.
  EXPECT_EQ(name.size(), std::string_view(".nuv-export-").size() + atomic_file::k_random_letters);
  EXPECT_TRUE(name.starts_with(".nuv-export-"));
  EXPECT_NE(first->path(), second->path());
}

}  // namespace
}  // namespace nuv_cli::commands::state_export
