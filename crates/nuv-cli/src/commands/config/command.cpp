/*
 * Builds the answer to `config explain`: which value each key has, where it came from and what it
 * displaced. run() calls explain(), which copies the loaded configuration into an Explanation, and
 * the output context receives that. Explanation renders itself either as a view for people or as
 * JSON. Each value is wrapped by shown() when its row is built, and both renderings consult the
 * resulting `hidden` flag through value_text() or write_shown(), so a new output path must do the
 * same.
 */
#include <nuv_cli/commands/config/command.hpp>

#include "commands/config/value.hpp"

#include <nuv_config/error.hpp>
#include <nuv_config/secret.hpp>

#include <nuv_core/text/utf8.hpp>

#include <fmt/format.h>

#include <cmath>
#include <variant>

namespace nuv_cli::commands::config {

namespace {

using nuv_config::KeyPath;
using nuv_config::TomlValue;
using nuv_core::json::Writer;
namespace view = present::view;

// "providers.wh" gives {providers, wh}. The text after the last dot is added even when empty, so
// an empty filter gives one empty segment, not an empty list.
std::vector<std::string> split_filter(std::string_view filter) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = filter.find('.', start);
    if (dot == std::string_view::npos) {
      segments.emplace_back(filter.substr(start));
      return segments;
    }
    segments.emplace_back(filter.substr(start, dot - start));
    start = dot + 1;
  }
}

// Compares whole segments: the filter `output` matches output.color but not outputs.color. An
// empty filter list matches every key.
bool under(const KeyPath& key, const std::vector<std::string>& filter) {
  // A key shorter than the filter can't be under it, and the check keeps key[index] in range.
  if (key.size() < filter.size()) return false;
  for (std::size_t index = 0; index < filter.size(); ++index) {
    if (key[index] != filter[index]) return false;
  }
  return true;
}

// A plain value under a credential-named key is never shown. Loading refuses most of them; the
// ones that get through (a reference that failed to read as one, say) must still not leak.
ShownValue shown(const KeyPath& key, const TomlValue& value) {
  // Only the last segment decides whether the key names a credential; the empty check comes first
  // because back() needs an element.
  const bool credential = !key.empty() && nuv_config::secret::is_secret_key(key.back());
  // A reference says where a secret is kept rather than what it is, so it stays visible even under
  // a credential's key.
  const bool reference = value.is_table() && nuv_config::secret::SecretRef::from_value(value).has_value();
  return ShownValue{value, credential && !reference};
}

// The JSON counterpart of value_text(): a hidden value is written as the placeholder string, so
// the member is still there for readers of the output.
void write_shown(Writer& out, const ShownValue& value) {
  if (value.hidden) {
    out.string(k_not_shown);
  } else {
    write_toml_json(out, value.value);
  }
}

void write_source(Writer& out, const nuv_config::source::Source& source) {
  auto tree = nuv_config::source::to_json(source);
  if (tree) {
    out.value(*tree);
  } else {
    // The command refuses paths that are not UTF-8 before writing; this keeps the writer total.
    out.begin_object().key("layer").string(nuv_config::source::to_string(source)).end_object();
  }
}

// Replaces invalid bytes rather than failing. For JSON, run() has already refused such paths, so
// the text written there is exact.
std::string path_text(const std::filesystem::path& path) { return nuv_core::text::lossy_utf8(path.native()); }

bool path_is_utf8(const std::filesystem::path& path) { return nuv_core::text::is_valid_utf8(path.native()); }

// A source that isn't a file has no path to check and passes.
bool source_is_utf8(const nuv_config::source::Source& source) {
  auto file = nuv_config::source::file_of(source);
  return !file || path_is_utf8(*file);
}

// Covers the paths write_json() puts out: the file list, the source of each effective value and
// the source of each displaced one. A new path in the JSON needs a check here too.
bool all_paths_utf8(const Explanation& explanation) {
  for (const FileStatus& file : explanation.files) {
    if (!path_is_utf8(file.path)) return false;
  }
  for (const ExplainRow& row : explanation.keys) {
    if (!source_is_utf8(row.source)) return false;
    for (const Overridden& entry : row.overridden) {
      if (!source_is_utf8(entry.source)) return false;
    }
  }
  return true;
}

view::ViewNode fields_of(const Explanation& explanation) {
  view::Fields fields;
  if (explanation.profile) {
    fields.pairs.push_back({"profile",
                            {view::styled(explanation.profile->name, view::SpanStyle::Code),
                             view::text(fmt::format(" (from {})", explanation.profile->selected_by))}});
  } else {
    fields.pairs.push_back({"profile", {view::styled("none", view::SpanStyle::Muted)}});
  }
  for (const FileStatus& file : explanation.files) {
    // Files that weren't found stay in the list, marked as such, so the reader can see where a
    // file was looked for.
    fields.pairs.push_back({fmt::format("{} file", nuv_config::source::to_string(file.kind)),
                            {view::styled(path_text(file.path), view::SpanStyle::Code),
                             file.loaded ? view::text("") : view::styled(" (not found)", view::SpanStyle::Muted)}});
  }
  return {fields};
}

view::ViewNode table_of(const std::vector<ExplainRow>& rows) {
  view::Table table;
  table.headers = {"key", "value", "source"};
  for (const ExplainRow& row : rows) {
    table.rows.push_back({{view::styled(row.key, view::SpanStyle::Code)},
                          {view::text(value_text(row.value))},
                          {view::text(nuv_config::source::to_string(row.source))}});
  }
  return {table};
}

// Rows that displaced nothing are left out. With no such row at all the result would be a bare
// root, which is why view() looks for one before calling.
view::ViewNode overrides_of(const std::vector<ExplainRow>& rows) {
  view::TreeItem root{{view::styled("overrides", view::SpanStyle::Emphasis)}, {}};
  for (const ExplainRow& row : rows) {
    if (row.overridden.empty()) continue;
    view::TreeItem item{{view::styled(row.key, view::SpanStyle::Code), view::text(" = " + value_text(row.value))}, {}};
    for (const Overridden& entry : row.overridden) {
      // A set `entry.key` means the old value stood under a different key, so the text names it:
      // "replaces a.b = 1" as against "overrides 1".
      const std::string what = entry.key ? fmt::format("replaces {} = {}", *entry.key, value_text(entry.value))
                                         : fmt::format("overrides {}", value_text(entry.value));
      item.children.push_back(
          {{view::styled(what, view::SpanStyle::Muted),
            view::text(fmt::format(" from {}", nuv_config::source::to_string(entry.source)))},
           {}});
    }
    root.children.push_back(std::move(item));
  }
  return {view::Tree{std::move(root)}};
}

}  // namespace

// Keeps one Frame for each open array or table, and each pass of the loop writes one element or
// closes the top container. For [1, [2]] it opens the outer array, writes 1, opens the inner one,
// writes 2, closes the inner one and then the outer one.
void write_toml_json(Writer& out, const TomlValue& value) {
  // An explicit stack: a configuration document may nest deeply.
  struct Frame {
    const TomlValue* container;
    // `next` is the position in an array and `member` the position in a table; a frame uses just
    // one of them, according to its container.
    std::size_t next = 0;
    nuv_config::TomlTable::const_iterator member{};
  };
  std::vector<Frame> frames;
  const auto open_or_write = [&](const TomlValue& item) {
    if (const auto* text = item.as_string()) {
      out.string(*text);
    } else if (const auto* integer = item.as_integer()) {
      out.integer(*integer);
    } else if (const auto* number = item.as_float()) {
      // JSON has no infinity or NaN, so those become null.
      if (std::isfinite(*number)) {
        out.number(*number);
      } else {
        out.null();
      }
    } else if (const auto* flag = item.as_boolean()) {
      out.boolean(*flag);
    } else if (const auto* date_time = item.as_date_time()) {
      // Wrapped in an object with a reserved member name, so that a date-time can be told from a
      // string with the same text.
      out.begin_object().key("$__toml_private_datetime").string(nuv_config::to_string(*date_time)).end_object();
    } else if (item.is_array()) {
      out.begin_array();
      // Only the opening bracket is written here; the loop writes the elements and the closing
      // one.
      frames.push_back({&item});
    } else if (const auto* table = item.as_table()) {
      out.begin_object();
      frames.push_back({&item, 0, table->begin()});
    }
  };
  open_or_write(value);
  while (!frames.empty()) {
    Frame& frame = frames.back();
    if (const auto* items = frame.container->as_array()) {
      if (frame.next == items->size()) {
        out.end_array();
        frames.pop_back();
        continue;
      }
      const TomlValue& item = (*items)[frame.next++];
      open_or_write(item);  // may grow `frames`: `frame` is not used after this
      continue;
    }
    const auto* table = frame.container->as_table();
    if (frame.member == table->end()) {
      out.end_object();
      frames.pop_back();
      continue;
    }
    const auto& [name, item] = *frame.member;
    // Moves on before writing the item: open_or_write() may grow `frames` and leave `frame`
    // dangling. `name` and `item` belong to the document, not to the frame, so they stay valid.
    ++frame.member;
    out.key(name);
    open_or_write(item);
  }
}

// The text shown to people; the hidden check must come before the value is turned into text.
std::string value_text(const ShownValue& value) {
  if (value.hidden) return std::string(k_not_shown);
  return state::config_value_into(value.value);
}

// Produces rows in the order of `loaded.live`, skipping keys that have no effective setting or lie
// outside the filter. Without a filter the segment list is empty and under() accepts every key.
std::vector<ExplainRow> explain_rows(const nuv_config::load::Loaded& loaded, std::optional<std::string_view> filter) {
  const std::vector<std::string> segments = filter ? split_filter(*filter) : std::vector<std::string>{};
  std::vector<ExplainRow> rows;
  for (const KeyPath& key : loaded.live) {
    const nuv_config::load::Setting* effective = loaded.effective(key);
    if (effective == nullptr) continue;
    if (!under(key, segments)) continue;
    ExplainRow row{nuv_config::error::display_key(key), shown(key, effective->value), effective->source, {}};
    for (const nuv_config::load::Replaced& replaced : loaded.replaced(key)) {
      std::optional<std::string> at;
      // Left empty when the displaced value stood under the same key; both renderings read an
      // empty `key` that way.
      if (*replaced.key != key) at = nuv_config::error::display_key(*replaced.key);
      // Whether the old value is hidden depends on its own key, not on the key that replaced it,
      // because the two may differ.
      row.overridden.push_back(
          Overridden{std::move(at), shown(*replaced.key, replaced.setting->value), replaced.setting->source});
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

Explanation explain(const nuv_config::load::Loaded& loaded, std::optional<std::string_view> filter) {
  Explanation explanation;
  if (loaded.profile) explanation.profile = ProfileChoice{loaded.profile->name, loaded.profile->selected_by};
  for (const nuv_config::load::FileStatus& file : loaded.files)
    explanation.files.push_back(FileStatus{file.kind, file.path, file.found});
  // Makes an owned copy, because the incoming view may not outlive the result.
  if (filter) explanation.filter = std::string(*filter);
  explanation.keys = explain_rows(loaded, filter);
  return explanation;
}

view::ViewNode Explanation::view() const {
  view::Stack stack;
  stack.nodes.push_back({view::Heading{"Configuration"}});
  stack.nodes.push_back(fields_of(*this));
  // Tells a filter that matched nothing apart from a configuration with nothing set, and leaves
  // out the table in both cases.
  if (keys.empty()) {
    const std::string message =
        filter ? fmt::format("no configuration value is set at or under `{}`; built-in defaults apply", *filter)
               : std::string("no configuration values are set; built-in defaults apply");
    stack.nodes.push_back({view::Notice{view::NoticeLevel::Info, {view::text(message)}}});
    return {std::move(stack)};
  }
  stack.nodes.push_back(table_of(keys));
  for (const ExplainRow& row : keys) {
    if (!row.overridden.empty()) {
      // One call covers all rows, so the loop stops at the first row with an override; going on
      // would add the same tree again.
      stack.nodes.push_back(overrides_of(keys));
      break;
    }
  }
  return {std::move(stack)};
}

// A missing profile or filter is written as null, so both members are always present at the top
// level.
void Explanation::write_json(Writer& out) const {
  out.begin_object();
  out.key("profile");
  if (profile) {
    out.begin_object().key("name").string(profile->name).key("selected_by").string(profile->selected_by).end_object();
  } else {
    out.null();
  }
  out.key("files").begin_array();
  for (const FileStatus& file : files) {
    out.begin_object();
    out.key("kind").string(nuv_config::source::to_string(file.kind));
    out.key("path").string(path_text(file.path));
    out.key("loaded").boolean(file.loaded);
    out.end_object();
  }
  out.end_array();
  out.key("filter");
  if (filter) {
    out.string(*filter);
  } else {
    out.null();
  }
  out.key("keys").begin_array();
  for (const ExplainRow& row : keys) {
    out.begin_object();
    out.key("key").string(row.key);
    out.key("value");
    write_shown(out, row.value);
    out.key("source");
    write_source(out, row.source);
    out.key("overridden").begin_array();
    for (const Overridden& entry : row.overridden) {
      out.begin_object();
      // The member is left out, not null, when the displaced value had the same key as the row.
      if (entry.key) out.key("key").string(*entry.key);
      out.key("value");
      write_shown(out, entry.value);
      out.key("source");
      write_source(out, entry.source);
      out.end_object();
    }
    out.end_array();
    out.end_object();
  }
  out.end_array();
  out.end_object();
}

cli::Command Config::command() const {
  cli::Command explain_command;
  explain_command.name = "explain";
  explain_command.about = "Show effective configuration and where each value came from";
  cli::Arg key;
  key.id = "key";
  key.help = "Only keys at or under this dotted path, e.g. output or providers.wh";
  explain_command.args.push_back(std::move(key));

  cli::Command command;
  command.name = name();
  command.about = "Inspect configuration and profiles";
  command.subcommand_required = true;
  command.subcommands.push_back(std::move(explain_command));
  return command;
}

std::expected<void, exit::CliError> Config::run(const cli::Matches& matches, module::Context& context) const {
  const auto sub = matches.subcommand();
  // Anything but `explain` succeeds without output; `subcommand_required` in command() asks the
  // parser for a sub-command beforehand.
  if (!sub || sub->first != "explain") return {};
  const Explanation explanation = explain(context.config, sub->second->get_one("key"));
  // Checked before emit(), so a refusal leaves no half-written JSON. Other modes go on, since they
  // show such paths with the invalid bytes replaced.
  if (context.output.mode == output::Mode::Json && !all_paths_utf8(explanation)) {
    return std::unexpected(
        exit::CliError::from_io(io::IoError{io::IoKind::Other, 0, "path contains invalid UTF-8 characters"}));
  }
  return context.emit(explanation);
}

}  // namespace nuv_cli::commands::config
