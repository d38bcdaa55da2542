#pragma once
// The tail of dbt's output that becomes the detail of a failure: the last 20 pieces of the text
// split at line feeds. `PieceTail` keeps it while a stream is read, so however much dbt prints,
// only the last pieces stay in memory.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace nuv_provider_dbt::executor {

inline constexpr std::size_t k_tail_pieces = 20;

class PieceTail {
 public:
  // Appends bytes of the stream, dropping what falls before the last 20 pieces. Amortized
  // constant work per byte, whatever the length of the lines.
  void add(std::string_view bytes);
  // Everything after the 20th line feed from the end (all so far when there are fewer): the last
  // 20 pieces joined with line feeds, carriage returns kept.
  [[nodiscard]] std::string_view text() const { return std::string_view(buffer_).substr(start_); }

 private:
  void drop_front();

  std::string buffer_;               // the tail from `start_` on; the bytes before it wait to be dropped
  std::size_t start_ = 0;
  std::vector<std::size_t> breaks_;  // offsets of the line feeds after `start_`, oldest first, fewer than 20
};

// The last 20 line pieces of a captured text, joined with line feeds; a text ending with a line
// feed ends with an empty piece.
[[nodiscard]] std::string output_tail(std::string_view captured);

}  // namespace nuv_provider_dbt::executor
