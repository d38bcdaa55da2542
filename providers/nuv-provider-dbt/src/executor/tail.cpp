#include <nuv_provider_dbt/executor/tail.hpp>

#include <cstring>

namespace nuv_provider_dbt::executor {

namespace {

// Below this the dropped bytes are not worth moving the kept ones for.
constexpr std::size_t k_compact_at = 4096;

}  // namespace

void PieceTail::add(std::string_view bytes) {
  // The line feeds of `bytes` from its end, newest first, up to the 20 a tail can use.
  std::size_t found[k_tail_pieces];
  std::size_t count = 0;
  for (std::size_t end = bytes.size(); end > 0 && count < k_tail_pieces;) {
    const void* hit = ::memrchr(bytes.data(), '\n', end);
    if (hit == nullptr) break;
    end = static_cast<std::size_t>(static_cast<const char*>(hit) - bytes.data());
    found[count++] = end;
  }
  if (count == k_tail_pieces) {
    // Chatty output: this read alone holds the whole tail, so everything kept so far drops out.
    const std::size_t from = found[k_tail_pieces - 1] + 1;
    buffer_.assign(bytes.substr(from));
    start_ = 0;
    breaks_.clear();
    for (std::size_t i = k_tail_pieces - 1; i-- > 0;) breaks_.push_back(found[i] - from);
    return;
  }
  const std::size_t base = buffer_.size();
  buffer_.append(bytes);
  for (std::size_t i = count; i-- > 0;) breaks_.push_back(base + found[i]);
  if (breaks_.size() >= k_tail_pieces) {
    const std::size_t dropped = breaks_.size() - (k_tail_pieces - 1);
    start_ = breaks_[dropped - 1] + 1;
    breaks_.erase(breaks_.begin(), breaks_.begin() + static_cast<std::ptrdiff_t>(dropped));
  }
  drop_front();
}

void PieceTail::drop_front() {
  if (start_ < k_compact_at || start_ < buffer_.size() / 2) return;
  buffer_.erase(0, start_);
  for (std::size_t& offset : breaks_) offset -= start_;
  start_ = 0;
}

std::string output_tail(std::string_view captured) {
  PieceTail tail;
  tail.add(captured);
  return std::string(tail.text());
}

}  // namespace nuv_provider_dbt::executor
