/*
 * Turns the results of a lineage comparison into display words: a share becomes a whole
 * percentage, an agreement becomes a phrase with an optional style.
 */
#include "commands/lineage/compare_text.hpp"

#include <fmt/format.h>

#include <cmath>

namespace nuv_cli::commands::lineage {

std::string percent_text(std::optional<double> share) {
  // NaN and infinity stop here because the cast to `long long` below is undefined for them.
  if (!share || !std::isfinite(*share)) return "n/a";
  // Settle the product to a millionth first, so binary noise below that can't move a half.
  const double percent = std::round(*share * 100.0 * 1e6) / 1e6;
  // For 0.145 the settled 14.5 rounds to 15, where the raw product would give 14.
  return fmt::format("{}%", static_cast<long long>(std::round(percent)));
}

Verdict verdict_of(nuv_lineage::observed::Agreement agreement) {
  using nuv_lineage::observed::Agreement;
  using present::view::SpanStyle;
  switch (agreement) {
    case Agreement::Agrees:
      return {"agrees", SpanStyle::Success};
    case Agreement::Covers:
      return {"covers (some paths didn't run)", std::nullopt};
    case Agreement::Misses:
      return {"misses edges", SpanStyle::Warning};
    case Agreement::OpaqueObserved:
      return {"opaque; observed lineage available", SpanStyle::Emphasis};
    case Agreement::NotObserved:
      return {"not observed", SpanStyle::Muted};
  }
  // Reached only by a value outside the cases above.
  return {"not observed", SpanStyle::Muted};
}

}  // namespace nuv_cli::commands::lineage
