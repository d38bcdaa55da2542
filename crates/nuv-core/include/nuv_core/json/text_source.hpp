#pragma once
// A document's text that becomes ready in parts while a `Cursor` reads it: a large file is read as
// it is parsed, through a few megabytes of memory used again and again, instead of into fresh
// memory of its whole size first.

#include <cstddef>
#include <string_view>

namespace nuv_core::json {

class TextSource {
 public:
  virtual ~TextSource() = default;

  // The text ready so far, always from the same first byte, now at least `wanted` bytes longer
  // than before unless the text ends sooner: then all of it (a view no longer than the last one
  // says the text has ended).
  [[nodiscard]] virtual std::string_view more(std::size_t wanted) = 0;
  // The reader is done with the bytes in [from, to) of the text and holds no view into them: their
  // memory may be taken for text still to come (they read as garbage afterwards).
  virtual void passed(std::size_t from, std::size_t to) = 0;
  // The size the whole text is expected to have (a file's size when it was opened), for readers
  // that size their records ahead.
  [[nodiscard]] virtual std::size_t expected_size() const = 0;

 protected:
  TextSource() = default;
  TextSource(const TextSource&) = default;
  TextSource& operator=(const TextSource&) = default;
};

}  // namespace nuv_core::json
