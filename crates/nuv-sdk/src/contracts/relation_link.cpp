/*
 * Splits a written relation name into its parts, escapes a part for use in a link, and turns a
 * link or the reason there is none into output fields. `split_relation` first makes the text valid
 * UTF-8, then walks it with `CodePoints` while `read_part` takes one name at a time. Failures
 * travel as text fragments or as a `NoRelationLink`, which `ReasonText` words as a full message.
 */
#include <nuv_sdk/contracts/relation_link.hpp>

#include <nuv_core/text/utf8.hpp>
#include <nuv_core/text/white_space.hpp>

#include <fmt/core.h>  // not format.h, whose format_to would be compiled here instead of linked

#include <algorithm>
#include <array>

namespace nuv_sdk::contracts::relation_link {

namespace {

// Each fragment is worded to follow a subject, the way `ReasonText` joins a relation and its
// reason for `UnlinkableName`.
constexpr std::string_view k_unclosed_quote = "has a quote that isn't closed";
constexpr std::string_view k_quote_inside = "has a quote inside an unquoted name";
constexpr std::string_view k_empty_name = "has an empty name";
constexpr std::string_view k_not_separated = "has text that isn't separated by `.` (whitespace or text after a quoted name)";

// Walks valid UTF-8 one code point at a time.
class CodePoints {
 public:
  explicit CodePoints(std::string_view text) : text_(text) {}

  [[nodiscard]] bool at_end() const { return pos_ >= text_.size(); }
  [[nodiscard]] std::size_t pos() const { return pos_; }
  [[nodiscard]] char32_t peek() const { return decode().first; }
  // The bytes of the current code point, then moves past it.
  std::string_view take() {
    const std::size_t length = decode().second;
    std::string_view bytes = text_.substr(pos_, length);
    pos_ += length;
    return bytes;
  }
  void skip_white_space() {
    while (!at_end() && nuv_core::text::is_white_space(peek())) take();
  }

 private:
  // Must not be called at the end, where there is no byte to read. A length of 0 from
  // `valid_sequence_length` counts as 1, so `take` always moves on and the walking loops end.
  [[nodiscard]] std::pair<char32_t, std::size_t> decode() const {
    std::string_view rest = text_.substr(pos_);
    const std::size_t length = std::max<std::size_t>(nuv_core::text::valid_sequence_length(rest), 1);
    return {length > 1 ? nuv_core::text::decode_sequence(rest.substr(0, length))
                       : static_cast<char32_t>(static_cast<unsigned char>(rest[0])),
            length};
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// Reads one name and leaves the cursor just past it, without consuming a separator. With `"` as
// the quote, `"a""b".c` gives `a"b` and stops at the dot; a dot inside the quotes would be part of
// the name.
std::expected<std::string, std::string> read_part(CodePoints& input, char32_t quote) {
  std::string part;
  if (!input.at_end() && input.peek() == quote) {
    input.take();
    while (true) {
      if (input.at_end()) return std::unexpected(std::string(k_unclosed_quote));
      if (input.peek() != quote) {
        part.append(input.take());
        continue;
      }
      std::string_view quote_bytes = input.take();
      if (input.at_end() || input.peek() != quote) return part;
      part.append(quote_bytes);  // a doubled quote stands for one
      input.take();
    }
  }
  // May stop at once and give an empty name, as for the middle of `a..b`; `split_relation` refuses
  // it.
  while (!input.at_end() && !nuv_core::text::is_white_space(input.peek()) && input.peek() != U'.') {
    if (input.peek() == quote) return std::unexpected(std::string(k_quote_inside));
    part.append(input.take());
  }
  return part;
}

bool is_unreserved(unsigned char byte) {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') || byte == '-' ||
         byte == '.' || byte == '_' || byte == '~';
}

// One overload for each alternative of the reason's variant: `std::visit` doesn't compile if one
// is left without a match.
struct ReasonText {
  std::string operator()(const UnsupportedTarget& reason) const {
    if (reason.target_type) return fmt::format("no warehouse link for `{}` targets", *reason.target_type);
    return "no warehouse link: the project doesn't name its warehouses";
  }
  std::string operator()(const NotConfigured& reason) const {
    return fmt::format("no warehouse link: `{}` isn't configured", reason.setting);
  }
  std::string operator()(const BadSetting& reason) const {
    return fmt::format("no warehouse link: `{}` {}", reason.setting, reason.problem);
  }
  std::string operator()(const WrongPartCount& reason) const {
    return fmt::format("no warehouse link: {} has {} part{}, and a link needs {}", reason.relation, reason.parts,
                       reason.parts == 1 ? "" : "s", reason.needed);
  }
  std::string operator()(const UnlinkableName& reason) const {
    return fmt::format("no warehouse link: {} {}", reason.relation, reason.reason);
  }
  std::string operator()(const NoLinks& reason) const {
    return fmt::format("no warehouse link: the `{}` provider doesn't offer links", reason.provider);
  }
  std::string operator()(const NoRelation&) const { return "no warehouse link: it builds no relation"; }
};

}  // namespace

std::string to_string(const NoRelationLink& reason) { return std::visit(ReasonText{}, reason.value); }

RelationLinkFields RelationLinkFields::from(const std::expected<RelationLink, NoRelationLink>& linked) {
  // Either the link's two fields or the reason is set, never both.
  if (linked) return RelationLinkFields{linked->url, linked->label, std::nullopt};
  return RelationLinkFields{std::nullopt, std::nullopt, to_string(linked.error())};
}

// Absent fields are left out rather than written as null. The caller opens and closes the object
// around them.
void write_json_members(nuv_core::json::Writer& out, const RelationLinkFields& fields) {
  if (fields.relation_url) out.key("relation_url").string(*fields.relation_url);
  if (fields.relation_url_label) out.key("relation_url_label").string(*fields.relation_url_label);
  if (fields.relation_url_unavailable) out.key("relation_url_unavailable").string(*fields.relation_url_unavailable);
}

std::expected<std::vector<std::string>, std::string> split_relation(std::string_view relation, char32_t quote) {
  const std::string text = nuv_core::text::lossy_utf8(relation);
  CodePoints input(text);
  std::vector<std::string> parts;
  while (true) {
    input.skip_white_space();
    std::expected<std::string, std::string> part = read_part(input, quote);
    if (!part) return std::unexpected(part.error());
    // Also catches a trailing dot: after `a.` the loop comes round once more and finds no name. A
    // quoted name with nothing between its quotes ends here too.
    if (part->empty()) return std::unexpected(std::string(k_empty_name));
    parts.push_back(std::move(*part));
    input.skip_white_space();
    if (input.at_end()) return parts;
    if (input.peek() != U'.') return std::unexpected(std::string(k_not_separated));
    input.take();
  }
}

std::expected<std::string, std::string> path_segment(std::string_view part) {
  // Dots are not escaped below, so `.` and `..` would come out unchanged and be taken as steps in
  // the path when the link is resolved.
  if (part.empty() || part == "." || part == "..") {
    return std::unexpected(fmt::format("has a name, `{}`, that can't be one segment of a link", part));
  }
  std::string segment;
  segment.reserve(part.size());
  for (char c : part) {
    // Escapes go byte by byte: `a/é` becomes `a%2F%C3%A9`. The byte is unsigned because a negative
    // char would not format as two hex digits.
    const auto byte = static_cast<unsigned char>(c);
    if (is_unreserved(byte)) {
      segment.push_back(c);
    } else {
      fmt::format_to(std::back_inserter(segment), "%{:02X}", byte);
    }
  }
  return segment;
}

}  // namespace nuv_sdk::contracts::relation_link
