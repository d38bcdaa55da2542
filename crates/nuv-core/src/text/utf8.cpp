/*
 * Checks, repairs, decodes and encodes UTF-8. The loops share one pattern: ASCII bytes pass
 * directly, and other positions are measured by the strict sequence check. Where that check gives
 * zero, the repairing and decoding loops emit one U+FFFD and skip the malformed subpart, while
 * validation stops with false.
 */
#include <nuv_core/text/utf8.hpp>

namespace nuv_core::text {

// Zero means that no complete, well-formed sequence starts here, which covers empty input and a
// sequence cut off by the end. Callers must handle zero themselves, since adding it to a position
// would loop forever.
std::size_t valid_sequence_length(std::string_view bytes) {
  if (bytes.empty()) return 0;
  const auto byte_at = [&](std::size_t index) { return static_cast<unsigned char>(bytes[index]); };
  const unsigned char lead = byte_at(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  // These bounds apply to the second byte alone. Some lead bytes narrow them, and later bytes need
  // only the 10xxxxxx pattern.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // Must precede the reads below, which index up to the expected length.
  if (bytes.size() < length) return 0;
  if (byte_at(1) < low || byte_at(1) > high) return 0;
  for (std::size_t index = 2; index < length; ++index) {
    if ((byte_at(index) & 0xC0) != 0x80) return 0;
  }
  return length;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const std::size_t length = valid_sequence_length(bytes.substr(pos));
    if (length == 0) return false;
    pos += length;
  }
  return true;
}

namespace {

// Length of the maximal subpart of an ill-formed sequence at the start of `bytes` (at least 1),
// so that each such subpart becomes exactly one U+FFFD, as Unicode recommends.
std::size_t invalid_subpart_length(std::string_view bytes) {
  // Needs non-empty input that the strict check has refused. E2 82 41 gives 2, so the "A" that
  // follows is kept and read on its own.
  const auto byte_at = [&](std::size_t index) { return static_cast<unsigned char>(bytes[index]); };
  const unsigned char lead = byte_at(0);
  std::size_t expected = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    expected = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    expected = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    expected = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 1;
  }
  std::size_t length = 1;
  // The narrowed bounds matter here too: in ED A0 80 the second byte is above 9F, so the length is
  // 1. The two bytes left are then refused singly, making three U+FFFD in all.
  if (length < bytes.size() && byte_at(1) >= low && byte_at(1) <= high) {
    ++length;
    while (length < expected && length < bytes.size() && (byte_at(length) & 0xC0) == 0x80) ++length;
  }
  return length;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      out.push_back(bytes[pos]);
      ++pos;
      continue;
    }
    const std::string_view rest = bytes.substr(pos);
    const std::size_t length = valid_sequence_length(rest);
    if (length > 0) {
      out.append(rest.substr(0, length));
      pos += length;
    } else {
      // These three bytes are U+FFFD in UTF-8.
      out.append("\xEF\xBF\xBD");
      pos += invalid_subpart_length(rest);
    }
  }
  return out;
}

// Splits the value into groups of six bits from the low end, with the rest in the lead byte:
// U+20AC becomes E2 82 AC. Only the magnitude picks the length, so valid output depends on the
// caller passing no surrogate and nothing above U+10FFFF.
void append_code_point(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

// Needs one whole sequence already found valid; nothing is checked here, and an empty view must
// not be passed.
char32_t decode_sequence(std::string_view sequence) {
  const auto lead = static_cast<unsigned char>(sequence[0]);
  if (sequence.size() == 1) return lead;
  // The shift drops the length marker from the lead byte: the mask is 1F for two bytes, 0F for
  // three and 07 for four. For E2 82 AC this starts at 2, and the loop then builds 20AC.
  char32_t code_point = lead & (0x7F >> sequence.size());
  for (std::size_t index = 1; index < sequence.size(); ++index) {
    code_point = (code_point << 6) | (static_cast<unsigned char>(sequence[index]) & 0x3F);
  }
  return code_point;
}

std::u32string decode_utf8(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      out.push_back(static_cast<unsigned char>(bytes[pos]));
      ++pos;
      continue;
    }
    const std::string_view rest = bytes.substr(pos);
    const std::size_t length = valid_sequence_length(rest);
    if (length > 0) {
      out.push_back(decode_sequence(rest.substr(0, length)));
      pos += length;
    } else {
      // Skips the same subparts as the repairing function, so both place U+FFFD at the same
      // points.
      out.push_back(U'\uFFFD');
      pos += invalid_subpart_length(rest);
    }
  }
  return out;
}

std::string encode_utf8(std::u32string_view code_points) {
  std::string out;
  // A lower bound, as each code point takes at least one byte.
  out.reserve(code_points.size());
  for (const char32_t code_point : code_points) append_code_point(out, code_point);
  return out;
}

}  // namespace nuv_core::text
