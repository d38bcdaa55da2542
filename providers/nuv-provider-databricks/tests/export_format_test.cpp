/*
 * Runs a table of file names through ExportFormat::from_path and compares each result with the
 * listed format, or with nullopt where the name carries no known extension.
 */
#include <nuv_provider_databricks/column_lineage/export_format.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using nuv_provider_databricks::column_lineage::ExportFormat;

struct FormatCase {
  std::string name;
  std::optional<ExportFormat> want;
};

// Only the last extension decides, so lineage.tar.csv is Csv. The dot that opens .csv starts a
// bare name, and the dot in csv.d belongs to a folder, so both give nullopt.
const FormatCase k_format_cases[] = {
    {"lineage.csv", ExportFormat{ExportFormat::Csv}},
    {"lineage.CSV", ExportFormat{ExportFormat::Csv}},
    {"exports/lineage.json", ExportFormat{ExportFormat::Json}},
    {"lineage.JsonL", ExportFormat{ExportFormat::Json}},
    {"lineage.ndjson", ExportFormat{ExportFormat::Json}},
    {"lineage.tar.csv", ExportFormat{ExportFormat::Csv}},
    {"lineage.txt", std::nullopt},
    {"lineage", std::nullopt},
    {"lineage.", std::nullopt},
    {".csv", std::nullopt},
    {"csv.d/lineage", std::nullopt},
    {"lineage.c\xffsv", std::nullopt},
    {"", std::nullopt},
};

TEST(ExportFormat, ToldByTheExtensionIgnoringCase) {
  for (const FormatCase& c : k_format_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ExportFormat::from_path(c.name), c.want);
  }
}

}  // namespace
