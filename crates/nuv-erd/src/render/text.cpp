#include "render/text.hpp"

#include "ascii.hpp"

#include <nuv_core/text/utf8.hpp>

#include <algorithm>
#include <array>
#include <unordered_set>

namespace nuv_erd::render {
namespace {

bool is_ascii_alphanumeric(char letter) {
  return (letter >= 'a' && letter <= 'z') || (letter >= 'A' && letter <= 'Z') || (letter >= '0' && letter <= '9');
}

// Calls `each` with every character of the text, or with one byte of an invalid sequence and
// `invalid` set.
template <typename Each>
void for_each_character(std::string_view text, Each&& each) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t length = nuv_core::text::valid_sequence_length(text.substr(at));
    each(text.substr(at, length == 0 ? 1 : length), length == 0);
    at += length == 0 ? 1 : length;
  }
}

bool is_control(std::string_view character) {
  if (character.size() == 1) {
    const auto byte = static_cast<unsigned char>(character.front());
    return byte < 0x20 || byte == 0x7F;
  }
  const char32_t code_point = nuv_core::text::decode_sequence(character);
  return code_point >= 0x80 && code_point <= 0x9F;
}

bool is_plain_printable(std::string_view text) {
  for (char letter : text) {
    const auto byte = static_cast<unsigned char>(letter);
    if (byte < 0x20 || byte >= 0x7F) return false;
  }
  return true;
}

constexpr std::array<std::string_view, 6> k_dot_keywords = {"node", "edge", "graph", "digraph", "subgraph", "strict"};

bool is_dot_keyword(std::string_view text) {
  return std::any_of(k_dot_keywords.begin(), k_dot_keywords.end(),
                     [text](std::string_view keyword) { return equal_folded(text, keyword); });
}

}  // namespace

std::string identifier(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 1);
  for_each_character(text, [&out](std::string_view character, bool) {
    out.push_back(character.size() == 1 && is_ascii_alphanumeric(character.front()) ? character.front() : '_');
  });
  if (out.empty() || (out.front() >= '0' && out.front() <= '9')) out.insert(out.begin(), '_');
  return out;
}

std::string without_controls(std::string_view text, std::string_view replacement) {
  if (is_plain_printable(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for_each_character(text, [&](std::string_view character, bool invalid) {
    if (invalid || is_control(character)) {
      out.append(replacement);
    } else {
      out.append(character);
    }
  });
  return out;
}

std::string quoted_label(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char letter : without_controls(text)) {
    if (letter == '\\') {
      out += "\\\\";
    } else if (letter == '"') {
      out += '\'';
    } else {
      out += letter;
    }
  }
  return out;
}

std::string html_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char letter : text) {
    switch (letter) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += letter;
    }
  }
  return without_controls(out, "&#65533;");
}

std::unordered_map<std::string_view, std::string> identifiers(const Erd& erd, Dialect dialect) {
  std::unordered_map<std::string_view, std::size_t> name_count;
  for (const Entity& entity : erd.entities) ++name_count[entity.name];
  std::unordered_map<std::string_view, std::string> by_id;
  by_id.reserve(erd.entities.size());
  std::unordered_map<std::string, std::size_t> handed_out_count;
  std::unordered_set<std::string> taken;
  for (const Entity& entity : erd.entities) {
    std::string base = identifier(name_count[entity.name] == 1 ? entity.name : entity.id);
    // A keyword would start a statement of its own in DOT.
    if (dialect == Dialect::Dot && is_dot_keyword(base)) base += '_';
    std::size_t& count = handed_out_count[base];
    ++count;
    std::string chosen = count == 1 ? base : base + "_" + std::to_string(count);
    // "stg orders", "stg-orders" and "stg_orders_2" would otherwise share an identifier.
    while (taken.contains(chosen)) chosen = base + "_" + std::to_string(++count);
    taken.insert(chosen);
    by_id.try_emplace(entity.id, std::move(chosen));
  }
  return by_id;
}

std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (std::size_t position = 0; position < texts.size(); ++position) {
    if (position > 0) out += ", ";
    out += texts[position];
  }
  return out;
}

}  // namespace nuv_erd::render
