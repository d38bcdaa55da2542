#pragma once
// Relation probes: fixed read-only statements a provider runs against source relations through the
// engine (the Delta table-version provider reads DESCRIBE DETAIL and DESCRIBE HISTORY this way).
// `ProbeRequest::make` needs a statement; an engine puts kinds, formats and columns into its own
// query only once `identifier` has admitted each as a plain identifier, so nothing but the
// relation itself is ever put into a statement. Synchronous (see nuv_sdk/provider.hpp).

#include <nuv_sdk/contracts/executor.hpp>
#include <nuv_sdk/error.hpp>

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nuv_sdk::contracts::probe {

// Which relations a probe applies to.
struct ProbeTarget {
  std::vector<std::string> kinds;     // plain identifiers, such as table
  std::optional<std::string> format;  // a plain identifier, such as delta
  friend bool operator==(const ProbeTarget&, const ProbeTarget&) = default;
};

// A statement template naming {relation} exactly once, and the result columns the caller reads.
struct ProbeStatement {
  std::string sql;
  std::vector<std::string> columns;
  friend bool operator==(const ProbeStatement&, const ProbeStatement&) = default;
};

struct InvalidProbe {
  std::string message;
  friend bool operator==(const InvalidProbe&, const InvalidProbe&) = default;
};

// "invalid relation probe: {message}".
[[nodiscard]] std::string to_string(const InvalidProbe& error);

// A probe with at least one statement.
class ProbeRequest {
 public:
  // Fails with "there is no statement to run" when `statements` is empty.
  [[nodiscard]] static std::expected<ProbeRequest, InvalidProbe> make(ProbeTarget target,
                                                                     std::vector<ProbeStatement> statements);

  [[nodiscard]] const ProbeTarget& target() const { return target_; }
  [[nodiscard]] const std::vector<ProbeStatement>& statements() const { return statements_; }

  friend bool operator==(const ProbeRequest&, const ProbeRequest&) = default;

 private:
  ProbeRequest(ProbeTarget target, std::vector<ProbeStatement> statements)
      : target_(std::move(target)), statements_(std::move(statements)) {}
  ProbeTarget target_;
  std::vector<ProbeStatement> statements_;
};

// The text when it is a plain identifier (an ASCII letter or "_", then ASCII letters, digits or
// "_"); else "{what} `{text}` isn't a plain identifier (letters, digits and `_`)".
[[nodiscard]] std::expected<std::string, InvalidProbe> identifier(std::string_view what, std::string_view text);

// The probe's answer for one source.
struct ProbeAnswer {
  // The relation was probed: per statement, in request order, the requested columns its first
  // row had with a value that isn't null.
  struct Rows {
    std::vector<std::map<std::string, std::string>> rows;
    friend bool operator==(const Rows&, const Rows&) = default;
  };
  // The relation is there but isn't of a requested kind, or isn't confirmed in the format.
  struct NotApplicable {
    std::string reason;
    friend bool operator==(const NotApplicable&, const NotApplicable&) = default;
  };
  // No usable answer for this source.
  struct Unanswered {
    std::string reason;
    friend bool operator==(const Unanswered&, const Unanswered&) = default;
  };

  std::variant<Rows, NotApplicable, Unanswered> value;
  friend bool operator==(const ProbeAnswer&, const ProbeAnswer&) = default;
};

// One answer of a probe.
struct ProbedSource {
  std::string unique_id;
  ProbeAnswer answer;
  friend bool operator==(const ProbedSource&, const ProbedSource&) = default;
};

class RelationProbe {
 public:
  virtual ~RelationProbe() = default;
  // Runs the statements against the relation of every source matching the request's target: one
  // answer per requested source, in request order. Problems of one source are answers; the call
  // fails when the engine cannot run or its answer cannot be read.
  [[nodiscard]] virtual std::expected<std::vector<ProbedSource>, error::ProviderError> probe(
      const ProbeRequest& request, const std::vector<changes::RequestedSource>& sources) const = 0;
};

}  // namespace nuv_sdk::contracts::probe
