// Form decoding of query strings and the one record reader of the web routes.

#include <nuv_web/query/query.hpp>

#include <nuv_core/text/utf8.hpp>

#include <boost/url/encoding_opts.hpp>
#include <boost/url/pct_string_view.hpp>

#include <fmt/format.h>

#include <array>
#include <limits>

namespace nuv_web::query {

namespace {

// Plain byte comparisons take any char value, including the negative ones that bytes of non-ASCII
// text may have, and don't depend on the locale.
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A "%" that starts no escape is a literal percent sign in form data: written as "%25" so that
// the decoder takes the whole text.
std::string escape_stray_percent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t index = 0; index < text.size(); ++index) {
    out.push_back(text[index]);
    // Both digits must exist before they are read, hence the size test first. "100%" becomes
    // "100%25" and "%4" becomes "%254", while "%41" is left alone; "%%41" becomes "%25%41", which
    // decodes to "%A".
    if (text[index] == '%' && !(index + 2 < text.size() && is_hex(text[index + 1]) && is_hex(text[index + 2]))) {
      out += "25";
    }
  }
  return out;
}

// Text with neither "%" nor "+" has nothing to decode and skips the extra copy. Otherwise stray
// percent signs are escaped first, then "+" turns into a space and the escapes into bytes:
// "a+b%2Bc" gives "a b+c".
std::string form_decode(std::string_view text) {
  if (text.find_first_of("%+") == std::string_view::npos) return nuv_core::text::lossy_utf8(text);
  const std::string escaped = escape_stray_percent(text);
  const auto encoded = boost::urls::make_pct_string_view(escaped);
  if (!encoded) return nuv_core::text::lossy_utf8(text);  // unreachable: every "%" now starts an escape
  boost::urls::encoding_opts options;
  options.space_as_plus = true;
  // The UTF-8 repair has to come after decoding: the two bytes of "%C3%A9" form one character only
  // once both escapes are resolved.
  return nuv_core::text::lossy_utf8(encoded->decode(options));
}

}  // namespace

// Splits at "&" and "=" before anything is decoded, so an escaped "%26" or "%3D" stays part of its
// key or value. Order and repeated keys are kept; read_record decides what a repeat means.
// "a=1&&b" gives ("a", "1") and ("b", "").
Pairs form_pairs(std::string_view query) {
  Pairs pairs;
  std::size_t start = 0;
  // `start` may equal the size, after a trailing "&" or for an empty query; that last round sees
  // an empty piece, adds nothing, and moves `start` past the end.
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view pair = query.substr(start, end - start);
    if (!pair.empty()) {
      // Only the first "=" separates, so "a=b=c" is key "a" with value "b=c".
      const std::size_t equals = pair.find('=');
      if (equals == std::string_view::npos) {
        pairs.emplace_back(form_decode(pair), std::string());
      } else {
        pairs.emplace_back(form_decode(pair.substr(0, equals)), form_decode(pair.substr(equals + 1)));
      }
    }
    start = end + 1;
  }
  return pairs;
}

// Takes decimal digits after at most one "+"; a minus sign or a blank is an invalid digit.
std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // Tests the whole text rather than `digits`, so that a lone "+" falls through to the invalid
  // digit message.
  if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  if (digits.empty()) return std::unexpected(std::string("invalid digit found in string"));
  std::uint64_t number = 0;
  // Overflow is only noted here and reported after the loop, so a bad character further on wins:
  // twenty nines followed by "x" is an invalid digit, not a number too large.
  bool too_large = false;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned arithmetic would wrap silently. With
    // 1844674407370955161 read so far, a next digit 5 gives exactly the largest value and passes;
    // with a 6 the bound drops to 1844674407370955160 and the number is too large.
    if (number > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) too_large = true;
    if (!too_large) number = number * 10 + digit;
  }
  if (too_large) return std::unexpected(std::string("number too large to fit in target type"));
  return number;
}

// The result has one slot for each spec, in the order of `fields`, and callers pick values by that
// position. Keys no spec names are skipped, even when repeated. The first error ends the reading.
std::expected<std::vector<FieldValue>, std::string> read_record(const Pairs& pairs, std::span<const FieldSpec> fields) {
  std::vector<FieldValue> values(fields.size());
  for (const auto& [key, value] : pairs) {
    for (std::size_t index = 0; index < fields.size(); ++index) {
      if (fields[index].key != key) continue;
      // Checked before the value is parsed, so a repeated numeric field is named as a duplicate
      // even if its second value is no number.
      if (values[index].present()) return std::unexpected(fmt::format("duplicate field `{}`", key));
      if (fields[index].type == FieldType::Unsigned) {
        auto number = parse_unsigned(value);
        if (!number) return std::unexpected(std::move(number.error()));
        values[index].number = *number;
      } else {
        values[index].text = value;
      }
      break;
    }
  }
  // Missing fields are looked for only after all pairs are read: with a required "q" and a numeric
  // "limit", the query "limit=x" fails on the digit, not on the missing "q".
  for (std::size_t index = 0; index < fields.size(); ++index) {
    if (fields[index].required && !values[index].present()) {
      return std::unexpected(fmt::format("missing field `{}`", fields[index].key));
    }
  }
  return values;
}

// An absent query string reads like an empty one: optional fields stay unset and a required one is
// reported missing.
std::expected<std::vector<FieldValue>, std::string> read_query(std::optional<std::string_view> query,
                                                               std::span<const FieldSpec> fields) {
  return read_record(form_pairs(query.value_or("")), fields);
}

std::string rejection_text(std::string_view error) { return fmt::format("Failed to deserialize query string: {}", error); }

// The positions in k_fields must match both the indexes below and the member order of PlanQuery.
// All three are text, so a swap would still compile.
std::expected<PlanQuery, std::string> PlanQuery::read(std::optional<std::string_view> query) {
  static constexpr std::array<FieldSpec, 3> k_fields{
      {{"node", FieldType::Text, false}, {"action", FieldType::Text, false}, {"view", FieldType::Text, false}}};
  auto fields = read_query(query, k_fields);
  if (!fields) return std::unexpected(std::move(fields.error()));
  return PlanQuery{std::move((*fields)[0].text), std::move((*fields)[1].text), std::move((*fields)[2].text)};
}

std::expected<RunPageQuery, std::string> RunPageQuery::read(std::optional<std::string_view> query) {
  static constexpr std::array<FieldSpec, 1> k_fields{{{"tab", FieldType::Text, false}}};
  auto fields = read_query(query, k_fields);
  if (!fields) return std::unexpected(std::move(fields.error()));
  return RunPageQuery{std::move((*fields)[0].text)};
}

// As in PlanQuery, the four text fields are tied to the members by position alone; add or move a
// field in both places.
std::expected<RunsQuery, std::string> RunsQuery::read(std::optional<std::string_view> query) {
  static constexpr std::array<FieldSpec, 4> k_fields{{{"outcome", FieldType::Text, false},
                                                      {"target", FieldType::Text, false},
                                                      {"date", FieldType::Text, false},
                                                      {"run", FieldType::Text, false}}};
  auto fields = read_query(query, k_fields);
  if (!fields) return std::unexpected(std::move(fields.error()));
  return RunsQuery{std::move((*fields)[0].text), std::move((*fields)[1].text), std::move((*fields)[2].text),
                   std::move((*fields)[3].text)};
}

// "node" is required, so read_record has already failed if it is absent, and the dereference below
// finds a value. Making it optional would break that.
std::expected<RunCardQuery, std::string> RunCardQuery::read(std::optional<std::string_view> query) {
  static constexpr std::array<FieldSpec, 1> k_fields{{{"node", FieldType::Text, true}}};
  auto fields = read_query(query, k_fields);
  if (!fields) return std::unexpected(std::move(fields.error()));
  return RunCardQuery{std::move(*(*fields)[0].text)};
}

// An absent "since" leaves the number unset, which differs from "since=0"; text such as "-1"
// rejects the query.
std::expected<EventsQuery, std::string> EventsQuery::read(std::optional<std::string_view> query) {
  static constexpr std::array<FieldSpec, 1> k_fields{{{"since", FieldType::Unsigned, false}}};
  auto fields = read_query(query, k_fields);
  if (!fields) return std::unexpected(std::move(fields.error()));
  return EventsQuery{(*fields)[0].number};
}

std::expected<LineagePageQuery, std::string> LineagePageQuery::read(std::optional<std::string_view> query) {
  static constexpr std::array<FieldSpec, 1> k_fields{{{"node", FieldType::Text, false}}};
  auto fields = read_query(query, k_fields);
  if (!fields) return std::unexpected(std::move(fields.error()));
  return LineagePageQuery{std::move((*fields)[0].text)};
}

}  // namespace nuv_web::query
