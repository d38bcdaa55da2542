/*
 * Checks the two tree walks that work on parsed statements: listing the relations a statement
 * names, and copying a statement with some nodes replaced. Results are compared through print_sql,
 * so the expected values are SQL text rather than node structures.
 */
#include <nuv_provider_sqlparser/sql/parser.hpp>
#include <nuv_provider_sqlparser/sql/printer.hpp>
#include <nuv_provider_sqlparser/sql/visit.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nuv_provider_sqlparser::sql {
namespace {

// Gives the relation names in the order they are visited, repeats included.
std::vector<std::string> relations_of(std::string_view text, ParserDialect dialect = ParserDialect::Generic) {
  auto tree = parse_statements(text, dialect);
  EXPECT_TRUE(tree.has_value()) << text;
  std::vector<std::string> names;
  // A fatal gtest assertion can't be used in a function that returns a value, so the failure is
  // recorded above and an empty list returned here.
  if (!tree) return names;
  visit_relations(*tree->statements().front(), [&](const Node& name) { names.push_back(print_sql(name)); });
  return names;
}

TEST(VisitRelations, FindsEveryNamedTableAtAnyDepth) {
  struct Case {
    std::string_view sql;
    std::vector<std::string> want;
  };
  // The wanted order is that of the text, also across subqueries. A use of a CTE counts as a
  // relation, so the first row gives "a" from the body and then "c". A table function such as f(1)
  // is listed by name, but unnest is not.
  const Case cases[] = {
      {"with c as (select * from a) select * from c", {"a", "c"}},
      {"select (select max(x) from s1) from t where y in (select y from s2) and exists (select 1 from s3)", {"s1", "t", "s2", "s3"}},
      {"select * from (select * from (select * from deep.t) d1) d2", {"deep.t"}},
      {"select * from a join (b join c on b.id = c.id) on a.id = b.id, lateral (select * from d) e", {"a", "b", "c", "d"}},
      {"select * from a union all (select * from b) except select * from c", {"a", "b", "c"}},
      {"select * from src pivot (sum(v) for k in ('x')) p", {"src"}},
      {"select * from src unpivot (v for k in (a, b)) u join other o on true", {"src", "other"}},
      {"select * from unnest(x) cross join f(1) as g", {"f"}},
      // DISTINCT ON and TOP come before the items in the text, though not among the slots
      {"select distinct on ((select k from a)) (select v from b) from c", {"a", "b", "c"}},
      {"select top ((select n from a)) (select v from b) from c", {"a", "b", "c"}},
      {"select 1", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(relations_of(c.sql), c.want) << c.sql;
}

TEST(RewriteCopy, ReplacesNodesAndLeavesTheOriginal) {
  auto tree = parse_statements("select upper(x.name), x.id + 1 from db.t as x where x.id > 0", ParserDialect::Postgres);
  ASSERT_TRUE(tree.has_value());
  const Node& statement = *tree->statements().front();
  // Owns the copy and the replacement nodes, apart from the parsed tree.
  Arena arena;
  Node* copy = rewrite_copy(arena, statement, [](Arena& into, const Node& node) -> Node* {
    // Returning nullptr keeps a node but still descends into it, which is how x.name inside
    // upper(...) is reached.
    if (node.kind != Kind::CompoundIdentifier) return nullptr;
    // Takes the last part of the name: x.id has two parts, so at(1) gives "id" and the new name is
    // "db.t.id", a single quoted identifier.
    return make_identifier(into, "db.t." + std::string(node.at(node.count() - 1)->text()), '"');
  });
  EXPECT_EQ(print_sql(*copy), "SELECT upper(\"db.t.name\"), \"db.t.id\" + 1 FROM db.t AS x WHERE \"db.t.id\" > 0");
  // Printed after the rewrite, to show that the replacements did not reach the source tree.
  EXPECT_EQ(print_sql(statement), "SELECT upper(x.name), x.id + 1 FROM db.t AS x WHERE x.id > 0");
}

}  // namespace
}  // namespace nuv_provider_sqlparser::sql
