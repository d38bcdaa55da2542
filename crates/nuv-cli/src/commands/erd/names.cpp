// The small text routines of the extraction: entity names from unique ids, comparable parts of a
// relation name, and the `ref(...)` / `source(...)` references that tests and constraints write.

#include "commands/erd/extract.hpp"

#include <nuv_core/text/case.hpp>
#include <nuv_core/text/utf8.hpp>
#include <nuv_core/text/white_space.hpp>

#include <fmt/format.h>

namespace nuv_cli::commands::erd {

namespace {

using nuv_core::text::trim_white_space;

// Appends one character (one UTF-8 sequence, or one invalid byte) in lower case.
void append_lower(std::string& part, std::string_view character) {
  // The cast matters where `char` is signed: a byte from 0x80 up would be negative there and pass
  // for ASCII.
  if (character.size() == 1 && static_cast<unsigned char>(character[0]) < 0x80) {
    const char byte = character[0];
    part.push_back(byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte - 'A' + 'a') : byte);
    return;
  }
  part += nuv_core::text::lower_case(character);
}

// Strips quotes of both kinds from each end without pairing them: `'orders'` and `"orders"` both
// give orders.
std::string_view strip_quote_characters(std::string_view piece) {
  while (!piece.empty() && (piece.front() == '\'' || piece.front() == '"')) piece.remove_prefix(1);
  while (!piece.empty() && (piece.back() == '\'' || piece.back() == '"')) piece.remove_suffix(1);
  return piece;
}

}  // namespace

// Everything after the second full stop is kept, so a versioned model's `model.shop.orders.v2`
// gives "orders.v2".
std::string entity_name(std::string_view unique_id) {
  const std::size_t first = unique_id.find('.');
  if (first == std::string_view::npos) return std::string(unique_id);
  const std::size_t second = unique_id.find('.', first + 1);
  // dbt never writes an id of two parts; its second part is the most telling name left.
  if (second == std::string_view::npos) return std::string(unique_id.substr(first + 1));
  return std::string(unique_id.substr(second + 1));
}

// `"Prod.EU".[Order Items]` gives "prod.eu" and "order items": inside quotes the full stop doesn't
// split and the space is kept.
std::vector<std::string> name_parts(std::string_view text) {
  text = trim_white_space(text);
  // Starting with one empty part is what makes `parts.back()` valid from the first character on.
  std::vector<std::string> parts(1);
  char closing = 0;  // the character that ends the open quote; 0 outside quotes
  std::size_t at = 0;
  while (at < text.size()) {
    // At least one byte is taken each time, so an invalid byte can't stall the loop.
    const std::size_t length = std::max<std::size_t>(1, nuv_core::text::valid_sequence_length(text.substr(at)));
    const std::string_view character = text.substr(at, length);
    at += length;
    if (closing != 0) {
      // Only the character that ends the open quote counts here; other quote characters are kept
      // as text. A quote that is never closed runs to the end.
      if (character.size() == 1 && character[0] == closing) {
        closing = 0;
      } else {
        append_lower(parts.back(), character);
      }
      continue;
    }
    if (character == ".") {
      parts.emplace_back();
    } else if (character == "\"" || character == "`") {
      closing = character[0];
    } else if (character == "[") {
      closing = ']';
    } else if (nuv_core::text::white_space_prefix(character) == 0) {
      append_lower(parts.back(), character);
    }
  }
  return parts;
}

std::optional<std::vector<std::string>> call_arguments(std::string_view text, std::string_view function) {
  if (!text.starts_with(function)) return std::nullopt;
  std::size_t open = function.size();
  while (const std::size_t space = nuv_core::text::white_space_prefix(text.substr(open))) open += space;
  // Also turns down a longer name with the same start: in `refs('x')` the character after "ref" is
  // "s", not "(".
  if (open >= text.size() || text[open] != '(' || open + 1 == text.size() || !text.ends_with(')')) {
    return std::nullopt;
  }
  std::string_view inside = text.substr(open + 1, text.size() - open - 2);
  std::vector<std::string> arguments;
  while (true) {
    const std::size_t comma = inside.find(',');
    const std::string_view piece = strip_quote_characters(trim_white_space(inside.substr(0, comma)));
    // Dropping keyword arguments keeps the model's name last: `ref('orders', v=2)` gives just
    // orders.
    if (!piece.empty() && piece.find('=') == std::string_view::npos) arguments.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    inside.remove_prefix(comma + 1);
  }
  return arguments;
}

std::optional<std::string> resolve_reference(std::string_view text, const ByName& by_name) {
  text = trim_white_space(text);
  std::string key;
  if (std::optional<std::vector<std::string>> ref = call_arguments(text, "ref")) {
    if (ref->empty()) return std::nullopt;
    // The package isn't compared: `ref('shop', 'orders')` looks up "orders", which gives none if
    // two packages have an entity of that name.
    key = std::move(ref->back());
  } else if (std::optional<std::vector<std::string>> source = call_arguments(text, "source")) {
    // `source('raw', 'orders')` becomes "raw.orders", the form `entity_name` gives a source.
    key = fmt::format("{}", fmt::join(*source, "."));
  } else {
    key = std::string(text);
  }
  // The match is exact, case included, unlike the lower-cased lookup of relation names.
  const auto found = by_name.find(key);
  if (found == by_name.end()) return std::nullopt;
  return found->second;
}

}  // namespace nuv_cli::commands::erd
