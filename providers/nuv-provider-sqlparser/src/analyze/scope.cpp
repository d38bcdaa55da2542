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

ResolvedColumn ambiguous_union(std::vector<ResolvedColumn> candidates) {
  if (candidates.size() == 1) return std::move(candidates.front());
  std::vector<std::string> texts;
  texts.reserve(candidates.size());
  ResolvedColumn merged;
  for (ResolvedColumn& candidate : candidates) {
    texts.push_back(std::move(candidate.text));
    merged.inputs.merge(candidate.inputs);
  }
  std::sort(texts.begin(), texts.end());
  for (const std::string& text : texts) {
    if (!merged.text.empty()) merged.text += "|";
    merged.text += text;
  }
  merged.confidence = Confidence::Inferred;
  return merged;
}

bool ends_with_parts(const RelationName& relation, std::span<const std::string> qualifier) {
  const auto& parts = relation.parts();
  if (parts.size() < qualifier.size()) return false;
  return std::equal(qualifier.begin(), qualifier.end(), parts.end() - static_cast<std::ptrdiff_t>(qualifier.size()));
}

// The first source a qualifier names, level by level outward: one part matches a source's name,
// several the trailing parts of a table's relation.
const Source* qualified_source(std::span<const std::string> qualifier, const Scope& scope) {
  for (const Scope* level = &scope; level != nullptr; level = level->outer) {
    for (const Source& source : level->sources) {
      if (qualifier.size() == 1) {
        if (source.name == qualifier.front()) return &source;
      } else if (source.is_table() && ends_with_parts(*source.relation, qualifier)) {
        return &source;
      }
    }
  }
  return nullptr;
}

std::optional<ResolvedColumn> resolve_bare(const std::string& column, const Scope& scope) {
  // Known columns, level by level; the innermost level's output columns after its sources.
  for (const Scope* level = &scope; level != nullptr; level = level->outer) {
    std::vector<ResolvedColumn> found;
    for (const Source& source : level->sources) {
      if (auto resolved = source_column(source, column)) found.push_back(std::move(*resolved));
    }
    if (!found.empty()) return ambiguous_union(std::move(found));
    if (level == &scope && level->projected != nullptr) {
      auto last = level->projected_last.find(column);
      if (last != level->projected_last.end()) return from_col((*level->projected)[last->second]);
    }
  }
  // Then columns assumed in tables whose columns are unknown.
  for (const Scope* level = &scope; level != nullptr; level = level->outer) {
    std::vector<ResolvedColumn> assumed;
    for (const Source& source : level->sources) {
      if (source.is_table() && !source.columns) assumed.push_back(table_column(*source.relation, column, Confidence::Inferred));
    }
    if (!assumed.empty()) return ambiguous_union(std::move(assumed));
  }
  return std::nullopt;
}

// Whether a one-part name is a value function of the dialect, never a column.
bool is_value_function(const sql::Node& name, SqlDialect dialect) {
  if (name.quoted()) return false;
  std::span<const std::string_view> functions;
  if (dialect == SqlDialect::Postgres) functions = k_postgres_value_functions;
  else if (dialect == SqlDialect::Redshift) functions = k_redshift_value_functions;
  // Asked for every bare name: most are passed over by their length and first letter.
  if (functions.empty() || name.text.size() < 4 || name.text.size() > 17) return false;
  const char first = static_cast<char>(name.text.front() | 0x20);
  if (first != 'c' && first != 'l' && first != 's' && first != 'u') return false;
  const std::string lowered = ascii_lower(name.text);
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

std::optional<ResolvedColumn> resolve_column(AnalyzeContext& context, NameParts parts, const Scope& scope) {
  if (parts.empty()) return std::nullopt;
  if (parts.size() == 1 && is_value_function(*parts.front(), context.dialect)) return std::nullopt;
  std::vector<std::string> names;
  names.reserve(parts.size());
  for (const sql::Node* part : parts) names.push_back(fold_ident(*part, context.dialect));
  // Struct fallback: the parts after the k-th are fields of a struct column.
  for (std::size_t k = names.size(); k >= 1; --k) {
    const std::string& column = names[k - 1];
    std::optional<ResolvedColumn> result;
    if (k == 1) {
      result = resolve_bare(column, scope);
    } else if (const Source* source = qualified_source(std::span<const std::string>(names.data(), k - 1), scope)) {
      result = source_column(*source, column);
      if (!result && source->is_table() && !source->columns) {
        result = table_column(*source->relation, column, Confidence::Inferred);
      }
    }
    if (!result) continue;
    if (k < names.size()) {
      std::set<ColumnInput> inputs;
      for (auto& [input, kind] : result->inputs) {
        const bool identity = is_direct(kind) && std::get<DirectKind>(kind) == DirectKind::Identity;
        inputs.insert({input, identity ? EdgeKind{DirectKind::Transformation} : kind});
      }
      result->inputs = std::move(inputs);
    }
    return result;
  }
  return std::nullopt;
}

Done resolve_identifier(AnalyzeContext& context, NameParts parts, EdgeKind position, const Scope& scope,
                        ExprLineage& lineage) {
  if (!parts.empty()) {
    const std::string first = fold_ident(*parts.front(), context.dialect);
    if (std::find(lineage.shadowed.begin(), lineage.shadowed.end(), first) != lineage.shadowed.end()) return done();
  }
  if (auto resolved = resolve_column(context, parts, scope)) {
    lineage.confidence = lineage.confidence ? lower(*lineage.confidence, resolved->confidence) : resolved->confidence;
    for (const auto& [input, kind] : resolved->inputs) lineage.inputs.insert({input, combine(position, kind)});
    return done();
  }
  std::string text;
  for (const sql::Node* part : parts) {
    if (!text.empty()) text += ".";
    text += part->text;
  }
  if (parts.size() == 1 && !parts.front()->quoted()) {
    const std::string lowered = ascii_lower(parts.front()->text);
    if (std::find(k_special_names.begin(), k_special_names.end(), lowered) != k_special_names.end()) return done();
  }
  // The reference pinned to one table whose columns are known is a column the schema lacks.
  std::vector<std::string> names;
  for (const sql::Node* part : parts) names.push_back(fold_ident(*part, context.dialect));
  const Source* owner = nullptr;
  if (names.size() == 1) {
    if (scope.sources.size() == 1 && !shadows_source_owner(names.front(), scope)) owner = &scope.sources.front();
  } else if (!names.empty()) {
    owner = qualified_source(std::span<const std::string>(names.data(), names.size() - 1), scope);
  }
  if (owner != nullptr && owner->is_table() && owner->columns) {
    context.unresolved.insert(ColumnRef{*owner->relation, names.back()});
  }
  return fail("`" + text + "` could not be resolved to a column");
}

}  // namespace nuv_provider_sqlparser::analyze
