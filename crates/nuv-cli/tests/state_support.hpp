#pragma once
// Small dbt artifacts for the state commands' tests, written as JSON members and read through the
// real readers, and a scratch directory per test.

#include <nuv_cli/app.hpp>
#include <nuv_cli/commands/registry.hpp>

#include <nuv_provider_dbt/artifacts/manifest.hpp>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace state_support {

// A v12 manifest with the given `nodes` and `macros` members (object bodies without braces).
inline std::string manifest_text(std::string_view nodes, std::string_view sources = "", std::string_view macros = "",
                                 std::string_view metadata = R"("project_name":"shop","adapter_type":"sqlite")") {
  return fmt::format(
      R"({{"metadata":{{"dbt_schema_version":"https://schemas.getdbt.com/dbt/manifest/v12.json","dbt_version":"1.9.0",{}}},)"
      R"("nodes":{{{}}},"sources":{{{}}},"macros":{{{}}},"unit_tests":{{}}}})",
      metadata, nodes, sources, macros);
}

inline nuv_provider_dbt::artifacts::Manifest manifest_of(std::string_view nodes, std::string_view sources = "",
                                                         std::string_view macros = "") {
  const std::string text = manifest_text(nodes, sources, macros);
  auto manifest = nuv_provider_dbt::artifacts::Manifest::parse("manifest.json", text);
  EXPECT_TRUE(manifest.has_value()) << (manifest ? "" : nuv_provider_dbt::artifacts::to_string(manifest.error()))
                                    << "\n"
                                    << text;
  return manifest ? std::move(*manifest) : nuv_provider_dbt::artifacts::Manifest{};
}

// A model member named by its id's last part; `extra` holds further members (with a leading comma).
inline std::string model(std::string_view id, std::string_view depends_on = "",
                         std::string_view config = R"({"materialized":"table"})", std::string_view extra = "") {
  const std::string name(id.substr(id.rfind('.') + 1));
  return fmt::format(
      R"("{0}":{{"unique_id":"{0}","resource_type":"model","name":"{1}","compiled_code":"select 1 as id",)"
      R"("checksum":{{"name":"sha256","checksum":"c"}},"config":{2},"depends_on":{{"nodes":[{3}],"macros":[]}}{4}}})",
      id, name, config, depends_on, extra);
}

// A not_null test on `model_id` that calls macro.dbt.test_not_null (see `k_test_macros`).
inline std::string not_null_test(std::string_view id, std::string_view model_id, std::string_view column = "id") {
  return fmt::format(
      R"("{0}":{{"unique_id":"{0}","resource_type":"test","name":"not_null","config":{{}},)"
      R"("raw_code":"{{{{ test_not_null(**_dbt_generic_test_kwargs) }}}}","compiled_code":"select 1",)"
      R"("depends_on":{{"nodes":["{1}"],"macros":["macro.dbt.test_not_null"]}},)"
      R"("test_metadata":{{"name":"not_null","kwargs":{{"column_name":"{2}"}}}}}})",
      id, model_id, column);
}

inline constexpr std::string_view k_test_macros =
    R"("macro.dbt.test_not_null":{"unique_id":"macro.dbt.test_not_null","macro_sql":"V1","depends_on":{"macros":[]}})";

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "nuv-state-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

struct Run {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs `nuv {args}` in this process with no environment and no working directory, so every path
// in `args` should be absolute.
inline Run run_nuv(std::vector<std::string> args) {
  args.insert(args.begin(), "nuv");
  const nuv_cli::module::Registry registry = nuv_cli::commands::default_registry();
  nuv_cli::io::BufferWriter out;
  nuv_cli::io::BufferWriter err;
  const nuv_cli::exit::ExitCode status =
      nuv_cli::app::run(registry, args, nuv_cli::app::in_process_environment(out, err));
  return Run{nuv_cli::exit::to_int(status), out.text(), err.text()};
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace state_support
