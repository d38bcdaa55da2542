// The wire forms of live messages: their JSON payload, their Server-Sent Event and their line in
// the polling form.

#include <nuv_web/live/live_run.hpp>
#include <nuv_web/live/tail.hpp>

#include <nuv_core/failure/code.hpp>
#include <nuv_core/json/writer.hpp>

#include <fmt/format.h>

namespace nuv_web::live {

namespace {

namespace run_events = nuv_sdk::contracts::run_events;
using nuv_core::json::Value;

// Turns a live message into the text sent to a client, either as a Server-Sent Event or as one
// JSON line. Both forms are put together from the same payload, name and id, so they carry the
// same content.
constexpr std::uint64_t k_live_schema_version = 2;

// Changes the serialized copy, not the event. Fields are replaced or erased where they are found,
// so an event without them passes unchanged.
Value event_payload(const RunEvent& event, bool loopback) {
  Value value = event.serialize();
  nuv_core::json::Object* object = value.as_object();
  if (object == nullptr) return value;
  if (const auto* check = std::get_if<run_events::CheckFinished>(&event.kind.value)) {
    if (Value* text = object->find("check")) *text = Value(nuv_core::failure::check_handle(check->check));
  }
  // details_at is sent to loopback clients only. Each level is checked on the way down, because
  // stats and error may be missing or not objects.
  if (!loopback && std::holds_alternative<run_events::NodeFinished>(event.kind.value)) {
    if (Value* stats = object->find("stats"); stats != nullptr && stats->as_object() != nullptr) {
      if (Value* error = stats->as_object()->find("error"); error != nullptr && error->as_object() != nullptr) {
        error->as_object()->erase("details_at");
      }
    }
  }
  return value;
}

}  // namespace

Value Message::payload(bool loopback) const {
  Value value;
  if (const auto* event = std::get_if<Event>(&this->value)) {
    value = event_payload(event->event, loopback);
  } else if (const auto* unreadable = std::get_if<Unreadable>(&this->value)) {
    value = Value(nuv_core::json::Object{{"line", Value(unreadable->id)}});
  } else {
    value = to_value(std::get<End>(this->value));
  }
  // The version is added to all three kinds of message, and replaces a field of that name if the
  // event has one.
  if (nuv_core::json::Object* object = value.as_object()) {
    object->insert_or_assign("live_schema_version", Value(k_live_schema_version));
  }
  return value;
}

std::string_view Message::name() const {
  if (std::holds_alternative<Event>(value)) return "run_event";
  if (std::holds_alternative<Unreadable>(value)) return "unreadable";
  return "end";
}

// An End has no id, so an event-stream client keeps the id of the last line it got and sends that
// when it reconnects.
std::optional<std::uint64_t> Message::id() const {
  if (const auto* event = std::get_if<Event>(&value)) return event->id;
  if (const auto* unreadable = std::get_if<Unreadable>(&value)) return unreadable->id;
  return std::nullopt;
}

// A line feed ends a field, so the payload has to stay on its data line; the empty line at the end
// makes the client dispatch the event.
std::string Message::sse(bool loopback) const {
  std::string text = fmt::format("event: {}\ndata: {}\n", name(), nuv_core::json::to_compact(payload(loopback)));
  if (const std::optional<std::uint64_t> line = id()) text += fmt::format("id: {}\n", *line);
  text += '\n';
  return text;
}

std::string Message::json_line(bool loopback) const {
  nuv_core::json::Writer out;
  out.begin_object().key("event").string(name()).key("data").value(payload(loopback));
  if (const std::optional<std::uint64_t> line = id()) out.key("id").unsigned_integer(*line);
  out.end_object();
  std::string text = out.take();
  text += '\n';
  return text;
}

}  // namespace nuv_web::live
