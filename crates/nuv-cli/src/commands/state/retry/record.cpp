/*
 * Reads and writes the retry record, and converts between a record and the lock holder kept inside
 * it. Reading goes from the whole text to an object loop, which finds each key's index in
 * `k_record_keys` and passes it to a switch that fills the matching field. A `lock_holder` value
 * sends the switch back into the same object loop with a shorter list of required keys. Writing
 * shares one helper for the fields that a record and its holder have in common, so both keep the
 * same form. The first parse error ends the read, and no partly filled record is returned.
 */
#include "commands/state/retry/record.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>

namespace nuv_cli::commands::state_retry {
namespace {

using nuv_core::json::Cursor;
using nuv_core::json::ErrorKind;
using nuv_core::json::ParseError;

// read_member switches on the index of a key in the record's key list.
static_assert(k_record_keys[0] == "schema_version" && k_record_keys[2] == "args" && k_record_keys[4] == "recorded_at" &&
              k_record_keys[6] == "scope" && k_record_keys[7] == "run_id" && k_record_keys[8] == "lock_holder");

// Declared ahead because the two readers call each other: an object reads its members, and the
// `lock_holder` member is again an object.
std::expected<void, ParseError> read_member(Cursor& in, std::size_t index, LastRun& record);

// Reads one object of the record's keys into `record`, with the keys `required` present; a
// holder's object has none of its own.
std::expected<void, ParseError> read_object(Cursor& in, LastRun& record, std::span<const std::size_t> required) {
  auto opened = in.begin_object();
  if (!opened) return std::unexpected(opened.error());
  // One flag per known key, local to this call, so a holder's `command` does not count as a
  // duplicate of the outer record's.
  std::array<bool, k_record_keys.size()> seen{};
  while (true) {
    auto key = in.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    const auto found = std::find(k_record_keys.begin(), k_record_keys.end(), **key);
    if (found == k_record_keys.end()) {
      auto skipped = in.skip_value();
      if (!skipped) return std::unexpected(skipped.error());
      continue;
    }
    const auto index = static_cast<std::size_t>(found - k_record_keys.begin());
    if (seen[index]) {
      return std::unexpected(in.error_after(ErrorKind::DuplicateField, fmt::format("duplicate field `{}`", *found)));
    }
    // Set for a null value too, so a null `scope` followed by a second `scope` is still a
    // duplicate.
    seen[index] = true;
    auto member = read_member(in, index, record);
    if (!member) return std::unexpected(member.error());
  }
  // Checked only once the object has ended, since keys may come in any order; with several
  // missing, the first in `required` is the one named.
  for (const std::size_t index : required) {
    if (!seen[index]) {
      return std::unexpected(
          in.error_after(ErrorKind::MissingField, fmt::format("missing field `{}`", k_record_keys[index])));
    }
  }
  return {};
}

// The fields of a command line as the record keeps it, from `record`'s into `out`.
void write_command(nuv_core::json::Writer& out, const std::string& command, const std::vector<std::string>& args,
                   const std::vector<std::string>& withheld, const nuv_core::state::Timestamp& recorded_at,
                   const std::optional<LastOutcome>& outcome) {
  // The caller must have opened the object and closes it afterwards; this adds only keys and
  // values.
  out.key("command").string(command);
  out.key("args");
  out.string_array(args);
  if (!withheld.empty()) {
    out.key("withheld");
    out.string_array(withheld);
  }
  out.key("recorded_at");
  nuv_core::state::write_json(out, recorded_at);
  // A present but empty outcome is still written, as {}, which keeps a run that finished with
  // nothing left apart from one with no outcome yet.
  if (outcome) {
    out.key("outcome");
    write_json(out, *outcome);
  }
}

// Reads the value of the known key at `index` into the record.
std::expected<void, ParseError> read_member(Cursor& in, std::size_t index, LastRun& record) {
  // The keys a command writes once it finished may be null: absent, as when they are missing.
  if (index >= 5) {
    // Peeking leaves the value in place for the switch below when it is not null. Indexes 5 to 8
    // are `outcome`, `scope`, `run_id` and `lock_holder`; the required keys all lie below 5, so
    // null can't stand in for one of them.
    auto next = in.peek();
    if (!next) return std::unexpected(next.error());
    if (*next == nuv_core::json::Token::Null) return in.read_null();
  }
  switch (index) {
    case 0: {
      auto version = nuv_core::read_schema_version(in);
      if (!version) return std::unexpected(version.error());
      record.schema_version = *version;
      return {};
    }
    case 1: {
      auto command = in.read_string();
      if (!command) return std::unexpected(command.error());
      record.command = std::move(*command);
      return {};
    }
    case 2:
    case 3: {
      auto list = nuv_core::json::read_string_array(in);
      if (!list) return std::unexpected(list.error());
      (index == 2 ? record.args : record.withheld) = std::move(*list);
      return {};
    }
    case 4: {
      auto recorded_at = read_recorded_at(in);
      if (!recorded_at) return std::unexpected(recorded_at.error());
      record.recorded_at = *recorded_at;
      return {};
    }
    case 5: {
      auto outcome = read_last_outcome(in);
      if (!outcome) return std::unexpected(outcome.error());
      record.outcome = std::move(*outcome);
      return {};
    }
    case 8: {
      // A holder is read as a record of its own, of which it keeps the command line and outcome.
      LastRun holder;
      // Indexes of `command`, `args` and `recorded_at`. `schema_version` is not among them because
      // the writer puts none in a holder.
      constexpr std::array<std::size_t, 3> k_required = {1, 2, 4};
      // The holder's object goes through the full key list, so a `scope` or `run_id` in it is
      // parsed, and can fail the read, but is then dropped with the temporary record.
      if (auto read = read_object(in, holder, k_required); !read) return std::unexpected(read.error());
      record.lock_holder = LockHolder{std::move(holder.command), std::move(holder.args), std::move(holder.withheld),
                                      holder.recorded_at, std::move(holder.outcome)};
      return {};
    }
    // Only 6 and 7 get here: the other indexes of the nine keys have their own case.
    default: {
      auto text = in.read_string();
      if (!text) return std::unexpected(text.error());
      (index == 6 ? record.scope : record.run_id) = std::move(*text);
      return {};
    }
  }
}

}  // namespace

// Leaves `outcome` out of the comparison, unlike the holder's own ==, because it is filled in only
// once the run has finished; a holder without one still matches its finished record.
bool is_holder(const LockHolder& holder, const LastRun& record) {
  return holder.command == record.command && holder.args == record.args && holder.withheld == record.withheld &&
         holder.recorded_at == record.recorded_at;
}

// `schema_version` keeps its default, and `scope`, `run_id` and `lock_holder` stay empty, as a
// holder has none of them.
LastRun holder_record(const LockHolder& holder) {
  LastRun record;
  record.command = holder.command;
  record.args = holder.args;
  record.withheld = holder.withheld;
  record.recorded_at = holder.recorded_at;
  record.outcome = holder.outcome;
  return record;
}

void write_json(nuv_core::json::Writer& out, const LastRun& record) {
  out.begin_object();
  out.key("schema_version");
  nuv_core::write_json(out, record.schema_version);
  write_command(out, record.command, record.args, record.withheld, record.recorded_at, record.outcome);
  if (record.scope) out.key("scope").string(*record.scope);
  if (record.run_id) out.key("run_id").string(*record.run_id);
  if (const std::optional<LockHolder>& holder = record.lock_holder) {
    out.key("lock_holder");
    out.begin_object();
    write_command(out, holder->command, holder->args, holder->withheld, holder->recorded_at, holder->outcome);
    out.end_object();
  }
  out.end_object();
}

std::expected<LastRun, ParseError> read_last_run(std::string_view text) {
  Cursor in(text);
  LastRun record;
  // schema_version, command, args and recorded_at are always written.
  constexpr std::array<std::size_t, 4> k_required = {0, 1, 2, 4};
  if (auto read = read_object(in, record, k_required); !read) return std::unexpected(read.error());
  // Closing the object does not end the read: an error reported here still rejects the whole text,
  // though the record is already filled.
  auto finished = in.finish();
  if (!finished) return std::unexpected(finished.error());
  return record;
}

}  // namespace nuv_cli::commands::state_retry
