// The text routines of the ERD extraction: entity names, comparable name parts, and the
// `ref(...)` / `source(...)` references tests and constraints write.

#include "commands/erd/extract.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using nuv_cli::commands::erd::ByName;
using nuv_cli::commands::erd::call_arguments;
using nuv_cli::commands::erd::entity_name;
using nuv_cli::commands::erd::name_parts;
using nuv_cli::commands::erd::resolve_reference;
using Words = std::vector<std::string>;

// At most two leading dotted parts are dropped, and dots after them stay:
// `model.shop.dim_customers.v2` gives `dim_customers.v2`. An id with one dot loses one part, an id
// with none is its own name, and `seed.shop.` leaves an empty name.
TEST(ErdNames, EntityNameDropsTypeAndPackage) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"model.shop.orders", "orders"},
      {"source.shop.raw.orders", "raw.orders"},
      {"model.shop.dim_customers.v2", "dim_customers.v2"},
      {"orders", "orders"},
      {"model.orders", "orders"},
      {"seed.shop.", ""},
  };
  // The trace names the row, since a failed EXPECT doesn't stop the loop.
  for (const auto& [unique_id, name] : cases) {
    SCOPED_TRACE(unique_id);
    EXPECT_EQ(entity_name(unique_id), name);
  }
}

// Parts are listed in order, with empty ones kept, so their positions count.
struct PartsCase {
  std::string_view text;
  Words parts;
};

// A dot splits only outside quotes. White space outside quotes is removed even inside a word, so
// `Cus tomers` becomes `customers`, while the quoted `Tab le` keeps its space; both are
// lower-cased. The result has at least one part: empty or blank text gives one empty part, and
// `a..b.` gives four.
TEST(ErdNames, NamePartsSplitOutsideQuotesAndLowerCase) {
  const PartsCase cases[] = {
      {"analytics.prod.customers", {"analytics", "prod", "customers"}},
      {R"("Analytics"."Customers")", {"analytics", "customers"}},
      {"  Analytics . Cus tomers\t", {"analytics", "customers"}},
      {R"("my.schema"."Tab le")", {"my.schema", "tab le"}},
      {"[dbo].[Or.ders]", {"dbo", "or.ders"}},
      {"`proj`.`DS`.t", {"proj", "ds", "t"}},
      {"`a\"b`", {"a\"b"}},  // only the opening character closes a quote
      {"", {""}},
      {"   ", {""}},
      {"a..b.", {"a", "", "b", ""}},
      {"\"abc.def", {"abc.def"}},  // a quote left open runs to the end
      {"\u00C0\u00C9.\u03A3", {"\u00E0\u00E9", "\u03C3"}},
      {"\u0130", {"i\u0307"}},  // one character may lower-case to two
      {"\u2003Or\u00A0ders\u3000", {"orders"}},  // Unicode white space, not only ASCII
  };
  for (const PartsCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(name_parts(c.text), c.parts);
  }
}

// No value means the text isn't a call of `function`; an empty list means it is one without
// arguments, as `ref()`.
struct CallCase {
  std::string_view text;
  std::string_view function;
  std::optional<Words> arguments;
};

// The match is strict at both ends and in case: a space before `ref` or after the closing
// parenthesis means no call. Inside, empty arguments and `v=2` are dropped.
TEST(ErdNames, CallArguments) {
  const CallCase cases[] = {
      {"ref('orders')", "ref", Words{"orders"}},
      {"ref('pkg', 'orders')", "ref", Words{"pkg", "orders"}},
      {"ref('orders', v=2)", "ref", Words{"orders"}},
      {"ref ( \"orders\" )", "ref", Words{"orders"}},
      {"ref(''orders'')", "ref", Words{"orders"}},
      {"ref('a',, 'b',)", "ref", Words{"a", "b"}},
      {"ref()", "ref", Words{}},
      {"ref(' ')", "ref", Words{" "}},  // trimmed before the quotes go, not after
      {"source('raw','orders')", "source", Words{"raw", "orders"}},
      {"ref(", "ref", std::nullopt},
      {"ref", "ref", std::nullopt},
      {"ref)", "ref", std::nullopt},
      {"ref('a') ", "ref", std::nullopt},
      {" ref('a')", "ref", std::nullopt},
      {"Ref('a')", "ref", std::nullopt},
      {"reference('a')", "ref", std::nullopt},
      {"source('raw','orders')", "ref", std::nullopt},
  };
  for (const CallCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(call_arguments(c.text, c.function), c.arguments);
  }
}

TEST(ErdNames, ResolveReference) {
  // A name present without an id is ambiguous, and must resolve to nothing just as an absent name
  // does.
  const ByName by_name = {
      {"orders", "model.shop.orders"},
      {"raw.orders", "source.shop.raw.orders"},
      {"customers", std::nullopt},  // two packages have one
  };
  // The last argument of `ref` is what is looked up, so `ref('pkg', 'orders')` finds `orders`
  // whatever the package. `source` needs both arguments, joined as `raw.orders`. Text that is no
  // call is looked up as a name. Outer spaces are ignored here, though `call_arguments` refuses
  // them, and case still counts: `Orders` isn't found.
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"ref('orders')", "model.shop.orders"},
      {"  ref('pkg', 'orders')  ", "model.shop.orders"},
      {"ref('orders', v=2)", "model.shop.orders"},
      {"ref(orders)", "model.shop.orders"},
      {"source('raw', 'orders')", "source.shop.raw.orders"},
      {" orders ", "model.shop.orders"},
      {"raw.orders", "source.shop.raw.orders"},
      {"ref()", std::nullopt},
      {"ref('customers')", std::nullopt},
      {"ref('Orders')", std::nullopt},
      {"ref('nosuch')", std::nullopt},
      {"source('raw')", std::nullopt},
  };
  for (const auto& [text, id] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(resolve_reference(text, by_name), id);
  }
}

}  // namespace
