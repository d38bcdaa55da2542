/*
 * Reads TOML text into the program's own value types through toml++. read_toml first scans the raw
 * text for dots, because the library must not start on a document that could exhaust its stack. It
 * then parses, measures the nesting of the result with an explicit stack, and only after that
 * converts by recursion, so this order has to stay. Failures leave as a reason plus a position
 * where one is known, with the library's messages passed through strip_excerpts first.
 */
#include "toml_reader.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <array>
#include <cctype>
#include <utility>
#include <vector>

namespace nuv_config {

namespace {

// The reader builds nested tables recursively and runs out of stack on keys with tens of
// thousands of dotted segments. Every segment beyond the first needs a `.` outside strings and
// comments, so bounding those dots keeps the reader safe.
constexpr std::size_t k_max_structural_dots = 4096;

// Tables and arrays nest at most this deep in a document we accept, so that the recursive walks
// over values (conversion, checks, copies, text forms) stay far from the end of the stack.
constexpr std::size_t k_max_depth = 128;

// The position of the first `.` past the limit, counted outside strings and comments.
std::optional<TomlPosition> too_many_dots(std::string_view text) {
  std::size_t dots = 0;
  TomlPosition position;
  std::size_t pos = 0;
  // Moves `pos` and `position` together and stops at the end of the text. Callers may therefore
  // ask for more bytes than remain, as happens with an unclosed string or a backslash as the last
  // byte.
  const auto advance = [&](std::size_t count) {
    for (std::size_t index = 0; index < count && pos < text.size(); ++index, ++pos) {
      const auto byte = static_cast<unsigned char>(text[pos]);
      if (byte == '\n') {
        ++position.line;
        position.column = 1;
      } else if ((byte & 0xC0) != 0x80) {
        // Bytes 0x80 to 0xBF continue a UTF-8 sequence and don't move the column, so a two-byte
        // character such as 0xC3 0xA9 counts as one.
        ++position.column;
      }
    }
  };
  while (pos < text.size()) {
    const std::string_view rest = text.substr(pos);
    const char c = rest[0];
    if (c == '#') {
      // The line feed itself is left for the next round, where it is stepped over as an ordinary
      // byte and raises the line number.
      const std::size_t end = rest.find('\n');
      advance(end == std::string_view::npos ? rest.size() : end);
    } else if (rest.starts_with("\"\"\"") || rest.starts_with("'''")) {
      // Triple quotes have to be tested before single ones, or `"""` would be taken for an empty
      // string followed by an opening quote.
      const std::string_view fence = rest.substr(0, 3);
      std::size_t end = 3;
      while (end < rest.size()) {
        // Backslashes escape only in double-quoted strings. In `\"""` the first quote is skipped
        // and doesn't count towards the fence, while in a `'''` string the backslash is plain
        // text.
        if (fence[0] == '"' && rest[end] == '\\') {
          end += 2;
          continue;
        }
        if (rest.substr(end).starts_with(fence)) break;
        ++end;
      }
      advance(end + 3);
    } else if (c == '"' || c == '\'') {
      // A one-line string ends at its quote or at the line feed, so an unclosed quote can't hide
      // the dots of later lines from the count. The extra byte in the advance below is that quote
      // or line feed.
      std::size_t end = 1;
      while (end < rest.size() && rest[end] != c && rest[end] != '\n') end += (c == '"' && rest[end] == '\\') ? 2 : 1;
      advance(end + 1);
    } else {
      // Dots in numbers such as `1.5` count as well, so the limit is on dots, not on key segments
      // alone. The scan returns at dot 4097, before advancing, so the position is that of the dot
      // itself.
      if (c == '.' && ++dots > k_max_structural_dots) return position;
      advance(1);
    }
  }
  return std::nullopt;
}

// The library's messages quote the text they stumbled on ("saw 'x'", "'99999' is not
// representable", "cannot redefine existing table 'a.b'"). A configuration file may hold
// secrets, so those excerpts are cut and only the library's own words are kept.
std::string strip_excerpts(std::string_view description) {
  std::string_view context;
  std::string_view reason = description;
  // The leading context is set aside so that the prefix tests below see only the reason, and it is
  // put back at the end. The split is at the first colon followed by a space.
  if (reason.starts_with("Error while parsing ")) {
    const std::size_t colon = reason.find(": ");
    if (colon != std::string_view::npos) {
      context = reason.substr(0, colon + 2);
      reason = reason.substr(colon + 2);
    }
  }
  std::string cleaned;
  constexpr std::string_view k_redefine = "cannot redefine existing ";
  if (reason.starts_with(k_redefine)) {
    // Cuts from the quoted name on and puts back the words after it: `cannot redefine existing
    // table 'a.b' as array-of-tables` becomes `cannot redefine existing table as array-of-tables`.
    // Dropping two characters from the tail removes its quote and space. Without a quoted name the
    // reason stays whole.
    const std::size_t quote = reason.find(" '", k_redefine.size());
    cleaned = std::string(reason.substr(0, quote));
    for (const std::string_view tail : {std::string_view("' as table"), std::string_view("' as array-of-tables")}) {
      if (quote != std::string_view::npos && reason.ends_with(tail)) cleaned += " " + std::string(tail.substr(2));
    }
  } else if (reason.starts_with("cannot insert '") && reason.ends_with("' into existing inline table")) {
    cleaned = "cannot insert into existing inline table";
  } else if (reason.starts_with("'") && reason.ends_with("' could not be interpreted as a value")) {
    cleaned = "the value could not be interpreted";
  } else if (reason.starts_with("'") && reason.ends_with("' is not representable in 64 bits")) {
    cleaned = "the value is not representable in 64 bits";
  } else if (reason.starts_with("an unspecified error occurred while trying to interpret '")) {
    cleaned = "an unspecified error occurred while trying to interpret a value";
  } else if (reason.starts_with("unknown escape sequence '")) {
    cleaned = "unknown escape sequence";
  } else {
    cleaned = std::string(reason);
    // A quoted excerpt after `, saw ` is cut first. Failing that, the text after it is cut only
    // when it begins with a digit; a description in words is kept, as in `, saw end-of-file`. The
    // offset 6 is the length of `, saw `.
    std::size_t saw = cleaned.find(", saw '");
    if (saw == std::string::npos) {
      saw = cleaned.find(", saw ");
      if (saw != std::string::npos &&
          !(saw + 6 < cleaned.size() && std::isdigit(static_cast<unsigned char>(cleaned[saw + 6])))) {
        saw = std::string::npos;
      }
    }
    if (saw != std::string::npos) cleaned.resize(saw);
  }
  return std::string(context) + cleaned;
}

// Leaves time and offset empty, which is right for a plain date; convert fills them in for a full
// date-time.
DateTime from_date(const toml::date& date) {
  return DateTime{Date{date.year, date.month, date.day}, std::nullopt, std::nullopt};
}

Time to_time(const toml::time& time) {
  return Time{time.hour, time.minute, time.second, time.nanosecond};
}

TomlValue convert(const toml::node& node);

TomlTable convert_table(const toml::table& table) {
  TomlTable out;
  // Keys and strings are copied because the parsed table they belong to is destroyed when
  // read_toml returns.
  for (const auto& [key, node] : table) out.emplace(std::string(key.str()), convert(node));
  return out;
}

// Depth is bounded by `first_too_deep`.
TomlValue convert(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table:
      return TomlValue(convert_table(*node.as_table()));
    case toml::node_type::array: {
      TomlArray items;
      const toml::array& array = *node.as_array();
      items.reserve(array.size());
      for (const toml::node& item : array) items.push_back(convert(item));
      return TomlValue(std::move(items));
    }
    case toml::node_type::string:
      return TomlValue(std::string(node.as_string()->get()));
    case toml::node_type::integer:
      return TomlValue(node.as_integer()->get());
    case toml::node_type::floating_point:
      return TomlValue(node.as_floating_point()->get());
    case toml::node_type::boolean:
      return TomlValue(node.as_boolean()->get());
    case toml::node_type::date:
      return TomlValue(from_date(node.as_date()->get()));
    case toml::node_type::time:
      return TomlValue(DateTime{std::nullopt, to_time(node.as_time()->get()), std::nullopt});
    case toml::node_type::date_time: {
      const toml::date_time& value = node.as_date_time()->get();
      DateTime out = from_date(value.date);
      out.time = to_time(value.time);
      // An offset of zero is stored as 0 and not dropped, which keeps `07:32:00Z` distinct from a
      // local time that has no offset.
      if (value.offset) out.offset_minutes = value.offset->minutes;
      return TomlValue(out);
    }
    case toml::node_type::none:
      break;
  }
  return TomlValue(TomlTable{});
}

// The first table or array nested deeper than `k_max_depth`, found without recursion.
const toml::node* first_too_deep(const toml::table& root) {
  // Depth counts steps from the root, which is 0: in `a.b = 1` the table `a` is at 1 and the
  // number at 2. A node at 129 is refused. Nodes come off the stack last in, first out, so with
  // several offenders the one returned need not be the earliest in the text.
  std::vector<std::pair<const toml::node*, std::size_t>> stack{{&root, 0}};
  while (!stack.empty()) {
    const auto [node, depth] = stack.back();
    stack.pop_back();
    if (depth > k_max_depth) return node;
    if (const toml::table* table = node->as_table()) {
      for (const auto& [key, child] : *table) stack.emplace_back(&child, depth + 1);
    } else if (const toml::array* array = node->as_array()) {
      for (const toml::node& child : *array) stack.emplace_back(&child, depth + 1);
    }
  }
  return nullptr;
}

}  // namespace

std::expected<TomlTable, TomlReadFailure> read_toml(std::string_view text) {
  if (const std::optional<TomlPosition> position = too_many_dots(text)) {
    return std::unexpected(TomlReadFailure{
        position, fmt::format("more than {} dotted key segments and dots outside strings", k_max_structural_dots)});
  }
  try {
    const toml::table table = toml::parse(text, std::string_view());
    if (const toml::node* deep = first_too_deep(table)) {
      TomlReadFailure failure{std::nullopt, fmt::format("tables and arrays nest deeper than {} levels", k_max_depth)};
      const toml::source_position begin = deep->source().begin;
      // A line of 0 means that the library knows no position, so none is passed on and describe
      // gives the reason alone. A column of 0 on a known line is raised to 1, the lowest column
      // that TomlPosition uses.
      if (begin.line > 0) failure.position = TomlPosition{begin.line, begin.column > 0 ? begin.column : 1};
      return std::unexpected(std::move(failure));
    }
    return convert_table(table);
  } catch (const toml::parse_error& error) {
    TomlReadFailure failure{std::nullopt, strip_excerpts(error.description())};
    const toml::source_position begin = error.source().begin;
    if (begin.line > 0) failure.position = TomlPosition{begin.line, begin.column > 0 ? begin.column : 1};
    return std::unexpected(std::move(failure));
  } catch (const std::exception&) {
    // The exception's own text is dropped, because it has not been through strip_excerpts and
    // might quote the document.
    return std::unexpected(TomlReadFailure{std::nullopt, "the TOML reader failed"});
  }
}

std::string describe(const TomlReadFailure& failure) {
  if (!failure.position) return failure.reason;
  return fmt::format("line {}, column {}: {}", failure.position->line, failure.position->column, failure.reason);
}

}  // namespace nuv_config
