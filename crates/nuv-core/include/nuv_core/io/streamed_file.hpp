#pragma once
// A large file someone else named, read front to back as a JSON cursor asks for it: a few
// megabytes at a time into memory whose pages are used again for what comes next, once the cursor
// is past them. Reading a file whole first would take fresh memory of its whole size, which the
// system must clear page by page before the file's bytes are even copied in; and a file that is
// not the document it should be (a sparse file of zeros, say) fails on its first bytes instead of
// after all of it was read. The file is read, never mapped: one that shrinks meanwhile just ends
// sooner.

#include <nuv_core/io/file_descriptor.hpp>
#include <nuv_core/io/read_file.hpp>
#include <nuv_core/json/text_source.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

namespace nuv_core::io {

class StreamedFile final : public json::TextSource {
 public:
  // The file at `path`, judged and opened as `read_regular_file` does it, with the same bound: a
  // file that grows past it while it is read fails too.
  [[nodiscard]] static std::expected<StreamedFile, ReadError> open(const std::filesystem::path& path,
                                                                  std::uint64_t max_bytes);

  StreamedFile(StreamedFile&& other) noexcept;
  StreamedFile& operator=(StreamedFile&&) = delete;
  ~StreamedFile() override;

  [[nodiscard]] std::string_view more(std::size_t wanted) override;
  void passed(std::size_t from, std::size_t to) override;
  [[nodiscard]] std::size_t expected_size() const override { return measured_; }

  // Why the text ended before the file did: a read failed, or the file grew past the bound. A
  // reader checks it before it judges what it read.
  [[nodiscard]] const std::optional<ReadError>& failure() const { return failure_; }
  // What is ready and was not handed back.
  [[nodiscard]] std::string_view unpassed() const { return {base_ + passed_, ready_ - passed_}; }

 private:
  StreamedFile(FileDescriptor file, std::uint64_t max_bytes, char* base, std::size_t reserved);
  void fill();

  FileDescriptor file_;
  std::uint64_t max_bytes_ = 0;
  std::size_t measured_ = 0;   // the file's size when it was opened
  char* base_ = nullptr;       // the address space held for the text, aligned to a huge page
  std::size_t reserved_ = 0;   // its size
  std::size_t most_ = 0;       // bytes that may be read: one past the bound
  std::size_t writable_ = 0;   // the text's memory is writable up to here
  std::size_t ready_ = 0;      // bytes read
  std::size_t passed_ = 0;     // handed back below here
  std::size_t spare_ = 0;      // pages handed back wait ahead of the text up to here
  bool ended_ = false;
  std::optional<ReadError> failure_;
};

}  // namespace nuv_core::io
