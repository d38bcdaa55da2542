/*
 * Tests which dbt nodes a selection path reaches, first for one fqn through `fqn_matches`, then
 * for a set of candidates through `CandidateIndex`. The index is held to fixed answers, and a
 * plain scan built on `fqn_matches` must give those same answers, so the two ways of deciding
 * cannot drift apart unnoticed.
 */
#include <nuv_provider_dbt/selection/candidates.hpp>

#include <gtest/gtest.h>

namespace nuv_provider_dbt::selection {
namespace {

struct FqnCase {
  std::vector<std::string> fqn;
  bool versioned;
  std::string_view path;
  bool matches;
};

// A path matches by the last part alone or by leading parts, and parts with dots are split:
// {"shop", "a.b", "c"} is reached by "shop.a.b". A path longer than the fqn fails. For versioned
// nodes the name before the version also counts, with or without the version joined by "_". The
// one-part versioned fqn matches even an unrelated path.
const FqnCase k_fqn_cases[] = {
    {{"shop", "marts", "orders"}, false, "orders", true},
    {{"shop", "marts", "orders"}, false, "shop.marts", true},
    {{"shop", "marts", "orders"}, false, "shop.staging", false},
    {{"shop", "marts", "orders"}, false, "shop.marts.orders.x", false},
    {{"shop", "a.b", "c"}, false, "shop.a.b", true},
    {{"shop", "orders", "v2"}, true, "orders", true},
    {{"shop", "orders", "v2"}, true, "marts.orders.v2", true},  // last two parts joined
    {{"shop", "orders", "v2"}, true, "shop.staging", false},
    {{"shop", "orders", "v2"}, true, "orders_v2", true},
    {{"v1"}, true, "anything", true},
};

TEST(FqnMatches, DbtFqnRules) {
  for (const FqnCase& c : k_fqn_cases) {
    SCOPED_TRACE(std::string(c.path));
    EXPECT_EQ(fqn_matches(c.fqn, c.versioned, c.path), c.matches);
  }
}

TEST(AlsoSelected, IndexFindsWhatAScanFinds) {
  // Candidates hold pointers to these lists, so the lists must outlive them.
  const std::vector<std::string> empty;
  const std::vector<std::string> orders = {"shop", "marts", "orders"};
  const std::vector<std::string> other_orders = {"pkg", "orders"};
  const std::vector<std::string> staged = {"shop", "staging", "stg_orders"};
  const std::vector<std::string> versioned = {"shop", "orders", "v2"};
  const std::vector<SelectionCandidate> candidates = {
      {"model.shop.orders", "model", &orders, false},      {"model.pkg.orders", "model", &other_orders, false},
      {"model.shop.stg_orders", "model", &staged, false},  {"seed.shop.orders", "seed", &orders, false},
      {"model.shop.nofqn", "model", &empty, false},        {"model.shop.orders_v2", "model", &versioned, true},
  };
  CandidateIndex index(candidates);
  struct Case {
    std::string_view kind;
    std::string_view path;
    std::vector<std::string_view> ids;
  };
  // Ids are expected in candidate order. `model.shop.nofqn` appears for each model path, since an
  // empty fqn cannot rule a node out.
  const Case cases[] = {
      {"model", "orders", {"model.shop.orders", "model.pkg.orders", "model.shop.nofqn", "model.shop.orders_v2"}},
      {"model", "marts.orders", {"model.shop.orders", "model.shop.nofqn"}},  // the fqn without its package
      {"model", "shop.staging", {"model.shop.stg_orders", "model.shop.nofqn"}},
      {"seed", "orders", {"seed.shop.orders"}},
      {"test", "orders", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path));
    EXPECT_EQ(index.also_selected(c.kind, c.path), c.ids);
    // The same as testing every candidate of the kind.
    std::vector<std::string_view> scanned;
    for (const SelectionCandidate& candidate : candidates) {
      if (candidate.kind != c.kind) continue;
      // Three ways to be reached: no fqn, a match on the full fqn, or a match without its first
      // part. "marts.orders" fails against {"shop", "marts", "orders"} but matches {"marts",
      // "orders"}. The size test keeps a one-part fqn from being cut to nothing.
      const bool reached = candidate.fqn->empty() || fqn_matches(*candidate.fqn, candidate.versioned, c.path) ||
                           (candidate.fqn->size() > 1 &&
                            fqn_matches(std::vector<std::string>(candidate.fqn->begin() + 1, candidate.fqn->end()),
                                        candidate.versioned, c.path));
      if (reached) scanned.push_back(candidate.unique_id);
    }
    EXPECT_EQ(scanned, c.ids);
  }
}

}  // namespace
}  // namespace nuv_provider_dbt::selection
