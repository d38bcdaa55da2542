/*
 * Changes the case of UTF-8 text and classifies code points. Pure ASCII is mapped byte by byte
 * without ICU; other text is repaired to valid UTF-8, mapped by ICU and written back as UTF-8.
 */
#include <nuv_core/text/case.hpp>

#include <nuv_core/text/utf8.hpp>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>

namespace nuv_core::text {

namespace {

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

icu::UnicodeString to_icu(std::string_view text) {
  const std::string valid = lossy_utf8(text);
  return icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())));
}

}  // namespace

std::string upper_case(std::string_view text) {
  if (is_ascii(text)) {
    std::string raised(text);
    for (char& c : raised) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return raised;
  }
  // Mapping goes through a separate string because the length can change: "ß" becomes "SS". The
  // root locale keeps the result independent of the user's language, so "i" becomes "I" under
  // Turkish settings too.
  icu::UnicodeString mapped = to_icu(text);
  mapped.toUpper(icu::Locale::getRoot());
  std::string raised;
  mapped.toUTF8String(raised);
  return raised;
}

std::string lower_case(std::string_view text) {
  if (is_ascii(text)) {
    std::string lowered(text);
    for (char& c : lowered) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lowered;
  }
  icu::UnicodeString mapped = to_icu(text);
  mapped.toLower(icu::Locale::getRoot());
  std::string lowered;
  mapped.toUTF8String(lowered);
  return lowered;
}

bool is_alphanumeric(char32_t code_point) {
  const auto point = static_cast<UChar32>(code_point);
  if (u_hasBinaryProperty(point, UCHAR_ALPHABETIC)) return true;
  // Numbers that aren't alphabetic count as well, so "7" and "½" both pass.
  const std::int8_t type = u_charType(point);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace nuv_core::text
