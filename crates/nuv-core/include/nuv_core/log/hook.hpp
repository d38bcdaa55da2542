#pragma once
// The one log hook of the process. Libraries below the shell (providers, the store) log through
// it without linking a logger; the shell installs the sink once at start-up, after which every
// event goes to its subscriber. Before a sink is installed, events are dropped.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

namespace nuv_core::log {

enum class Level : std::uint8_t { Off, Error, Warn, Info, Debug, Trace };

// One field of a log event; the value is shown as text by the sink.
struct Field {
  std::string_view name;
  std::string_view value;
};

// Receives one event: its level, its target (a module path beginning with "nuv"), the message
// and the fields. It filters by level and target itself and must be safe to call from any thread.
using Sink = void (*)(Level level, std::string_view target, std::string_view message, std::span<const Field> fields);

// Installs the sink; a later call replaces it (tests only). Null removes it.
void install(Sink sink);

// Hands one event to the installed sink, if any.
void event(Level level, std::string_view target, std::string_view message, std::span<const Field> fields = {});
void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields);

}  // namespace nuv_core::log
