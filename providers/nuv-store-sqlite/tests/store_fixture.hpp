/*
 * Gives the store's tests a throwaway directory, SQL from outside the store, whole-file reads and
 * writes, and ready-made scopes and snapshots. Each SQL call opens and closes its own connection,
 * so a test can change rows between two calls to a store that stays open. Snapshots are built from
 * fixed values, so two calls with equal arguments give equal results, and tests compare stored
 * snapshots with newly built ones.
 */
#pragma once
// Shared helpers of the store's tests: a temporary directory per test, raw SQL on a database file
// (what the sqlite3 command-line tool would do), and small snapshots.

#include <nuv_core/state/snapshot.hpp>
#include <nuv_sdk/contracts/state_store.hpp>

#include <fmt/format.h>
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace nuv_store_sqlite::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "nuv-store-XXXXXX").string();
    // `mkdtemp` replaces the X's in place, so it needs a writable buffer that ends in them.
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Runs statements on the file through a plain connection (foreign keys off, as the CLI has them).
// Returns the rows of the last statement, one line each, columns joined by "|".
inline std::string sql(const std::filesystem::path& file, const std::string& statements) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  std::string rows;
  char* message = nullptr;
  // It captures nothing, so it can convert to the plain function pointer `sqlite3_exec` takes; the
  // output string comes in through the `void*`. Returning anything but 0 would abort the query.
  auto on_row = [](void* out, int count, char** values, char**) {
    auto& text = *static_cast<std::string*>(out);
    for (int index = 0; index < count; ++index) {
      if (index > 0) text += '|';
      text += values[index] != nullptr ? values[index] : "NULL";
    }
    text += '\n';
    return 0;
  };
  int code = sqlite3_exec(db, statements.c_str(), on_row, &rows, &message);
  // EXPECT records the failure and carries on, so the message and the connection are still
  // released below.
  EXPECT_EQ(code, SQLITE_OK) << (message != nullptr ? message : "") << " in " << statements;
  sqlite3_free(message);
  sqlite3_close(db);
  return rows;
}

inline std::string file_bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces what the file held. Empty `bytes` still create the file, which is how tests occupy a
// name.
inline void write_file(const std::filesystem::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The output of a shell command.
inline std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  while (std::size_t count = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, count);
  ::pclose(pipe);
  return out;
}

inline nuv_sdk::contracts::state_store::StateScope scope(std::string_view project = "shop",
                                                         std::string_view environment = "prod") {
  // The result is dereferenced unchecked, so pass only names that `create` accepts.
  return *nuv_sdk::contracts::state_store::StateScope::create(project, environment);
}

inline nuv_core::state::StateSnapshot snapshot(std::optional<std::uint64_t> parent, std::string run_id,
                                               std::size_t nodes = 1) {
  using namespace nuv_core::state;
  StateSnapshot made;
  if (parent) made.parent = SnapshotId{*parent};
  made.created_at = *Timestamp::from_seconds(1717243200);
  made.run_id = std::move(run_id);
  for (std::size_t index = 0; index < nodes; ++index) {
    NodeState node;
    // The index goes into the digest and the key, so the nodes are `model.shop.m0`,
    // `model.shop.m1` and so on, with differing fingerprint inputs.
    node.fingerprint = Fingerprint::from_digests({{"code", std::to_string(index)}, {"scheme", "dbt/2"}});
    node.built_at = made.created_at;
    node.run_id = made.run_id;
    node.inputs.emplace("source.shop.raw.orders", DataVersion{"v1", Exactness::Exact, "delta"});
    node.parents.emplace("model.shop.stg", made.run_id);
    made.nodes.emplace("model.shop.m" + std::to_string(index), std::move(node));
  }
  return made;
}

}  // namespace nuv_store_sqlite::testing
