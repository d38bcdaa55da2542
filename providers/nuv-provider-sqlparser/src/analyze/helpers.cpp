/*
 * Helpers the analysis shares: SQL text is parsed under the dialect's candidate grammars,
 * identifiers are folded to one spelling so names can be compared as plain strings, and lists of
 * strings become one digest. Nothing is kept between calls. Dotted object names reuse the
 * identifier folding part by part, and node descriptions for messages are cut down to a single
 * leading word.
 */
#include <nuv_provider_sqlparser/analyze.hpp>

#include <nuv_provider_sqlparser/sql/printer.hpp>

#include <nuv_core/state/digest.hpp>
#include <nuv_core/text/case.hpp>

#include <optional>

namespace nuv_provider_sqlparser::analyze {

std::expected<sql::Tree, sql::ParseError> parse_statements(std::string_view text, SqlDialect dialect, sql::ParseOptions options) {
  std::optional<sql::ParseError> first_failure;
  for (sql::ParserDialect parser_dialect : dialect.parser_dialects()) {
    auto tree = sql::parse_statements(text, parser_dialect, options);
    if (tree) return std::move(*tree);
    // Only the first grammar's error is kept, so later fallbacks that also fail don't change what
    // is reported.
    if (!first_failure) first_failure = std::move(tree.error());
  }
  // Relies on parser_dialects() yielding at least one entry, since only a failed attempt fills
  // first_failure.
  return std::unexpected(std::move(*first_failure));
}

std::string fold_ident(const sql::Node& identifier, SqlDialect dialect) {
  if (identifier.quoted() && dialect.keeps_quoted_case()) return std::string(identifier.text());
  return dialect.folds_to_upper() ? nuv_core::text::upper_case(identifier.text()) : nuv_core::text::lower_case(identifier.text());
}

std::string digest_parts(std::span<const std::string_view> parts) {
  return nuv_core::state::length_prefixed_sha256_hex(parts);
}

std::string digest_parts(std::initializer_list<std::string_view> parts) {
  return nuv_core::state::length_prefixed_sha256_hex(std::span<const std::string_view>(parts.begin(), parts.size()));
}

std::string digest_parts(const std::vector<std::string>& parts) {
  // The views borrow the strings in `parts`, which outlive the call.
  std::vector<std::string_view> views(parts.begin(), parts.end());
  return nuv_core::state::length_prefixed_sha256_hex(views);
}

std::vector<std::string> object_name_parts(const sql::Node& object_name, SqlDialect dialect) {
  std::vector<std::string> parts;
  parts.reserve(object_name.count());
  for (const sql::Node* part : object_name.children()) {
    if (part->kind == sql::Kind::Identifier) parts.push_back(fold_ident(*part, dialect));
    else parts.push_back(sql::print_sql(*part));
  }
  return parts;
}

std::string ascii_lower(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

// The result points into `text` and must not outlive it; "LEFT OUTER" gives "LEFT", a leading
// space gives an empty view.
std::string_view leading_word(std::string_view text) {
  std::size_t length = 0;
  while (length < text.size()) {
    const char c = text[length];
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!word) break;
    ++length;
  }
  return text.substr(0, length);
}

std::string describe_kind(const sql::Node& node) {
  const std::string_view name =
      leading_word(node.kind == sql::Kind::Join ? sql::join_op_name(sql::join_op(node)) : sql::kind_name(node.kind));
  if (name.empty()) return "an expression";
  return "a `" + std::string(name) + "`";
}

}  // namespace nuv_provider_sqlparser::analyze
