// The load summary that every lineage report carries, as JSON and as the rows opening its view.

#include <nuv_cli/commands/lineage/loaded.hpp>

#include <nuv_cli/present/path_text.hpp>

#include <fmt/format.h>

namespace nuv_cli::commands::lineage {

namespace view = present::view;

// Keys come out in the order written here. With no export loaded the `observed` key is left out
// altogether, not written as null, so a consumer has to test for its presence.
void Summary::write_json(nuv_core::json::Writer& out) const {
  out.begin_object();
  out.key("target_dir").string(present::path_text(target_dir));
  out.key("dialect").string(dialect);
  out.key("analyzer").string(analyzer);
  out.key("models_analyzed").unsigned_integer(models_analyzed);
  out.key("models_opaque").unsigned_integer(models_opaque);
  out.key("waves").unsigned_integer(waves);
  out.key("elapsed_ms").unsigned_integer(elapsed_ms);
  if (observed) {
    out.key("observed").begin_object();
    out.key("file").string(present::path_text(observed->file));
    out.key("stitched").string_array(observed->stitched);
    out.key("trusted").boolean(observed->trusted);
    out.end_object();
  }
  out.end_object();
}

// Gives one path or two: the target directory is first in either case, and the export follows only
// if one was loaded.
std::vector<std::filesystem::path> Summary::paths() const {
  std::vector<std::filesystem::path> named{target_dir};
  if (observed) named.push_back(observed->file);
  return named;
}

// Builds the rows for people from the same fields as the JSON, but packs the three counts and the
// time into one `models` row and labels the target directory `artifacts`.
view::ViewNode summary_lines(const Summary& summary) {
  view::Fields fields;
  fields.pairs.emplace_back("artifacts",
                            view::Spans{view::styled(present::path_text(summary.target_dir), view::SpanStyle::Code)});
  fields.pairs.emplace_back("dialect", view::Spans{view::text(summary.dialect)});
  fields.pairs.emplace_back(
      "models", view::Spans{view::text(fmt::format("{} analyzed, {} opaque, {} dependency waves, {} ms",
                                                   summary.models_analyzed, summary.models_opaque, summary.waves,
                                                   summary.elapsed_ms))});
  if (summary.observed) {
    view::Spans observed{view::styled(present::path_text(summary.observed->file), view::SpanStyle::Code)};
    // With nothing filled in, the row shows just the file. With two models filled in and no trust,
    // the path is followed by "; lineage for 2 opaque model(s) filled in, shown only (impact still
    // treats them as opaque)".
    if (!summary.observed->stitched.empty()) {
      observed.push_back(view::text(fmt::format(
          "; lineage for {} opaque model(s) filled in, {}", summary.observed->stitched.size(),
          summary.observed->trusted ? "trusted by impact" : "shown only (impact still treats them as opaque)")));
    }
    fields.pairs.emplace_back("observed", std::move(observed));
  }
  return view::ViewNode{std::move(fields)};
}

}  // namespace nuv_cli::commands::lineage
