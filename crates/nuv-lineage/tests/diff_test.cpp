/*
 * Compares two lineages of the relation m.x and checks which changes its readers would see. The
 * tests build both sides with outputs(), which controls names, order and digests, and hand them to
 * diff(). The result is either one change to the rows as a whole or a sorted list of changes to
 * single columns.
 */
#include <nuv_lineage/diff/diff.hpp>

#include "lineage_fixtures.hpp"

#include <gtest/gtest.h>

namespace nuv_lineage::diff {
namespace {

using namespace lineage_test;

// Outputs by name with their digests ("" digests are "d:" + name), behind one row digest.
QueryLineage outputs(std::vector<std::pair<std::string, std::string>> columns, std::string row_digest = "rows") {
  std::vector<OutputColumn> list;
  for (auto& [name, digest] : columns) list.push_back(out(name, {}, digest.empty() ? std::nullopt : std::optional(digest)));
  return query(std::move(list), {}, {}, std::move(row_digest));
}

// Puts the column on m.x, the relation passed to diff() below, since the changes name the model's
// own output.
Change column(std::string name, ColumnChangeKind kind) { return ColumnChange{col("m.x", std::move(name)), kind}; }

const Change k_rows = RowsChange{rel("m.x")};

struct DiffCase {
  std::string_view name;
  // An absent base reaches diff() as a null pointer, and the expected answer is a rows change.
  std::optional<QueryLineage> base;
  QueryLineage current;
  std::vector<Change> expected;
};

TEST(LineageDiff, ChangesForTheModelsReaders) {
  QueryLineage opaque_base = outputs({{"a", ""}});
  // Both sides of the opaque case are this same value, so equal content does not count as
  // unchanged once the lineage is opaque.
  opaque_base.opaque = true;
  // A rows change stands alone: with another row digest, the new digest of column a is not
  // reported as well. Order is judged relative to the columns both sides share, so removing b from
  // a, b, c leaves c unreported although it moves up. A column that both moves and gets a new
  // digest, like b in the swap with a changed expression, appears once as Modified.
  const DiffCase cases[] = {
      {"equal lineages", outputs({{"a", ""}, {"b", ""}}), outputs({{"a", ""}, {"b", ""}}), {}},
      {"no base lineage", std::nullopt, outputs({{"a", ""}}), {k_rows}},
      {"another row digest, whatever the columns", outputs({{"a", "1"}}), outputs({{"a", "2"}}, "other rows"), {k_rows}},
      {"either side opaque", opaque_base, opaque_base, {k_rows}},
      {"a repeated output name", outputs({{"a", ""}}), outputs({{"a", ""}, {"a", ""}}), {k_rows}},
      {"swapped columns", outputs({{"a", ""}, {"b", ""}, {"c", ""}}), outputs({{"b", ""}, {"a", ""}, {"c", ""}}),
       {column("a", ColumnChangeKind::Modified), column("b", ColumnChangeKind::Modified)}},
      {"appended at the end", outputs({{"a", ""}}), outputs({{"a", ""}, {"b", ""}}), {column("b", ColumnChangeKind::Added)}},
      {"removed from the middle", outputs({{"a", ""}, {"b", ""}, {"c", ""}}), outputs({{"a", ""}, {"c", ""}}),
       {column("b", ColumnChangeKind::Removed)}},
      {"renamed with the same expression", outputs({{"y", "same"}}), outputs({{"x", "same"}}),
       {column("x", ColumnChangeKind::Added), column("y", ColumnChangeKind::Removed)}},
      {"swapped with one expression changed, each once", outputs({{"a", ""}, {"b", ""}}), outputs({{"b", "new"}, {"a", ""}}),
       {column("a", ColumnChangeKind::Modified), column("b", ColumnChangeKind::Modified)}},
      {"sorted by name, then kind", outputs({{"b", ""}, {"a", ""}}), outputs({{"a", "changed"}, {"c", ""}}),
       {column("a", ColumnChangeKind::Modified), column("b", ColumnChangeKind::Removed), column("c", ColumnChangeKind::Added)}},
  };
  for (const DiffCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The vectors are compared element by element, so the order of the changes is checked along
    // with their content.
    EXPECT_EQ(diff(rel("m.x"), c.base ? &*c.base : nullptr, c.current), c.expected);
  }
}

}  // namespace
}  // namespace nuv_lineage::diff
