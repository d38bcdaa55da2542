/*
 * Writes optional values as JSON, a value when present and null when absent, and replaces
 * substrings in text. The writers put out just the value, so the caller writes the key first.
 */
#pragma once
// Small pieces the dashboard's documents and views share.

#include <nuv_core/json/writer.hpp>
#include <nuv_core/state/snapshot.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nuv_web::dashboard::json_pieces {

inline void optional_text(nuv_core::json::Writer& out, const std::optional<std::string>& text) {
  // An empty string that is present comes out as "", which a reader can tell from null.
  if (text) {
    out.string(*text);
  } else {
    out.null();
  }
}

inline void optional_count(nuv_core::json::Writer& out, const std::optional<std::uint64_t>& count) {
  if (count) {
    out.unsigned_integer(*count);
  } else {
    out.null();
  }
}

inline void optional_snapshot(nuv_core::json::Writer& out, const std::optional<nuv_core::state::SnapshotId>& id) {
  if (id) {
    out.unsigned_integer(id->value);
  } else {
    out.null();
  }
}

// Every occurrence of `from`, left to right and without overlaps, replaced by `to`.
inline std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // An empty `from` would match at `done` without moving it on, so the loop below would not end.
  if (from.empty()) return text;
  std::size_t at = text.find(from);
  if (at == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  std::size_t done = 0;
  // Searching resumes in the original text after the match, so text brought in by `to` isn't
  // searched again: "aaa" with "aa" to "a" gives "aa".
  for (; at != std::string::npos; at = text.find(from, done)) {
    out.append(text, done, at - done);
    out += to;
    done = at + from.size();
  }
  out.append(text, done, std::string::npos);
  return out;
}

}  // namespace nuv_web::dashboard::json_pieces
