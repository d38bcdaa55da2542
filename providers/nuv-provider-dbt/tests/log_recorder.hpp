#pragma once
// What the executor logged, for its tests: the core's log hook takes a plain function, so the
// record is global. Install it in SetUp and remove it in TearDown.

#include <nuv_core/log/hook.hpp>

#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nuv_provider_dbt::testing_support {

struct LoggedEvent {
  nuv_core::log::Level level;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
};

inline std::mutex g_logged_mutex;
inline std::vector<LoggedEvent> g_logged;

inline void record(nuv_core::log::Level level, std::string_view target, std::string_view message,
                   std::span<const nuv_core::log::Field> fields) {
  if (target != "nuv_provider_dbt::executor") return;
  LoggedEvent event{level, std::string(message), {}};
  for (const auto& field : fields) event.fields.emplace_back(field.name, field.value);
  std::lock_guard lock(g_logged_mutex);
  g_logged.push_back(std::move(event));
}

inline void start_recording() {
  g_logged.clear();
  nuv_core::log::install(record);
}

inline void stop_recording() { nuv_core::log::install(nullptr); }

// The messages logged so far, in order.
inline std::vector<std::string> logged_messages() {
  std::vector<std::string> found;
  for (const LoggedEvent& event : g_logged) found.push_back(event.message);
  return found;
}

}  // namespace nuv_provider_dbt::testing_support
