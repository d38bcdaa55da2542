#include <nuv_web/server/watch.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

using nuv_web::server::debounce;
using nuv_web::server::Debounce;
using nuv_web::server::FileStamp;
using nuv_web::server::Signature;

Signature stamps(std::initializer_list<int> sizes) {
  Signature signature;
  for (const int size : sizes) {
    if (size < 0) {
      signature.emplace_back(std::nullopt);
    } else {
      signature.emplace_back(FileStamp{100, 5, static_cast<std::uint64_t>(size)});
    }
  }
  return signature;
}

// Feeds one signature per poll and gives the polls (1-based) that reloaded.
std::vector<int> reloads(const Signature& start, const std::vector<Signature>& polls) {
  Debounce state{start, std::nullopt};
  std::vector<int> reloaded;
  for (std::size_t poll = 0; poll < polls.size(); ++poll) {
    auto step = debounce(state, polls[poll]);
    state = std::move(step.next);
    if (step.reload) {
      reloaded.push_back(static_cast<int>(poll + 1));
      EXPECT_EQ(state.last, polls[poll]);
    }
  }
  return reloaded;
}

TEST(ServeWatchDebounce, ReloadsOnceTheSameChangeIsSeenTwice) {
  const Signature a = stamps({1, -1});
  const Signature b = stamps({2, -1});
  const Signature c = stamps({3, -1});
  struct Case {
    const char* name;
    std::vector<Signature> polls;
    std::vector<int> reloaded;
  };
  const std::vector<Case> cases = {
      {"nothing changes", {a, a, a}, {}},
      {"two writes within one period, then quiet", {c, c, c}, {2}},
      {"still being written on every poll", {b, c, b, c, c}, {5}},
      {"a change undone before the next poll", {b, a, a}, {}},
      {"a file created where none was", {stamps({1, 7}), stamps({1, 7})}, {2}},
      {"a file deleted", {stamps({-1, -1}), stamps({-1, -1})}, {2}},
      // Ticks overdue after a long reload come back to back: a change made during the reload is
      // taken up on the two polls right after it.
      {"a change during a reload", {b, b, c, c}, {2, 4}},
  };
  for (const Case& item : cases) EXPECT_EQ(reloads(a, item.polls), item.reloaded) << item.name;
}

TEST(ServeWatchDebounce, AFailedReloadIsNotRetriedUntilTheFilesChangeAgain) {
  const Signature a = stamps({1});
  const Signature b = stamps({2});
  // The reload at poll 2 counts as acted on whatever its outcome; b staying puts nothing pending.
  EXPECT_EQ(reloads(a, {b, b, b, b}), std::vector<int>{2});
  const auto step = debounce(Debounce{b, std::nullopt}, b);
  EXPECT_FALSE(step.reload);
  EXPECT_EQ(step.next, (Debounce{b, std::nullopt}));
}

TEST(ServeWatchSignature, ReadsTimeAndSizeOfEachPathAndNothingElse) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("nuv-watch-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::filesystem::path file = dir / "manifest.json";
  std::ofstream(file) << "{}";
  const std::filesystem::path link = dir / "link.json";
  std::filesystem::create_symlink(file, link);
  const std::vector<std::filesystem::path> paths = {file, dir / "missing.json", link};

  const Signature first = nuv_web::server::signature(paths);
  ASSERT_EQ(first.size(), 3u);
  ASSERT_TRUE(first[0].has_value());
  EXPECT_EQ(first[0]->size, 2u);
  EXPECT_FALSE(first[1].has_value());
  EXPECT_EQ(first[2], first[0]);  // the link is followed

  // Same content, new modification time: a change (as `touch` makes).
  struct timespec times[2] = {{0, UTIME_OMIT}, {first[0]->seconds + 5, 123}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  const Signature touched = nuv_web::server::signature(paths);
  EXPECT_NE(touched, first);
  EXPECT_EQ(touched[0]->nanoseconds, 123);
  // Rewritten with the same size and the time put back: no change.
  std::ofstream(file) << "[]";
  struct timespec back[2] = {{0, UTIME_OMIT}, {first[0]->seconds, first[0]->nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), back, 0), 0);
  EXPECT_EQ(nuv_web::server::signature(paths), first);
  std::filesystem::remove_all(dir);
}

}  // namespace
