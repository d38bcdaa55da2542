/*
 * Exercises the value types an error catalogue hands back and the interface that produces them.
 * The first tests chain builder calls on match, check and node values and look at which texts
 * survive: a text that does not look like code becomes an empty optional, not an error. The last
 * test goes through a small catalogue that turns an error summary into a recognised match or an
 * unrecognised category, and reads the category the same way from both.
 */
#include <nuv_sdk/contracts/error_catalogue.hpp>

#include <gtest/gtest.h>

namespace nuv_sdk::contracts::error_catalogue {
namespace {

Text plain(std::string_view words) {
  Text text;
  text.plain(words);
  return text;
}

PatternMatch match_of(std::string id) {
  PatternMatch match;
  match.id = std::move(id);
  return match;
}

TEST(CheckTarget, KeepsOnlyCodeLikeTexts) {
  // The space in "not null" costs only the check name; the column beside it is kept, because each
  // text is judged on its own.
  const CheckTarget target = CheckTarget::make("not null", "id", std::nullopt);
  EXPECT_EQ(target, (CheckTarget{std::nullopt, "id", std::nullopt, false}));
  EXPECT_EQ(CheckTarget::make("dbt_utils.unique_combination", "order_id", "model.shop.orders"),
            (CheckTarget{"dbt_utils.unique_combination", "order_id", "model.shop.orders", false}));
  // Three ways to be refused at once: an empty name, a column of 201 characters and a backtick in
  // the last text. The result equals a default CheckTarget.
  EXPECT_EQ(CheckTarget::make("", std::string(201, 'a'), "x`y"), (CheckTarget{}));
}

TEST(PatternMatchBuilders, DropNamesThatAreNotCodeLike) {
  PatternMatch match = match_of("dbt-missing-ref").about_node("model.shop.orders");
  EXPECT_EQ(match.about, "model.shop.orders");
  // A refused name clears the field and does not leave the earlier "model.shop.orders" in place,
  // so a match never points at a stale node.
  match = std::move(match).about_node("two words");
  EXPECT_EQ(match.about, std::nullopt);
  match = std::move(match).about_node("model.a").about_node(std::nullopt);
  EXPECT_EQ(match.about, std::nullopt);

  match = std::move(match).rerun_with(plain("shows the failing rows"), "--store-failures");
  ASSERT_TRUE(match.rerun.has_value());
  EXPECT_EQ(match.rerun->argument, "--store-failures");
  EXPECT_EQ(match.rerun->text, plain("shows the failing rows"));
  // The space in the argument drops the whole rerun, its text included, and also removes the rerun
  // set before.
  match = std::move(match).rerun_with(plain("x"), "--store failures");
  EXPECT_EQ(match.rerun, std::nullopt);

  const Suggestion first(plain("install packages"));
  // Suggestions are appended in call order and duplicates are kept, unlike the other builders
  // here, which replace their field.
  match = std::move(match).suggest(first).suggest(first);
  EXPECT_EQ(match.suggestions, (std::vector<Suggestion>{first, first}));
}

TEST(IndexedNode, BuildersSetTheirFields) {
  // The language is folded to lower case on the way in, so "SQL" reads back as "sql".
  IndexedNode node = IndexedNode::named("orders").in_language("SQL");
  EXPECT_EQ(node.language, "sql");
  node = std::move(node).in_language(std::nullopt);
  EXPECT_EQ(node.language, std::nullopt);
  node = std::move(node)
             .in_file("models/has space.sql", std::nullopt)
             .calling_undefined({{"my_macro", 3}})
             .checking(CheckTarget::make("unique", "id", "model.a"));
  // A file path is kept with its space; the code-like rule for names does not apply to it.
  EXPECT_EQ(node.file, "models/has space.sql");
  EXPECT_EQ(node.compiled_file, std::nullopt);
  EXPECT_EQ(node.undefined_calls, (std::vector<UndefinedCall>{{"my_macro", 3}}));
  ASSERT_TRUE(node.check.has_value());
  EXPECT_EQ(node.check->column, "id");
  EXPECT_FALSE(node.builds_relation);
  EXPECT_EQ(node.name, "orders");
}

// A catalogue that knows one message, to show what callers rely on through the interface.
class OnePatternCatalogue final : public ErrorCatalogue {
 public:
  [[nodiscard]] provider::ProviderInfo info() const override {
    return {"dbt", "dbt-error-catalogue", "5", {nuv_core::capability::KnownCapability::ErrorExplain}};
  }
  [[nodiscard]] CatalogueInfo catalogue() const override { return {"dbt", "5", "dbt"}; }
  [[nodiscard]] Classification classify(const run_events::ErrorSummary& summary) const override {
    // The message is looked at before the kind, so a "Database Error" whose message mentions a
    // macro is still classified as Compilation.
    if (summary.message.find("macro") != std::string::npos) {
      PatternMatch match = match_of("dbt-undefined-macro");
      match.category = Category::Compilation;
      match.symptom = Symptom::UnknownMacro;
      return {Recognised{std::move(match)}};
    }
    return {Unrecognised{summary.kind == "Database Error" ? Category::Database : Category::Unknown}};
  }
};

TEST(Classification, CategoryComesFromEitherAlternative) {
  const OnePatternCatalogue catalogue;
  run_events::ErrorSummary summary;
  summary.message = "undefined macro foo";
  EXPECT_EQ(catalogue.classify(summary).category(), Category::Compilation);
  summary.message = "nothing known";
  // The summary's kind was never set to "Database Error", so the fallback gives Unknown.
  const Classification unrecognised = catalogue.classify(summary);
  EXPECT_TRUE(std::holds_alternative<Unrecognised>(unrecognised.value));
  EXPECT_EQ(unrecognised.category(), Category::Unknown);
  EXPECT_EQ(catalogue.info(), catalogue.info());
}

}  // namespace
}  // namespace nuv_sdk::contracts::error_catalogue
