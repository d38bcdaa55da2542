/*
 * Checks that the format of an observed lineage export is chosen from its file name, in both the
 * accepted and the refused outcome; no file is created for either.
 */
#include "commands/lineage/observed_format.hpp"

#include <gtest/gtest.h>

namespace {

namespace lineage = nuv_cli::commands::lineage;
using nuv_provider_databricks::column_lineage::ExportFormat;

TEST(ObservedFormat, KnownExtensionsKeepThePathAsGiven) {
  // The upper-case extension matches too, and the returned path keeps its case.
  const auto csv = lineage::observed_format("exports/lineage.CSV");
  ASSERT_TRUE(csv.has_value());
  EXPECT_EQ(csv->path, std::filesystem::path("exports/lineage.CSV"));
  EXPECT_EQ(csv->format, ExportFormat{ExportFormat::Csv});
  // `.ndjson` maps to the same Json format.
  const auto lines = lineage::observed_format("lineage.ndjson");
  ASSERT_TRUE(lines.has_value());
  EXPECT_EQ(lines->format, ExportFormat{ExportFormat::Json});
}

TEST(ObservedFormat, UnknownExtensionFailsWithTheNameAsGiven) {
  const auto refused = lineage::observed_format("./exports/lineage.txt");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), nuv_sdk::error::ProviderErrorKind::Failed);
  // The message quotes the leading `./`, so the path is not normalised first.
  EXPECT_EQ(nuv_sdk::error::to_string(refused.error()),
            "`./exports/lineage.txt`: can't tell the format; name it .csv, .json or .ndjson");
}

}  // namespace
