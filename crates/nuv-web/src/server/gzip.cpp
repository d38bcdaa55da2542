#include "server/gzip.hpp"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>
#include <vector>

namespace nuv_web::server {

namespace {

constexpr std::size_t k_piece = std::size_t{4} << 20;
constexpr std::size_t k_window = std::size_t{32} << 10;
constexpr unsigned k_most_threads = 4;

// Raw deflate of `piece`, primed with `before` (the input just before it). A piece that is not
// the last ends with a sync flush: on a byte boundary, with no final block, so the next piece's
// deflate carries on from it.
std::optional<std::string> deflated(std::string_view before, std::string_view piece, int level, bool last) {
  z_stream stream{};
  if (deflateInit2(&stream, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  if (!before.empty() &&
      deflateSetDictionary(&stream, reinterpret_cast<const Bytef*>(before.data()), static_cast<uInt>(before.size())) != Z_OK) {
    deflateEnd(&stream);
    return std::nullopt;
  }
  std::string out(deflateBound(&stream, static_cast<uLong>(piece.size())) + 16, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
  stream.avail_in = static_cast<uInt>(piece.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, last ? Z_FINISH : Z_SYNC_FLUSH);
  const bool done = last ? result == Z_STREAM_END : (result == Z_OK && stream.avail_in == 0);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (!done) return std::nullopt;
  return out;
}

void append_le32(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((value >> shift) & 0xFFU);
}

}  // namespace

std::uint32_t crc32_of(std::string_view bytes) {
  return static_cast<std::uint32_t>(
      crc32_z(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<z_size_t>(bytes.size())));
}

std::optional<std::string> gzip(std::string_view bytes, int level) {
  const std::size_t count = std::max<std::size_t>(1, (bytes.size() + k_piece - 1) / k_piece);
  std::vector<std::string> pieces(count);
  std::vector<std::uint32_t> crcs(count);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  const auto work = [&] {
    for (std::size_t index = next++; index < count; index = next++) {
      const std::size_t start = index * k_piece;
      const std::string_view piece = bytes.substr(std::min(start, bytes.size()), k_piece);
      const std::size_t primed = std::min(start, k_window);
      std::optional<std::string> made = deflated(bytes.substr(start - primed, primed), piece, level, index + 1 == count);
      if (made) pieces[index] = std::move(*made);
      else failed = true;
      crcs[index] = crc32_of(piece);
    }
  };
  const unsigned threads = std::min<unsigned>({k_most_threads, std::max(1U, std::thread::hardware_concurrency()),
                                               static_cast<unsigned>(count)});
  std::vector<std::jthread> helpers;
  for (unsigned helper = 1; helper < threads; ++helper) helpers.emplace_back(work);
  work();
  helpers.clear();
  if (failed) return std::nullopt;

  std::string out;
  std::size_t size = 18;
  for (const std::string& piece : pieces) size += piece.size();
  out.reserve(size);
  out.append("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);  // deflate, no name, no time, Unix
  std::uint32_t crc = 0;
  for (std::size_t index = 0; index < count; ++index) {
    out += pieces[index];
    const std::size_t length = std::min(k_piece, bytes.size() - std::min(index * k_piece, bytes.size()));
    crc = index == 0 ? crcs[0]
                     : static_cast<std::uint32_t>(crc32_combine(crc, crcs[index], static_cast<z_off_t>(length)));
    std::string().swap(pieces[index]);
  }
  append_le32(out, crc);
  append_le32(out, static_cast<std::uint32_t>(bytes.size() & 0xFFFFFFFFU));
  return out;
}

}  // namespace nuv_web::server
