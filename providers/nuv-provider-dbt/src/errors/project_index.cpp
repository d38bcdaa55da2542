// The project index for failure explanations: which macros a node's Jinja calls that nothing
// defines, where its files are, and what a test checks. Raw code is scanned once, block by block,
// with a tokeniser that only needs to tell names, calls, strings and punctuation apart.

#include <nuv_provider_dbt/errors/catalogue.hpp>

#include <nuv_core/failure/code.hpp>
#include <nuv_core/text/utf8.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

namespace nuv_provider_dbt::error_catalogue {
namespace {

using artifacts::ManifestNode;
using artifacts::ResourceType;

// Must stay in ascending byte order, because is_jinja_builtin does a binary search over it. The
// size in the type has to match the list too: with a size that is too large, the spare slots are
// empty views after "zip_strict", and the assertion below fails.
constexpr std::array<std::string_view, 73> k_builtins = {
    "adapter",        "api",           "as_bool",           "as_native",      "as_number",
    "as_text",        "builtins",      "caller",            "config",         "context",
    "cycler",         "database",      "database_schemas",  "dbt",            "dbt_version",
    "debug",          "dict",          "diff_of_two_dicts", "dispatch",       "doc",
    "env_var",        "exceptions",    "execute",           "flags",          "fromjson",
    "fromyaml",       "graph",         "invocation_args_dict", "invocation_id", "is_incremental",
    "joiner",         "lipsum",        "list",              "load_relation",  "load_result",
    "local_md5",      "log",           "loop",              "metric",         "model",
    "modules",        "namespace",     "print",             "project_name",   "range",
    "ref",            "render",        "results",           "return",         "run_query",
    "run_started_at", "schema",        "schemas",           "selected_resources", "set",
    "set_sql_header", "set_strict",    "should_full_refresh", "source",       "statement",
    "store_raw_result", "store_result", "super",            "target",         "this",
    "thread_id",      "tojson",        "toyaml",            "try_or_compiler_error", "var",
    "write",          "zip",           "zip_strict",
};

// In byte order "_" comes before the lowercase letters and a name before its longer forms, as in
// "set", "set_sql_header", "set_strict".
static_assert(std::is_sorted(k_builtins.begin(), k_builtins.end()));

// The code points of Unicode's White_Space property. scan_block passes over them without
// forgetting the token before, so a filter is still recognised when a no-break space stands
// between it and its "|".
bool is_white_space(char32_t point) {
  switch (point) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return point >= 0x2000 && point <= 0x200A;
  }
}

// The body of a block as its Unicode scalar values (invalid bytes become U+FFFD).
std::vector<char32_t> characters_of(std::string_view body) {
  // A scalar value takes at least one byte, so the byte count is an upper bound and the vector
  // does not grow again.
  std::vector<char32_t> points;
  points.reserve(body.size());
  std::size_t at = 0;
  while (at < body.size()) {
    // Zero means that no valid sequence starts here. One byte is then replaced and decoding
    // resumes at the next, so a broken byte can't swallow the valid text after it.
    std::size_t length = nuv_core::text::valid_sequence_length(body.substr(at));
    if (length == 0) {
      points.push_back(0xFFFD);
      ++at;
      continue;
    }
    // The step through unsigned char matters where char is signed: 0xC3 would otherwise widen to
    // 0xFFFFFFC3 and spoil the masks and shifts below.
    auto byte = [&](std::size_t offset) { return static_cast<char32_t>(static_cast<unsigned char>(body[at + offset])); };
    char32_t point = 0;
    switch (length) {
      case 1: point = byte(0); break;
      // For the bytes C3 A9 this is (0x03 << 6) | 0x29 = 0xE9. The longer forms work alike, with
      // six more bits for each further byte.
      case 2: point = ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F); break;
      case 3: point = ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F); break;
      default: point = ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F); break;
    }
    points.push_back(point);
    at += length;
  }
  return points;
}

bool is_ascii_letter(char32_t point) { return (point >= 'a' && point <= 'z') || (point >= 'A' && point <= 'Z'); }
// The dot belongs to a word, so "dbt_utils.star" is read as one name and is_defined can split it
// into package and macro. Digits and dots can continue a word but not begin one, as scan_block
// starts words at a letter or "_".
bool continues_word(char32_t point) {
  return is_ascii_letter(point) || (point >= '0' && point <= '9') || point == '_' || point == '.';
}

// Appends the names in one block body that are followed by "(", all with the line passed in. It
// remembers just the last token, either a word or a single character. In "fn(x).strip() | trim(1)"
// it records fn, but neither strip, which follows ".", nor trim, which follows "|".
void scan_block(std::string_view body, std::uint64_t line, std::vector<JinjaCall>& calls) {
  std::vector<char32_t> points = characters_of(body);
  constexpr char32_t k_blank = ' ';
  char32_t previous = k_blank;
  bool previous_is_word = false;
  std::string previous_word;
  std::size_t at = 0;
  while (at < points.size()) {
    char32_t point = points[at];
    if (point == '\'' || point == '"') {
      // A string runs to the next quote of the same kind, so the other kind may occur inside it.
      // Names within strings are therefore not taken for calls.
      auto close = std::find(points.begin() + static_cast<std::ptrdiff_t>(at + 1), points.end(), point);
      if (close == points.end()) return;  // an unterminated string ends the block
      at = static_cast<std::size_t>(close - points.begin()) + 1;
      // A string counts as a blank, so the token before it has no effect on the word after it. In
      // "'a'.join(x)" the dot is read next as its own token, and join is skipped for following it.
      previous = k_blank;
      previous_is_word = false;
      continue;
    }
    if (is_ascii_letter(point) || point == '_') {
      // continues_word accepts ASCII alone, so narrowing each point to char loses nothing.
      std::string word;
      while (at < points.size() && continues_word(points[at])) word.push_back(static_cast<char>(points[at++]));
      // Looks ahead over spaces with a separate index; "at" stays at the end of the word. A tab or
      // line break between name and "(" means the word isn't counted as a call.
      std::size_t next = at;
      while (next < points.size() && points[next] == ' ') ++next;
      const bool is_call = next < points.size() && points[next] == '(';
      // A name after "is" is a Jinja test and one after "macro" is being defined, so neither is
      // recorded as a call; a name after "call" is passed over as well.
      const bool follows_keyword = previous_is_word && (previous_word == "is" || previous_word == "call" || previous_word == "macro");
      const bool follows_filter_or_dot = !previous_is_word && (previous == '|' || previous == '.');
      if (is_call && !follows_keyword && !follows_filter_or_dot) calls.push_back({word, line});
      previous_word = std::move(word);
      previous_is_word = true;
      continue;
    }
    ++at;
    // Returning to the loop before "previous" changes is what lets "| trim(1)" be seen as a filter
    // despite the space.
    if (is_white_space(point)) continue;
    previous = point;
    previous_is_word = false;
  }
}

// Decides whether a called name may be reported as undefined. A bare name must be a builtin or
// some package's macro. A dotted name is checked just when its head is a known package and one
// part follows: with the package dbt_utils present, "dbt_utils.star" is looked up in "qualified",
// while "adapter.dispatch" counts as defined if no package is called adapter. A doubtful name thus
// passes as defined.
bool is_defined(std::string_view name, const std::set<std::string, std::less<>>& names,
                const std::set<std::string, std::less<>>& qualified, const std::set<std::string_view>& packages) {
  std::size_t dot = name.find('.');
  if (dot != std::string_view::npos) {
    std::string_view head = name.substr(0, dot);
    std::string_view rest = name.substr(dot + 1);
    return packages.empty() || !packages.contains(head) || rest.find('.') != std::string_view::npos ||
           qualified.contains(name);
  }
  return is_jinja_builtin(name) || names.contains(name);
}

// Builds the path from the target directory, the first part of the fqn and the source path:
// "target", "shop" and "models/a.sql" give "target/compiled/shop/models/a.sql". It does not look
// at the disk, so the file need not exist.
std::optional<std::string> compiled_file_of(const ManifestNode& node, std::optional<std::string_view> target_dir) {
  // The empty check on fqn guards the front() call below.
  if (!node.original_file_path || !target_dir || node.fqn.empty()) return std::nullopt;
  // A test that carries test info is left out; one without it, which check_target_of treats as
  // singular, has a compiled file under its own path.
  const bool compiles = node.resource_type == ResourceType::Model || node.resource_type == ResourceType::Snapshot ||
                        (node.resource_type == ResourceType::Test && !node.test.has_value());
  if (!compiles) return std::nullopt;
  return fmt::format("{}/compiled/{}/{}", *target_dir, node.fqn.front(), *node.original_file_path);
}

// A test with test info is described by its name, column and attached node, the name prefixed by
// its namespace if it has one. Any other test is marked singular and has neither name nor column.
contract::CheckTarget check_target_of(const ManifestNode& test) {
  if (test.test.has_value()) {
    const artifacts::TestInfo& info = *test.test;
    std::string name = info.namespace_name ? fmt::format("{}.{}", *info.namespace_name, info.name) : info.name;
    return contract::CheckTarget::make(name, info.column_name, info.attached_node);
  }
  std::optional<std::string_view> node;
  // With exactly one dependency it is clear which node the test checks. With none or several the
  // target is left without a node instead of picking one.
  if (test.depends_on_nodes.size() == 1) node = test.depends_on_nodes.front();
  contract::CheckTarget target = contract::CheckTarget::make(std::nullopt, std::nullopt, node);
  target.singular = true;
  return target;
}

}  // namespace

// Returns what follows the second dot: "macro.dbt_utils.star" gives "star". An id with another
// prefix, or without a second dot, gives none. The result is a view into macro_id and lives no
// longer than its text.
std::optional<std::string_view> macro_name(std::string_view macro_id) {
  std::size_t first = macro_id.find('.');
  if (first == std::string_view::npos || macro_id.substr(0, first) != "macro") return std::nullopt;
  std::size_t second = macro_id.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  return macro_id.substr(second + 1);
}

// Merges the macros of all packages, so a bare call counts as defined when any package has a macro
// of that name.
std::set<std::string, std::less<>> macro_names(const SortedMap<artifacts::DbtMacro>& macros) {
  std::set<std::string, std::less<>> names;
  for (const auto& [id, macro] : macros) {
    if (std::optional<std::string_view> name = macro_name(id)) names.emplace(*name);
  }
  return names;
}

std::set<std::string, std::less<>> qualified_macro_names(const SortedMap<artifacts::DbtMacro>& macros) {
  std::set<std::string, std::less<>> names;
  for (const auto& [id, macro] : macros) {
    // Six is the length of "macro.", so "macro.dbt_utils.star" is kept as "dbt_utils.star", the
    // form in which a dotted call is looked up.
    if (std::string_view(id).starts_with("macro.")) names.emplace(std::string_view(id).substr(6));
  }
  return names;
}

// The set holds views into the ids of the map, so the map must stay alive and unchanged while the
// set is used. project_index keeps it as a local beside the manifest it reads.
std::set<std::string_view> macro_packages(const SortedMap<artifacts::DbtMacro>& macros) {
  std::set<std::string_view> packages;
  for (const auto& [id, macro] : macros) {
    std::string_view text = id;
    if (!text.starts_with("macro.")) continue;
    std::string_view rest = text.substr(6);
    packages.insert(rest.substr(0, rest.find('.')));
  }
  return packages;
}

// Each call gets the line on which its block opens, even if the call stands further down in a
// block of several lines. A "{" that begins neither "{{" nor "{%" is stepped over.
std::vector<JinjaCall> jinja_calls(std::string_view raw_code) {
  std::vector<JinjaCall> calls;
  std::uint64_t line = 1;
  std::size_t counted_to = 0;  // newlines before this position are in `line`
  std::size_t at = 0;
  while ((at = raw_code.find('{', at)) != std::string_view::npos) {
    std::string_view close;
    if (at + 1 < raw_code.size() && raw_code[at + 1] == '{') close = "}}";
    if (at + 1 < raw_code.size() && raw_code[at + 1] == '%') close = "%}";
    if (close.empty()) {
      ++at;
      continue;
    }
    std::size_t body_start = at + 2;
    std::size_t end = raw_code.find(close, body_start);
    // A block that is never closed ends the scan; the calls found before it are still returned.
    if (end == std::string_view::npos) break;
    // Counts just the newlines since the last block's start, so the text is walked once for line
    // numbers however many blocks it has. Those inside a block are added when the next block is
    // reached.
    line += static_cast<std::uint64_t>(std::count(raw_code.begin() + static_cast<std::ptrdiff_t>(counted_to),
                                                  raw_code.begin() + static_cast<std::ptrdiff_t>(body_start), '\n'));
    counted_to = body_start;
    scan_block(raw_code.substr(body_start, end - body_start), line, calls);
    at = end + close.size();
  }
  return calls;
}

bool is_jinja_builtin(std::string_view name) { return std::binary_search(k_builtins.begin(), k_builtins.end(), name); }

// Collects the macro sets once, then builds one entry per named node. Calls come from the raw
// code, so a node without it simply has no undefined calls.
contract::ProjectIndex project_index(const artifacts::Manifest& manifest, std::optional<std::string_view> target_dir) {
  std::set<std::string, std::less<>> names = macro_names(manifest.macros);
  std::set<std::string, std::less<>> qualified = qualified_macro_names(manifest.macros);
  std::set<std::string_view> packages = macro_packages(manifest.macros);

  contract::ProjectIndex index;
  for (const ManifestNode& node : manifest.nodes) {
    if (!node.name) continue;
    std::vector<contract::UndefinedCall> undefined;
    if (node.raw_code) {
      for (JinjaCall& call : jinja_calls(*node.raw_code)) {
        // Names that is_code turns down are dropped before the lookup. One entry is pushed for
        // each call, so an undefined macro called twice is pushed twice.
        if (!nuv_core::failure::is_code(call.name) || is_defined(call.name, names, qualified, packages)) continue;
        std::optional<std::uint32_t> line;
        // A line too large for 32 bits is left out, but the call itself is kept.
        if (call.line <= std::numeric_limits<std::uint32_t>::max()) line = static_cast<std::uint32_t>(call.line);
        undefined.push_back({std::move(call.name), line});
      }
    }
    std::optional<std::string> compiled = compiled_file_of(node, target_dir);
    contract::IndexedNode indexed = contract::IndexedNode::named(*node.name)
                                        .in_file(node.original_file_path, compiled)
                                        .in_language(node.language)
                                        .calling_undefined(std::move(undefined));
    if (node.resource_type == ResourceType::Test) indexed = std::move(indexed).checking(check_target_of(node));
    indexed.builds_relation = node.resource_type == ResourceType::Model || node.resource_type == ResourceType::Seed ||
                              node.resource_type == ResourceType::Snapshot;
    // If two nodes share a unique id, the later one replaces the earlier.
    index.nodes.insert_or_assign(node.unique_id, std::move(indexed));
  }
  // Moved after the loop, since is_defined reads the set for each node.
  index.names = std::move(names);
  return index;
}

}  // namespace nuv_provider_dbt::error_catalogue
