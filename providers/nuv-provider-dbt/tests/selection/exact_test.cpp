/*
 * Checks `exact_selectors`, which turns a list of node ids into dbt selectors that reach those
 * nodes and no unrequested one, or refuses with a message. Fixed cases over a small shop manifest
 * pin the exact selector texts and refusal texts. Two further tests cover nodes without an fqn and
 * the conditions for the longer `path:` form. A slow, direct version of the same algorithm,
 * `plain_exact_selectors`, then serves as the reference: thousands of random manifests go through
 * both, and the results must be equal, error text included.
 */
#include <nuv_provider_dbt/selection/exact.hpp>

#include <nuv_provider_dbt/selection/candidates.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <random>
#include <set>

namespace nuv_provider_dbt::selection {
namespace {

using artifacts::ManifestNode;
using artifacts::ResourceType;

// The few fields of a manifest node that matter to selection; `manifest_of` expands each one to a
// full `ManifestNode`.
struct NodeSpec {
  std::string id;
  ResourceType type = ResourceType::Model;
  std::vector<std::string> fqn;
  // Makes `manifest_of` set a version on the node, which it takes from the last fqn part.
  bool versioned = false;
  // Becomes `original_file_path`; without it a shadowed node can't take the `path:` form and is
  // refused.
  std::optional<std::string> path = std::nullopt;
};

// Keeps the order of the specs, which is also the order in which a refusal lists the other nodes
// it would select. The project defaults to "shop", so by default only ids of the form
// `type.shop.name` belong to the root project.
artifacts::Manifest manifest_of(const std::vector<NodeSpec>& specs, std::optional<std::string> project = "shop") {
  artifacts::Manifest manifest;
  manifest.project_name = std::move(project);
  for (const NodeSpec& spec : specs) {
    ManifestNode node;
    node.unique_id = spec.id;
    node.resource_type = spec.type;
    node.fqn = spec.fqn;
    // `dim_v2` with fqn shop, dims, dim, v2 gets version "v2". The fixed "1" is for an empty fqn,
    // where `back()` would be undefined.
    if (spec.versioned) node.version = spec.fqn.empty() ? "1" : spec.fqn.back();
    node.original_file_path = spec.path;
    manifest.nodes.push_back(std::move(node));
  }
  return manifest;
}

// The example of a small shop with a staging folder, marts, a seed sharing a model's name, an
// installed package and a versioned model.
const std::vector<NodeSpec> k_shop = {
    {"model.shop.stg_orders", ResourceType::Model, {"shop", "staging", "stg_orders"}},
    {"model.shop.stg_payments", ResourceType::Model, {"shop", "staging", "stg_payments"}},
    {"model.shop.orders", ResourceType::Model, {"shop", "marts", "orders"}, false, "models/marts/orders.sql"},
    {"model.shop.revenue", ResourceType::Model, {"shop", "marts", "revenue"}},
    {"seed.shop.orders", ResourceType::Seed, {"shop", "orders"}},
    // A package model whose fqn without its package is the root project's orders model, and one of
    // a second package that shadows it the same way.
    {"model.pkg.orders", ResourceType::Model, {"pkg", "shop", "marts", "orders"}, false, "models/marts/orders.sql"},
    {"model.other.orders", ResourceType::Model, {"other", "pkg", "shop", "marts", "orders"}},
    {"model.shop.dim_v1", ResourceType::Model, {"shop", "dims", "dim", "v1"}, true},
    {"model.shop.dim_v2", ResourceType::Model, {"shop", "dims", "dim", "v2"}, true},
    {"test.shop.not_null_orders_id", ResourceType::Test, {"shop", "marts", "not_null_orders_id"}},
    {"source.shop.raw.orders", ResourceType::Source, {"shop", "raw", "orders"}},
    {"model.shop.odd name", ResourceType::Model, {"shop", "odd name"}},
    {"model.shop.odd,comma", ResourceType::Model, {"shop", "odd,comma"}},
    {"model.shop.colon", ResourceType::Model, {"shop", "x:y"}},
    {"model.shop.dotted", ResourceType::Model, {"shop", "a.b"}},
    {"model.shop.empty_piece", ResourceType::Model, {"shop", "a..b"}},
    // A model named with a dot, and a folder whose path spells the same pieces: dbt's `fqn:`
    // method splits parts at their dots, so `shop.orders.v2` reaches both.
    {"model.shop.orders.v2", ResourceType::Model, {"shop", "orders.v2"}, false, "models/orders.v2.sql"},
    {"model.shop.items", ResourceType::Model, {"shop", "orders", "v2", "items"}},
};

// One request and its expected outcome: either the selectors or the error text, never both.
struct SelectorCase {
  std::string_view name;
  std::vector<std::string> ids;
  std::vector<std::string> selectors;  // empty with an error
  // Empty means the request must succeed; the test picks its branch by this field, so a case
  // without it expects `selectors`, even when that list is empty.
  std::string error = {};
};

// Expected selectors stand in sorted order, since the vectors are compared element by element. As
// a worked refusal, `model.pkg.orders` has the full path pkg.shop.marts.orders, and
// `model.other.orders` without its first part has the same one, so no prefix separates them. Its
// package is pkg while the project is shop, so its file path doesn't help either.
const SelectorCase k_selector_cases[] = {
    {"a whole folder is one selector",
     {"model.shop.stg_orders", "model.shop.stg_payments"},
     {"fqn:shop.staging,resource_type:model"}},
    {"a sibling keeps the folder out, the name is enough",
     {"model.shop.revenue"},
     {"fqn:shop.marts.revenue,resource_type:model"}},
    {"same fqn, two types: one selector each",
     {"seed.shop.orders", "model.shop.stg_orders"},
     {"fqn:shop,resource_type:seed", "fqn:shop.staging.stg_orders,resource_type:model"}},
    {"a data test is selected as a test",
     {"test.shop.not_null_orders_id"},
     {"fqn:shop,resource_type:test"}},
    {"the root project's node shadowed by a package model takes the path form",
     {"model.shop.orders"},
     {"path:models/marts/orders.sql,fqn:shop.marts.orders,resource_type:model"}},
    {"the folder reaches the package model too, which is requested",
     {"model.shop.orders", "model.pkg.orders", "model.shop.revenue"},
     {"fqn:shop.marts,resource_type:model"}},
    {"a package node shadowed by the root project's is refused",
     {"model.pkg.orders"},
     {},
     "model.pkg.orders can't be selected without also selecting model.other.orders"},
    {"one version of a versioned model",
     {"model.shop.dim_v2"},
     {"fqn:shop.dims.dim.v2,resource_type:model"}},
    {"the same id twice gives one selector",
     {"model.shop.revenue", "model.shop.revenue"},
     {"fqn:shop.marts.revenue,resource_type:model"}},
    {"no ids, no selectors", {}, {}},
    {"a dotted name is selected through its pieces", {"model.shop.dotted"}, {"fqn:shop.a.b,resource_type:model"}},
    {"a dotted name whose pieces also reach a folder takes the path form",
     {"model.shop.orders.v2"},
     {"path:models/orders.v2.sql,fqn:shop.orders.v2,resource_type:model"}},
    {"the folder's model alone", {"model.shop.items"}, {"fqn:shop.orders.v2.items,resource_type:model"}},
    {"refusals joined in the order given, a repeated one twice",
     {"source.shop.raw.orders", "model.shop.gone", "model.shop.odd name", "model.shop.odd,comma", "model.shop.colon",
      "model.shop.empty_piece", "unit_test.shop.orders.u", "model.shop.gone"},
     {},
     "source.shop.raw.orders isn't a model, seed, snapshot or data test; model.shop.gone isn't in the manifest; "
     "model.shop.odd name has no fqn that can be selected safely; model.shop.odd,comma has no fqn that can be "
     "selected safely; model.shop.colon has no fqn that can be selected safely; model.shop.empty_piece has no fqn "
     "that can be selected safely; unit_test.shop.orders.u isn't in the manifest; model.shop.gone isn't in the "
     "manifest"},
};

// Runs each table row against the same manifest. A failed ASSERT ends the whole test, so later
// rows are then not tried, while a failed EXPECT lets them go on.
TEST(ExactSelectors, SelectExactlyTheRequest) {
  const artifacts::Manifest manifest = manifest_of(k_shop);
  for (const SelectorCase& c : k_selector_cases) {
    SCOPED_TRACE(c.name);
    auto selectors = exact_selectors(manifest, c.ids);
    if (c.error.empty()) {
      // The streamed message is evaluated only on failure, so `error()` is not called on a result
      // that holds a value.
      ASSERT_TRUE(selectors.has_value()) << selectors.error();
      EXPECT_EQ(*selectors, c.selectors);
    } else {
      ASSERT_FALSE(selectors.has_value()) << fmt::format("{}", fmt::join(*selectors, " "));
      EXPECT_EQ(selectors.error(), c.error);
    }
  }
}

// An empty fqn counts as matched by any path, so one such model blocks the `fqn:` form for every
// other model unless it is requested too.
TEST(ExactSelectors, ANodeWithoutFqnIsReachedByEveryPathOfItsType) {
  std::vector<NodeSpec> specs = k_shop;
  specs.push_back({"model.shop.nameless", ResourceType::Model, {}});
  const artifacts::Manifest manifest = manifest_of(specs);
  // Revenue has no file path in the shop, so nothing is left but refusal. The seed is of another
  // type and gives no error of its own, yet its selector is lost because one refusal fails the
  // whole call.
  auto refused = exact_selectors(manifest, {"model.shop.revenue", "seed.shop.orders"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "model.shop.revenue can't be selected without also selecting model.shop.nameless");
  // The same obstacle with a file path on the requested node: the call now succeeds through the
  // `path:` form.
  const artifacts::Manifest with_paths = manifest_of(
      {{"model.shop.a", ResourceType::Model, {"shop", "a"}, false, "models/a.sql"},
       {"model.shop.nameless", ResourceType::Model, {}}});
  EXPECT_EQ(exact_selectors(with_paths, {"model.shop.a"}),
            (std::vector<std::string>{"path:models/a.sql,fqn:shop.a,resource_type:model"}));
}

// Both nodes are reached by shop.orders, the package model through its fqn without the leading
// pkg, so only the `path:` form could separate them. Each case takes away one condition for that
// form and must end in the same refusal.
TEST(ExactSelectors, PathFormNeedsTheProjectAndASafePath) {
  struct Case {
    std::string_view name;
    std::optional<std::string> project;
    std::optional<std::string> path;
  };
  // In the second case the id's package is shop but the project is other, so the node doesn't
  // belong to the root project.
  const Case cases[] = {
      {"no project name", std::nullopt, "models/orders.sql"},
      {"another project", "other", "models/orders.sql"},
      {"no file path", "shop", std::nullopt},
      {"a blank in the path", "shop", "models/my orders.sql"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const artifacts::Manifest manifest =
        manifest_of({{"model.shop.orders", ResourceType::Model, {"shop", "orders"}, false, c.path},
                     {"model.pkg.orders", ResourceType::Model, {"pkg", "shop", "orders"}}},
                    c.project);
    auto refused = exact_selectors(manifest, {"model.shop.orders"});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "model.shop.orders can't be selected without also selecting model.pkg.orders");
  }
}

// The plain definition: every prefix judged by scanning every candidate.
bool plain_reached(const SelectionCandidate& candidate, std::string_view path) {
  const std::vector<std::string>& fqn = *candidate.fqn;
  // The empty check comes first because an empty fqn is reached by any path, and it also keeps the
  // tail below from being built from nothing.
  if (fqn.empty() || fqn_matches(fqn, candidate.versioned, path)) return true;
  // A single part has no tail once its package is dropped.
  if (fqn.size() < 2) return false;
  // Only the first part is dropped: pkg, shop, marts, orders is also reached by shop.marts, while
  // other, pkg, shop, marts, orders is not.
  const std::vector<std::string> tail(fqn.begin() + 1, fqn.end());
  return fqn_matches(tail, candidate.versioned, path);
}

// The reference for the random test. For each id it tries fqn prefixes from shortest to longest,
// then the `path:` form, then records an error. Its error texts and their order must match those
// of `exact_selectors` to the letter, so a change in wording there has to be made here too.
std::expected<std::vector<std::string>, std::string> plain_exact_selectors(const artifacts::Manifest& manifest,
                                                                           const std::vector<std::string>& ids) {
  // Holds views into `ids`, which outlives the call; unknown ids are in it as well but match no
  // candidate.
  const std::set<std::string_view> requested(ids.begin(), ids.end());
  const std::vector<SelectionCandidate> candidates = selectable_nodes(manifest.nodes);
  // Ids that an already chosen selector reaches. Failed ids are never added, so an id that fails
  // and is given twice is reported twice.
  std::set<std::string_view> covered;
  // A set, so the result is sorted and free of duplicates whatever the order of the request.
  std::set<std::string> selectors;
  std::vector<std::string> errors;
  for (const std::string& id : ids) {
    // With both staging models requested, the first one yields shop.staging and covers the second,
    // which then needs no selector.
    if (covered.contains(id)) continue;
    const ManifestNode* node = nullptr;
    for (const ManifestNode& each : manifest.nodes) {
      if (each.unique_id == id) {
        node = &each;
        break;
      }
    }
    if (node == nullptr) {
      errors.push_back(id + " isn't in the manifest");
      continue;
    }
    std::string kind;
    // Each `break` leaves only the switch, while the `continue` in the default case moves on to
    // the next id, so `kind` is set in all code below.
    switch (node->resource_type) {
      case ResourceType::Model: kind = "model"; break;
      case ResourceType::Seed: kind = "seed"; break;
      case ResourceType::Snapshot: kind = "snapshot"; break;
      case ResourceType::Test: kind = "test"; break;
      default: errors.push_back(id + " isn't a model, seed, snapshot or data test"); continue;
    }
    bool safe = !node->fqn.empty();
    for (const std::string& part : node->fqn) {
      // The search for a dot runs first, so `front()` and `back()` are never called on an empty
      // part. "a.b" passes, "a..b" doesn't, because splitting it at the dots leaves a piece with
      // no text.
      const bool empty_piece = part.find('.') != std::string::npos &&
                               (part.front() == '.' || part.back() == '.' || part.find("..") != std::string::npos);
      safe = safe && !empty_piece && is_safe_text(part);
    }
    if (!safe) {
      errors.push_back(id + " has no fqn that can be selected safely");
      continue;
    }
    // Ids of all candidates of the same type that the path reaches; a seed never stands in the way
    // of a model with the same fqn.
    auto selected_by = [&](const std::string& path) {
      std::vector<std::string_view> reached;
      for (const SelectionCandidate& candidate : candidates) {
        if (candidate.kind == kind && plain_reached(candidate, path)) reached.push_back(candidate.unique_id);
      }
      return reached;
    };
    std::string path;
    bool done = false;
    // The shortest prefix wins, which gives the widest allowed selector. For `stg_orders` with
    // `stg_payments` also requested, shop reaches unrequested models, while shop.staging reaches
    // just these two and is taken. If no prefix will do, `path` ends up as the full fqn, which the
    // code after the loop relies on.
    for (std::size_t count = 0; count < node->fqn.size(); ++count) {
      if (count > 0) path += '.';
      path += node->fqn[count];
      const std::vector<std::string_view> reached = selected_by(path);
      if (std::all_of(reached.begin(), reached.end(), [&](std::string_view other) { return requested.contains(other); })) {
        selectors.insert("fqn:" + path + ",resource_type:" + kind);
        // Everything reached was requested, so all of it is done, not just the current id.
        covered.insert(reached.begin(), reached.end());
        done = true;
        break;
      }
    }
    if (done) continue;
    const std::size_t first = id.find('.');
    const std::size_t second = first == std::string::npos ? first : id.find('.', first + 1);
    // The text between the first two dots of the id: in `model.shop.orders` they are at 5 and 10,
    // so four characters from 6 give "shop". With one dot the rest of the id is taken, with none
    // there is no package.
    const std::optional<std::string> package =
        first == std::string::npos ? std::nullopt
                                   : std::optional<std::string>(id.substr(first + 1, second == std::string::npos
                                                                                         ? std::string::npos
                                                                                         : second - first - 1));
    // The project name is tested for presence first, since two empty optionals compare equal and
    // an id without a package would otherwise pass.
    if (manifest.project_name && package == manifest.project_name && node->original_file_path &&
        is_safe_text(*node->original_file_path)) {
      selectors.insert("path:" + *node->original_file_path + ",fqn:" + path + ",resource_type:" + kind);
      // Covers this id alone: other requested nodes on the same fqn still need a selector of their
      // own.
      covered.insert(id);
      continue;
    }
    // Names only the nodes that weren't requested, judged by the full fqn, the narrowest path
    // tried.
    std::vector<std::string_view> others;
    for (std::string_view other : selected_by(path)) {
      if (other != id && !requested.contains(other)) others.push_back(other);
    }
    errors.push_back(fmt::format("{} can't be selected without also selecting {}", id, fmt::join(others, ", ")));
  }
  // A single error discards the selectors found for the other ids.
  if (!errors.empty()) return std::unexpected(fmt::format("{}", fmt::join(errors, "; ")));
  return std::vector<std::string>(selectors.begin(), selectors.end());
}

// Random small manifests whose names collide often: few packages, folders and names, empty and
// versioned fqns, parts with dots or blanks, sources and unknown ids among the request.
TEST(ExactSelectors, AgreesWithThePlainDefinitionOnRandomManifests) {
  // A fixed seed, so a failing round comes back on the next run with the same standard library.
  std::mt19937 random(20240611);
  auto pick = [&](const auto& choices) { return choices[random() % std::size(choices)]; };
  const std::string parts[] = {"shop", "pkg", "a", "b", "orders", "v1", "v2", ""};
  const std::string odd_parts[] = {"a.b", "x y", "a*"};
  // Model is listed twice, so it is drawn in two of five picks and models collide more often.
  const ResourceType types[] = {ResourceType::Model, ResourceType::Model, ResourceType::Seed, ResourceType::Snapshot,
                                ResourceType::Test};
  const ResourceType odd_types[] = {ResourceType::Source, ResourceType::Other};
  const std::optional<std::string> paths[] = {std::nullopt, "models/a.sql", "models/b.sql", "bad path.sql"};
  const std::optional<std::string> projects[] = {std::nullopt, "shop", "pkg"};
  int selected = 0;
  int refused = 0;
  for (int round = 0; round < 3000; ++round) {
    std::vector<NodeSpec> specs;
    const std::size_t count = 1 + random() % 12;
    for (std::size_t index = 0; index < count; ++index) {
      NodeSpec spec;
      spec.type = random() % 12 == 0 ? pick(odd_types) : pick(types);
      const std::string package = random() % 3 == 0 ? "pkg" : "shop";
      // The index keeps ids unique within a round, so collisions come from the fqns alone.
      spec.id = fmt::format("{}.{}.n{}", artifacts::to_string(spec.type), package, index);
      // About one node in ten gets an empty fqn; the others get one to four parts.
      const std::size_t length = random() % 10 == 0 ? 0 : 1 + random() % 4;
      // Three times in four the fqn starts with the node's own package; otherwise any part may
      // come first, so the fqn and the id can disagree.
      if (length > 0) spec.fqn.push_back(random() % 4 == 0 ? pick(parts) : package);
      while (spec.fqn.size() < length) spec.fqn.push_back(random() % 15 == 0 ? pick(odd_parts) : pick(parts));
      spec.versioned = random() % 4 == 0;
      spec.path = pick(paths);
      specs.push_back(std::move(spec));
    }
    const artifacts::Manifest manifest = manifest_of(specs, pick(projects));
    std::vector<std::string> ids;
    for (const NodeSpec& spec : specs) {
      if (random() % 2 == 0) ids.push_back(spec.id);
    }
    if (random() % 12 == 0) ids.push_back("model.shop.missing");
    // Repeats an id, which may be the missing one; the shuffle then moves the two apart.
    if (!ids.empty() && random() % 4 == 0) ids.push_back(ids.front());
    std::shuffle(ids.begin(), ids.end(), random);
    SCOPED_TRACE(fmt::format("round {}: {}", round, fmt::join(ids, " ")));
    auto selectors = exact_selectors(manifest, ids);
    // Compares the whole `expected`: equal selectors, or equal error texts.
    EXPECT_EQ(selectors, plain_exact_selectors(manifest, ids));
    // `refused` also counts rounds that succeed with no selectors, as happens when no id was
    // drawn.
    ++(selectors && !selectors->empty() ? selected : refused);
  }
  // Both outcomes are common, so both paths were compared.
  EXPECT_GT(selected, 600);
  EXPECT_GT(refused, 600);
}

}  // namespace
}  // namespace nuv_provider_dbt::selection
