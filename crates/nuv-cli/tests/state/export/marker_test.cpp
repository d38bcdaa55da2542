/*
 * Checks the JSON text that `marker_json` makes from an export marker. Both tests start from one
 * fixture with fixed times and digests, so the bytes are the same on each run. The first compares
 * the filled-in marker with a golden file; the second clears the optional parts and compares the
 * whole text in place.
 */
#include "commands/state/export/marker.hpp"

#include <nuv_testing/golden_file.hpp>

#include <gtest/gtest.h>

namespace {

namespace state_export = nuv_cli::commands::state_export;
namespace defer = nuv_state::defer;
namespace state = nuv_core::state;

state_export::ExportMarker marker() {
  state_export::ExportMarker marker;
  marker.generated_at = *state::Timestamp::parse("2026-03-01T10:00:00Z");
  marker.snapshot = state::SnapshotId{12};
  marker.target = {.name = "dev", .profile = "shop", .kind = "duckdb", .location = "/data/dev.duckdb",
                   .location_digest = "sha256:9f1c", .database = "dev"};
  marker.upstream_invocation_id = "5b0b6f8e-1111-4222-8333-444455556666";
  marker.manifest_sha256 = std::string(64, 'a');
  // The first node carries its run, build time and evidence; the second leaves them unset, so the
  // golden file covers both shapes.
  marker.nodes = {
      {.node = "model.shop.orders",
       .pointer = defer::Pointer::ThisTarget,
       .reason = defer::PointerReason::BuiltHere,
       .message = "built here and still there",
       .run_id = "run-a",
       .built_at = *state::Timestamp::parse("2026-03-01T09:30:00Z"),
       .evidence = {{"relation_exists", "model.shop.orders", "dev.main.orders", state::Exactness::Exact}}},
      {.node = "model.shop.revenue",
       .pointer = defer::Pointer::Upstream,
       .reason = defer::PointerReason::NotBuiltHere,
       .message = "no build of this node is recorded in this target"},
  };
  return marker;
}

TEST(ExportMarker, WrittenPrettyWithoutFinalLineFeed) {
  const std::string bytes = state_export::marker_json(marker());
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(bytes.back(), '}');
  // The line feed is added for the golden file alone, since the marker itself ends at its closing
  // brace.
  nuv_testing::expect_golden("records/export_marker.json", bytes + "\n");
}

TEST(ExportMarker, NoUpstreamManifestAndNoSnapshotAreNull) {
  state_export::ExportMarker bare = marker();
  bare.snapshot.reset();
  bare.upstream_invocation_id.reset();
  bare.target = {.name = "dev"};
  bare.nodes.clear();
  // Cleared values stay in the document as null and the empty node list as `[]`, so a reader finds
  // the same top-level keys in either case.
  EXPECT_EQ(state_export::marker_json(bare),
            "{\n  \"schema_version\": {\n    \"major\": 1,\n    \"minor\": 0\n  },\n"
            "  \"generated_at\": \"2026-03-01T10:00:00Z\",\n  \"snapshot\": null,\n"
            "  \"target\": {\n    \"name\": \"dev\",\n    \"profile\": null,\n    \"kind\": null,\n"
            "    \"location\": null,\n    \"location_digest\": null,\n    \"database\": null\n  },\n"
            "  \"upstream_invocation_id\": null,\n  \"manifest_sha256\": \"" +
                std::string(64, 'a') + "\",\n  \"nodes\": []\n}");
}

}  // namespace
