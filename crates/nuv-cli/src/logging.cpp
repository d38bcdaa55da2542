/*
 * Settles one log level from flags, a text setting and a configured value, then writes events as
 * single lines to standard error. LogArgs declares and reads the flags, and its level method picks
 * the winner. init turns that level into a Filter, publishes it with a logger through an atomic
 * pointer, and routes nuv_core's log events into event. event drops what the filter refuses,
 * renders message and fields into one sanitized body, and passes it to the sink, which adds label
 * and line end. Events that arrive before init are dropped.
 */
#include <nuv_cli/logging.hpp>

#include <nuv_cli/present/sanitize.hpp>

#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <unistd.h>
#include <atomic>
#include <memory>
#include <mutex>

namespace nuv_cli::logging {

// These spellings are also the lookup keys of level_from_name, so a changed name changes what
// users may type.
std::string_view level_name(Level level) {
  switch (level) {
    case Level::Off:
      return "off";
    case Level::Error:
      return "error";
    case Level::Warn:
      return "warn";
    case Level::Info:
      return "info";
    case Level::Debug:
      return "debug";
    case Level::Trace:
      return "trace";
  }
  return "warn";
}

// Compares against level_name instead of keeping a second table, so both directions stay in step.
// The match is exact and case-sensitive: "Warn" gives nullopt unless the caller folds it first.
std::optional<Level> level_from_name(std::string_view name) {
  for (Level level : {Level::Off, Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
    if (level_name(level) == name) return level;
  }
  return std::nullopt;
}

namespace {

// The spellings must equal those of level_name. A value added only here would be looked up by
// from_arg_matches and come back as no level.
std::vector<cli::PossibleValue> level_values() {
  return {
      {"off", "No logs, and no progress lines"}, {"error", "Errors only, and no progress lines"},
      {"warn", "Warnings (the default)"},        {"info", "Also what NUV runs and records"},
      {"debug", "Also each decision and why"},   {"trace", "Also libraries' own logs"},
  };
}

// Plain comparisons do not depend on the locale and are defined for negative char values, which
// std::isspace does not accept.
bool is_ascii_space(char letter) {
  return letter == ' ' || letter == '\t' || letter == '\n' || letter == '\r' || letter == '\f' || letter == '\v';
}

// The result is a view into the caller's text, so that text must outlive it. Text of nothing but
// whitespace gives an empty view.
std::string_view trim(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

// The ids set here are the keys from_arg_matches reads back, so the two methods must change
// together.
void LogArgs::augment_args(cli::Command& command) {
  cli::Arg log_level;
  log_level.id = "log_level";
  log_level.long_name = "log-level";
  log_level.value_name = "LEVEL";
  log_level.help = "Log level on stderr";
  log_level.possible_values = level_values();
  log_level.global = true;
  // Each conflicting pair is declared once: this flag names the other two, verbose names quiet,
  // and quiet names none.
  log_level.conflicts_with = {"verbose", "quiet"};
  command.arg(std::move(log_level));

  cli::Arg verbose;
  verbose.id = "verbose";
  verbose.short_name = 'v';
  verbose.long_name = "verbose";
  verbose.help = "More log output on stderr (-v info, -vv debug, -vvv trace)";
  verbose.action = cli::ArgAction::Count;
  verbose.global = true;
  verbose.conflicts_with = {"quiet"};
  command.arg(std::move(verbose));

  cli::Arg quiet;
  quiet.id = "quiet";
  quiet.short_name = 'q';
  quiet.long_name = "quiet";
  quiet.help = "Only log errors";
  quiet.action = cli::ArgAction::SetTrue;
  quiet.global = true;
  command.arg(std::move(quiet));
}

LogArgs LogArgs::from_arg_matches(const cli::Matches& matches) {
  LogArgs args;
  args.quiet = matches.get_flag("quiet");
  if (auto name = matches.get_one("log_level")) args.log_level = level_from_name(*name);
  // Clamped before narrowing, because a count of 256 would otherwise wrap to 0 and look as if the
  // flag was absent.
  args.verbose = static_cast<std::uint8_t>(std::min<std::size_t>(matches.get_count("verbose"), 255));
  return args;
}

// The first source that has a value wins: log_level, nuv_log, quiet, verbose, configured, then
// Warn. With nuv_log " Debug " and quiet set, the result is Debug.
std::expected<Level, std::string> LogArgs::level(const std::optional<std::string>& nuv_log,
                                                 std::optional<Level> configured) const {
  if (log_level) return *log_level;
  if (nuv_log) {
    const std::string_view trimmed = trim(*nuv_log);
    // Blank text counts as unset and falls through to the later sources.
    if (!trimmed.empty()) {
      // Folds a copy, so that the error below can return the text in the casing it was given.
      std::string folded(trimmed);
      for (char& letter : folded) {
        if (letter >= 'A' && letter <= 'Z') letter = static_cast<char>(letter - 'A' + 'a');
      }
      if (auto level = level_from_name(folded)) return *level;
      // An unknown name ends the search with an error instead of quietly using a later source.
      return std::unexpected(std::string(trimmed));
    }
  }
  if (quiet) return Level::Error;
  if (verbose == 1) return Level::Info;
  if (verbose == 2) return Level::Debug;
  if (verbose >= 3) return Level::Trace;
  if (configured) return *configured;
  return Level::Warn;
}

Filter Filter::for_level(Level effective) {
  Filter filter;
  // Off and Error apply to libraries too, and Trace opens them up. In between they stay at Warn:
  // Debug gives nuv_level Debug and default_level Warn.
  const bool libraries_stay_at_warn = effective == Level::Warn || effective == Level::Info || effective == Level::Debug;
  filter.default_level = libraries_stay_at_warn ? Level::Warn : effective;
  filter.nuv_level = effective;
  return filter;
}

bool Filter::enabled(Level level, std::string_view target) const {
  // Off is a threshold, not a severity, so an event that carries it is refused whatever the limit.
  if (level == Level::Off) return false;
  // A plain prefix test: "nuv_core" and any other target starting with these three letters gets
  // nuv_level.
  const Level limit = target.starts_with("nuv") ? nuv_level : default_level;
  return at_least(limit, level);
}

namespace {

// Sanitizes first, then turns the remaining line breaks into spaces so that a record cannot span
// lines. A "\r\n" pair becomes one space, as does a lone '\r' or '\n'.
std::string one_line(std::string_view text) {
  std::string safe;
  present::sanitize_into(text, safe);
  std::string line;
  line.reserve(safe.size());
  for (std::size_t index = 0; index < safe.size(); ++index) {
    const char letter = safe[index];
    if (letter == '\r' && index + 1 < safe.size() && safe[index + 1] == '\n') continue;
    line.push_back(letter == '\n' || letter == '\r' ? ' ' : letter);
  }
  return line;
}

// Quotes mark where a value ends when it holds a separator, and make an empty value visible as "".
bool needs_quotes(std::string_view value) {
  if (value.empty()) return true;
  for (char letter : value) {
    if (letter == ' ' || letter == '"' || letter == '=' || letter == '\t' || letter == '\\') return true;
  }
  return false;
}

// Every label is five characters wide, padded on the left, so that messages start in the same
// column.
std::string_view level_label(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return " WARN";
    case Level::Info:
      return " INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
    case Level::Off:
      break;
  }
  return "     ";
}

// Gives only the opening sequence; the callers write the reset after the label.
std::string_view level_color(Level level) {
  switch (level) {
    case Level::Error:
      return "\x1b[31m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Trace:
      return "\x1b[35m";
    case Level::Off:
      break;
  }
  return "";
}

// The switch has no default label, so a compiler can warn when a new Level is not mapped. The last
// return covers values outside the enum.
spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Off:
      return spdlog::level::off;
    case Level::Error:
      return spdlog::level::err;
    case Level::Warn:
      return spdlog::level::warn;
    case Level::Info:
      return spdlog::level::info;
    case Level::Debug:
      return spdlog::level::debug;
    case Level::Trace:
      return spdlog::level::trace;
  }
  return spdlog::level::warn;
}

Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return Level::Trace;
    case spdlog::level::debug:
      return Level::Debug;
    case spdlog::level::info:
      return Level::Info;
    case spdlog::level::warn:
      return Level::Warn;
    case spdlog::level::err:
    // Level has nothing above Error, so critical is folded into it.
    case spdlog::level::critical:
      return Level::Error;
    default:
      return Level::Off;
  }
}

// Writes every record as one line with a single write(2) on descriptor 2. The payload is the
// already formatted body (message and fields); the sink adds the level label and the line end.
class StderrLineSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit StderrLineSink(bool color) : color_(color) {}

 protected:
  // base_sink calls this with its mutex held, so lines from several threads do not mix within the
  // process.
  void sink_it_(const spdlog::details::log_msg& record) override {
    const Level level = from_spdlog(record.level);
    std::string line;
    if (color_) {
      line = fmt::format("{}{}\x1b[0m ", level_color(level), level_label(level));
    } else {
      line = fmt::format("{} ", level_label(level));
    }
    // Takes the raw payload and not the sink's formatter, so label and line end come from here
    // alone.
    line.append(record.payload.data(), record.payload.size());
    line.push_back('\n');
    std::string_view rest = line;
    // write may accept only part of the line: if 50 of 80 bytes go out, the next round sends the
    // other 30. An interrupted call is repeated with the same rest.
    while (!rest.empty()) {
      const ssize_t written = ::write(2, rest.data(), rest.size());
      if (written < 0) {
        if (errno == EINTR) continue;
        return;  // standard error is gone: nowhere left to say so
      }
      rest.remove_prefix(static_cast<std::size_t>(written));
    }
  }
  void flush_() override {}

 private:
  bool color_;
};

// The one subscriber of the process (installed once, then only read).
struct Subscriber {
  Filter filter;
  std::shared_ptr<spdlog::logger> logger;
};
// Null until init stores a fully built Subscriber; the atomic store makes its contents visible to
// threads that load the pointer.
std::atomic<const Subscriber*> g_subscriber{nullptr};
std::once_flag g_install_once;

std::string body_of(std::string_view message, std::span<const Field> fields) {
  std::string body = one_line(message);
  for (const Field& field : fields) {
    // Cleaned before the quoting test, since a line break turned into a space now calls for
    // quotes: field note with "a\nb" is written note="a b".
    const std::string value = one_line(field.value);
    if (needs_quotes(value)) {
      std::string quoted = "\"";
      for (char letter : value) {
        // A backslash goes before quotes and backslashes, so a quote inside the value cannot be
        // taken for its end.
        if (letter == '"' || letter == '\\') quoted.push_back('\\');
        quoted.push_back(letter);
      }
      quoted.push_back('"');
      fmt::format_to(std::back_inserter(body), " {}={}", one_line(field.name), quoted);
    } else {
      fmt::format_to(std::back_inserter(body), " {}={}", one_line(field.name), value);
    }
  }
  return body;
}

}  // namespace

// Same layout as StderrLineSink writes, but without the line end and without asking the filter. A
// change to one layout belongs in the other too.
std::string format_line(Level level, std::string_view message, std::span<const Field> fields, bool color) {
  std::string line = color ? fmt::format("{}{}\x1b[0m ", level_color(level), level_label(level))
                           : fmt::format("{} ", level_label(level));
  line += body_of(message, fields);
  return line;
}

void init(Level level, bool color) {
  // Only the first call takes effect; a later one with another level or color changes nothing.
  std::call_once(g_install_once, [&] {
    auto sink = std::make_shared<StderrLineSink>(color);
    auto logger = std::make_shared<spdlog::logger>("nuv", std::move(sink));
    // A new spdlog logger starts at info and would drop debug and trace records that the filter
    // let through.
    logger->set_level(spdlog::level::trace);  // the target filter decides
    logger->set_pattern("%v");
    // Lives as long as the process: threads that commands start may log until the end.
    g_subscriber.store(new Subscriber{Filter::for_level(level), std::move(logger)});
    // Installed after the store, so that an event forwarded from nuv_core finds the subscriber in
    // place.
    nuv_core::log::install([](Level event_level, std::string_view target, std::string_view message,
                              std::span<const Field> fields) { logging::event(event_level, target, message, fields); });
  });
}

// Returns a copy, or nullopt when init has not run.
std::optional<Filter> installed_filter() {
  const Subscriber* subscriber = g_subscriber.load();
  if (subscriber == nullptr) return std::nullopt;
  return subscriber->filter;
}

void event(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
  const Subscriber* subscriber = g_subscriber.load();
  // Tested before body_of runs, so a refused event costs no formatting.
  if (subscriber == nullptr || !subscriber->filter.enabled(level, target)) return;
  // The body goes in as an argument, not as the format string, so braces in a message are printed
  // as they are.
  subscriber->logger->log(to_spdlog(level), "{}", body_of(message, fields));
}

// The list's array lives until the caller's full expression ends, which covers this call; the span
// must not be kept longer.
void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  logging::event(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

}  // namespace nuv_cli::logging
