// The relation probe: the request's statements, run by dbt against the relation of every source
// of the project inside one `dbt show --inline`, their first rows carried back percent-encoded in
// one JSON object.

#include <nuv_provider_dbt/executor/executor.hpp>

#include <nuv_provider_dbt/artifacts/manifest.hpp>
#include <nuv_provider_dbt/executor/step_helpers.hpp>

#include "executor/probe_answer.hpp"
#include "executor/side_show.hpp"

#include <nuv_core/json/writer.hpp>

#include <fmt/format.h>

#include <set>

namespace nuv_provider_dbt::executor {

namespace contract = nuv_sdk::contracts::probe;

// Jinja that dbt renders into a one-row select; fill_template replaces its upper-case markers.
// While dbt parses, `execute` is false, so no query runs then. Each source gets one entry under
// its percent-encoded id: `missing`, `kind`, `format` or `rows`, the first that applies. `rows`
// holds one object per statement, in their order: empty when the query gave no row, and without
// columns that are null or not in the result. Encoding turns a single quote in a value into %27,
// so it can't end the SQL literal around the JSON.
const std::string_view k_probe_template =
    "{%- set out = {} -%}{%- set ns = namespace(probed=0) -%}{%- set qs = @STATEMENTS@ -%}{%- if execute -%}{%- for s "
    "in graph.sources.values() -%}{%- set ns.probed = ns.probed + 1 -%}{%- set k = s.unique_id|urlencode -%}{%- set "
    "rel = adapter.get_relation(s.database, s.schema, s.identifier) -%}{%- if rel is none -%}{%- do out.update({k: "
    "{'missing': 1}}) -%}{%- elif rel.type not in @KINDS@ -%}{%- do out.update({k: {'kind': (rel.type or "
    "'')|string|urlencode}}) -%}@FORMAT@{%- else -%}{%- set rows = [] -%}{%- for q, cols in qs -%}{%- set r = "
    "run_query(q.replace('@PLACEHOLDER@', rel|string)) -%}{%- set row = {} -%}{%- if r.rows|length > 0 -%}{%- for c "
    "in cols if c in r.column_names and r.rows[0][c] is not none -%}{%- do row.update({c: "
    "r.rows[0][c]|string|urlencode}) -%}{%- endfor -%}{%- endif -%}{%- do rows.append(row) -%}{%- endfor -%}{%- do "
    "out.update({k: {'rows': rows}}) -%}{%- endif -%}{%- endfor -%}{%- endif -%}select '{{ "
    "tojson({\"nuv_relation_probe\": 1, \"probed\": ns.probed, \"sources\": out}) }}' as nuv_probe";

namespace {

constexpr std::string_view k_probe_side = "nuv-relation-probe";

// Only the first occurrence is replaced, so a marker may stand just once in the template; one that
// isn't found changes nothing.
void replace_marker(std::string& text, std::string_view marker, std::string_view with) {
  if (const std::size_t at = text.find(marker); at != std::string::npos) text.replace(at, marker.size(), with);
}

// Kinds, the format and column names go into the query's Jinja code and its JSON answer, which
// travels inside a SQL string literal, unencoded: only plain identifiers may.
std::expected<void, contract::InvalidProbe> check_names(const contract::ProbeRequest& request) {
  for (const std::string& kind : request.target().kinds) {
    if (auto checked = contract::identifier("kind", kind); !checked) return std::unexpected(checked.error());
  }
  if (const auto& format = request.target().format) {
    if (auto checked = contract::identifier("format", *format); !checked) return std::unexpected(checked.error());
  }
  for (const contract::ProbeStatement& statement : request.statements()) {
    for (const std::string& column : statement.columns) {
      if (auto checked = contract::identifier("column", column); !checked) return std::unexpected(checked.error());
    }
  }
  return {};
}

}  // namespace

std::expected<std::string, contract::InvalidProbe> fill_template(const contract::ProbeRequest& request) {
  if (auto checked = check_names(request); !checked) return std::unexpected(checked.error());
  std::string query(k_probe_template);
  nuv_core::json::Writer kinds;
  kinds.string_array(request.target().kinds);
  replace_marker(query, "@KINDS@", kinds.text());
  // The doubled braces are fmt's escape for single ones. Format `delta` gives `{%- elif not
  // (rel.is_delta is sameas true) -%}`, which reports `'format': 0` unless the attribute is
  // exactly true, so an undefined one counts as a mismatch too. Without a format the branch
  // vanishes and the relation goes on to the queries.
  const std::string format =
      request.target().format
          ? fmt::format("{{%- elif not (rel.is_{} is sameas true) -%}}{{%- do out.update({{k: {{'format': 0}}}}) -%}}",
                        *request.target().format)
          : std::string();
  replace_marker(query, "@FORMAT@", format);
  // The template's `q.replace` then swaps each `{relation}` in a statement for the relation's own
  // name.
  replace_marker(query, "@PLACEHOLDER@", "{relation}");
  // The statements go in last, so text in them that looks like a marker is left alone.
  nuv_core::json::Writer statements;
  // A JSON array also reads as a Jinja list, so `[["select 1 as n", ["n"]]]` unpacks into `q` and
  // `cols` in the template's loop.
  statements.begin_array();
  for (const contract::ProbeStatement& statement : request.statements()) {
    statements.begin_array().string(statement.sql).string_array(statement.columns).end_array();
  }
  statements.end_array();
  replace_marker(query, "@STATEMENTS@", statements.text());
  return query;
}

// Gives one answer per requested source, in request order, duplicates included. A failure of the
// query, the run, its output or the manifest fails the whole call, while a source that dbt left
// out only gets Unanswered.
std::expected<std::vector<contract::ProbedSource>, ProviderError> DbtExecutor::probe(
    const contract::ProbeRequest& request, const std::vector<nuv_sdk::contracts::changes::RequestedSource>& sources)
    const {
  auto query = fill_template(request);
  if (!query) return std::unexpected(ProviderError::failed(contract::to_string(query.error())));
  constexpr std::string_view label = "relation probe";
  auto show = side_show(*this, k_probe_side, label, std::move(*query), DbtStep{DbtStep::RelationProbe{sources.size()}});
  if (!show) return std::unexpected(std::move(show.error()));
  auto parsed = probe::parse(show->run.stdout_text);
  if (!parsed) return std::unexpected(unreadable_answer(label, parsed.error()));
  auto manifest = side_manifest(*show, label);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  const std::set<std::string_view> known = probed_source_ids(manifest->nodes);
  // The template counts the sources it visits, and that count must match the manifest: with 12
  // probed and 11 known the two describe different projects, so no answer is given at all.
  if (parsed->probed != known.size()) {
    return std::unexpected(ProviderError::failed(
        fmt::format("the relation probe saw {} sources, its manifest has {}", parsed->probed, known.size())));
  }
  using Answer = contract::ProbeAnswer;
  std::vector<contract::ProbedSource> answers;
  answers.reserve(sources.size());
  for (const auto& source : sources) {
    Answer answer;
    // Membership is tested first, so an id outside the project gets a different reason from one
    // that dbt knew but left out of its answer.
    if (!known.contains(source.unique_id)) {
      answer = Answer{Answer::Unanswered{"dbt didn't probe it: not a source of the project it parsed"}};
    } else if (auto found = parsed->sources.find(source.unique_id); found == parsed->sources.end()) {
      answer = Answer{Answer::Unanswered{"dbt didn't report on it"}};
    } else {
      answer = probe::answer(found->second, request);
    }
    answers.push_back({source.unique_id, std::move(answer)});
  }
  return answers;
}

}  // namespace nuv_provider_dbt::executor
