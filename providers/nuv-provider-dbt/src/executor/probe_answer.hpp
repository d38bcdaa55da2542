#pragma once
// The answer of the relation probe's inline query, read back: one JSON object that says per
// source (keyed by its percent-encoded unique id) whether its relation is missing, of another
// kind, not confirmed in the requested format, or what each statement's first row held. All pure.

#include <nuv_sdk/contracts/probe.hpp>

#include <nuv_core/json/value.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nuv_provider_dbt::probe {

// What the answer object says about one source, before it is compared with the request.
struct Found {
  struct Missing {
    friend bool operator==(const Missing&, const Missing&) = default;
  };
  struct Kind {
    std::string type;  // the relation's type as dbt's adapter gave it, decoded; may be empty
    friend bool operator==(const Kind&, const Kind&) = default;
  };
  struct Format {
    friend bool operator==(const Format&, const Format&) = default;
  };
  struct Rows {
    std::vector<std::map<std::string, std::string>> rows;  // one per statement that ran, decoded
    friend bool operator==(const Rows&, const Rows&) = default;
  };

  std::variant<Missing, Kind, Format, Rows> value;
  friend bool operator==(const Found&, const Found&) = default;
};

struct Parsed {
  std::uint64_t probed = 0;             // how many sources the query visited
  std::map<std::string, Found> sources;  // by decoded unique id; a later duplicate wins
  friend bool operator==(const Parsed&, const Parsed&) = default;
};

// The probe's answer in the run's standard output, or the first reason it can't be read: "dbt
// printed no query result", "unreadable query result: {}", "the query result has no `nuv_probe`
// column", "unreadable probe: {}", "the query result isn't NUV's relation probe", "the probe has
// no count", "the probe has no answers", "an undecodable value in the probe: {}", or a text of
// `found`.
[[nodiscard]] std::expected<Parsed, std::string> parse(std::string_view output);

// One answer object: `missing`, else `kind`, else `format`, else `rows`. Fails with "a relation
// kind isn't text", "an answer is neither rows, a kind, a format nor missing", "a row isn't an
// object", "a value isn't text" or "an undecodable value in the probe: {}".
[[nodiscard]] std::expected<Found, std::string> found(const nuv_core::json::Value& answer);

// The answer for the caller: rows kept to each statement's columns, or why there are none.
[[nodiscard]] nuv_sdk::contracts::probe::ProbeAnswer answer(const Found& found,
                                                            const nuv_sdk::contracts::probe::ProbeRequest& request);

}  // namespace nuv_provider_dbt::probe
