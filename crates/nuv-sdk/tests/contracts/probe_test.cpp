/*
 * Checks that a probe request needs at least one statement and that a name passes as an identifier
 * only in a narrow form. Both calls return std::expected, so a refusal is checked by its text.
 */
#include <nuv_sdk/contracts/probe.hpp>

#include <gtest/gtest.h>

namespace nuv_sdk::contracts::probe {
namespace {

TEST(ProbeRequest, NeedsAStatement) {
  // The same target is accepted below, so the empty list alone causes this refusal.
  std::expected<ProbeRequest, InvalidProbe> empty = ProbeRequest::make({{"table"}, "delta"}, {});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(to_string(empty.error()), "invalid relation probe: there is no statement to run");
  std::expected<ProbeRequest, InvalidProbe> request =
      ProbeRequest::make({{"table"}, "delta"}, {{"DESCRIBE DETAIL {relation}", {"format", "id"}}});
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->statements().size(), 1u);
  EXPECT_EQ(request->target().format, "delta");
}

TEST(ProbeIdentifier, AcceptsOnlyPlainIdentifiers) {
  struct IdentifierCase {
    std::string_view text;
    bool plain;
  };
  // A digit may follow the first character but can't be it: `_a1` passes and `1abc` doesn't. The
  // bytes of `é` don't count as letters.
  const IdentifierCase cases[] = {{"", false},     {"1abc", false}, {"a-b", false}, {"a b", false},
                                  {"_a1", true},   {"Table", true}, {"x", true},   {"caf\xc3\xa9", false}};
  for (const IdentifierCase& c : cases) {
    SCOPED_TRACE(c.text);
    std::expected<std::string, InvalidProbe> result = identifier("column", c.text);
    EXPECT_EQ(result.has_value(), c.plain);
    if (!c.plain) {
      EXPECT_EQ(result.error().message,
                "column `" + std::string(c.text) + "` isn't a plain identifier (letters, digits and `_`)");
    }
  }
}

}  // namespace
}  // namespace nuv_sdk::contracts::probe
