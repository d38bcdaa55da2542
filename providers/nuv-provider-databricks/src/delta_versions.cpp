#include <nuv_provider_databricks/delta_versions.hpp>

#include <nuv_core/log/hook.hpp>
#include <nuv_core/text/white_space.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <unordered_map>

namespace nuv_provider_databricks::delta_versions {

namespace probe = nuv_sdk::contracts::probe;
using nuv_sdk::contracts::changes::RequestedSource;
using nuv_sdk::error::ProviderError;

namespace {

constexpr std::string_view k_placeholder = "{relation}";
constexpr std::string_view k_log_target = "nuv_provider_databricks::delta_versions";

struct StatementTemplate {
  std::string_view sql;
  std::array<std::string_view, 2> columns;
};

constexpr std::array<StatementTemplate, 2> k_statements = {{
    {"DESCRIBE DETAIL {relation}", {"id", "format"}},
    {"DESCRIBE HISTORY {relation} LIMIT 1", {"version", "timestamp"}},
}};

std::expected<probe::ProbeStatement, probe::InvalidProbe> checked_statement(const StatementTemplate& statement) {
  const std::string_view sql = statement.sql;
  const std::size_t first = sql.find(k_placeholder);
  const bool once = first != std::string_view::npos && sql.find(k_placeholder, first + 1) == std::string_view::npos;
  if (!once) return std::unexpected(probe::InvalidProbe{fmt::format("`{}` must name `{}` exactly once", sql, k_placeholder)});
  std::string rest(sql);
  rest.erase(first, k_placeholder.size());
  if (rest.find_first_of("{}") != std::string::npos) {
    return std::unexpected(probe::InvalidProbe{fmt::format("`{}` has braces other than `{}`", sql, k_placeholder)});
  }
  probe::ProbeStatement checked{std::string(sql), {}};
  for (const std::string_view column : statement.columns) {
    auto name = probe::identifier("column", column);
    if (!name) return std::unexpected(name.error());
    checked.columns.push_back(std::move(*name));
  }
  if (checked.columns.empty()) return std::unexpected(probe::InvalidProbe{fmt::format("`{}` returns no columns", sql)});
  return checked;
}

// A column of a row, trimmed; missing and blank are the same.
std::optional<std::string_view> text_of(const std::map<std::string, std::string>& row, std::string_view column) {
  const auto found = row.find(std::string(column));
  if (found == row.end()) return std::nullopt;
  const std::string_view text = nuv_core::text::trim_white_space(found->second);
  if (text.empty()) return std::nullopt;
  return text;
}

bool is_delta_format(std::string_view format) {
  constexpr std::string_view delta = "delta";
  return std::ranges::equal(format, delta, [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
  });
}

}  // namespace

std::expected<probe::ProbeRequest, probe::InvalidProbe> request() {
  probe::ProbeTarget target;
  for (const std::string_view kind : {std::string_view("table")}) {
    auto name = probe::identifier("kind", kind);
    if (!name) return std::unexpected(name.error());
    target.kinds.push_back(std::move(*name));
  }
  if (target.kinds.empty()) return std::unexpected(probe::InvalidProbe{"the filter names no relation kind"});
  auto format = probe::identifier("format", "delta");
  if (!format) return std::unexpected(format.error());
  target.format = std::move(*format);

  std::vector<probe::ProbeStatement> statements;
  for (const StatementTemplate& statement : k_statements) {
    auto checked = checked_statement(statement);
    if (!checked) return std::unexpected(checked.error());
    statements.push_back(std::move(*checked));
  }
  return probe::ProbeRequest::make(std::move(target), std::move(statements));
}

SourceVersion version(const probe::ProbeAnswer& answer) {
  if (const auto* other = std::get_if<probe::ProbeAnswer::NotApplicable>(&answer.value)) {
    return std::unexpected("not a Delta table: " + other->reason);
  }
  if (const auto* unanswered = std::get_if<probe::ProbeAnswer::Unanswered>(&answer.value)) {
    return std::unexpected(unanswered->reason);
  }
  const auto& rows = std::get<probe::ProbeAnswer::Rows>(answer.value).rows;
  static const std::map<std::string, std::string> k_no_row;
  const auto& detail = rows.empty() ? k_no_row : rows[0];
  const auto format = text_of(detail, "format");
  if (!format) return std::unexpected(std::string("DESCRIBE DETAIL didn't report its format"));
  if (!is_delta_format(*format)) return std::unexpected(fmt::format("not a Delta table: its format is {}", *format));
  const auto id = text_of(detail, "id");
  if (!id) return std::unexpected(std::string("DESCRIBE DETAIL didn't report its table id"));
  const auto number = rows.size() < 2 ? std::nullopt : text_of(rows[1], "version");
  if (!number) return std::unexpected(std::string("DESCRIBE HISTORY didn't report a version"));
  const auto committed = rows.size() < 2 ? std::nullopt : text_of(rows[1], "timestamp");
  nuv_core::log::event(nuv_core::log::Level::Debug, k_log_target, "delta version",
                       {{"table", *id}, {"version", *number}, {"committed", committed.value_or("unknown")}});
  return nuv_core::state::DataVersion{fmt::format("{}/{}", *id, *number), nuv_core::state::Exactness::Exact,
                                      "delta_history"};
}

nuv_sdk::provider::ProviderInfo DeltaVersions::info() const {
  return {"databricks", "databricks", "0.0.1",
          nuv_core::capability::CapabilitySet{nuv_core::capability::Capability::other("delta_versions")}};
}

std::expected<std::vector<std::pair<std::string, SourceVersion>>, ProviderError> DeltaVersions::read_versions(
    const std::vector<RequestedSource>& sources) const {
  auto built = request();
  if (!built) return std::unexpected(ProviderError::failed("the Delta version probe: " + probe::to_string(built.error())));
  auto probed = probe_->probe(*built, sources);
  if (!probed) return std::unexpected(std::move(probed.error()));

  // Findings by source id; a source answered more than once is marked by a null entry.
  std::unordered_map<std::string_view, const probe::ProbeAnswer*> findings;
  findings.reserve(probed->size());
  for (const probe::ProbedSource& found : *probed) {
    auto [at, inserted] = findings.try_emplace(found.unique_id, &found.answer);
    if (!inserted) at->second = nullptr;
  }
  std::vector<std::pair<std::string, SourceVersion>> answers;
  answers.reserve(sources.size());
  for (const RequestedSource& source : sources) {
    const auto found = findings.find(source.unique_id);
    if (found == findings.end()) {
      answers.emplace_back(source.unique_id, std::unexpected(std::string("the probe didn't report on it")));
    } else if (found->second == nullptr) {
      answers.emplace_back(source.unique_id, std::unexpected(std::string("the probe answered twice")));
    } else {
      answers.emplace_back(source.unique_id, version(*found->second));
    }
  }
  return answers;
}

Versions DeltaVersions::versions(const std::vector<RequestedSource>& sources, std::vector<std::string>& warnings) const {
  Versions answer{nuv_core::state::Timestamp::now(), info(), {}};
  auto read = read_versions(sources);
  if (read) {
    for (auto& [id, result] : *read) {
      auto [at, inserted] = answer.sources.try_emplace(id, std::move(result));
      if (!inserted) at->second = std::unexpected(std::string("answered twice"));
    }
  } else {
    warnings.push_back(fmt::format(
        "couldn't read the sources' table versions, so they are unknown and the nodes reading them are built, unless "
        "source freshness vouches for them: {}",
        nuv_sdk::error::to_string(read.error())));
    for (const RequestedSource& source : sources) {
      answer.sources.insert_or_assign(source.unique_id, std::unexpected(std::string(k_probe_failed)));
    }
  }
  // read_versions answers only requested sources; each of them has an answer.
  for (const RequestedSource& source : sources) {
    answer.sources.try_emplace(source.unique_id, std::unexpected(std::string("the table version probe didn't report on it")));
  }
  return answer;
}

}  // namespace nuv_provider_databricks::delta_versions
