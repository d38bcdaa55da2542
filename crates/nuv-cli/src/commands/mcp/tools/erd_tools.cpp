// The tools over the entity-relationship model: the diagram itself, and the tests worth adding
// that its keys, its relationships guessed from naming and the project's joins point to.

#include "commands/mcp/data/discovery.hpp"
#include "commands/mcp/tools/arguments.hpp"
#include "commands/mcp/tools/handlers.hpp"
#include "commands/mcp/tools/run_cli.hpp"

#include <nuv_cli/commands/lineage/kept_project.hpp>
#include <nuv_cli/commands/erd/command.hpp>

#include <nuv_provider_dbt/artifacts/artifacts.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <set>

namespace nuv_cli::commands::mcp_tools {

namespace {

using nuv_core::json::Object;

// Answers two questions over the entity-relationship model: what its diagram looks like, and which
// column tests are worth adding. `erd` builds the model, renders it and returns the drawing with
// its report. `test_gaps` builds the model with inference on, takes the kept lineage, and hands
// both to `gap_suggestions`, which runs the three passes of `Gaps` into one shared array. The id
// index in `Gaps` must be filled before the passes over relationships and joins, and the order of
// the passes matters because `test_gaps` cuts the list at its limit.
constexpr std::uint64_t k_gaps_default_limit = 50;
constexpr std::uint64_t k_gaps_max_limit = 500;
constexpr std::string_view k_gaps_note =
    "Suggestions come from naming conventions and join usage: review them before adding tests. Sources are listed "
    "too; their tests go in the source's YAML.";

// The major and minor version of a "1.10.2" text; none when it doesn't start so.
std::optional<std::pair<unsigned, unsigned>> gap_version(const std::optional<std::string>& text) {
  // The parts are read as numbers, so that 1.10 counts as later than 1.8. "1.10.2" gives {1, 10},
  // and whatever follows the minor digits is ignored. A missing text, a lone "1", a leading sign
  // or space, or a number too large for `unsigned` gives none.
  if (!text) return std::nullopt;
  unsigned major = 0, minor = 0;
  const char* const end = text->data() + text->size();
  auto [after_major, major_error] = std::from_chars(text->data(), end, major);
  if (major_error != std::errc() || after_major == end || *after_major != '.') return std::nullopt;
  auto [after_minor, minor_error] = std::from_chars(after_major + 1, end, minor);
  if (minor_error != std::errc()) return std::nullopt;
  return std::pair{major, minor};
}

// How the properties file of the project's dbt writes a column's tests: `data_tests:` since 1.8
// (`tests:` before), and a generic test's arguments under `arguments:` since 1.10. An unknown
// version gets the newest form.
struct YamlForm {
  std::string_view tests_key = "data_tests";
  bool nested_arguments = true;

  static YamlForm of(const std::optional<std::string>& dbt_version) {
    const std::optional<std::pair<unsigned, unsigned>> version = gap_version(dbt_version);
    if (!version) return {};
    const auto [major, minor] = *version;
    YamlForm form;
    // Worked through: 1.7 gives `tests` with flat arguments, 1.9 gives `data_tests` still flat,
    // and 1.10 or 2.0 gives `data_tests` with nested arguments.
    if (major < 1 || (major == 1 && minor < 8)) form.tests_key = "tests";
    form.nested_arguments = major > 1 || (major == 1 && minor >= 10);
    return form;
  }
};

// What a relationships test's `to:` names: a source by its source and table, anything else by ref.
std::string gap_target(const nuv_erd::Entity& entity) {
  if (entity.kind == nuv_erd::EntityKind::Source) {
    // The name is split at its first dot: `raw.orders` becomes `source('raw', 'orders')`, and a
    // later dot stays in the table part.
    const std::size_t dot = entity.name.find('.');
    if (dot != std::string::npos) {
      return fmt::format("source('{}', '{}')", std::string_view(entity.name).substr(0, dot),
                         std::string_view(entity.name).substr(dot + 1));
    }
  }
  return fmt::format("ref('{}')", entity.name);
}

// The snippet is one entry of a `columns:` list. `to` and `field` sit under `arguments:` in the
// nested form and directly under `relationships:` in the flat one. The spaces in the format texts
// are YAML structure, so changing them changes what the test says.
std::string relationships_yaml(const YamlForm& form, std::string_view column, std::string_view target,
                               std::string_view field) {
  if (form.nested_arguments) {
    return fmt::format("- name: {}\n  {}:\n    - relationships:\n        arguments:\n          to: {}\n          field: {}",
                       column, form.tests_key, target, field);
  }
  return fmt::format("- name: {}\n  {}:\n    - relationships:\n        to: {}\n        field: {}", column,
                     form.tests_key, target, field);
}

// Gathers the suggestions over one model. `by_id` holds views of the entity ids and pointers to
// the entities, so the `Erd` must outlive this object and its entities must stay in place while
// the passes run.
struct Gaps {
  const nuv_erd::Erd& erd;
  YamlForm form;
  std::map<std::string_view, const nuv_erd::Entity*, std::less<>> by_id{};
  nuv_core::json::Array suggestions{};

  void add(const nuv_erd::Entity& entity, std::string_view column, std::string_view test, std::string reason,
           std::string yaml) {
    suggestions.emplace_back(suggestion(entity, column, test, reason, yaml));
  }

  // Looks at each entity twice: for a primary key that is merely inferred, and for a unique column
  // not known to be non-null. A primary key on any other basis is passed over.
  void keys() {
    for (const nuv_erd::Entity& entity : erd.entities) {
      if (entity.primary_key && entity.primary_key->basis == nuv_erd::Basis::Inferred) {
        for (const std::string& column : entity.primary_key->columns) {
          add(entity, column, "unique + not_null",
              fmt::format("`{}` looks like the key of `{}` but nothing tests it", column, entity.name),
              fmt::format("- name: {}\n  {}: [unique, not_null]", column, form.tests_key));
        }
      }
      for (const nuv_erd::Key& key : entity.unique_keys) {
        // A unique key over several columns is skipped, as the reason given below speaks of one
        // column that lacks only a not_null test.
        if (key.columns.size() != 1) continue;
        const std::string& column = key.columns.front();
        const bool not_null = std::ranges::any_of(
            entity.columns, [&](const nuv_erd::Column& known) { return known.name == column && known.not_null; });
        if (not_null) continue;
        add(entity, column, "not_null", fmt::format("`{}` is tested unique but may be null, so it isn't a primary key", column),
            fmt::format("- name: {}\n  {}: [not_null]", column, form.tests_key));
      }
    }
  }

  // Turns an inferred relationship into a relationships test on the referencing column. For
  // `orders.customer_id` pointing to `customers.id`, the snippet names `customer_id` with `to:
  // ref('customers')` and `field: id`.
  void references() {
    for (const nuv_erd::Relationship& relationship : erd.relationships) {
      if (relationship.basis != nuv_erd::Basis::Inferred) continue;
      // `front` on an empty vector is undefined behaviour, so both sides are tested before the
      // first columns are taken.
      if (relationship.from_columns.empty() || relationship.to_columns.empty()) continue;
      const auto from = by_id.find(relationship.from);
      const auto to = by_id.find(relationship.to);
      if (from == by_id.end() || to == by_id.end()) continue;
      const std::string& column = relationship.from_columns.front();
      const std::string& field = relationship.to_columns.front();
      add(*from->second, column, "relationships",
          fmt::format("`{}` looks like a reference to `{}.{}`", column, to->second->name, field),
          relationships_yaml(form, column, gap_target(*to->second), field));
    }
  }

  // Works in two steps: it gathers the joining nodes for each column, then makes at most one
  // suggestion per column. A column joined on in `a` and `b` gives a single entry reading "joined
  // on in a, b". The map and the set keep the output in a repeatable order, and the set drops a
  // name that comes up twice.
  void join_keys(const nuv_lineage::graph::ColumnGraph& graph, const GapNames& name_of) {
    std::map<nuv_core::lineage::ColumnRef, std::set<std::string>> joined;  // column -> node names
    for (const auto& [id, node] : graph.nodes()) {
      if (!node.lineage) continue;
      std::optional<std::string> name;  // made once per node that joins
      for (const auto& [column, kind] : node.lineage->row_inputs) {
        // `get_if` gives null when the variant holds something other than an `IndirectKind`, so
        // the pointer is tested before it is read.
        const auto* indirect = std::get_if<nuv_core::lineage::IndirectKind>(&kind);
        if (indirect == nullptr || *indirect != nuv_core::lineage::IndirectKind::Join) continue;
        if (!name) name = name_of(id);
        joined[column].insert(*name);
      }
    }
    for (const auto& [column, names] : joined) {
      // Joins know a column by its relation, entities are indexed by id. `node_for` bridges the
      // two: the `name` of the node it finds is looked up as an entity id. A relation without a
      // node, or a node without an entity, gives no suggestion.
      const nuv_lineage::graph::NodeLineage* builder = graph.node_for(column.relation);
      if (builder == nullptr) continue;
      const auto found = by_id.find(builder->name);
      if (found == by_id.end()) continue;
      const nuv_erd::Entity& entity = *found->second;
      if (tested(entity, column.column)) continue;
      add(entity, column.column, "not_null",
          fmt::format("joined on in {}; a null key silently drops or duplicates rows", fmt::join(names, ", ")),
          fmt::format("- name: {}\n  {}: [not_null]", column.column, form.tests_key));
    }
  }

  // Tells whether a join column needs no further suggestion. It is enough to be known as not null,
  // to be a foreign key, or to belong to a unique key, composite ones included. Membership of a
  // primary key counts only when that key isn't inferred, since a guess proves no test. Names are
  // compared ignoring ASCII case, so `ORDER_ID` from the lineage matches `order_id` in the model.
  static bool tested(const nuv_erd::Entity& entity, std::string_view column) {
    const bool strong_key = entity.primary_key && entity.primary_key->basis != nuv_erd::Basis::Inferred;
    for (const nuv_erd::Column& known : entity.columns) {
      if (!mcp_data::same_ignoring_ascii_case(known.name, column)) continue;
      if (known.not_null || known.foreign_key || (known.primary_key && strong_key)) return true;
    }
    return std::ranges::any_of(entity.unique_keys, [&](const nuv_erd::Key& key) {
      return std::ranges::any_of(key.columns, [&](const std::string& name) { return mcp_data::same_ignoring_ascii_case(name, column); });
    });
  }
};

// A report that can't be turned into JSON gives a default `Value` instead of an error, so the text
// formats can still answer with their drawing.
Value report_value(const erd::ErdReport& report) {
  std::expected<Value, std::string> value = report.to_value();
  return value ? std::move(*value) : Value();
}

}  // namespace

// `test_gaps` reads `model` and `model_id` back without checking that they exist, so both must
// stay present and hold text.
Value suggestion(const nuv_erd::Entity& entity, std::string_view column, std::string_view test, std::string_view reason,
                 std::string_view yaml) {
  Object object;
  object.insert_or_assign("model", entity.name);
  object.insert_or_assign("model_id", entity.id);
  object.insert_or_assign("column", column);
  object.insert_or_assign("test", test);
  object.insert_or_assign("reason", reason);
  object.insert_or_assign("yaml", yaml);
  return object;
}

nuv_core::json::Array gap_suggestions(const nuv_erd::Erd& erd, const nuv_lineage::graph::ColumnGraph& graph,
                                      const GapNames& name_of, const std::optional<std::string>& dbt_version) {
  Gaps gaps{erd, YamlForm::of(dbt_version)};
  for (const nuv_erd::Entity& entity : erd.entities) gaps.by_id.emplace(entity.id, &entity);
  gaps.keys();
  gaps.references();
  gaps.join_keys(graph, name_of);
  // A member of a local object isn't moved implicitly on return; without `std::move` the array
  // would be copied.
  return std::move(gaps.suggestions);
}

ToolOutput erd(const Project& project, const Value& arguments) {
  const std::string format = text_argument(arguments, "format").value_or("mermaid");
  // Checked before anything is generated, so a misspelt format fails without the cost of building
  // the model.
  if (format != "mermaid" && format != "dot" && format != "json") {
    return ToolOutput::error(fmt::format("unknown format `{}`", format));
  }
  const erd::GenerateArgs options{.select = string_list(arguments, "select"),
                                  .depth = count_argument(arguments, "depth").value_or(1),
                                  .infer = flag_argument(arguments, "infer"),
                                  .all = flag_argument(arguments, "all")};
  std::expected<erd::Generated, exit::CliError> built = erd::generate(project.target_dir, project.source, options);
  if (!built) return ToolOutput::error(error_text(built.error()));
  std::expected<erd::ErdReport, exit::CliError> report = erd::render(project.target_dir, format, std::move(built->erd));
  if (!report) return ToolOutput::error(error_text(report.error()));
  Value value = report_value(*report);
  if (format == "json") return ToolOutput::json(std::move(value));
  // The text of the answer already carries the drawing, so it is dropped from the structured copy
  // rather than sent twice.
  if (Object* object = value.as_object()) object->erase("rendered");
  return ToolOutput::text(std::move(report->rendered), std::move(value));
}

ToolOutput test_gaps(const Project& project, const Value& arguments) {
  const std::optional<std::string> model = text_argument(arguments, "model");
  // No limit gives 50, a limit of 1000 is cut to 500, and 0 lists nothing while the total is still
  // counted.
  const std::uint64_t limit =
      std::min(count_argument(arguments, "limit").value_or(k_gaps_default_limit), k_gaps_max_limit);

  // Inference is on because two kinds of suggestion start from entries whose basis is `Inferred`.
  std::expected<erd::Generated, exit::CliError> built =
      erd::generate(project.target_dir, project.source, {.select = {}, .depth = 0, .infer = true, .all = true});
  if (!built) return ToolOutput::error(error_text(built.error()));

  // The lineage comes with the artifacts it was loaded from, so that the manifest's dbt version,
  // which decides how the snippets are written, is the one of the same read.
  auto read = lineage::kept_project(project.target_dir, project.source);
  if (!read) return ToolOutput::error(error_text(lineage::artifacts_error(read.error())));
  // This and `loaded` are references into the kept project, so `read` has to stay in scope until
  // the suggestions are made.
  const std::optional<std::string>& dbt_version = (*read)->artifacts.manifest.dbt_version;
  if (!(*read)->loaded) return ToolOutput::error(error_text((*read)->loaded.error()));
  const lineage::Loaded& loaded = *(*read)->loaded;

  nuv_core::json::Array suggestions = gap_suggestions(
      built->erd, loaded.graph, [&loaded](std::string_view id) { return loaded.short_name(id); }, dbt_version);
  nuv_core::json::Array kept;
  std::uint64_t total = 0;
  for (Value& found : suggestions) {
    // The filter takes a model by its name or its id, matched exactly, case included.
    if (model && found.find("model")->as_string()->view() != *model && found.find("model_id")->as_string()->view() != *model) {
      continue;
    }
    // Counted before the limit applies: 70 matches at the default limit give 50 suggestions and a
    // total of 70.
    ++total;
    if (kept.size() < limit) kept.push_back(std::move(found));
  }
  Object result;
  result.insert_or_assign("suggestions", std::move(kept));
  result.insert_or_assign("total", total);
  result.insert_or_assign("note", k_gaps_note);
  return ToolOutput::json(std::move(result));
}

}  // namespace nuv_cli::commands::mcp_tools
