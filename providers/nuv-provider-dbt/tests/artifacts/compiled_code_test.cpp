/*
 * Checks that a new manifest lacking compiled code is completed from an earlier one. The tests
 * build manifest texts, put them in a scratch directory, read the new one and write it out with
 * the earlier code filled in where a caller's predicate allows. The written file is then parsed
 * again or searched as bytes, and the counts of nodes filled and nodes left without code are
 * compared. The last test covers inputs that fail, where the target must keep its old content.
 */
#include <nuv_provider_dbt/artifacts/compiled_code.hpp>

#include <nuv_core/json/reader.hpp>
#include <nuv_core/json/writer.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <string>

namespace nuv_provider_dbt::artifacts {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_meta =
    R"("metadata":{"dbt_schema_version":"https://schemas.getdbt.com/dbt/manifest/v12.json","invocation_id":"after"})";

// A model entry: its raw code, and its compiled code members as written (empty: none).
std::string model(std::string_view id, std::string_view raw, std::string_view compiled_members) {
  // The raw code doubles as the checksum, so editing one changes the other. A comma goes before
  // the extra members when there are some, which keeps the JSON valid in both cases.
  return fmt::format(R"("{0}":{{"unique_id":"{0}","resource_type":"model","raw_code":"{1}",)"
                     R"("checksum":{{"name":"sha256","checksum":"{1}"}},"config":{{"materialized":"view"}}{2}{3}}})",
                     id, raw, compiled_members.empty() ? "" : ",", compiled_members);
}

std::string manifest(const std::vector<std::string>& nodes) {
  std::string text = fmt::format("{{{},\"nodes\":{{", k_meta);
  for (std::size_t at = 0; at < nodes.size(); ++at) text += (at == 0 ? "" : ",") + nodes[at];
  text += R"(},"sources":{"source.p.s.t":{"unique_id":"source.p.s.t","resource_type":"source"}},"macros":{}})";
  return text;
}

// A file that can't be opened gives an empty string, so a missing output shows up as a failed
// comparison.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class CompleteCompiledCode : public ::testing::Test {
 protected:
  // The process id keeps parallel runs apart; clearing first drops what an earlier run with the
  // same id left.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fmt::format("nuv-compiled-code-{}", ::getpid());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write(std::string_view name, std::string_view text) {
    const fs::path path = dir_ / name;
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the path is returned.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // A text that fails to parse marks the test failed and gives an empty manifest; ASSERT can't be
  // used in a function that returns a value.
  Manifest parsed(std::string_view text) {
    auto read = Manifest::parse("earlier.json", text);
    EXPECT_TRUE(read.has_value()) << (read ? "" : to_string(read.error()));
    return read ? std::move(*read) : Manifest{};
  }

  fs::path dir_;
};

// What completing `from` into `to` gave: the manifest read and the counts.
struct Completed {
  Manifest manifest;
  Completion counts;
};
// Runs the two steps in order and passes on the first error; the write isn't tried when reading
// fails.
std::expected<Completed, DbtError> complete(const fs::path& from, const Manifest& earlier, const fs::path& to,
                                            const std::function<bool(std::string_view)>& keeps) {
  auto read = read_to_complete(from);
  if (!read) return std::unexpected(std::move(read.error()));
  auto written = write_completed(*read, earlier, keeps, to);
  if (!written) return std::unexpected(std::move(written.error()));
  // The manifest is moved out only now, since `write_completed` needed the whole of what was read.
  return Completed{std::move(read->manifest), *written};
}
const auto k_keeps_all = [](std::string_view) { return true; };

TEST_F(CompleteCompiledCode, NodesWithoutCodeTakeTheEarlierCodeOnlyWhereTheRuleKeepsIt) {
  const Manifest earlier = parsed(manifest({
      model("model.p.built", "select 1", R"("compiled":true,"compiled_code":"old built")"),
      model("model.p.kept", "select 2", R"("compiled":true,"compiled_code":"select 2 compiled")"),
      model("model.p.edited", "select 3", R"("compiled":true,"compiled_code":"select 3 compiled")"),
      model("model.p.nulled", "select 4", R"("compiled":true,"compiled_code":"select 4 compiled")"),
  }));
  // One node per case: own code, no code with the rule's consent, no code against the rule, code
  // given as null, and no earlier node.
  const std::string after = manifest({
      model("model.p.built", "select 1", R"("compiled":true,"compiled_code":"new built")"),
      model("model.p.kept", "select 2", ""),
      model("model.p.edited", "select 3 where x", ""),
      model("model.p.nulled", "select 4", R"("compiled":false,"compiled_code":null,"extra":[1.5,"\u00e9"])"),
      model("model.p.new", "select 5", ""),
  });
  const fs::path from = write("after.json", after);
  const fs::path to = dir_ / "manifest.json";
  // The caller's rule: the edited model's inputs changed since the earlier compile.
  auto completed = complete(from, earlier, to, [](std::string_view id) { return id != "model.p.edited"; });
  ASSERT_TRUE(completed.has_value()) << to_string(completed.error());
  // These are the nodes kept and nulled; built has code of its own and counts in neither number.
  EXPECT_EQ(completed->counts.kept, 2u);
  EXPECT_EQ(completed->counts.without, 2u);  // the edited model and the new one
  // What was read is the file as it was.
  EXPECT_FALSE(completed->manifest.nodes_by_id().at("model.p.kept")->compiled_code.has_value());

  auto written = Manifest::parse(to, read(to));
  ASSERT_TRUE(written.has_value()) << to_string(written.error());
  const auto nodes = written->nodes_by_id();
  EXPECT_EQ(nodes.at("model.p.built")->compiled_code, "new built");
  EXPECT_EQ(nodes.at("model.p.kept")->compiled_code, "select 2 compiled");
  EXPECT_FALSE(nodes.at("model.p.edited")->compiled_code.has_value());
  // A null `compiled_code` counts as none, and filling it must replace the member rather than add
  // a second one.
  EXPECT_EQ(nodes.at("model.p.nulled")->compiled_code, "select 4 compiled");
  EXPECT_FALSE(nodes.at("model.p.new")->compiled_code.has_value());
  // A node rewritten keeps every other member and holds each key once (the reader refuses repeats).
  auto tree = nuv_core::json::parse(read(to));
  ASSERT_TRUE(tree.has_value());
  const nuv_core::json::Value& nulled = *tree->find("nodes")->find("model.p.nulled");
  EXPECT_EQ(nuv_core::json::to_compact(*nulled.find("extra")), R"([1.5,"é"])");
  // The new text said false; taking over code turns the flag to true.
  EXPECT_EQ(nulled.find("compiled")->as_bool(), true);
  // Nodes that needed nothing, and everything around "nodes", are the very bytes they were.
  for (std::string_view kept : {std::string_view(k_meta), std::string_view(R"("sources":{"source.p.s.t")"),
                                std::string_view(R"("model.p.edited":{"unique_id":"model.p.edited")")}) {
    EXPECT_NE(read(to).find(kept), std::string::npos) << kept;
  }
}

TEST_F(CompleteCompiledCode, ReplacesTheFileItReadsAndKeepsItsPermissions) {
  const std::string text = manifest({model("model.p.kept", "select 2", "")});
  const fs::path path = write("manifest.json", text);
  // A mode unlike the usual default for new files, so that a replacement which didn't copy it
  // would show.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  const Manifest earlier = parsed(manifest({model("model.p.kept", "select 2", R"("compiled_code":"c")")}));
  auto completed = complete(path, earlier, path, k_keeps_all);
  ASSERT_TRUE(completed.has_value()) << to_string(completed.error());
  EXPECT_EQ(completed->counts.kept, 1u);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_NE(read(path).find(R"("compiled_code":"c")"), std::string::npos);
  // No temporary is left beside it.
  std::size_t files = 0;
  for ([[maybe_unused]] const fs::directory_entry& entry : fs::directory_iterator(dir_)) ++files;
  EXPECT_EQ(files, 1u);
}

TEST_F(CompleteCompiledCode, WritesNothingWhenTheManifestCantBeRead) {
  const Manifest earlier = parsed(manifest({}));
  // The content is no manifest, just a marker that a write would change.
  const fs::path to = write("manifest.json", "kept");
  struct Case {
    std::string_view name;
    std::string text;
    std::string_view error;
  };
  // The second text is a full manifest followed by more, so the error comes at the very end of the
  // reading and still nothing may be written.
  const Case cases[] = {
      {"not JSON", "{\"nodes\":", "is not a valid dbt manifest"},
      {"trailing text", manifest({}) + " x", "is not a valid dbt manifest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path from = write("broken.json", c.text);
    auto completed = complete(from, earlier, to, k_keeps_all);
    ASSERT_FALSE(completed.has_value());
    EXPECT_NE(to_string(completed.error()).find(c.error), std::string::npos) << to_string(completed.error());
    EXPECT_EQ(read(to), "kept");
  }
  auto missing = complete(dir_ / "none.json", earlier, to, k_keeps_all);
  ASSERT_FALSE(missing.has_value());
  // A missing file is a read error, kept apart from the invalid JSON above.
  EXPECT_NE(std::get_if<DbtError::Read>(&missing.error().variant), nullptr);
  EXPECT_EQ(read(to), "kept");
}

}  // namespace
}  // namespace nuv_provider_dbt::artifacts
