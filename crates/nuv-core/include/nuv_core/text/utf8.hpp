#pragma once
// UTF-8 checks shared by every boundary where outside bytes become text.

#include <cstddef>
#include <string>
#include <string_view>

namespace nuv_core::text {

// Length of the valid UTF-8 sequence at the start of `bytes` (1 to 4), or 0 when it is not valid
// (overlong forms, surrogates and code points above U+10FFFF are not valid).
std::size_t valid_sequence_length(std::string_view bytes);

[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// The text with every invalid sequence replaced by U+FFFD (one per maximal invalid subpart).
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);

// Appends the UTF-8 form of a Unicode scalar value.
void append_code_point(std::string& out, char32_t code_point);

// The code point of one valid sequence (as measured by valid_sequence_length).
[[nodiscard]] char32_t decode_sequence(std::string_view sequence);

// The text as code points, each invalid sequence read as U+FFFD; and back.
[[nodiscard]] std::u32string decode_utf8(std::string_view bytes);
[[nodiscard]] std::string encode_utf8(std::u32string_view code_points);

}  // namespace nuv_core::text
