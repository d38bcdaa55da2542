#pragma once
// Small manifests for tests, written as JSON members and read through the real manifest reader.

#include <nuv_provider_dbt/artifacts/manifest.hpp>

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace nuv_provider_dbt::testing_support {

// A v12 manifest with the given `nodes`, `macros` and `unit_tests` members (JSON object bodies,
// without braces) and adapter postgres.
inline artifacts::Manifest manifest_of(std::string_view nodes, std::string_view macros = "",
                                       std::string_view unit_tests = "",
                                       std::string_view metadata_extra = R"(,"dbt_version":"1.9.0","adapter_type":"postgres")") {
  std::string text = "{\"metadata\":{\"dbt_schema_version\":\"https://schemas.getdbt.com/dbt/manifest/v12.json\"";
  text += metadata_extra;
  text += "},\"nodes\":{";
  text += nodes;
  text += "},\"sources\":{},\"macros\":{";
  text += macros;
  text += "},\"unit_tests\":{";
  text += unit_tests;
  text += "}}";
  auto manifest = artifacts::Manifest::parse("manifest.json", text);
  EXPECT_TRUE(manifest.has_value()) << (manifest ? "" : artifacts::to_string(manifest.error())) << "\n" << text;
  return manifest ? std::move(*manifest) : artifacts::Manifest{};
}

inline const artifacts::ManifestNode* node_of(const artifacts::Manifest& manifest, std::string_view id) {
  for (const artifacts::ManifestNode& node : manifest.nodes) {
    if (node.unique_id == id) return &node;
  }
  ADD_FAILURE() << "no node " << id;
  return nullptr;
}

}  // namespace nuv_provider_dbt::testing_support
