#include <nuv_core/text/case.hpp>

#include <nuv_core/text/utf8.hpp>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

namespace nuv_core::text {

std::string lower_case(std::string_view text) {
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    std::string lowered(text);
    for (char& c : lowered) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lowered;
  }
  const std::string valid = lossy_utf8(text);
  icu::UnicodeString mapped = icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())));
  mapped.toLower(icu::Locale::getRoot());
  std::string lowered;
  mapped.toUTF8String(lowered);
  return lowered;
}

}  // namespace nuv_core::text
