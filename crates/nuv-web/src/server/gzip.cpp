/*
 * Compresses input of any length into one gzip member and reads such a member back. The writer
 * cuts its input into pieces and hands each to a job that deflates it and takes its CRC. Results
 * are gathered oldest first, so they join in input order whichever thread ends first. add() may be
 * called many times, then finish() once, which deflates the rest and puts header and trailer
 * around the pieces. The reader fills the caller's buffer on each call and keeps its place in
 * between. A zlib failure comes back as an empty optional.
 */
#include "server/gzip.hpp"

#include <zlib.h>

#include <algorithm>
#include <thread>

namespace nuv_web::server {

namespace {

constexpr std::size_t k_piece = std::size_t{4} << 20;
// Deflate can't refer back further than this, so a longer primer would gain nothing.
constexpr std::size_t k_window = std::size_t{32} << 10;
constexpr std::size_t k_out_step = std::size_t{256} << 10;
constexpr unsigned k_most_threads = 4;
// zlib counts in uInt, too narrow for a large size_t.
constexpr std::size_t k_most_in = std::size_t{1} << 30;  // fed to zlib at a time

// Raw deflate of `piece`, primed with `before` (the input just before it). A piece that is not
// the last ends with a sync flush: on a byte boundary, with no final block, so the next piece's
// deflate carries on from it.
std::optional<std::string> deflated(std::string_view before, std::string_view piece, int level, bool last) {
  z_stream stream{};
  // Negative window bits mean raw deflate: finish() writes the one header and trailer around all
  // pieces.
  if (deflateInit2(&stream, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  if (!before.empty() &&
      deflateSetDictionary(&stream, reinterpret_cast<const Bytef*>(before.data()), static_cast<uInt>(before.size())) != Z_OK) {
    deflateEnd(&stream);
    return std::nullopt;
  }
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
  stream.avail_in = static_cast<uInt>(piece.size());
  // The output grows a step at a time: it is a small part of the input.
  std::string out;
  bool done = false;
  while (true) {
    const std::size_t had = out.size();
    out.resize(had + k_out_step);
    stream.next_out = reinterpret_cast<Bytef*>(out.data() + had);
    stream.avail_out = static_cast<uInt>(k_out_step);
    const int result = deflate(&stream, last ? Z_FINISH : Z_SYNC_FLUSH);
    // Cut to what was written: for 300 KiB of output the first round fills 256 KiB, the second
    // leaves 212 of its 256 unused.
    out.resize(had + k_out_step - stream.avail_out);
    if (result == Z_STREAM_ERROR) break;
    // A sync flush is complete only when room is left over. If the output just filled up, another
    // round is needed, and a Z_BUF_ERROR there only means nothing was left to write.
    if (last ? result == Z_STREAM_END : (stream.avail_out != 0 && stream.avail_in == 0)) {
      done = true;
      break;
    }
    if (stream.avail_out != 0) break;  // no room wanted, yet not done: zlib gave up
  }
  deflateEnd(&stream);
  if (!done) return std::nullopt;
  return out;
}

void append_le32(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((value >> shift) & 0xFFU);
}

}  // namespace

// Owns its input and primer, so its thread shares nothing with the writer. The results may be read
// only after the join.
struct GzipWriter::Job {
  std::string before;
  std::string piece;
  int level = 0;
  bool last = false;
  std::size_t length = 0;
  std::uint32_t crc = 0;
  std::optional<std::string> out;
  std::jthread thread;  // last: joined before the rest goes

  void run() {
    // Taken before the piece is freed below; joining the CRCs needs it.
    length = piece.size();
    crc = crc32_of(piece);
    out = deflated(before, piece, level, last);
    std::string().swap(piece);
    std::string().swap(before);
  }
};

// hardware_concurrency() may return 0, which counts as one thread; jobs then run in the caller.
GzipWriter::GzipWriter(int level)
    : level_(level), threads_(std::min(k_most_threads, std::max(1U, std::thread::hardware_concurrency()))) {}

// Dropping a writer early waits for its running jobs.
GzipWriter::~GzipWriter() = default;

void GzipWriter::add(std::string_view bytes) {
  size_ += bytes.size();
  while (!bytes.empty()) {
    // A full piece is deflated only once more input comes: the last one ends the member.
    if (piece_.size() == k_piece) start_piece(false);
    const std::size_t taken = std::min(k_piece - piece_.size(), bytes.size());
    piece_.append(bytes.substr(0, taken));
    bytes.remove_prefix(taken);
  }
}

void GzipWriter::start_piece(bool last) {
  // Blocks the caller until the oldest job ends, which bounds the input held.
  if (running_.size() >= threads_) collect_oldest();
  auto job = std::make_unique<Job>();
  job->level = level_;
  job->last = last;
  job->before = std::move(window_);
  const std::size_t kept = std::min(k_window, piece_.size());
  // Must come before piece_ is moved away: this tail primes the next piece.
  window_.assign(piece_, piece_.size() - kept, kept);
  job->piece = std::move(piece_);
  piece_ = std::string();
  if (!last) piece_.reserve(k_piece);
  if (threads_ > 1) {
    // The job is on the heap, so the raw pointer stays good when its owner moves into the queue.
    job->thread = std::jthread([raw = job.get()] { raw->run(); });
  } else {
    job->run();
  }
  running_.push_back(std::move(job));
}

void GzipWriter::collect_oldest() {
  std::unique_ptr<Job> job = std::move(running_.front());
  running_.pop_front();
  if (job->thread.joinable()) job->thread.join();
  // Gives the CRC of the joined input without reading it again; the order of the pieces matters.
  crc_ = static_cast<std::uint32_t>(crc32_combine(crc_, job->crc, static_cast<z_off_t>(job->length)));
  if (job->out) {
    done_.push_back(std::move(*job->out));
  } else {
    failed_ = true;
  }
}

Packed GzipWriter::finish() {
  // Runs even when nothing was added, since a member needs a final block.
  start_piece(true);
  while (!running_.empty()) collect_oldest();
  std::string().swap(window_);
  Packed packed;
  packed.size = size_;
  packed.crc = crc_;
  if (failed_) return packed;
  // 10 bytes of header, 4 of CRC and 4 of length.
  std::size_t total = 18;
  for (const std::string& piece : done_) total += piece.size();
  std::string& out = packed.gzip.emplace();
  out.reserve(total);
  out.append("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);  // deflate, no name, no time, Unix
  for (std::string& piece : done_) {
    out += piece;
    std::string().swap(piece);
  }
  done_.clear();
  append_le32(out, crc_);
  // The format keeps the length modulo 2^32: 5 GiB is stored as 1 GiB.
  append_le32(out, static_cast<std::uint32_t>(size_ & 0xFFFFFFFFU));
  return packed;
}

std::uint32_t crc32_of(std::string_view bytes) {
  // crc32_z takes a size_t length, where crc32 would cut it to uInt.
  return static_cast<std::uint32_t>(
      crc32_z(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<z_size_t>(bytes.size())));
}

std::optional<std::string> gzip(std::string_view bytes, int level) {
  GzipWriter writer(level);
  writer.add(bytes);
  return writer.finish().gzip;
}

struct Gunzip::State {
  z_stream stream{};
  std::string_view left;
  bool ended = false;
  ~State() { inflateEnd(&stream); }
};

Gunzip::Gunzip(std::string_view member) {
  // Made on the heap first, as zlib's state points back at its z_stream, which must not move.
  auto state = std::make_unique<State>();
  if (inflateInit2(&state->stream, 15 + 16) != Z_OK) return;  // 16: a gzip header and trailer
  state->left = member;
  state_ = std::move(state);
}

Gunzip::~Gunzip() = default;

std::optional<std::size_t> Gunzip::next(std::span<char> buffer) {
  if (!state_) return std::nullopt;
  State& state = *state_;
  if (state.ended || buffer.empty()) return 0;
  z_stream& stream = state.stream;
  stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
  stream.avail_out = static_cast<uInt>(std::min(buffer.size(), k_most_in));
  const uInt room = stream.avail_out;
  while (stream.avail_out != 0) {
    // Input left from an earlier call is used up before more is fed.
    if (stream.avail_in == 0) {
      const std::size_t fed = std::min(state.left.size(), k_most_in);
      stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(state.left.data()));
      stream.avail_in = static_cast<uInt>(fed);
      state.left.remove_prefix(fed);
    }
    const int result = inflate(&stream, Z_NO_FLUSH);
    if (result == Z_STREAM_END) {
      state.ended = true;
      break;
    }
    // With no input left inflate returns Z_BUF_ERROR, so a truncated member ends here instead of
    // looping.
    if (result != Z_OK) return std::nullopt;  // broken, or cut short (no input left)
  }
  return room - stream.avail_out;
}

}  // namespace nuv_web::server
