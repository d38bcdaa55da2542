#pragma once
// The words of the static-versus-observed comparison: a share as a whole percentage, and each
// model's verdict with its style.

#include <nuv_cli/present/view.hpp>

#include <nuv_lineage/observed/comparison.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace nuv_cli::commands::lineage {

// The share times 100 with no decimals and "%" ("88%" for 0.875), a half rounded away from zero;
// "n/a" without a share. A product within a millionth of a half (0.145 × 100 is
// 14.499999999999998 in binary) counts as that half, so the figure is the one a reader computes.
[[nodiscard]] std::string percent_text(std::optional<double> share);

struct Verdict {
  std::string_view text;
  std::optional<present::view::SpanStyle> style;
  friend bool operator==(const Verdict&, const Verdict&) = default;
};

// The verdict of one model's agreement, as the comparison's table shows it.
[[nodiscard]] Verdict verdict_of(nuv_lineage::observed::Agreement agreement);

}  // namespace nuv_cli::commands::lineage
