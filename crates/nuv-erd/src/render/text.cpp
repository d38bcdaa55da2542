/*
 * Turns entity ids, names and labels into text that DOT and Mermaid can read. A renderer first
 * calls identifiers for one distinct identifier per entity, then ends_of to look up both ends of a
 * relationship in that map, and passes free text through the escaping its dialect needs. The map's
 * keys are views into the Erd and the ends are views into the map, so both must outlive what is
 * taken from them.
 */
#include "render/text.hpp"

#include "ascii.hpp"

#include <nuv_core/text/label.hpp>
#include <nuv_core/text/utf8.hpp>

#include <algorithm>
#include <array>
#include <span>
#include <unordered_set>

namespace nuv_erd::render {
namespace {

// Plain range tests don't depend on the locale, and a byte outside ASCII fails all three whether
// char is signed or not.
bool is_ascii_alphanumeric(char letter) {
  return (letter >= 'a' && letter <= 'z') || (letter >= 'A' && letter <= 'Z') || (letter >= '0' && letter <= '9');
}

// Calls `each` with every character of the text, or with one byte of an invalid sequence.
template <typename Each>
void for_each_character(std::string_view text, Each&& each) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t length = nuv_core::text::valid_sequence_length(text.substr(at));
    // Length 0 marks an invalid sequence; taking one byte then keeps the loop moving.
    each(text.substr(at, length == 0 ? 1 : length));
    at += length == 0 ? 1 : length;
  }
}

// Words that start a statement of their own where an entity may stand, in any case.
constexpr std::array<std::string_view, 6> k_dot_keywords = {"node", "edge", "graph", "digraph", "subgraph", "strict"};
constexpr std::array<std::string_view, 10> k_mermaid_keywords = {
    "erDiagram", "style", "classDef", "class", "one", "many", "u", "to", "accTitle", "accDescr"};
// Words Mermaid reads as key marks where a column's type or name stands.
constexpr std::array<std::string_view, 3> k_mermaid_key_marks = {"PK", "FK", "UK"};

bool is_one_of(std::string_view text, std::span<const std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [text](std::string_view word) { return equal_folded(text, word); });
}

}  // namespace

std::string identifier(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 1);
  for_each_character(text, [&out](std::string_view character) {
    // A multi-byte character gives a single underscore: "1é" becomes "1_" here and "_1_" after the
    // digit check below.
    out.push_back(character.size() == 1 && is_ascii_alphanumeric(character.front()) ? character.front() : '_');
  });
  if (out.empty() || (out.front() >= '0' && out.front() <= '9')) out.insert(out.begin(), '_');
  return out;
}

std::string attribute_word(std::string_view text) {
  std::string word = identifier(text);
  if (is_one_of(word, k_mermaid_key_marks)) word += '_';
  return word;
}

std::string quoted_label(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // label_text runs first, so whatever it puts in goes through the quoting too.
  for (char letter : nuv_core::text::label_text(text)) {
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
  // Control characters are replaced after the escaping; the other way round, the "&" of the
  // inserted reference would itself become "&amp;".
  return nuv_core::text::label_text(out, "&#65533;");
}

std::string mermaid_label(std::string_view text) {
  std::string out;
  for (char letter : quoted_label(text)) {
    if (letter == '%') out += "#37;";
    else out += letter;
  }
  return out;
}

Identifiers identifiers(const Erd& erd, Dialect dialect) {
  std::unordered_map<std::string_view, std::size_t> name_count;
  for (const Entity& entity : erd.entities) ++name_count[entity.name];
  Identifiers by_id;
  by_id.reserve(erd.entities.size());
  std::unordered_map<std::string, std::size_t> handed_out_count;
  std::unordered_set<std::string> taken;
  for (const Entity& entity : erd.entities) {
    // All entities that share a name fall back to their ids: two named "orders" become
    // model_a_orders and model_b_orders when their ids are model.a.orders and model.b.orders.
    std::string base = identifier(name_count[entity.name] == 1 ? entity.name : entity.id);
    // A keyword would start a statement of its own and make the rest of the text unreadable.
    const std::span<const std::string_view> keywords =
        dialect == Dialect::Dot ? std::span<const std::string_view>(k_dot_keywords) : k_mermaid_keywords;
    if (is_one_of(base, keywords)) base += '_';
    // A reference, so the numbers skipped in the loop below stay used up. For the names
    // "stg_orders_2", "stg orders" and "stg-orders" the third counts 2, finds stg_orders_2 taken
    // and gets stg_orders_3.
    std::size_t& count = handed_out_count[base];
    ++count;
    std::string chosen = count == 1 ? base : base + "_" + std::to_string(count);
    // "stg orders", "stg-orders" and "stg_orders_2" would otherwise share an identifier.
    while (taken.contains(chosen)) chosen = base + "_" + std::to_string(++count);
    taken.insert(chosen);
    // Moved only after `taken` has its copy. For a repeated id the first entity's identifier
    // stays.
    by_id.try_emplace(entity.id, std::move(chosen));
  }
  return by_id;
}

std::optional<Ends> ends_of(const Identifiers& ids, const Relationship& relationship) {
  const auto from = ids.find(relationship.from);
  const auto to = ids.find(relationship.to);
  if (from == ids.end() || to == ids.end()) return std::nullopt;
  return Ends{from->second, to->second};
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
