#pragma once
// Opening a file that someone else may have put in place (a lock file, a side file beside the
// state database), safely: only a regular file is opened, so a FIFO or a device at the name
// fails at once instead of blocking the caller or feeding it without end.

#include <nuv_core/io/file_descriptor.hpp>
#include <nuv_core/io/read_file.hpp>

#include <sys/types.h>

#include <expected>
#include <filesystem>

namespace nuv_core::io {

// The file at `path` (links followed) opened with `flags` (O_RDONLY, O_WRONLY or O_RDWR, with
// O_CREAT and `mode` to create it when missing), when it is a regular file. As with
// read_regular_file, the kind is judged before the file is opened, when it exists, and again on
// the opened descriptor, which opens without waiting; a refusal is `NotRegular` with the kind
// found, and a system failure `System` (ENOENT for a missing file without O_CREAT). Close-on-exec.
[[nodiscard]] std::expected<FileDescriptor, ReadError> open_regular_file(const std::filesystem::path& path, int flags,
                                                                         mode_t mode = 0);

}  // namespace nuv_core::io
