/*
 * Turns execution plans into JSON and maps plan actions and reason codes to and from their fixed
 * words. Two name tables, indexed by enumerator value, serve both directions: to_string looks a
 * word up by index, and the by-name lookups search for the word and cast its index back. Writing
 * goes from the plan down through its entries to their reasons and evidence. Reading covers single
 * words only: both readers go through one template, which reports a wrong JSON type and an unknown
 * word as different errors.
 */
#include <nuv_core/state/plan.hpp>

#include <fmt/core.h>  // not format.h, whose format_to would be compiled here instead of linked

#include <array>
#include <span>

namespace nuv_core::state {
namespace {

// Position is meaning here: the index of a name is cast to and from ReasonCode, so the order must
// follow the enumerators. "never_built" stands for value 0 and "checks_failed" for 18. Too many
// names would not compile, but too few would leave empty names at the end.
constexpr std::array<std::string_view, k_reason_code_count> k_reason_names = {
    "never_built",
    "code_evidence_incomplete",
    "code_changed",
    "upstream_code_changed",
    "unknown_dependency",
    "policy_blocks_reuse",
    "new_upstream_data",
    "within_lag_tolerance",
    "quorum_not_met",
    "missing_data_evidence",
    "unchanged",
    "full_refresh_requested",
    "upstream_full_refresh",
    "target_changed",
    "relation_missing",
    "relation_unverified",
    "not_tested",
    "checks_changed",
    "checks_failed",
};

// Indexed by PlanAction in the same way: 0 gives "build" and 1 gives "reuse".
constexpr std::array<std::string_view, 2> k_action_names = {"build", "reuse"};

// The key is already written when this runs, so an empty optional becomes null rather than
// nothing; an empty string that is present is still written as a string.
void write_optional(json::Writer& out, const std::optional<std::string>& text) {
  if (text) {
    out.string(*text);
  } else {
    out.null();
  }
}

// "`a`, `b` or `c`" for the message of an unknown word.
std::string expected_names(std::span<const std::string_view> names) {
  std::string out;
  for (std::size_t index = 0; index < names.size(); ++index) {
    // The last name gets " or " in front and the others a comma, so two names give "`build` or
    // `reuse`" with no comma, and a single name stands alone.
    if (index > 0) out += index + 1 == names.size() ? " or " : ", ";
    fmt::format_to(std::back_inserter(out), "`{}`", names[index]);
  }
  return out;
}

// Enum values are taken from positions in `names`, so the table passed must be the one in that
// enum's order. Matching is exact, case included.
template <typename Enum, std::size_t Count>
std::expected<Enum, json::ParseError> read_name(json::Cursor& in, const std::array<std::string_view, Count>& names,
                                                std::string_view what) {
  std::expected<json::Token, json::ParseError> token = in.peek();
  if (!token) return std::unexpected(token.error());
  // Peeking leaves the value unread, so the error can still describe it and point at its start.
  if (*token != json::Token::String) {
    return std::unexpected(in.error_here(json::ErrorKind::InvalidType,
                                         fmt::format("invalid type: {}, expected {}", in.describe_next(), what)));
  }
  std::expected<std::string_view, json::ParseError> word = in.read_string_view();
  if (!word) return std::unexpected(word.error());
  for (std::size_t index = 0; index < Count; ++index) {
    if (names[index] == *word) return static_cast<Enum>(index);
  }
  // The word has been consumed by now, hence error_after. Reading "skip" as an action gives
  // "unknown variant `skip`, expected `build` or `reuse`".
  return std::unexpected(in.error_after(
      json::ErrorKind::InvalidValue, fmt::format("unknown variant `{}`, expected {}", *word, expected_names(names))));
}

}  // namespace

std::string_view to_string(PlanAction action) {
  // at() throws std::out_of_range for a value cast from outside the enum, instead of reading past
  // the table.
  return k_action_names.at(static_cast<std::size_t>(action));
}
std::string_view to_string(ReasonCode code) {
  return k_reason_names.at(static_cast<std::size_t>(code));
}

std::optional<PlanAction> plan_action_from_name(std::string_view name) {
  for (std::size_t index = 0; index < k_action_names.size(); ++index) {
    if (k_action_names[index] == name) return static_cast<PlanAction>(index);
  }
  return std::nullopt;
}

std::optional<ReasonCode> reason_code_from_name(std::string_view name) {
  for (std::size_t index = 0; index < k_reason_names.size(); ++index) {
    if (k_reason_names[index] == name) return static_cast<ReasonCode>(index);
  }
  return std::nullopt;
}

void write_json(json::Writer& out, const ExecutionPlan& plan) {
  out.begin_object();
  out.key("schema_version");
  write_json(out, plan.schema_version);
  out.key("based_on");
  // A plan without a base snapshot keeps the key and gives it null.
  if (plan.based_on) {
    out.unsigned_integer(plan.based_on->value);
  } else {
    out.null();
  }
  out.key("created_at");
  write_json(out, plan.created_at);
  out.key("entries").begin_array();
  // Entries keep the order they have in the plan; nothing is sorted here.
  for (const PlanEntry& entry : plan.entries) write_json(out, entry);
  out.end_array();
  out.end_object();
}

void write_json(json::Writer& out, const PlanEntry& entry) {
  out.begin_object();
  out.key("node").string(entry.node);
  out.key("name").string(entry.name);
  out.key("kind").string(entry.kind);
  out.key("action").string(to_string(entry.action));
  out.key("reasons").begin_array();
  for (const Reason& reason : entry.reasons) write_json(out, reason);
  out.end_array();
  out.key("evidence").begin_array();
  for (const Evidence& evidence : entry.evidence) write_json(out, evidence);
  out.end_array();
  out.key("depends_on");
  out.string_array(entry.depends_on);
  out.key("before");
  write_optional(out, entry.before);
  out.key("after");
  write_optional(out, entry.after);
  out.key("changed_components");
  out.string_array(entry.changed_components);
  out.key("policy");
  write_json(out, entry.policy);
  out.key("depth").unsigned_integer(entry.depth);
  out.end_object();
}

void write_json(json::Writer& out, const Reason& reason) {
  out.begin_object();
  out.key("code").string(to_string(reason.code));
  out.key("message").string(reason.message);
  out.end_object();
}

void write_json(json::Writer& out, const Evidence& evidence) {
  out.begin_object();
  out.key("kind").string(evidence.kind);
  out.key("subject").string(evidence.subject);
  out.key("value");
  write_optional(out, evidence.value);
  out.key("exactness").string(to_string(evidence.exactness));
  out.end_object();
}

std::expected<PlanAction, json::ParseError> read_plan_action(json::Cursor& in) {
  return read_name<PlanAction>(in, k_action_names, "a plan action");
}

std::expected<ReasonCode, json::ParseError> read_reason_code(json::Cursor& in) {
  return read_name<ReasonCode>(in, k_reason_names, "a reason code");
}

}  // namespace nuv_core::state
