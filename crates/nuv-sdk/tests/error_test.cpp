/*
 * Checks the kind and the exact wording of provider errors with one table of rows, each holding an
 * error, its expected kind and its expected text. A single loop runs both comparisons on a row.
 * Any change of wording has to be made in the table too.
 */
#include <nuv_sdk/error.hpp>

#include <gtest/gtest.h>

namespace nuv_sdk::error {
namespace {

// Both views point at string literals here; a view of a temporary string would dangle once the
// table is built.
struct TextCase {
  std::string_view name;
  ProviderError error;
  ProviderErrorKind kind;
  std::string_view text;
};

TEST(ProviderError, EachKindHasItsText) {
  // A list of available kinds adds its tail to the text only when it isn't empty. Damaged and
  // failed errors print their bare message, so an empty message gives empty text.
  const TextCase cases[] = {
      {"no provider, none available",
       {NoProvider{"state store", "mongo", {}}},
       ProviderErrorKind::NoProvider,
       "no `state store` provider of kind `mongo` is available"},
      {"no provider, two available",
       {NoProvider{"executor", "x", {"dbt", "databricks"}}},
       ProviderErrorKind::NoProvider,
       "no `executor` provider of kind `x` is available; available kinds: dbt, databricks"},
      {"invalid settings",
       {InvalidSettings{"main", "dbt", "binary", "not found"}},
       ProviderErrorKind::InvalidSettings,
       "invalid settings for provider `main` (kind `dbt`) at `binary`: not found"},
      {"unsupported, known",
       {Unsupported{nuv_core::capability::KnownCapability::RelationLink}},
       ProviderErrorKind::Unsupported,
       "the provider does not support `relation_link`"},
      {"unsupported, other",
       {Unsupported{nuv_core::capability::Capability::other("delta_versions")}},
       ProviderErrorKind::Unsupported,
       "the provider does not support `delta_versions`"},
      {"conflict", ProviderError::conflict("moved"), ProviderErrorKind::Conflict, "conflict: moved"},
      {"damaged", ProviderError::damaged("bad row"), ProviderErrorKind::Damaged, "bad row"},
      {"unavailable", ProviderError::unavailable("busy"), ProviderErrorKind::Unavailable,
       "temporarily unavailable: busy"},
      {"failed", ProviderError::failed("boom"), ProviderErrorKind::Failed, "boom"},
      {"failed, empty", ProviderError::failed(""), ProviderErrorKind::Failed, ""},
      {"damaged, empty", ProviderError::damaged(""), ProviderErrorKind::Damaged, ""},
  };
  for (const TextCase& c : cases) {
    // EXPECT failures don't stop the loop, so the trace tells which row failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(to_string(c.error), c.text);
  }
}

}  // namespace
}  // namespace nuv_sdk::error
