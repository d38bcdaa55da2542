#pragma once
// dbt's standard output arrives in pieces of any size; its log lines may be of any length. The
// splitter cuts the pieces into whole lines as they come, so a reader keeps one buffer for the
// pieces and at most one unfinished line.

#include <string>
#include <string_view>

namespace nuv_provider_dbt::executor {

// Cuts a stream into lines at line feeds, each handed on with its line feed. A line split over
// pieces is gathered first; one that lies inside a piece is handed on without a copy.
class LineSplitter {
 public:
  template <class OnLine>
  void add(std::string_view bytes, OnLine on_line) {
    while (!bytes.empty()) {
      const std::size_t feed = bytes.find('\n');
      if (feed == std::string_view::npos) {
        partial_ += bytes;
        return;
      }
      if (partial_.empty()) {
        on_line(bytes.substr(0, feed + 1));
      } else {
        partial_ += bytes.substr(0, feed + 1);
        on_line(std::string_view(partial_));
        partial_.clear();
      }
      bytes.remove_prefix(feed + 1);
    }
  }
  // What is left after the last line feed, as the last line.
  template <class OnLine>
  void finish(OnLine on_line) {
    if (!partial_.empty()) on_line(std::string_view(partial_));
    partial_.clear();
  }

 private:
  std::string partial_;
};

}  // namespace nuv_provider_dbt::executor
