/*
 * Checks that the two namespaces and the event time reach the export options unchanged, each in
 * its own field.
 */
#include "commands/lineage/export_options.hpp"

#include <gtest/gtest.h>

namespace {

TEST(ExportOptions, FixedProducerAndSwitchesOff) {
  const auto options = nuv_cli::commands::lineage::export_options("warehouse", "jobs", "2026-03-01T10:00:00Z");
  EXPECT_EQ(options.namespace_name, "warehouse");
  EXPECT_EQ(options.job_namespace, "jobs");
  EXPECT_EQ(options.event_time, "2026-03-01T10:00:00Z");
  // Length and scheme pin the producer without spelling it out.
  EXPECT_EQ(options.producer.size(), 64u);
  EXPECT_TRUE(options.producer.starts_with("https://"));
  EXPECT_FALSE(options.indirect_in_fields);
  EXPECT_FALSE(options.run_events);
}

}  // namespace
