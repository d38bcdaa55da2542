#pragma once
// gzip (RFC 1952) for the answers written once per snapshot and sent to every client that takes
// it, and read back piece by piece for a client that doesn't. Large inputs are deflated in pieces
// on a few threads, each piece primed with the 32 KiB before it, and joined into one gzip member,
// as pigz does; the input may come in pieces too, so the whole of it is never held.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nuv_web::server {

// What a whole input made: its gzip (none when zlib failed, out of memory), its length and its
// CRC-32.
struct Packed {
  std::optional<std::string> gzip;
  std::size_t size = 0;
  std::uint32_t crc = 0;
};

// One gzip member made of input added in pieces of any size. At most a few 4 MiB pieces of input
// are held at once: while the caller adds more, the full ones are deflated on helper threads.
class GzipWriter {
 public:
  explicit GzipWriter(int level);  // 0 to 9
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;
  ~GzipWriter();

  void add(std::string_view bytes);
  // The member of everything added; the writer is spent.
  [[nodiscard]] Packed finish();

  struct Job;  // gzip.cpp

 private:
  void start_piece(bool last);
  void collect_oldest();

  int level_;
  unsigned threads_;
  std::string piece_;   // being filled
  std::string window_;  // the last 32 KiB before it
  std::size_t size_ = 0;
  std::uint32_t crc_ = 0;
  bool failed_ = false;
  std::deque<std::unique_ptr<Job>> running_;
  std::vector<std::string> done_;  // deflated pieces in order
};

// The bytes as one gzip member deflated at `level` (0 to 9); none when zlib fails (out of memory).
[[nodiscard]] std::optional<std::string> gzip(std::string_view bytes, int level);

// The bytes' CRC-32 (the one gzip keeps).
[[nodiscard]] std::uint32_t crc32_of(std::string_view bytes);

// Reads one gzip member back piece by piece, holding only zlib's window and the caller's buffer.
class Gunzip {
 public:
  // Over bytes that outlive it.
  explicit Gunzip(std::string_view member);
  Gunzip(const Gunzip&) = delete;
  Gunzip& operator=(const Gunzip&) = delete;
  ~Gunzip();

  // Whether zlib could start (it can't when out of memory).
  [[nodiscard]] bool ready() const { return state_ != nullptr; }
  // The next bytes, written into `buffer`: how many, 0 at the end; none when the member is broken
  // (or its CRC or length is wrong).
  [[nodiscard]] std::optional<std::size_t> next(std::span<char> buffer);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace nuv_web::server
