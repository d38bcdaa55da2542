// Long operator chains and set operations are one node whose operators are kept once when they
// are all the same. The rows below hold what the parser printed and what the walk digested for
// each shape before the chains were stored that way (the print as its SHA-256, the first output's
// expression digest, the row digest, or the one diagnostic of an opaque result): the compact
// form must print, digest, place errors and meet the nesting limit exactly as the full one did.

#include "analyze/lineage_text.hpp"

#include <nuv_provider_sqlparser/analyze.hpp>
#include <nuv_provider_sqlparser/sql/printer.hpp>

#include <nuv_core/state/digest.hpp>

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace nuv_provider_sqlparser::testing_support {
namespace {

// items[0] ops[0] items[1] ops[1] ... with the operators taken in turn.
std::string join(const std::vector<std::string>& items, std::initializer_list<std::string> ops) {
  // An initializer list has no subscript, so the operators are copied into a vector that can be
  // indexed. Both arguments must be non-empty: `front()` needs a first item, and the remainder
  // below divides by the number of operators.
  const std::vector<std::string> cycle(ops);
  std::string out = items.front();
  // The operator before item `index` is number `index - 1` of the cycle, so five names with `+`
  // and `-` give `c0 + c1 - c2 + c3 - c4`. No parentheses are added: in a mix such as `and`/`or`
  // or `+`/`-`/`*`, the parser's precedence decides which items share a chain.
  for (std::size_t index = 1; index < items.size(); ++index) out += " " + cycle[(index - 1) % cycle.size()] + " " + items[index];
  return out;
}

// `names(3)` gives c0, c1, c2. The operands are all different, so a lost or swapped one changes
// the printed text.
std::vector<std::string> names(std::size_t count) {
  std::vector<std::string> out;
  for (std::size_t index = 0; index < count; ++index) out.push_back("c" + std::to_string(index));
  return out;
}

std::vector<std::string> numbers(std::size_t count) {
  std::vector<std::string> out;
  for (std::size_t index = 0; index < count; ++index) out.push_back(std::to_string(index));
  return out;
}

// Each item is a comparison such as `c7 = 7`, which lets `and` and `or` join them into a long
// WHERE condition.
std::vector<std::string> equalities(std::size_t count) {
  std::vector<std::string> out;
  for (std::size_t index = 0; index < count; ++index) out.push_back("c" + std::to_string(index) + " = " + std::to_string(index));
  return out;
}

// Every branch names its one column `v` and reads a different source column, so the set operation
// has a single output while its branches stay distinguishable.
std::vector<std::string> branches(std::size_t count) {
  std::vector<std::string> out;
  for (std::size_t index = 0; index < count; ++index) out.push_back("select c" + std::to_string(index) + " as v from t");
  return out;
}

// `resize` keeps the leading column and fills up with the literal, so three terms are `a`, `'x'`,
// `'x'`: one column reference however long the chain is.
std::vector<std::string> concat_terms(std::size_t count) {
  std::vector<std::string> out{"a"};
  out.resize(count, "'x'");
  return out;
}

// A row is either a success, with the print hash and both digests set and no diagnostic, or a
// failure, with only the diagnostic set. The test picks its checks by which of these strings are
// empty.
struct ChainCase {
  std::string dialect;
  std::string sql;
  std::string print_sha;  // empty when the text does not parse
  std::string expression_digest;
  std::string row_digest;
  std::string diagnostic;  // the opaque result's one diagnostic
};

TEST(ChainShapes, PrintDigestsErrorsAndNestingAsBefore) {
  // Error columns count from 1 and point at the token that could not follow. In `select a + b +
  // from t` that is `from`, at 16. With 100 names it is 598: 7 characters for `select `, 290 for
  // the names, 297 for the 99 operators with their spaces and 3 for the last ` + `, then `from`.
  // The last two rows bracket the nesting limit: 60 parentheses around 5 names fail, while 48
  // around 300 names pass, so chain length must not count as depth.
  const std::vector<ChainCase> cases{
    {"generic", "select a + b + c as v from t",
     "8fd40d089444c8ef0fe573210e7b437e263d55fadcc8f7a463851bfb5837ae59",
     "b6d0163ba07ae7887a08769cc5b627e87455b17e5cea2a7a5b5fe86efe770cf9",
     "4b93399caa5f78ebf5cccc7bb24b2f3d189c7601e88bdd54b07713ec90ab111d",
     ""},
    {"generic", "select a + b - c + d as v from t",
     "f8cd08c112e313b6490b03aff01876711a210be897d85824c5addd4cf6bcdd71",
     "6127119af4de22a52a88297ca71e51c5f4fffd49f70f1ed0e78df82cd26f2e8a",
     "4b93399caa5f78ebf5cccc7bb24b2f3d189c7601e88bdd54b07713ec90ab111d",
     ""},
    {"generic", "select " + join(names(200), {"+"}) + " as v from t",
     "37f2aab5a9ac6ee4e09f0fdc03f3fe41febb14d0eaff2d628d3a80983f3e50b4",
     "06f6b894763558174603e5329ac44af3b1e73e6db57ba294723d152af9aec9a8",
     "4b93399caa5f78ebf5cccc7bb24b2f3d189c7601e88bdd54b07713ec90ab111d",
     ""},
    {"generic", "select " + join(names(200), {"+", "-"}) + " as v from t",
     "5da5cd42778db09c861243ff0511fd39f6364f2ad49bc735efd6e080d9963426",
     "25c04d145af0082381e3ffb77dc7f8b4239794a5b82fd912385bae2d8a0133c1",
     "4b93399caa5f78ebf5cccc7bb24b2f3d189c7601e88bdd54b07713ec90ab111d",
     ""},
    {"postgres", "select a from t where " + join(equalities(100), {"and"}),
     "b6d4b281876a6b5033c0646ba5089a9ef795efabcbd082995f959c7c1079a102",
     "b079c57d8cb3cfa7ed8fac33778a98c91d4b3c59f9ebb177a97eb79129baf30c",
     "111c3de376cad9016a877721d19cc183be5ad49c12e97003fcd41bb1b62ece0f",
     ""},
    {"postgres", "select a from t where " + join(equalities(100), {"and", "or"}),
     "88dbb0910d307abe61e64c29c0b7b78bdb46e94f3e4ce45120ee9d0870cac6e6",
     "b079c57d8cb3cfa7ed8fac33778a98c91d4b3c59f9ebb177a97eb79129baf30c",
     "a3f1d02c9a22804bd0c5d719786c2a65d1c358d84ea4b3f1ee7bbf747f587c2a",
     ""},
    {"generic", join(branches(100), {"union all"}),
     "a4b14dc8bac620512a3a0d1f07c86e29ef922f615c533f42a3472efabd0a2cf9",
     "3e23291e2e776fec309352dcc5d503ac094e29b4c7036966d19c1f8f4cc3c9ac",
     "0542d5f66f9ae17e1c12f4b8bced2c3aeb66ccefc314afa0e23ce2502aeb07e1",
     ""},
    {"generic", join(branches(100), {"union all", "union"}),
     "a306c983ce9e25e062d84d4469cfb76fe6448f684f743e91e94cc551418d3ad1",
     "3e23291e2e776fec309352dcc5d503ac094e29b4c7036966d19c1f8f4cc3c9ac",
     "afdca5f62448e1458f3e22ed057ed454903ab4bbcd62a67a9b52c67c122fcba9",
     ""},
    {"duckdb", "select " + join(std::vector<std::string>(100, "1"), {"+"}) + " as v",
     "93e2164a8e0748b9685d0b68bf88d65ab476f6bbb7cdbf59f54017de30608b53",
     "5e98dd1535363e698785f3004dd52d8b3c86f0aed3f9f9535d41613dbf83fbd2",
     "c772b3a33e0f731aa344ed5578e4b18508792c62b709548bdb364a592ec8301e",
     ""},
    {"duckdb", "select " + join(numbers(100), {"+", "-", "*"}) + " as v",
     "09c09a2654d296da08fca80de8dfb717069db9bbaadc709fc80a360c5be535a9",
     "7845e22eac11e0850e03bdf650e90635feb1fef4d03b9095c9d23e49b896d03f",
     "c772b3a33e0f731aa344ed5578e4b18508792c62b709548bdb364a592ec8301e",
     ""},
    {"snowflake", "select " + join(concat_terms(100), {"||"}) + " as v from t",
     "f68f566e93cb3e76eb7dc7c7678e94b6af2bbf0fd945a5aa71bce274895fb87d",
     "d103cac66cd7df95b69b34c6dd528c1543cb91c2503706c8680153a1097b96f6",
     "ccc54b15780724bab059029dfcbc01df26b21307ba023c3e2d8fea2604d725df",
     ""},
    {"generic", "select " + join(names(100), {"*"}) + " from t",
     "7abbf8f328cc9102b1c205bca2171f1b0f0f988f9f93668d0995610a93eed60a",
     "bea5ab4f66c92881e934c14f3d67a62a3a4a299ead8cad4f7be868e2be8d500f",
     "4b93399caa5f78ebf5cccc7bb24b2f3d189c7601e88bdd54b07713ec90ab111d",
     ""},
    {"generic", "select a + b + from t",
     "",
     "",
     "",
     "SQL did not parse (at line: 1, column: 16)"},
    {"generic", "select " + join(names(100), {"+"}) + " + from t",
     "",
     "",
     "",
     "SQL did not parse (at line: 1, column: 598)"},
    {"generic", "select " + std::string(60, '(') + join(names(5), {"+"}) + std::string(60, ')') + " as v from t",
     "",
     "",
     "",
     "SQL did not parse"},
    {"generic", "select " + std::string(48, '(') + join(names(300), {"and"}) + std::string(48, ')') + " as v from t",
     "0557a651d0d50a70e27da7de89d3d0793d311bdf971265624ea6626bc94b979f",
     "6a1d10e3432ff85548562003372edbd000cd975b8f243cda96c8510eec637018",
     "4b93399caa5f78ebf5cccc7bb24b2f3d189c7601e88bdd54b07713ec90ab111d",
     ""},
  };
  for (const ChainCase& row : cases) {
    // Generated queries run to thousands of characters, so the trace shows just their start.
    SCOPED_TRACE(row.sql.substr(0, 120));
    const auto dialect = dialect::SqlDialect::from_name(row.dialect);
    // A failed ASSERT leaves the whole test, so the rows after it are not checked; a failed EXPECT
    // lets the loop go on.
    ASSERT_TRUE(dialect);
    auto tree = analyze::parse_statements(row.sql, *dialect);
    if (row.print_sha.empty()) {
      EXPECT_FALSE(tree);
    } else {
      ASSERT_TRUE(tree) << tree.error().message;
      // Only a hash is compared, so a one-character change in the print fails here without showing
      // where the texts differ.
      EXPECT_EQ(nuv_core::state::sha256_hex(sql::print_sql(*tree->statements().front())), row.print_sha);
    }
    // No table schema is passed, so these results rest on the SQL and the dialect alone.
    const QueryLineage lineage = analyze_sql(row.sql, {}, *dialect);
    if (!row.diagnostic.empty()) {
      ASSERT_EQ(lineage.diagnostics.size(), 1u);
      EXPECT_EQ(lineage.diagnostics.front(), row.diagnostic);
      EXPECT_TRUE(lineage.opaque);
      // A failed row has no digests to compare, and the checks below require a result that is not
      // opaque.
      continue;
    }
    // The message is built only if the assertion fails, so `front()` is not called on the empty
    // diagnostics of a traced query.
    ASSERT_FALSE(lineage.opaque) << lineage.diagnostics.front();
    ASSERT_FALSE(lineage.outputs.empty());
    // Both digests are needed to notice a changed operator. Swapping operators in the select list
    // moves the expression digest and leaves the row digest alone; in WHERE or between set
    // branches it is the other way round.
    EXPECT_EQ(lineage.outputs.front().expression_digest, row.expression_digest);
    EXPECT_EQ(lineage.row_digest, row.row_digest);
  }
}

// A chain of one operator keeps it once, whatever its length; a mixed chain keeps each.
TEST(ChainShapes, OneOperatorIsKeptOnce) {
  // 1000 names make 999 operators, numbered 0 to 998; the second item's five names make four.
  auto tree = analyze::parse_statements("select " + join(names(1000), {"+"}) + ", " + join(names(5), {"+", "-"}) + " from t",
                                        dialect::SqlDialect::Generic);
  ASSERT_TRUE(tree);
  const sql::Node& items = *sql::query_body(*tree->statements().front())->at(sql::k_select_items);
  const sql::Node& uniform = *items.at(0);  // an item without an alias is its expression
  ASSERT_EQ(uniform.kind, sql::Kind::BinaryOp);
  EXPECT_EQ(uniform.count(), 1000u);
  EXPECT_EQ(uniform.op_count(), 1u);
  // 998 is the chain's last operator although one is stored, so the accessor has to answer for
  // every position in the chain.
  EXPECT_EQ(sql::chain_op(uniform, 998), "+");
  const sql::Node& mixed = *items.at(1);
  EXPECT_EQ(mixed.op_count(), 4u);
  // Position 1 holds the first `-` of `+ - + -`, so returning the first operator for every
  // position would fail here.
  EXPECT_EQ(sql::chain_op(mixed, 1), "-");

  auto unions = analyze::parse_statements(join(branches(500), {"union all"}), dialect::SqlDialect::Generic);
  ASSERT_TRUE(unions);
  const sql::Node& set = *sql::query_body(*unions->statements().front());
  ASSERT_EQ(set.kind, sql::Kind::SetOperation);
  EXPECT_EQ(set.count(), 500u);
  EXPECT_EQ(set.op_count(), 1u);
  // The single kept `union all` is read back in two parts, operator and quantifier, both in upper
  // case though the query wrote them in lower case. Position 300 lies within the 499 operators but
  // far beyond the one stored.
  EXPECT_EQ(sql::set_operator(set, 300), "UNION");
  EXPECT_EQ(sql::set_quantifier(set, 300), "ALL");
}

}  // namespace
}  // namespace nuv_provider_sqlparser::testing_support
