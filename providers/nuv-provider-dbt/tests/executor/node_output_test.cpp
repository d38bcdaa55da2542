// What dbt said of the failing nodes while its output was captured.

#include <nuv_provider_dbt/executor/node_output.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nuv_provider_dbt::executor {
namespace {

using events::DbtLine;
using events::LogLevel;
using Lines = std::vector<std::string>;

// The time is left empty, since what is kept depends only on the text, the node and the level.
DbtLine said(std::string text, std::optional<std::string> node, LogLevel level) {
  return DbtLine{std::move(text), std::nullopt, std::move(node), level};
}

// Two nodes go through the same start lines, but only orders gets an error. Recording for a node
// begins with its first Error line, so its earlier START line is absent and stg, which never goes
// above Warn, has no entry at all.
TEST(NodeOutput, KeepsEachNodeFromItsFirstError) {
  NodeOutput output;
  const std::optional<std::string> orders = "model.shop.orders";
  const std::optional<std::string> stg = "model.shop.stg";
  output.add(said("1 of 2 START sql table model main.orders ... [RUN]", orders, LogLevel::Info));
  output.add(said("2 of 2 START sql view model main.stg ... [RUN]", stg, LogLevel::Info));
  output.add(said("2 of 2 OK created sql view model main.stg ... [OK in 0.01s]", stg, LogLevel::Info));
  output.add(said("Unused configuration paths", std::nullopt, LogLevel::Warn));
  output.add(said("a warning of stg", stg, LogLevel::Warn));
  output.add(said("1 of 2 ERROR creating sql table model main.orders ... [ERROR in 0.02s]", orders, LogLevel::Error));
  output.add(said("Finished running 2 models", std::nullopt, LogLevel::Info));
  // One message can hold several lines. It is split at the line feeds, each piece loses its
  // indentation, the blank piece is left out, and the quoted 'raw' comes back as [value removed].
  output.add(
      said("  Database Error in model orders (models/orders.sql)\n  relation 'raw' does not exist\n\n"
           "  compiled code at target/run/shop/models/orders.sql",
           orders, LogLevel::Error));
  // An Info line is kept here because orders has already failed. The tab becomes a space and the
  // terminal colour sequence disappears.
  output.add(said("after the error\twith a tab\x1b[31m", orders, LogLevel::Info));
  // Neither an absent node id nor an empty one gives the line an owner, so both are ignored even
  // at Error level.
  output.add(said("an error without a node", std::nullopt, LogLevel::Error));
  output.add(said("an error of an empty id", std::string(), LogLevel::Error));

  const NodeLines* kept = output.find("model.shop.orders");
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->lines,
            (Lines{"1 of 2 ERROR creating sql table model main.orders ... [ERROR in 0.02s]",
                   "Database Error in model orders (models/orders.sql)", "relation [value removed] does not exist",
                   "compiled code at target/run/shop/models/orders.sql", "after the error with a tab"}));
  // The blank piece inside the database error doesn't count as dropped.
  EXPECT_EQ(kept->dropped, 0U);
  EXPECT_EQ(output.find("model.shop.stg"), nullptr) << "a node that only warned";
  EXPECT_EQ(output.find(""), nullptr);

  // Clearing forgets the failed nodes as well as their lines.
  output.clear();
  EXPECT_EQ(output.find("model.shop.orders"), nullptr);
}

TEST(NodeOutput, Bounds) {
  NodeOutput output;
  const std::string node = "model.p.long";
  // This is 50 characters over the width. The expected result is one character short of the width
  // plus an ellipsis, so the mark takes the last place within the limit.
  output.add(said(std::string(k_node_output_width + 50, 'x'), node, LogLevel::Error));
  std::string many;
  // Each numbered line is followed by a blank one, which must use up neither a place nor the
  // dropped count.
  for (std::size_t line = 1; line <= k_node_output_lines + 4; ++line) many += "line " + std::to_string(line) + "\n\n";
  output.add(said(many, node, LogLevel::Info));
  const NodeLines* kept = output.find(node);
  ASSERT_NE(kept, nullptr);
  ASSERT_EQ(kept->lines.size(), k_node_output_lines);
  EXPECT_EQ(kept->lines[0], std::string(k_node_output_width - 1, 'x') + "\u2026");
  // The long line holds the first place, so the numbered lines fill the rest and end at the limit
  // minus one. With the long line, limit + 5 lines were offered, hence 5 dropped.
  EXPECT_EQ(kept->lines.back(), "line " + std::to_string(k_node_output_lines - 1));
  EXPECT_EQ(kept->dropped, 5U) << "blank lines aren't counted";

  // Counting starts at 1 because model.p.long already takes one of the node places; the loop fills
  // the others exactly.
  for (std::size_t at = 1; at < k_node_output_nodes; ++at) {
    output.add(said("failed", "model.p.n" + std::to_string(at), LogLevel::Error));
  }
  output.add(said("failed", std::string("model.p.one_too_many"), LogLevel::Error));
  EXPECT_EQ(output.find("model.p.one_too_many"), nullptr);
  ASSERT_NE(output.find("model.p.n999"), nullptr);
  // A full table refuses new nodes but still accepts lines for known ones. This node's lines are
  // full too, so the only trace is the dropped count going from 5 to 6.
  output.add(said("still kept", node, LogLevel::Error));
  EXPECT_EQ(output.find(node)->dropped, 6U);
}

}  // namespace
}  // namespace nuv_provider_dbt::executor
