#pragma once
// Relation probes: fixed read-only statements a provider runs against source relations through the
// engine (the Delta table-version provider reads DESCRIBE DETAIL and DESCRIBE HISTORY this way).
// A request is checked before it can exist: `ProbeRequest::make` needs a statement, and
// `identifier` admits only plain identifiers for kinds, formats and columns, so nothing but the
// relation itself is ever put into a statement. Synchronous (see nuv_sdk/provider.hpp).

#include <nuv_sdk/contracts/executor.hpp>
#include <nuv_sdk/error.hpp>

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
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

// What a probe found for one source.
struct ProbedSource {
  std::string unique_id;
  bool is_missing = false;                   // the relation is not there
  std::optional<std::string> relation_kind;  // what kind of relation it is, when known
  // Per statement, in request order: the value of each requested column (none for SQL null).
  std::vector<std::map<std::string, std::optional<std::string>>> values;
  friend bool operator==(const ProbedSource&, const ProbedSource&) = default;
};

class RelationProbe {
 public:
  virtual ~RelationProbe() = default;
  // Runs the statements against the relation of every source matching the request's target.
  // Fails when the engine cannot run or its answer cannot be read.
  [[nodiscard]] virtual std::expected<std::vector<ProbedSource>, error::ProviderError> probe(
      const ProbeRequest& request, const std::vector<changes::RequestedSource>& sources) const = 0;
};

}  // namespace nuv_sdk::contracts::probe
