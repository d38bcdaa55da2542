// Name resolution: which source column (or earlier output column) a name stands for, searched in
// the SELECT's own sources, then its output columns, then outward through the enclosing SELECTs;
// tables whose columns are unknown are assumed to have a column only after every known column of
// every level was searched. Ambiguity is never a failure: it gives the union of the candidates.

#include "analyze/walk.hpp"

#include <nuv_core/text/case.hpp>

#include <algorithm>
#include <array>

namespace nuv_provider_sqlparser::analyze {

namespace {

// Sources with more columns than this are looked up through an index.
constexpr std::size_t k_indexed_width = 8;

constexpr std::array<std::string_view, 18> k_special_names{
    "localtime",      "user",           "current_date",     "current_time", "current_user",     "session_user",
    "current_role",   "current_catalog", "localtimestamp",  "current_schema", "sysdate",        "current_database",
    "systimestamp",   "null",           "true",             "false",        "default",          "current_timestamp"};

// The SQL value functions PostgreSQL reads from a bare keyword, before any column: `user` is the
// session's user there even where a source has a column "user" (only "user" quoted names it).
// Redshift reserves the ones it has.
constexpr std::string_view k_postgres_value_functions[] = {
    "current_catalog", "current_date", "current_role",   "current_schema", "current_time", "current_timestamp",
    "current_user",    "localtime",    "localtimestamp", "session_user",   "user"};
constexpr std::string_view k_redshift_value_functions[] = {
    "current_date", "current_time",   "current_timestamp", "current_user", "localtime",
    "localtimestamp", "session_user", "sysdate",           "user"};

ResolvedColumn table_column(const RelationName& relation, std::string_view column, Confidence confidence) {
  ResolvedColumn resolved;
  resolved.text = nuv_core::lineage::to_string(relation) + "." + std::string(column);
  resolved.inputs.insert({ColumnRef{relation, std::string(column)}, EdgeKind{DirectKind::Identity}});
  resolved.confidence = confidence;
  return resolved;
}

ResolvedColumn from_col(const Col& column) { return ResolvedColumn{column.expression_digest, column.inputs, column.confidence}; }

// One column a name may stand for, found without copying anything: a derived source's (or an
// earlier output) column, or a table's column. `column` points at a name that outlives it.
struct Candidate {
  const Col* derived = nullptr;
  const RelationName* relation = nullptr;
  std::string_view column;
  Confidence confidence = Confidence::Exact;
};

// What a name resolves to: one candidate, or several when it is ambiguous (their union, inferred).
// `field` when the name's last parts are fields of a struct column (identity becomes transformation).
struct Resolution {
  std::vector<Candidate> candidates;
  bool field = false;
};

std::string candidate_text(const Candidate& candidate) {
  if (candidate.derived != nullptr) return candidate.derived->expression_digest;
  return nuv_core::lineage::to_string(*candidate.relation) + "." + std::string(candidate.column);
}

// The text a resolution stands for in digests: the candidate's, or the sorted candidates' joined by "|".
std::string resolution_text(const Resolution& resolution) {
  if (resolution.candidates.size() == 1) return candidate_text(resolution.candidates.front());
  std::vector<std::string> texts;
  texts.reserve(resolution.candidates.size());
  for (const Candidate& candidate : resolution.candidates) texts.push_back(candidate_text(candidate));
  std::sort(texts.begin(), texts.end());
  std::string merged;
  for (const std::string& text : texts) {
    if (!merged.empty()) merged += "|";
    merged += text;
  }
  return merged;
}

Confidence resolution_confidence(const Resolution& resolution) {
  return resolution.candidates.size() == 1 ? resolution.candidates.front().confidence : Confidence::Inferred;
}

// Calls `add(input, kind)` for every input of the resolution (a struct field's identity as a
// transformation).
template <typename Add>
void for_each_input(const Resolution& resolution, Add&& add) {
  auto kind_of = [&](const EdgeKind& kind) {
    const bool identity = is_direct(kind) && std::get<DirectKind>(kind) == DirectKind::Identity;
    return resolution.field && identity ? EdgeKind{DirectKind::Transformation} : kind;
  };
  for (const Candidate& candidate : resolution.candidates) {
    if (candidate.derived != nullptr) {
      for (const auto& [input, kind] : candidate.derived->inputs) add(input, kind_of(kind));
    } else {
      add(ColumnRef{*candidate.relation, std::string(candidate.column)}, kind_of(EdgeKind{DirectKind::Identity}));
    }
  }
}

ResolvedColumn materialize(const Resolution& resolution) {
  ResolvedColumn resolved;
  resolved.text = resolution_text(resolution);
  for_each_input(resolution, [&](const ColumnRef& input, EdgeKind kind) { resolved.inputs.insert({input, kind}); });
  resolved.confidence = resolution_confidence(resolution);
  return resolved;
}

bool ends_with_parts(const RelationName& relation, std::span<const std::string> qualifier) {
  const auto& parts = relation.parts();
  if (parts.size() < qualifier.size()) return false;
  return std::equal(qualifier.begin(), qualifier.end(), parts.end() - static_cast<std::ptrdiff_t>(qualifier.size()));
}

// The first source of a level named `name`; a level of many sources is looked up through its index.
const Source* named_source(const Scope& level, const std::string& name) {
  if (level.sources.size() <= k_indexed_width) {
    for (const Source& source : level.sources) {
      if (source.name == name && !source.hidden) return &source;
    }
    return nullptr;
  }
  for (; level.named_sources < level.sources.size(); ++level.named_sources) {
    const Source& source = level.sources[level.named_sources];
    if (!source.hidden) level.source_names.try_emplace(source.name, static_cast<std::uint32_t>(level.named_sources));
  }
  auto found = level.source_names.find(name);
  return found == level.source_names.end() ? nullptr : &level.sources[found->second];
}

// The first source a qualifier names, level by level outward: one part matches a source's name,
// several the trailing parts of a table's relation.
const Source* qualified_source(std::span<const std::string> qualifier, const Scope& scope) {
  for (const Scope* level = &scope; level != nullptr; level = level->outer) {
    if (qualifier.size() == 1) {
      if (const Source* source = named_source(*level, qualifier.front())) return source;
      continue;
    }
    for (const Source& source : level->sources) {
      if (source.is_table() && !source.hidden && ends_with_parts(*source.relation, qualifier)) return &source;
    }
  }
  return nullptr;
}

// A source's column by name, if it has one.
std::optional<Candidate> source_candidate(const Source& source, std::string_view column) {
  auto position = source.find(column);
  if (!position) return std::nullopt;
  if (source.derived) return Candidate{&source.derived->columns[*position], nullptr, {}, source.derived->columns[*position].confidence};
  return Candidate{nullptr, &*source.relation, column, Confidence::Exact};
}

bool resolve_bare(const std::string& column, const Scope& scope, Resolution& resolution) {
  // Known columns, level by level; the innermost level's output columns after its sources.
  for (const Scope* level = &scope; level != nullptr; level = level->outer) {
    for (const Source& source : level->sources) {
      if (source.hidden) continue;
      if (auto found = source_candidate(source, column)) resolution.candidates.push_back(*found);
    }
    if (!resolution.candidates.empty()) return true;
    if (level == &scope && level->projected != nullptr) {
      auto last = level->projected_last.find(column);
      if (last != level->projected_last.end()) {
        const Col& projected = (*level->projected)[last->second];
        resolution.candidates.push_back(Candidate{&projected, nullptr, {}, projected.confidence});
        return true;
      }
    }
  }
  // Then columns assumed in tables whose columns are unknown.
  for (const Scope* level = &scope; level != nullptr; level = level->outer) {
    for (const Source& source : level->sources) {
      if (source.is_table() && !source.columns && !source.hidden) {
        resolution.candidates.push_back(Candidate{nullptr, &*source.relation, column, Confidence::Inferred});
      }
    }
    if (!resolution.candidates.empty()) return true;
  }
  return false;
}

// Whether a one-part name is a value function of the dialect, never a column.
bool is_value_function(const sql::Node& name, SqlDialect dialect) {
  if (name.quoted()) return false;
  std::span<const std::string_view> functions;
  if (dialect == SqlDialect::Postgres) functions = k_postgres_value_functions;
  else if (dialect == SqlDialect::Redshift) functions = k_redshift_value_functions;
  // Asked for every bare name: most are passed over by their length and first letter.
  if (functions.empty() || name.text().size() < 4 || name.text().size() > 17) return false;
  const char first = static_cast<char>(name.text().front() | 0x20);
  if (first != 'c' && first != 'l' && first != 's' && first != 'u') return false;
  const std::string lowered = ascii_lower(name.text());
  return std::find(functions.begin(), functions.end(), lowered) != functions.end();
}

bool shadows_source_owner(const std::string& name, const Scope& scope) {
  for (const Scope* level = &scope; level != nullptr; level = level->outer) {
    if (level->projected_last.contains(name)) return true;
    if (std::find(level->aliases.begin(), level->aliases.end(), name) != level->aliases.end()) return true;
  }
  return false;
}

}  // namespace

Source::Source(std::string name_in, RelationName relation_in, std::optional<std::vector<std::string>> columns_in)
    : name(std::move(name_in)), relation(std::move(relation_in)), columns(std::move(columns_in)) {
  if (columns && columns->size() > k_indexed_width) {
    index.reserve(columns->size());
    for (std::size_t position = 0; position < columns->size(); ++position) {
      index.emplace((*columns)[position], static_cast<std::uint32_t>(position));
    }
  }
}

Source::Source(std::string name_in, std::shared_ptr<const QueryOut> derived_in)
    : name(std::move(name_in)), derived(std::move(derived_in)) {
  if (derived->columns.size() > k_indexed_width) {
    index.reserve(derived->columns.size());
    for (std::size_t position = 0; position < derived->columns.size(); ++position) {
      index.emplace(derived->columns[position].name, static_cast<std::uint32_t>(position));
    }
  }
}

std::optional<std::size_t> Source::find(std::string_view column) const {
  if (!index.empty()) {
    auto found = index.find(column);
    if (found == index.end()) return std::nullopt;
    return found->second;
  }
  if (derived) {
    for (std::size_t position = 0; position < derived->columns.size(); ++position) {
      if (derived->columns[position].name == column) return position;
    }
    return std::nullopt;
  }
  if (!columns) return std::nullopt;
  for (std::size_t position = 0; position < columns->size(); ++position) {
    if ((*columns)[position] == column) return position;
  }
  return std::nullopt;
}

std::optional<ResolvedColumn> source_column(const Source& source, std::string_view column) {
  auto position = source.find(column);
  if (!position) return std::nullopt;
  if (source.derived) return from_col(source.derived->columns[*position]);
  return table_column(*source.relation, column, Confidence::Exact);
}

std::optional<ColumnRef> single_identity_input(const ResolvedColumn& column) {
  if (column.inputs.size() != 1) return std::nullopt;
  const auto& [input, kind] = *column.inputs.begin();
  if (!is_direct(kind) || std::get<DirectKind>(kind) != DirectKind::Identity) return std::nullopt;
  return input;
}

namespace {

// The resolution of a dotted name whose folded parts are `names` (which the candidates point into).
std::optional<Resolution> resolve_names(AnalyzeContext& context, NameParts parts, const Scope& scope,
                                        std::vector<std::string>& names) {
  if (parts.empty()) return std::nullopt;
  if (parts.size() == 1 && is_value_function(*parts.front(), context.dialect)) return std::nullopt;
  names.reserve(parts.size());
  for (const sql::Node* part : parts) names.push_back(fold_ident(*part, context.dialect));
  // Struct fallback: the parts after the k-th are fields of a struct column.
  for (std::size_t k = names.size(); k >= 1; --k) {
    const std::string& column = names[k - 1];
    Resolution resolution;
    if (k == 1) {
      resolve_bare(column, scope, resolution);
    } else if (const Source* source = qualified_source(std::span<const std::string>(names.data(), k - 1), scope)) {
      if (auto found = source_candidate(*source, column)) {
        resolution.candidates.push_back(*found);
      } else if (source->is_table() && !source->columns) {
        resolution.candidates.push_back(Candidate{nullptr, &*source->relation, column, Confidence::Inferred});
      }
    }
    if (resolution.candidates.empty()) continue;
    resolution.field = k < names.size();
    return resolution;
  }
  return std::nullopt;
}

// Snowflake's `$n`: the n-th column of the SELECT's only source, as `*` lists it. None when the
// text is no `$` and digits (a session variable `$name` is a value). Where the position can't
// be placed for certain (no source, several, columns unknown, beyond the last) it fails.
std::optional<Walk<Candidate>> positional_candidate(const AnalyzeContext& context, const sql::Node& value,
                                                    const Scope& scope) {
  const std::string_view text = value.text();
  if (text.size() < 2 || text.size() > 10 || text.front() != '$' ||
      !std::all_of(text.begin() + 1, text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const std::size_t position = std::stoul(std::string(text.substr(1)));
  // The name as the messages quote it, made once (and so never a literal prepended to a temporary).
  std::string quoted = "`";
  quoted.append(text).push_back('`');
  const Source* only = nullptr;
  for (const Source& source : scope.sources) {
    if (source.hidden) continue;
    if (only != nullptr) {
      return fail(quoted + " names a column by position, but its SELECT reads more than one source");
    }
    only = &source;
  }
  if (only == nullptr) return fail(quoted + " names a column by position, but its SELECT reads no source");
  if (only->is_table() && !only->columns) {
    return fail(quoted + " names a column by position of `" + nuv_core::lineage::to_string(*only->relation) +
                "`, whose columns are unknown");
  }
  if (std::optional<RelationName> declared = declared_list_of(context, *only)) {
    return fail(quoted + " names a column by position, but only the columns declared for `" +
                nuv_core::lineage::to_string(*declared) + "` are known");
  }
  const std::size_t width = only->derived ? only->derived->columns.size() : only->columns->size();
  if (position < 1 || position > width) {
    return fail(quoted + " is beyond the " + std::to_string(width) + " columns of its source");
  }
  if (only->derived) {
    const Col& column = only->derived->columns[position - 1];
    return Candidate{&column, nullptr, {}, column.confidence};
  }
  return Candidate{nullptr, &*only->relation, (*only->columns)[position - 1], Confidence::Exact};
}

}  // namespace

std::optional<RelationName> declared_list_of(const AnalyzeContext& context, const Source& source) {
  const auto declared_for = [&](const RelationName& relation) -> std::optional<RelationName> {
    const auto found = context.declared_lists.find(relation);
    if (found == context.declared_lists.end()) return std::nullopt;
    return found->second;
  };
  if (source.relation) return declared_for(*source.relation);
  if (!source.derived) return std::nullopt;
  for (const RelationName& relation : source.derived->wildcard_relations) {
    if (std::optional<RelationName> declared = declared_for(relation)) return declared;
  }
  return std::nullopt;
}

Done resolve_position(AnalyzeContext& context, const sql::Node& value, EdgeKind position, const Scope& scope,
                      ExprLineage& lineage) {
  if (context.dialect != SqlDialect::Snowflake || static_cast<sql::ValueKind>(value.tag) != sql::ValueKind::Placeholder) {
    return done();
  }
  auto candidate = positional_candidate(context, value, scope);
  if (!candidate) return done();
  if (!*candidate) return fail(std::move(candidate->error()));
  const Resolution resolution{{**candidate}, false};
  const Confidence confidence = resolution_confidence(resolution);
  lineage.confidence = lineage.confidence ? lower(*lineage.confidence, confidence) : confidence;
  for_each_input(resolution, [&](const ColumnRef& input, EdgeKind kind) { lineage.inputs.insert({input, combine(position, kind)}); });
  return done();
}

std::optional<std::string> position_text(AnalyzeContext& context, const sql::Node& value, const Scope& scope) {
  if (context.dialect != SqlDialect::Snowflake || static_cast<sql::ValueKind>(value.tag) != sql::ValueKind::Placeholder) {
    return std::nullopt;
  }
  auto candidate = positional_candidate(context, value, scope);
  if (!candidate || !*candidate) return std::nullopt;
  return candidate_text(**candidate);
}

std::optional<ResolvedColumn> resolve_column(AnalyzeContext& context, NameParts parts, const Scope& scope) {
  std::vector<std::string> names;
  auto resolution = resolve_names(context, parts, scope, names);
  if (!resolution) return std::nullopt;
  return materialize(*resolution);
}

std::optional<std::string> resolve_column_text(AnalyzeContext& context, NameParts parts, const Scope& scope) {
  std::vector<std::string> names;
  auto resolution = resolve_names(context, parts, scope, names);
  if (!resolution) return std::nullopt;
  return resolution_text(*resolution);
}

Done resolve_identifier(AnalyzeContext& context, NameParts parts, EdgeKind position, const Scope& scope,
                        ExprLineage& lineage) {
  if (!parts.empty() && !lineage.shadowed.empty()) {
    const std::string first = fold_ident(*parts.front(), context.dialect);
    if (std::find(lineage.shadowed.begin(), lineage.shadowed.end(), first) != lineage.shadowed.end()) return done();
  }
  {
    std::vector<std::string> names;
    if (auto resolution = resolve_names(context, parts, scope, names)) {
      const Confidence confidence = resolution_confidence(*resolution);
      lineage.confidence = lineage.confidence ? lower(*lineage.confidence, confidence) : confidence;
      for_each_input(*resolution, [&](const ColumnRef& input, EdgeKind kind) { lineage.inputs.insert({input, combine(position, kind)}); });
      return done();
    }
  }
  std::string text;
  for (const sql::Node* part : parts) {
    if (!text.empty()) text += ".";
    text += part->text();
  }
  if (parts.size() == 1 && !parts.front()->quoted()) {
    const std::string lowered = ascii_lower(parts.front()->text());
    if (std::find(k_special_names.begin(), k_special_names.end(), lowered) != k_special_names.end()) return done();
  }
  // The reference pinned to one table whose columns are known is a column the schema lacks.
  std::vector<std::string> names;
  for (const sql::Node* part : parts) names.push_back(fold_ident(*part, context.dialect));
  const Source* owner = nullptr;
  if (names.size() == 1) {
    const Source* only = nullptr;
    std::size_t visible = 0;
    for (const Source& source : scope.sources) {
      if (source.hidden) continue;
      only = &source;
      ++visible;
    }
    if (visible == 1 && !shadows_source_owner(names.front(), scope)) owner = only;
  } else if (!names.empty()) {
    owner = qualified_source(std::span<const std::string>(names.data(), names.size() - 1), scope);
  }
  if (owner != nullptr && owner->is_table() && owner->columns) {
    context.unresolved.insert(ColumnRef{*owner->relation, names.back()});
  }
  return fail("`" + text + "` could not be resolved to a column");
}

}  // namespace nuv_provider_sqlparser::analyze
