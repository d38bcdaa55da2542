#pragma once
// The query strings of the web routes: decoded as form data into pairs, then read into one
// small record per route. One reader serves every route, so unknown keys, repeated keys, missing
// keys and bad numbers are refused the same way everywhere.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nuv_web::query {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Form decoding: pairs split at "&" (empty ones skipped), the key at the first "=" (none: an
// empty value), "+" a blank, percent escapes decoded (a "%" that starts no escape stays as it
// is), and bytes that are not UTF-8 replaced by U+FFFD.
[[nodiscard]] Pairs form_pairs(std::string_view query);

enum class FieldType : std::uint8_t { Text, Unsigned };

struct FieldSpec {
  std::string_view key;
  FieldType type = FieldType::Text;
  bool required = false;
};

// One field as read: absent, a text, or an unsigned 64-bit number.
struct FieldValue {
  std::optional<std::string> text;
  std::optional<std::uint64_t> number;
  [[nodiscard]] bool present() const { return text.has_value() || number.has_value(); }
};

// The fields in spec order, or the reader's error: "duplicate field `{key}`", "missing field
// `{key}`", or the number reader's message.
[[nodiscard]] std::expected<std::vector<FieldValue>, std::string> read_record(const Pairs& pairs,
                                                                              std::span<const FieldSpec> fields);

// An unsigned 64-bit decimal with an optional leading "+": "cannot parse integer from empty
// string", "invalid digit found in string" or "number too large to fit in target type".
[[nodiscard]] std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view text);

// read_record over the form pairs of a raw query string (none: no pairs).
[[nodiscard]] std::expected<std::vector<FieldValue>, std::string> read_query(std::optional<std::string_view> query,
                                                                             std::span<const FieldSpec> fields);

// "Failed to deserialize query string: {error}", the body of the 400 answer.
[[nodiscard]] std::string rejection_text(std::string_view error);

// The records of the dashboard's routes; each reads a raw query string or gives the reader's
// error text. (The search, node and impact records are the lineage API's, beside its routes.)

// /state/plan and /api/state/plan: the node explained beside the plan, the rows shown ("build"
// or "reuse"), and the page's JSON form when `view` is exactly "json".
struct PlanQuery {
  std::optional<std::string> node;
  std::optional<std::string> action;
  std::optional<std::string> view;
  [[nodiscard]] bool json_view() const { return view == "json"; }
  [[nodiscard]] static std::expected<PlanQuery, std::string> read(std::optional<std::string_view> query);
};

// /state/runs/{run}: the tab shown.
struct RunPageQuery {
  std::optional<std::string> tab;
  [[nodiscard]] static std::expected<RunPageQuery, std::string> read(std::optional<std::string_view> query);
};

// /state/runs and /api/state/runs: the runs list's filter.
struct RunsQuery {
  std::optional<std::string> outcome;
  std::optional<std::string> target;
  std::optional<std::string> date;
  std::optional<std::string> run;
  [[nodiscard]] static std::expected<RunsQuery, std::string> read(std::optional<std::string_view> query);
};

// /state/runs/{run}/card: the node whose live card is drawn.
struct RunCardQuery {
  std::string node;
  [[nodiscard]] static std::expected<RunCardQuery, std::string> read(std::optional<std::string_view> query);
};

// /api/runs/{run}/events: with `since`, the events from that point as newline-delimited JSON.
struct EventsQuery {
  std::optional<std::uint64_t> since;
  [[nodiscard]] static std::expected<EventsQuery, std::string> read(std::optional<std::string_view> query);
};

// /lineage: the node the explorer opens on.
struct LineagePageQuery {
  std::optional<std::string> node;
  [[nodiscard]] static std::expected<LineagePageQuery, std::string> read(std::optional<std::string_view> query);
};

}  // namespace nuv_web::query
