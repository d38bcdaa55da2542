/*
 * Checks the loading of a whole dbt target directory and the helpers behind it. Tests write a
 * manifest, a catalog or seed files into a temporary directory, load it and compare nodes, columns
 * or the exact error text. The choice between manifest.json and the Information Schema is tried
 * with neither present, with one and with both. A large generated manifest and catalog check that
 * reading from disk gives the same as parsing the whole text, with a bound on memory for broken
 * files. Shorter tests call the seed, source and trimming helpers directly.
 */
#include <nuv_provider_dbt/artifacts/artifacts.hpp>

#include <nuv_provider_dbt/artifacts/helpers.hpp>
#include <nuv_provider_dbt/executor/loaded_at.hpp>

#include "util/trim.hpp"

#include <nuv_core/state/digest.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <random>

namespace nuv_provider_dbt::artifacts {
namespace {

namespace fs = std::filesystem;

// A fresh directory for one test, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::random_device seed;
    path_ = fs::temp_directory_path() / fmt::format("nuv-artifacts-{}", seed());
    fs::create_directories(path_);
  }
  ~TempDir() {
    // With an error code the removal doesn't throw, which a destructor must not do.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// `config` is the text of a JSON object and goes in as it stands; the result is one member,
// without a comma.
std::string seed_node(std::string_view id, std::string_view file, std::string_view checksum, std::string_view config = "{}") {
  return fmt::format(R"("{0}":{{"unique_id":"{0}","resource_type":"seed","original_file_path":"{1}",
      "checksum":{{"name":"sha256","checksum":"{2}"}},"config":{3}}})", id, file, checksum, config);
}

void write_manifest(const fs::path& target, std::string_view nodes) {
  write(target / "manifest.json",
        fmt::format(R"({{"metadata":{{"dbt_schema_version":"https://schemas.getdbt.com/dbt/manifest/v12.json"}},"nodes":{{{}}}}})", nodes));
}

// Null when the id is unknown. The map is local, but the pointer is to a node and stays usable
// while `artifacts` lives.
const ManifestNode* node_of(const Artifacts& artifacts, std::string_view id) {
  auto by_id = artifacts.manifest.nodes_by_id();
  auto found = by_id.find(id);
  return found == by_id.end() ? nullptr : found->second;
}

TEST(ArtifactsLoad, NoManifestAndNoInfoSchema) {
  TempDir dir;
  // The directory exists but is empty, and both sources name the Information Schema file as the
  // missing one.
  for (ArtifactSource source : {ArtifactSource::Auto, ArtifactSource::InfoSchema}) {
    auto loaded = Artifacts::load_with(dir.path(), source);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(to_string(loaded.error()), fmt::format("cannot read `{}`: no manifest.json and no dbt Information Schema",
                                                     (dir.path() / "info_schema/v1/dbt.models.parquet").string()));
    const auto* read = std::get_if<DbtError::Read>(&loaded.error().variant);
    ASSERT_NE(read, nullptr);
    EXPECT_TRUE(read->source.is_not_found());
  }
  // No target directory at all: the manifest is named first.
  auto nowhere = Artifacts::load_with(dir.path() / "nowhere", ArtifactSource::Auto);
  ASSERT_FALSE(nowhere.has_value());
  EXPECT_EQ(to_string(nowhere.error()), fmt::format("cannot read `{}`: no manifest.json and no dbt Information Schema",
                                                    (dir.path() / "nowhere/manifest.json").string()));
  auto json = Artifacts::load_with(dir.path(), ArtifactSource::Json);
  ASSERT_FALSE(json.has_value());
  EXPECT_EQ(to_string(json.error()),
            fmt::format("cannot read `{}`: No such file or directory", (dir.path() / "manifest.json").string()));
}

TEST(ArtifactsLoad, CatalogIsReadWhenItIsAFile) {
  TempDir dir;
  write_manifest(dir.path(), "");
  // A directory with the catalog's name must count as no catalog, not as a read error.
  fs::create_directories(dir.path() / "catalog.json");
  auto loaded = Artifacts::load(dir.path());
  ASSERT_TRUE(loaded.has_value()) << to_string(loaded.error());
  EXPECT_FALSE(loaded->catalog.has_value());

  fs::remove(dir.path() / "catalog.json");
  write(dir.path() / "catalog.json", R"({"metadata":{"dbt_schema_version":"v1.json"},"nodes":{"a":{}}})");
  loaded = Artifacts::load(dir.path());
  ASSERT_TRUE(loaded.has_value());
  ASSERT_TRUE(loaded->catalog.has_value());
  EXPECT_EQ(loaded->catalog->column_order.size(), 1u);

  // A catalog that is a file but broken fails the whole load; it isn't passed over like a missing
  // one.
  write(dir.path() / "catalog.json", "{");
  EXPECT_FALSE(Artifacts::load(dir.path()).has_value());
}

TEST(ArtifactsLoad, NotUtf8IsARead) {
  TempDir dir;
  // The byte 0xFF can't occur in UTF-8; it is reported as a read failure, not as invalid JSON,
  // though it sits inside a string.
  write(dir.path() / "manifest.json", "{\"a\":\"\xFF\"}");
  auto loaded = Artifacts::load(dir.path());
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(to_string(loaded.error()),
            fmt::format("cannot read `{}`: stream did not contain valid UTF-8", (dir.path() / "manifest.json").string()));
}

// The peak resident size of this process, from /proc/self/status, in bytes.
std::uint64_t peak_resident() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The line gives a size in kB after the 6 characters of the name; stoull skips the blanks and
    // stops at the unit.
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// Large artifacts are read as they are parsed, in parts: what is read must be what the whole text
// gives, and a file that is no artifact fails on its first bytes however large it is.
TEST(ArtifactsLoad, LargeFilesReadAsTheirWholeTextParses) {
  TempDir dir;
  std::string nodes;
  std::string catalog_nodes;
  for (int index = 0; index < 4000; ++index) {
    const std::string id = fmt::format("model.p.m{:05}", index);
    if (index > 0) {
      nodes += ',';
      catalog_nodes += ',';
    }
    // Code long enough that strings cross the parts, an escape and a non-ASCII letter in each.
    const std::string code = fmt::format("select \\\"{}\\\", 'caf\u00e9' {}", id, std::string(1500 + index % 977, 'x'));
    // The code grows from 1500 to 2476 filler letters and starts over, so the boundaries between
    // parts fall at different places in the nodes. A model depends on the one at half its number:
    // 3000 on 1500.
    nodes += fmt::format(R"("{0}":{{"unique_id":"{0}","resource_type":"model","name":"m{1}","compiled_code":"{2}",)"
                         R"("columns":{{"a":{{"name":"a","data_type":"int","description":"the a of {1}"}}}},)"
                         R"("depends_on":{{"nodes":["model.p.m{3:05}"]}},"config":{{"materialized":"table"}}}})",
                         id, index, code, index / 2);
    catalog_nodes += fmt::format(R"("{0}":{{"columns":{{"A":{{"name":"A","type":"integer","index":1}},)"
                                 R"("B":{{"name":"B","type":"text","index":2,"comment":"{1}"}}}}}})",
                                 id, std::string(2000, 'c'));
  }
  const std::string manifest_text =
      fmt::format(R"({{"metadata":{{"dbt_schema_version":"https://schemas.getdbt.com/dbt/manifest/v12.json"}},)"
                  R"("nodes":{{{}}},"macros":{{"macro.p.x":{{"macro_sql":"{}"}}}}}})", nodes, std::string(5 << 20, 'q'));
  const std::string catalog_text = fmt::format(R"({{"metadata":{{"dbt_schema_version":"v1.json"}},"nodes":{{{}}}}})", catalog_nodes);
  // Fails if a change to the generator makes the files too small for this test to mean anything.
  ASSERT_GT(manifest_text.size(), std::size_t{12} << 20);
  ASSERT_GT(catalog_text.size(), std::size_t{8} << 20);
  write(dir.path() / "manifest.json", manifest_text);
  write(dir.path() / "catalog.json", catalog_text);

  auto read = Manifest::read(dir.path() / "manifest.json");
  auto parsed = Manifest::parse(dir.path() / "manifest.json", manifest_text);
  ASSERT_TRUE(read.has_value()) << to_string(read.error());
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(read->nodes.size(), 4000u);
  EXPECT_EQ(read->nodes, parsed->nodes);
  EXPECT_EQ(read->macros, parsed->macros);
  auto catalog = Catalog::read(dir.path() / "catalog.json");
  ASSERT_TRUE(catalog.has_value()) << to_string(catalog.error());
  EXPECT_EQ(*catalog, Catalog::parse(dir.path() / "catalog.json", catalog_text).value());

  struct Broken {
    std::string_view name;
    std::function<void(const fs::path&)> make;
    std::string want;  // PATH stands for the file's path
  };
  // Sixteen zero bytes fail at the same place as gigabytes of them, so the message can be had from
  // a short text.
  const std::string sparse_failure = to_string(Manifest::parse("PATH", std::string(16, '\0')).error());
  const Broken broken[] = {
      {"a sparse file of gigabytes",
       [](const fs::path& path) {
         std::ofstream(path).close();
         // Growing an empty file to 3 GiB leaves a hole that reads as zeros and takes almost no
         // disk space where sparse files are supported.
         fs::resize_file(path, std::uint64_t{3} << 30);
       },
       sparse_failure},
      {"not UTF-8 deep inside a string",
       [&](const fs::path& path) {
         std::string text = manifest_text;
         // Searching from the middle puts the bad byte millions of bytes in. The 3 skips `caf` and
         // lands on the first of the two bytes of the accented letter.
         text[text.find("caf\u00e9", text.size() / 2) + 3] = '\xFF';
         write(path, text);
       },
       "cannot read `PATH`: stream did not contain valid UTF-8"},
      {"not UTF-8 between values deep inside",
       [&](const fs::path& path) {
         std::string text = manifest_text;
         // The leading comma makes this find the node's key; in `depends_on` the id follows a
         // bracket. The byte lands between two members, where a JSON error could come first, yet
         // the encoding must be the one reported.
         text.insert(text.find(",\"model.p.m03000\""), "\xFF");
         write(path, text);
       },
       "cannot read `PATH`: stream did not contain valid UTF-8"},
      {"cut short deep inside",
       [&](const fs::path& path) { write(path, manifest_text.substr(0, manifest_text.size() / 2)); },
       to_string(Manifest::parse("PATH", manifest_text.substr(0, manifest_text.size() / 2)).error())},
  };
  for (const Broken& c : broken) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir.path() / "broken.json";
    fs::remove(path);
    c.make(path);
    // The peak can't fall, so the difference is the further growth during this read; memory used
    // earlier for the large texts is already in it. The limit of 256 MiB is far below the 3 GiB of
    // the sparse file.
    const std::uint64_t peak_before = peak_resident();
    auto failed = Manifest::read(path);
    // Never the whole of a file that fails early: its first parts only.
    EXPECT_LT(peak_resident() - peak_before, std::uint64_t{256} << 20);
    ASSERT_FALSE(failed.has_value());
    std::string want = c.want;
    want.replace(want.find("PATH"), 4, path.string());
    EXPECT_EQ(to_string(failed.error()), want);
  }
  fs::remove(dir.path() / "broken.json");
  std::ofstream(dir.path() / "broken.json").close();
  fs::resize_file(dir.path() / "broken.json", std::uint64_t{3} << 30);
  auto failed = Catalog::read(dir.path() / "broken.json");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(to_string(failed.error()), to_string(Catalog::parse(dir.path() / "broken.json", std::string(16, '\0')).error()));
}

TEST(ArtifactsLoad, SeedHeaders) {
  TempDir dir;
  const fs::path project = dir.path() / "project";
  const fs::path target = project / "target";
  // Found beside the project, with its checksum over the text trimmed of its final newline.
  write(project / "seeds/plain.csv", "\xEF\xBB\xBFid, name ,\"quoted,cell\"\n1,a,b\n");
  write(project / "seeds/piped.csv", "a|b|c\n");
  write(project / "seeds/gap.csv", "a,,c\n");
  write(project / "seeds/untrimmed.csv", "x,y\n");
  // The byte-order mark is no white space, so `trim` keeps it and the checksum covers it.
  const std::string plain_sum = nuv_core::state::sha256_hex(trim("\xEF\xBB\xBFid, name ,\"quoted,cell\"\n1,a,b\n"));
  const std::string piped_sum = nuv_core::state::sha256_hex("a|b|c");
  const std::string gap_sum = nuv_core::state::sha256_hex("a,,c");
  // Taken with the final newline, so it differs from the checksum of the trimmed text and the file
  // doesn't count as this seed's.
  const std::string untrimmed_sum = nuv_core::state::sha256_hex("x,y\n");
  write_manifest(target, fmt::format("{},{},{},{},{},{}", seed_node("seed.p.plain", "seeds/plain.csv", plain_sum),
                                     seed_node("seed.p.piped", "seeds/piped.csv", piped_sum, R"({"delimiter":"|"})"),
                                     seed_node("seed.p.piped_comma", "seeds/piped.csv", piped_sum),
                                     seed_node("seed.p.gap", "seeds/gap.csv", gap_sum),
                                     seed_node("seed.p.untrimmed", "seeds/untrimmed.csv", untrimmed_sum),
                                     seed_node("seed.p.missing", "seeds/missing.csv", plain_sum)));
  auto loaded = Artifacts::load(target);
  ASSERT_TRUE(loaded.has_value()) << to_string(loaded.error());
  using Names = std::vector<std::string>;
  // The byte-order mark and the blanks around `name` are gone; the comma inside quotes doesn't
  // split the cell.
  EXPECT_EQ(node_of(*loaded, "seed.p.plain")->seed_columns, (Names{"id", "name", "quoted,cell"}));
  EXPECT_EQ(node_of(*loaded, "seed.p.piped")->seed_columns, (Names{"a", "b", "c"}));
  // Same file without a configured delimiter: split at commas, the header is one name.
  EXPECT_EQ(node_of(*loaded, "seed.p.piped_comma")->seed_columns, (Names{"a|b|c"}));
  // An empty name between two commas makes the whole header unusable.
  EXPECT_FALSE(node_of(*loaded, "seed.p.gap")->seed_columns.has_value());
  EXPECT_FALSE(node_of(*loaded, "seed.p.untrimmed")->seed_columns.has_value());
  EXPECT_FALSE(node_of(*loaded, "seed.p.missing")->seed_columns.has_value());
}

TEST(SeedCandidates, RootPathThenFourAncestors) {
  ManifestNode seed;
  seed.root_path = "/root";
  // After the root path come the target's parent and the directories above it, four in all, so /a
  // isn't tried. The trailing slash adds no level.
  EXPECT_EQ(seed_candidates(seed, "/a/b/c/d/e/target/"),
            (std::vector<fs::path>{"/root", "/a/b/c/d/e", "/a/b/c/d", "/a/b/c", "/a/b"}));
  // Without a root path the walk just ends at the top of the file system.
  EXPECT_EQ(seed_candidates(ManifestNode{}, "/x/target"), (std::vector<fs::path>{"/x", "/"}));
}

TEST(SeedHeaderNames, Cleaning) {
  // White space goes first, then leading byte-order marks, with no second trim: a mark before a
  // blank leaves ` id`, and two marks in a row both go.
  EXPECT_EQ(seed_header_names({"\xEF\xBB\xBFid", " \xEF\xBB\xBFid", "\xEF\xBB\xBF id", "", "\xEF\xBB\xBF\xEF\xBB\xBFx"}),
            (std::vector<std::string>{"id", "id", " id", "", "x"}));
}

TEST(ReadSeedHeader, Csv) {
  using Names = std::optional<std::vector<std::string>>;
  // Two quotes inside a quoted cell stand for one, and the carriage return of the line end isn't
  // part of the last name.
  EXPECT_EQ(read_seed_header("a,\"b \"\"q\"\"\",c\r\n1,2,3", ','), (Names{{"a", "b \"q\"", "c"}}));
  EXPECT_EQ(read_seed_header("\n\na,b", ','), (Names{{"a", "b"}}));
  EXPECT_EQ(read_seed_header("", ','), std::nullopt);
  // The trailing comma opens a second cell with no name, and that rejects the header.
  EXPECT_EQ(read_seed_header("a,", ','), std::nullopt);
}

TEST(UpstreamRef, HasRelation) {
  auto node = [](std::string_view json) { return *nuv_core::json::parse(json); };
  EXPECT_EQ(upstream_ref("model.u.a", node(R"({"resource_type":"model"})")), (UpstreamRef{"model.u.a", true}));
  EXPECT_FALSE(upstream_ref("t", node(R"({"resource_type":"test"})")).has_relation);
  EXPECT_FALSE(upstream_ref("m", node(R"({"resource_type":"model","config":{"materialized":"ephemeral"}})")).has_relation);
  // A `materialized` that is no string doesn't count as ephemeral.
  EXPECT_TRUE(upstream_ref("s", node(R"({"resource_type":"snapshot","config":{"materialized":1}})")).has_relation);
  EXPECT_FALSE(upstream_ref("n", node("null")).has_relation);
}

TEST(SourceLoadedAt, EverySourceGetsAnEntry) {
  ManifestNode query_source;
  query_source.unique_id = "source.p.q";
  query_source.resource_type = ResourceType::Source;
  // The query wins over the field and keeps its outer blanks.
  query_source.config.loaded_at_query = " select 1 ";
  query_source.config.loaded_at_field = "f";
  ManifestNode blank_source;
  blank_source.unique_id = "source.p.b";
  blank_source.resource_type = ResourceType::Source;
  // Blanks alone count as no query, so the field is used.
  blank_source.config.loaded_at_query = "  ";
  blank_source.config.loaded_at_field = "loaded";
  ManifestNode bare_source;
  bare_source.unique_id = "source.p.a";
  bare_source.resource_type = ResourceType::Source;
  ManifestNode seed;
  seed.unique_id = "seed.p.s";
  seed.resource_type = ResourceType::Seed;
  auto loaded_at = source_loaded_at({query_source, blank_source, bare_source, seed});
  // Three sources and one seed went in: the seed gets no entry.
  ASSERT_EQ(loaded_at.size(), 3u);
  using namespace nuv_core::freshness;
  EXPECT_EQ(*loaded_at.find("source.p.q"), LoadedAt(LoadedAtQuery{" select 1 "}));
  EXPECT_EQ(*loaded_at.find("source.p.b"), LoadedAt(LoadedAtField{"loaded"}));
  // With neither query nor field, the warehouse's own metadata is the fallback.
  EXPECT_EQ(*loaded_at.find("source.p.a"), LoadedAt(LoadedAtWarehouseMetadata{}));
}

TEST(ArrayStrings, SkipsOtherKinds) {
  auto array = nuv_core::json::parse(R"(["a",1,null,"b"])");
  EXPECT_EQ(array_strings(*array->as_array()), (std::vector<std::string>{"a", "b"}));
}

TEST(Trim, UnicodeWhiteSpace) {
  // The outer characters take three, one and two bytes in UTF-8, so trimming must step by whole
  // characters.
  EXPECT_EQ(trim("\u3000\t a b \u00A0\n"), "a b");
  EXPECT_EQ(trim("\xEF\xBB\xBF x"), "\xEF\xBB\xBF x");  // a byte-order mark is no white space
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim("x\xE2\x80\x8B"), "x\xE2\x80\x8B");  // zero width space is not White_Space
}

}  // namespace
}  // namespace nuv_provider_dbt::artifacts

namespace nuv_provider_dbt::artifacts {
namespace {

// The committed Information Schema fixture, copied so that a manifest can be put beside it.
fs::path copy_info_schema_target(const fs::path& into) {
  // Relative to the working directory, so the tests must run where tests/data lies.
  const fs::path fixture = fs::absolute("tests/data") / "info_schema" / "project" / "target";
  fs::copy(fixture, into / "target", fs::copy_options::recursive);
  return into / "target";
}

TEST(ArtifactsLoad, RoadFollowsTheSourceAndWhatExists) {
  TempDir dir;
  const fs::path target = copy_info_schema_target(dir.path());
  // No manifest.json is there yet, so Auto falls back on the Information Schema.
  auto from_schema = Artifacts::load_with(target, ArtifactSource::Auto);
  ASSERT_TRUE(from_schema.has_value()) << to_string(from_schema.error());
  EXPECT_TRUE(from_schema->manifest.from_info_schema);
  EXPECT_FALSE(from_schema->manifest.nodes.empty());

  auto json_only = Artifacts::load_with(target, ArtifactSource::Json);
  ASSERT_FALSE(json_only.has_value());
  EXPECT_NE(std::get_if<DbtError::Read>(&json_only.error().variant), nullptr);

  // Now both are present; the node's id is in the manifest alone, which shows which of the two was
  // read.
  write_manifest(target, seed_node("seed.shop.only_json", "seeds/x.csv", "0"));
  for (ArtifactSource source : {ArtifactSource::Auto, ArtifactSource::Json}) {
    auto loaded = Artifacts::load_with(target, source);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_FALSE(loaded->manifest.from_info_schema);
    EXPECT_NE(node_of(*loaded, "seed.shop.only_json"), nullptr);
  }
  // Asked for by name, the Information Schema is read although manifest.json exists.
  auto forced = Artifacts::load_with(target, ArtifactSource::InfoSchema);
  ASSERT_TRUE(forced.has_value());
  EXPECT_TRUE(forced->manifest.from_info_schema);
  EXPECT_EQ(node_of(*forced, "seed.shop.only_json"), nullptr);
}

}  // namespace
}  // namespace nuv_provider_dbt::artifacts
