// The catalog query from the URL and back, the filter test, a row's facet values and the sort.

#include <nuv_web/catalog/catalog.hpp>

#include <nuv_core/text/case.hpp>
#include <nuv_core/text/white_space.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <variant>

namespace nuv_web::catalog {

namespace {

// Turns the pairs of a URL into a CatalogQuery and back, tests rows against that query and puts
// them in its order. from_pairs takes q, sort, desc and the facet keys of the table here and drops
// other names; to_pairs leaves out whatever is at its default. matches compares the chosen values
// with the words facet_values gives for a row, so the two must use the same spelling. Both sort
// overloads go through sorted_order, which makes one key per row and orders positions instead of
// rows. The remaining functions encode node ids for links and assemble a CatalogInput step by
// step.
constexpr std::array<FacetKey, 6> k_facet_keys{{{"type", "Resource type"},
                                                {"layer", "Layer"},
                                                {"materialized", "Materialization"},
                                                {"tag", "Tags"},
                                                {"decision", "Next-run decision"},
                                                {"lineage", "Lineage confidence"}}};

// The names from_pairs accepts as a sort. sort_key has a branch for each except "name", which is
// its fallback, so a name added here without a branch there would silently sort by name.
constexpr std::array<std::string_view, 7> k_sort_keys{"name",     "type",     "layer",     "materialized",
                                                      "lineage",  "decision", "last_built"};

// A linear scan is enough for a table this small. A key that fails here never becomes a filter in
// from_pairs.
bool is_facet_key(std::string_view key) {
  return std::any_of(k_facet_keys.begin(), k_facet_keys.end(), [&](const FacetKey& facet) { return facet.key == key; });
}

// Lower case, ASCII in place and the rest through the Unicode rules.
std::string lowered_text(std::string_view text) {
  // char may be signed, so without the cast a byte of 0x80 or more could look negative and pass as
  // ASCII. A single such byte sends the whole text down the Unicode path.
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) return nuv_core::text::lower_case(text);
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A row's sort key: a number, a text, or nothing.
using SortKey = std::variant<std::monostate, std::uint64_t, std::string_view>;

// A text key is a view into the row or into times, so both must outlive the keys. A missing layer,
// materialization or build gives the empty key, which sorted_order puts last. Lineage and decision
// sort by the numeric value of their enums, so reordering those enums changes the table's order.
SortKey sort_key(const CatalogRow& row, std::string_view sort, std::vector<std::string>& times, std::size_t index) {
  if (sort == "type") return std::string_view(row.type_label);
  if (sort == "layer") return row.layer ? SortKey(std::string_view(*row.layer)) : SortKey();
  if (sort == "materialized") return row.materialization ? SortKey(std::string_view(*row.materialization)) : SortKey();
  if (sort == "lineage") return static_cast<std::uint64_t>(row.lineage);
  if (sort == "decision") return static_cast<std::uint64_t>(row.decision.decision);
  if (sort == "last_built") {
    if (!row.last_build) return SortKey();
    // The text is made here and has no owner in the row, so it's kept in this row's own slot for
    // the key to point at. The caller sizes times before the first key: growing it later could
    // move the strings and leave earlier views dangling.
    times[index] = nuv_core::state::to_string(row.last_build->built_at);
    return std::string_view(times[index]);
  }
  return std::string_view(row.name);
}

// Numbers before texts; numbers by value, texts by bytes. Both present.
int compare_present(const SortKey& left, const SortKey& right) {
  // Index 1 is the number and index 2 the text. Equal indexes past this line are what let std::get
  // on the right side succeed without throwing.
  if (left.index() != right.index()) return left.index() < right.index() ? -1 : 1;
  if (const auto* number = std::get_if<std::uint64_t>(&left)) {
    const std::uint64_t other = std::get<std::uint64_t>(right);
    return *number < other ? -1 : (*number > other ? 1 : 0);
  }
  const int order = std::get<std::string_view>(left).compare(std::get<std::string_view>(right));
  return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

}  // namespace

std::span<const FacetKey> facet_keys() { return k_facet_keys; }
std::span<const std::string_view> sort_keys() { return k_sort_keys; }

// Repeated facet keys add up, while for sort and desc the last usable pair wins. For example
// type=model, type=seed, desc=1 gives two values under "type" and a descending order. Unknown
// names are ignored, so other parameters can share the URL.
CatalogQuery CatalogQuery::from_pairs(std::span<const std::pair<std::string, std::string>> pairs) {
  CatalogQuery query;
  for (const auto& [key, value] : pairs) {
    if (key == "q") {
      const std::string_view trimmed = nuv_core::text::trim_white_space(value);
      // A search of white space alone leaves the search unset, so it doesn't count as a filter.
      if (!trimmed.empty()) query.search = std::string(trimmed);
    } else if (key == "sort") {
      // An unlisted sort name leaves the earlier value in place, so the sort of a parsed query is
      // always one sort_key knows or the default.
      if (std::find(k_sort_keys.begin(), k_sort_keys.end(), value) != k_sort_keys.end()) query.sort = value;
    } else if (key == "desc") {
      query.descending = value == "true" || value == "1";
    } else if (is_facet_key(key) && !value.empty()) {
      // Values aren't checked against the ones that exist. One that fits no row stays in the query
      // and simply matches nothing.
      query.filters[key].insert(value);
    }
  }
  return query;
}

// Facets come out in the order of k_facet_keys, whatever order the URL had. A query with no
// filter, no search and the default sort gives no pairs at all, which catalog_link turns into the
// bare page link.
QueryPairs CatalogQuery::to_pairs() const {
  QueryPairs pairs;
  for (const FacetKey& facet : k_facet_keys) {
    const auto found = filters.find(facet.key);
    if (found == filters.end()) continue;
    for (const std::string& value : found->second) pairs.emplace_back(std::string(facet.key), value);
  }
  if (search) pairs.emplace_back("q", *search);
  if (sort != "name") pairs.emplace_back("sort", sort);
  if (descending) pairs.emplace_back("desc", "1");
  return pairs;
}

bool CatalogQuery::selected(std::string_view key, std::string_view value) const {
  const auto found = filters.find(key);
  return found != filters.end() && found->second.find(std::string(value)) != found->second.end();
}

// Values within one facet are alternatives, and different facets must all hold. With layer set to
// gold or silver and type set to model, a silver model passes and a silver seed doesn't. A row
// with no value for a filtered facet fails it, since any_of over nothing is false.
bool CatalogQuery::matches(const CatalogRow& row) const {
  for (const auto& [key, values] : filters) {
    if (values.empty()) continue;
    const std::vector<std::string> have = facet_values(row, key);
    const bool any = std::any_of(have.begin(), have.end(), [&](const std::string& value) { return values.contains(value); });
    if (!any) return false;
  }
  if (!search) return true;
  // Needle and text are lowered the same way, so the search ignores case. It is a plain substring
  // test, and a hit in either the name or the id is enough.
  const std::string needle = lowered_text(*search);
  return lowered_text(row.name).find(needle) != std::string::npos ||
         lowered_text(row.id).find(needle) != std::string::npos;
}

std::string_view to_string(LineageConfidence confidence) {
  switch (confidence) {
    case LineageConfidence::Parsed: return "parsed";
    case LineageConfidence::Inferred: return "inferred";
    case LineageConfidence::Observed: return "observed";
    case LineageConfidence::Unknown: return "unknown";
    case LineageConfidence::Opaque: return "opaque";
    case LineageConfidence::NotApplicable: break;
  }
  return "not_applicable";
}

// The page and the filters use "n/a" where to_string says "not_applicable". facet_values goes
// through this function, so a lineage filter in a URL has to carry "n/a" to match.
std::string_view facet_word(LineageConfidence confidence) {
  return confidence == LineageConfidence::NotApplicable ? std::string_view("n/a") : to_string(confidence);
}

LineageConfidence confidence_of(const nuv_lineage::exports::GraphNode* node) {
  if (node == nullptr) return LineageConfidence::NotApplicable;
  // Opaque is tested before the confidence, so it wins even when the node has a confidence too.
  if (node->opaque) return LineageConfidence::Opaque;
  if (!node->confidence) return LineageConfidence::NotApplicable;
  using nuv_sdk::contracts::sql_lineage::Confidence;
  switch (*node->confidence) {
    case Confidence::Exact: return LineageConfidence::Parsed;
    case Confidence::Inferred: return LineageConfidence::Inferred;
    case Confidence::Observed: return LineageConfidence::Observed;
    case Confidence::Unknown: break;
  }
  return LineageConfidence::Unknown;
}

// The words returned here are what matches looks up in the query's sets. Zero, one or, for tags,
// several values are possible, and an unknown key gives none.
std::vector<std::string> facet_values(const CatalogRow& row, std::string_view key) {
  if (key == "tag") return row.tags;
  if (key == "type") return {row.resource_type};
  if (key == "layer") return row.layer ? std::vector<std::string>{*row.layer} : std::vector<std::string>{};
  if (key == "materialized") {
    return row.materialization ? std::vector<std::string>{*row.materialization} : std::vector<std::string>{};
  }
  if (key == "decision") return {std::string(dashboard::to_string(row.decision.decision))};
  if (key == "lineage") return {std::string(facet_word(row.lineage))};
  return {};
}

namespace {

// The positions of the rows in their sorted order.
std::vector<std::size_t> sorted_order(std::span<const CatalogRow* const> rows, const CatalogQuery& query) {
  // Keys are made once per row; the rows are then ordered through an index.
  std::vector<std::string> times(rows.size());
  // Keys start out empty, and each is filled once before sorting, so the comparisons don't build
  // any text.
  std::vector<SortKey> keys(rows.size());
  for (std::size_t index = 0; index < rows.size(); ++index) keys[index] = sort_key(*rows[index], query.sort, times, index);
  std::vector<std::size_t> order(rows.size());
  for (std::size_t index = 0; index < order.size(); ++index) order[index] = index;
  const bool descending = query.descending;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const bool a_has = !std::holds_alternative<std::monostate>(keys[a]);
    const bool b_has = !std::holds_alternative<std::monostate>(keys[b]);
    // Presence is decided before the direction is looked at, so rows without a value end up last
    // both ways. Layers gold, none and bronze sort descending as gold, bronze, none.
    if (a_has != b_has) return a_has;
    if (a_has) {
      const int order_of = compare_present(keys[a], keys[b]);
      if (order_of != 0) return descending ? order_of > 0 : order_of < 0;
    }
    // Ties fall back to name and then id, ascending even when the query is descending. This keeps
    // the order independent of how the rows came in, as long as ids differ.
    if (rows[a]->name != rows[b]->name) return rows[a]->name < rows[b]->name;
    return rows[a]->id < rows[b]->id;
  });
  return order;
}

}  // namespace

void sort(std::vector<const CatalogRow*>& rows, const CatalogQuery& query) {
  std::vector<const CatalogRow*> sorted;
  sorted.reserve(rows.size());
  for (const std::size_t index : sorted_order(rows, query)) sorted.push_back(rows[index]);
  rows = std::move(sorted);
}

void sort(std::vector<CatalogRow>& rows, const CatalogQuery& query) {
  std::vector<const CatalogRow*> view;
  view.reserve(rows.size());
  for (const CatalogRow& row : rows) view.push_back(&row);
  // The order must be complete before any row is moved, because the sort reads the rows through
  // the pointers in view. Each position occurs once, so no row is moved from twice.
  const std::vector<std::size_t> order = sorted_order(view, query);
  std::vector<CatalogRow> sorted;
  sorted.reserve(rows.size());
  for (const std::size_t index : order) sorted.push_back(std::move(rows[index]));
  rows = std::move(sorted);
}

// Keeps the unreserved characters of a URL and writes every other byte as a percent sign and two
// hex digits, so "a/b" becomes "a%2Fb" and stays one path segment. Text outside ASCII is encoded
// byte by byte.
std::string encode_id(std::string_view id) {
  std::string out;
  out.reserve(id.size());
  for (const char c : id) {
    const auto byte = static_cast<unsigned char>(c);
    const bool kept = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                      byte == '-' || byte == '.' || byte == '_' || byte == '~';
    if (kept) {
      out.push_back(c);
    } else {
      out += fmt::format("%{:02X}", byte);
    }
  }
  return out;
}

std::string node_href(std::string_view id) { return "catalog/" + encode_id(id); }

// A language other than sql is put in front, so a python model reads "python model". A missing or
// empty language, or sql, gives the resource type alone.
std::string type_label(const CatalogNode& node) {
  if (node.language && !node.language->empty() && *node.language != "sql") {
    return fmt::format("{} {}", *node.language, node.resource_type);
  }
  return node.resource_type;
}

// ---- The input's builder steps ----

CatalogInput CatalogInput::make(std::vector<CatalogNode> nodes) {
  CatalogInput input;
  // Fixes the node order by id, which is also the order of the base's rows before a sort. Nodes
  // with equal ids keep the order they were given in.
  std::stable_sort(nodes.begin(), nodes.end(), [](const CatalogNode& a, const CatalogNode& b) { return a.id < b.id; });
  input.nodes = std::move(nodes);
  return input;
}

// This step and the ones after it work on an rvalue and move the whole input on, so they chain
// from make without copying the nodes. The object a step was called on is left moved-from.
CatalogInput CatalogInput::with_names(TextMap display_names) && {
  names = std::move(display_names);
  return std::move(*this);
}

CatalogInput CatalogInput::with_last_builds(LastBuilds builds) && {
  last_builds = std::move(builds);
  return std::move(*this);
}

CatalogInput CatalogInput::with_warehouse_as_of(std::optional<std::string> text) && {
  warehouse_as_of = std::move(text);
  return std::move(*this);
}

CatalogInput CatalogInput::with_layer_note(std::optional<std::string> note) && {
  layer_note = std::move(note);
  return std::move(*this);
}

}  // namespace nuv_web::catalog
