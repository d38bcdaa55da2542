// The catalog document and the node document as compact JSON, in one walk each.

#include <nuv_web/catalog/views.hpp>

#include <nuv_core/state/plan.hpp>

namespace nuv_web::catalog {

namespace {

using nuv_core::json::Writer;

// Turns finished catalog and node documents into JSON text. Each to_json makes a Writer, reserves
// room and hands it down through the write_json overloads and the small helpers, which all append
// to that one writer, so the order of calls is the order of the output. A key must be followed by
// exactly one value, which is why absent values are written as null instead of being skipped.
// Nothing is computed or sorted here: lists appear in the order the document holds them.
void text_or_null(Writer& out, const std::optional<std::string>& text) {
  if (text) {
    out.string(*text);
  } else {
    out.null();
  }
}

void count_or_null(Writer& out, const std::optional<std::uint64_t>& number) {
  if (number) {
    out.unsigned_integer(*number);
  } else {
    out.null();
  }
}

// Without a build the whole value is null. With one it is an object whose snapshot can still be
// null, so a reader has to check both levels.
void write_build(Writer& out, const std::optional<BuildRef>& build) {
  if (!build) {
    out.null();
    return;
  }
  out.begin_object();
  out.key("snapshot");
  count_or_null(out, build->snapshot);
  out.key("run_id").string(build->run_id);
  out.key("short_run_id").string(build->short_run_id);
  out.key("built_at");
  // The key is already written, so this call has to supply its value; the timestamp's form is left
  // to the state library.
  nuv_core::state::write_json(out, build->built_at);
  out.end_object();
}

// The values keep the order that facets() gave them, including chosen ones with count 0 at the
// end, so a reader can show them without sorting.
void write_facet(Writer& out, const Facet& facet) {
  out.begin_object();
  out.key("key").string(facet.key);
  out.key("label").string(facet.label);
  out.key("note");
  text_or_null(out, facet.note);
  out.key("values").begin_array();
  for (const FacetValue& value : facet.values) {
    out.begin_object();
    out.key("value").string(value.value);
    out.key("label").string(value.label);
    out.key("count").unsigned_integer(value.count);
    out.key("selected").boolean(value.selected);
    out.end_object();
  }
  out.end_array();
  out.end_object();
}

// The href is null for a node outside the catalog, as Context::link leaves it unset; id and name
// are still written.
void write_link(Writer& out, const NodeLink& link) {
  out.begin_object();
  out.key("id").string(link.id);
  out.key("name").string(link.name);
  out.key("href");
  text_or_null(out, link.href);
  out.end_object();
}

// Optional texts become null, while tests, constraints and upstream are arrays that are empty when
// there is nothing to list.
void write_column(Writer& out, const ColumnView& column) {
  out.begin_object();
  out.key("name").string(column.name);
  out.key("data_type");
  text_or_null(out, column.data_type);
  out.key("type_source");
  if (column.type_source) {
    out.string(to_string(*column.type_source));
  } else {
    out.null();
  }
  out.key("type_as_of");
  text_or_null(out, column.type_as_of);
  out.key("possibly_stale").boolean(column.possibly_stale);
  out.key("description");
  text_or_null(out, column.description);
  out.key("tests").string_array(column.tests);
  out.key("constraints").string_array(column.constraints);
  out.key("upstream").string_array(column.upstream);
  out.key("upstream_inferred").boolean(column.upstream_inferred);
  out.end_object();
}

void write_test(Writer& out, const TestView& test) {
  out.begin_object();
  out.key("id").string(test.id);
  out.key("name").string(test.name);
  out.key("column");
  text_or_null(out, test.column);
  out.key("kind").string(to_string(test.kind));
  out.key("last_outcome");
  // A test without a recorded outcome gets null here, not an object with empty fields.
  if (test.last_outcome) {
    out.begin_object();
    out.key("outcome").string(test.last_outcome->outcome);
    out.key("run_id").string(test.last_outcome->run_id);
    out.key("at");
    nuv_core::state::write_json(out, test.last_outcome->at);
    out.end_object();
  } else {
    out.null();
  }
  out.end_object();
}

}  // namespace

void write_json(Writer& out, const CatalogQuery& query) {
  out.begin_object();
  out.key("filters").begin_object();
  // The keys come from the query itself, so a facet without a filter has no member here, unlike
  // the fixed members elsewhere. With no filters the object is empty.
  for (const auto& [key, values] : query.filters) out.key(key).string_array(values);
  out.end_object();
  out.key("search");
  text_or_null(out, query.search);
  out.key("sort").string(query.sort);
  out.key("descending").boolean(query.descending);
  out.end_object();
}

// Says where the decisions come from. As plan_decisions fills it, a failed plan has an error and a
// null based_on, and can still carry warnings.
void write_json(Writer& out, const DecisionSource& source) {
  out.begin_object();
  out.key("state").string(dashboard::to_string(source.state));
  out.key("based_on");
  count_or_null(out, source.based_on);
  out.key("error");
  text_or_null(out, source.error);
  out.key("warnings").string_array(source.warnings);
  out.key("relations_checked").boolean(source.relations_checked);
  out.key("caveats").string_array(source.caveats);
  out.end_object();
}

// The code is the fixed word for programs; label and message are for people. For a node outside
// the plan the reasons array is empty and the summary alone explains the decision.
void write_json(Writer& out, const dashboard::NodeDecision& decision) {
  out.begin_object();
  out.key("decision").string(dashboard::to_string(decision.decision));
  out.key("reasons").begin_array();
  for (const dashboard::DecisionReason& reason : decision.reasons) {
    out.begin_object();
    out.key("code").string(nuv_core::state::to_string(reason.code));
    out.key("label").string(reason.label);
    out.key("message").string(reason.message);
    out.end_object();
  }
  out.end_array();
  out.key("summary").string(decision.summary);
  out.end_object();
}

void write_json(Writer& out, const CatalogRow& row) {
  out.begin_object();
  out.key("id").string(row.id);
  out.key("name").string(row.name);
  out.key("resource_type").string(row.resource_type);
  out.key("type_label").string(row.type_label);
  out.key("layer");
  text_or_null(out, row.layer);
  out.key("materialization");
  text_or_null(out, row.materialization);
  out.key("tags").string_array(row.tags);
  out.key("lineage").string(to_string(row.lineage));
  out.key("decision");
  // Picks the overload for a node's decision by its type. It writes a complete object, so it fits
  // directly after the key.
  write_json(out, row.decision);
  out.key("health");
  text_or_null(out, row.health);
  out.key("last_build");
  write_build(out, row.last_build);
  out.key("href").string(row.href);
  out.end_object();
}

// The source of the decisions is written once for the document, while each row carries its own
// decision. The rows go through the row overload one by one.
void write_json(Writer& out, const CatalogDocument& document) {
  out.begin_object();
  out.key("schema_version").unsigned_integer(document.schema_version);
  out.key("query");
  write_json(out, document.query);
  out.key("decisions");
  write_json(out, document.decisions);
  out.key("layer_source");
  text_or_null(out, document.layer_source);
  out.key("facets").begin_array();
  for (const Facet& facet : document.facets) write_facet(out, facet);
  out.end_array();
  // Written as the document holds it, not counted from the rows array below.
  out.key("total").unsigned_integer(document.total);
  out.key("rows").begin_array();
  for (const CatalogRow& row : document.rows) write_json(out, row);
  out.end_array();
  out.end_object();
}

// The member "decision" is this node's own, and "decisions" describes the plan it came from; the
// two names differ by one letter but hold different objects.
void write_json(Writer& out, const NodeDocument& document) {
  out.begin_object();
  out.key("schema_version").unsigned_integer(document.schema_version);
  out.key("id").string(document.id);
  out.key("name").string(document.name);
  out.key("resource_type").string(document.resource_type);
  out.key("type_label").string(document.type_label);
  out.key("layer");
  text_or_null(out, document.layer);
  out.key("layer_source");
  text_or_null(out, document.layer_source);
  out.key("materialization");
  text_or_null(out, document.materialization);
  out.key("tags").string_array(document.tags);
  out.key("description");
  text_or_null(out, document.description);
  out.key("relation");
  text_or_null(out, document.relation);
  // Adds its members straight into the node object and not under a key of their own, so no other
  // member written here may share a name with them.
  nuv_sdk::contracts::relation_link::write_json_members(out, document.relation_link);
  out.key("file");
  text_or_null(out, document.file);
  out.key("decision");
  write_json(out, document.decision);
  out.key("decisions");
  write_json(out, document.decisions);
  out.key("last_build");
  write_build(out, document.last_build);
  out.key("lineage").string(to_string(document.lineage));
  out.key("lineage_notes").string_array(document.lineage_notes);
  out.key("columns").begin_array();
  for (const ColumnView& column : document.columns) write_column(out, column);
  out.end_array();
  // These are link objects with id, name and href, whereas a column's upstream holds plain texts.
  out.key("upstream").begin_array();
  for (const NodeLink& link : document.upstream) write_link(out, link);
  out.end_array();
  out.key("downstream").begin_array();
  for (const NodeLink& link : document.downstream) write_link(out, link);
  out.end_array();
  // The object is written even when there is no code; language and raw are then null inside it.
  out.key("code").begin_object();
  out.key("language");
  text_or_null(out, document.code.language);
  out.key("raw");
  text_or_null(out, document.code.raw);
  out.end_object();
  out.key("tests").begin_array();
  for (const TestView& test : document.tests) write_test(out, test);
  out.end_array();
  out.key("checks_passed");
  // Null unless the document has a passed check. The flag inside tells whether the checks changed
  // since that run, so the run id alone isn't the whole answer.
  if (document.checks_passed) {
    out.begin_object();
    out.key("run_id").string(document.checks_passed->run_id);
    out.key("at");
    nuv_core::state::write_json(out, document.checks_passed->at);
    out.key("checks_changed_since").boolean(document.checks_passed->checks_changed_since);
    out.end_object();
  } else {
    out.null();
  }
  out.key("links").begin_object();
  out.key("lineage").string(document.links.lineage);
  out.key("why").string(document.links.why);
  out.end_object();
  out.end_object();
}

std::string to_json(const CatalogDocument& document) {
  Writer out;
  // An estimate that spares the buffer repeated growth: 100 rows ask for 1024 + 100 * 400 = 41024.
  out.reserve(1024 + document.rows.size() * 400);
  write_json(out, document);
  return out.take();
}

std::string to_json(const NodeDocument& document) {
  Writer out;
  // Grows with the columns only, so 10 columns ask for 2048 + 2560 = 4608; the raw code's length
  // isn't counted.
  out.reserve(2048 + document.columns.size() * 256);
  write_json(out, document);
  return out.take();
}

}  // namespace nuv_web::catalog
