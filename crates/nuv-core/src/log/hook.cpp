#include <nuv_core/log/hook.hpp>

#include <atomic>

namespace nuv_core::log {

namespace {
// Written once by the shell's start-up, read by every thread that logs.
std::atomic<Sink> g_sink{nullptr};
}  // namespace

void install(Sink sink) { g_sink.store(sink, std::memory_order_release); }

void event(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
  const Sink sink = g_sink.load(std::memory_order_acquire);
  if (sink != nullptr) sink(level, target, message, fields);
}

void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  event(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

}  // namespace nuv_core::log
