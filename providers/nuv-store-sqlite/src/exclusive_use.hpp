#pragma once
// Whether any other process has the database open, told from the file locks SQLite itself takes.
// An open connection in write-ahead-log mode holds a shared lock on the "dead man switch" byte of
// the "-shm" file, and a shared lock on the database file's shared-lock range, for as long as it
// is open, idle or not; a connection in rollback mode holds the latter during its transactions.
// Claiming those bytes for writing fails exactly while such a connection exists, and holding the
// claim makes a connection that opens meanwhile wait (busy) instead of reading the file.
//
// These are POSIX record locks, which belong to a process: locks of this process's own
// connections never conflict, and closing the claim's descriptors would drop them. Claim only
// while this process has the database closed.

#include <nuv_store_sqlite/store.hpp>

#include <nuv_core/io/file_descriptor.hpp>

#include <expected>
#include <filesystem>
#include <vector>

namespace nuv_store_sqlite {

// The held claim; the locks are released when it goes out of scope.
struct ExclusiveUse {
  std::vector<nuv_core::io::FileDescriptor> held;
};

// Claims the database and its "-shm" file, each that exists. Fails with Unavailable ("the state
// database is busy: another process has `{}` open") when another process holds either.
[[nodiscard]] std::expected<ExclusiveUse, ProviderError> claim_exclusive_use(const std::filesystem::path& file);

}  // namespace nuv_store_sqlite
