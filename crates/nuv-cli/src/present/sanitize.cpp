#include <nuv_cli/present/sanitize.hpp>

#include <nuv_core/text/utf8.hpp>

namespace nuv_cli::present {

namespace {

constexpr std::string_view k_replacement = "\xEF\xBF\xBD";

// Printable ASCII, tab, line feed and carriage return: bytes kept as they are.
bool is_plain_byte(unsigned char byte) {
  return (byte >= 0x20 && byte < 0x7F) || byte == '\t' || byte == '\n' || byte == '\r';
}

}  // namespace

void sanitize_into(std::string_view text, std::string& out) {
  out.reserve(out.size() + text.size());
  while (!text.empty()) {
    // A run of plain bytes goes over at once.
    std::size_t plain = 0;
    while (plain < text.size() && is_plain_byte(static_cast<unsigned char>(text[plain]))) ++plain;
    if (plain > 0) {
      out.append(text.substr(0, plain));
      text.remove_prefix(plain);
      continue;
    }
    const std::size_t length = nuv_core::text::valid_sequence_length(text);
    if (length == 0) {
      out.append(k_replacement);
      text.remove_prefix(1);
      continue;
    }
    const auto lead = static_cast<unsigned char>(text.front());
    bool keep = true;
    if (length == 1) {
      keep = lead >= 0x20 ? lead != 0x7F : (lead == '\t' || lead == '\n' || lead == '\r');
    } else if (length == 2 && lead == 0xC2) {
      // U+0080 to U+009F, the C1 controls, are C2 80 to C2 9F.
      keep = static_cast<unsigned char>(text[1]) > 0x9F;
    }
    if (keep) {
      out.append(text.substr(0, length));
    } else {
      out.append(k_replacement);
    }
    text.remove_prefix(length);
  }
}

std::string sanitized(std::string_view text) {
  std::string out;
  sanitize_into(text, out);
  return out;
}

}  // namespace nuv_cli::present
