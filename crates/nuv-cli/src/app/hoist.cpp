// Hoisting: a global flag typed among a command's pass-through words (`nuv usage a --json b`)
// would be swallowed as a word for the other program. The words are scanned against the table of
// global flags and the known ones are moved in front of them for a second parse.

#include <nuv_cli/app.hpp>

#include <nuv_core/text/utf8.hpp>

#include <algorithm>

namespace nuv_cli::app {

namespace {

// A `short_name` of 0 or an empty `long_name` means that the flag lacks that form; the lookups
// below skip it.
struct KnownFlag {
  std::string long_name;
  char short_name = 0;
  bool takes_value = false;
};

// Derived from the definition the parser uses, so the two cannot drift apart. `help` is added by
// hand because the parser handles it without a declared argument. `--version` is not added and
// stays a pass-through word.
std::vector<KnownFlag> known_global_flags() {
  cli::Command globals;
  GlobalArgs::augment_args(globals);
  std::vector<KnownFlag> flags{{"help", 'h', false}};
  for (const cli::Arg& argument : globals.args) {
    if (argument.is_positional()) continue;
    flags.push_back({argument.long_name, argument.short_name, argument.takes_value()});
  }
  return flags;
}

const KnownFlag* by_long(const std::vector<KnownFlag>& flags, std::string_view name) {
  for (const KnownFlag& flag : flags) {
    if (!flag.long_name.empty() && flag.long_name == name) return &flag;
  }
  return nullptr;
}

const KnownFlag* by_short(const std::vector<KnownFlag>& flags, char name) {
  for (const KnownFlag& flag : flags) {
    if (flag.short_name != 0 && flag.short_name == name) return &flag;
  }
  return nullptr;
}

}  // namespace

// Returns the rebuilt command line for a second parse, or nothing when no flag has to move.
// `matches` must come from a parse of these same `args`.
std::optional<std::vector<std::string>> hoist_passthrough_globals(const module::Registry& registry,
                                                                  const cli::Matches& matches,
                                                                  std::span<const std::string> args) {
  const auto sub = matches.subcommand();
  if (!sub) return std::nullopt;
  const module::Module* found = registry.get(sub->first);
  if (found == nullptr) return std::nullopt;
  const std::optional<std::string_view> passthrough = found->passthrough_arg();
  if (!passthrough) return std::nullopt;
  const std::vector<std::string> values = sub->second->get_many(*passthrough);
  if (values.empty() || args.size() < values.size()) return std::nullopt;
  // The words must be the exact tail of the command line, or the split at `prefix_size` would cut
  // in the wrong place.
  const std::size_t prefix_size = args.size() - values.size();
  if (!std::equal(values.begin(), values.end(), args.begin() + static_cast<std::ptrdiff_t>(prefix_size)))
    return std::nullopt;

  const std::vector<KnownFlag> flags = known_global_flags();
  std::vector<std::string> hoisted;
  std::vector<std::string> rest;
  for (std::size_t index = 0; index < values.size(); ++index) {
    const std::string& value = values[index];
    // Advances the loop's own `index`, so a flag's value is not scanned as a word. From `a
    // --profile b c`, `--profile b` is hoisted and `a c` stays.
    const auto hoist_with_next = [&](const KnownFlag& flag) {
      hoisted.push_back(value);
      if (flag.takes_value && index + 1 < values.size()) hoisted.push_back(values[++index]);
    };
    if (!nuv_core::text::is_valid_utf8(value)) {
      rest.push_back(value);
    } else if (value == "--") {
      // `--` and what follows it belong to the other program, so in `a -- --json` nothing is
      // moved.
      rest.insert(rest.end(), values.begin() + static_cast<std::ptrdiff_t>(index), values.end());
      break;
    } else if (value.size() < 2) {
      // Covers the empty word and a lone `-`, and guarantees that `value[1]` exists further down.
      rest.push_back(value);
    } else if (value.starts_with("--")) {
      const std::string_view name = std::string_view(value).substr(2);
      const std::size_t equals = name.find('=');
      if (equals != std::string_view::npos) {
        // The word moves whole, with its value attached. A switch given a value this way is moved
        // too, and the second parse refuses it.
        if (by_long(flags, name.substr(0, equals)) != nullptr) {
          hoisted.push_back(value);
        } else {
          rest.push_back(value);
        }
      } else if (const KnownFlag* flag = by_long(flags, name)) {
        hoist_with_next(*flag);
      } else {
        rest.push_back(value);
      }
    } else if (value.front() == '-') {
      const KnownFlag* flag = by_short(flags, value[1]);
      if (flag == nullptr) {
        rest.push_back(value);
      } else if (flag->takes_value) {
        if (value.size() == 2) {
          hoist_with_next(*flag);
        } else {
          // The value is attached to the letter, so the next word is left alone.
          hoisted.push_back(value);
        }
      } else {
        // A cluster moves only if each letter is a known switch; one foreign letter leaves the
        // whole word to the other program.
        const bool all_switches = std::all_of(value.begin() + 1, value.end(), [&](char letter) {
          const KnownFlag* other = by_short(flags, letter);
          return other != nullptr && !other->takes_value;
        });
        if (all_switches) {
          hoisted.push_back(value);
        } else {
          rest.push_back(value);
        }
      }
    } else {
      rest.push_back(value);
    }
  }
  if (hoisted.empty()) return std::nullopt;
  // Order is kept within each group. For `nuv usage a --json b` there are 5 words and 3 values, so
  // the prefix is `nuv usage` and the result is `nuv usage --json a b`.
  std::vector<std::string> rebuilt(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(prefix_size));
  rebuilt.insert(rebuilt.end(), hoisted.begin(), hoisted.end());
  rebuilt.insert(rebuilt.end(), rest.begin(), rest.end());
  return rebuilt;
}

}  // namespace nuv_cli::app
