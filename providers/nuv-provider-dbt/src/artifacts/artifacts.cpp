/*
 * Loads a dbt target directory into one `Artifacts`, either from manifest.json with an optional
 * catalog.json or from the dbt Information Schema. On the JSON road each seed's column names come
 * from its CSV file: `seed_candidates` lists directories, `find_seed_file` picks the file whose
 * checksum matches the manifest's, and `read_seed_header` parses its first record. A seed whose
 * file isn't found doesn't fail the load, while an unreadable manifest or catalog does.
 */
#include <nuv_provider_dbt/artifacts/artifacts.hpp>

#include <nuv_provider_dbt/artifacts/helpers.hpp>
#include <nuv_provider_dbt/info_schema/info_schema.hpp>

#include "artifacts/read_text.hpp"
#include "util/trim.hpp"

#include <nuv_core/state/digest.hpp>

namespace nuv_provider_dbt::artifacts {

namespace {

constexpr std::size_t k_max_seed_ancestors = 4;

// A seed's delimiter: the first byte of a non-empty config "delimiter" text, else a comma.
char seed_delimiter(const ManifestNode& seed) {
  const nuv_core::json::Value* delimiter = seed.config.raw.find("delimiter");
  if (delimiter != nullptr && delimiter->as_string() != nullptr && !delimiter->as_string()->empty()) {
    return delimiter->as_string()->front();
  }
  return ',';
}

// Seeds without a file path or a checksum are passed over, since the file could be neither located
// nor verified.
void fill_seed_headers(Manifest& manifest, const std::filesystem::path& target_dir) {
  for (ManifestNode& node : manifest.nodes) {
    if (node.resource_type != ResourceType::Seed || !node.original_file_path || !node.checksum) continue;
    const std::optional<std::string> bytes =
        find_seed_file(seed_candidates(node, target_dir), *node.original_file_path, *node.checksum);
    if (bytes) node.seed_columns = read_seed_header(*bytes, seed_delimiter(node));
  }
}

}  // namespace

std::expected<Artifacts, DbtError> Artifacts::load(const std::filesystem::path& target_dir) {
  return load_with(target_dir, ArtifactSource::Auto);
}

std::expected<Artifacts, DbtError> Artifacts::load_with(const std::filesystem::path& target_dir, ArtifactSource source) {
  const std::filesystem::path manifest_path = target_dir / "manifest.json";
  // `Auto` takes the JSON road only when manifest.json is a regular file. `Json` takes it
  // regardless, so a missing manifest is reported by `Manifest::read`.
  const bool manifest_road =
      source == ArtifactSource::Json || (source == ArtifactSource::Auto && artifacts::is_regular_file(manifest_path));
  if (!manifest_road) {
    // The Information Schema road: neither catalog.json nor seed files are read here.
    const std::optional<info_schema::Location> location = info_schema::exists(target_dir);
    if (!location) {
      // With no target directory at all, the file most users look for is the one named.
      std::error_code ignored;
      const bool no_directory = source == ArtifactSource::Auto && !std::filesystem::is_directory(target_dir, ignored);
      return std::unexpected(DbtError{DbtError::Read{
          no_directory ? manifest_path : target_dir / "info_schema" / "v1" / "dbt.models.parquet",
          IoError::with_message(std::errc::no_such_file_or_directory, "no manifest.json and no dbt Information Schema")}});
    }
    auto schema = info_schema::read(location->dir, location->version);
    if (!schema) return std::unexpected(std::move(schema.error()));
    return Artifacts{std::move(schema->manifest), std::move(schema->catalog)};
  }
  auto manifest = Manifest::read(manifest_path);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  fill_seed_headers(*manifest, target_dir);

  Artifacts artifacts{std::move(*manifest), std::nullopt};
  const std::filesystem::path catalog_path = target_dir / "catalog.json";
  // A missing catalog leaves the member empty, but one that is present and can't be read fails the
  // whole load.
  if (artifacts::is_regular_file(catalog_path)) {
    auto catalog = Catalog::read(catalog_path);
    if (!catalog) return std::unexpected(std::move(catalog.error()));
    artifacts.catalog = std::move(*catalog);
  }
  return artifacts;
}

// The order matters, because `find_seed_file` stops at the first match: the seed's own root path,
// then the target's ancestors from the nearest up. For /a/b/c/d/e/target these are /a/b/c/d/e,
// /a/b/c/d, /a/b/c and /a/b.
std::vector<std::filesystem::path> seed_candidates(const ManifestNode& seed, const std::filesystem::path& target_dir) {
  std::vector<std::filesystem::path> candidates;
  if (seed.root_path) candidates.emplace_back(*seed.root_path);
  std::filesystem::path directory = target_dir;
  if (!target_dir.empty()) {
    std::error_code error;
    // A relative "target" has an empty parent, which would end the loop below before it found any
    // ancestor.
    std::filesystem::path absolute = std::filesystem::absolute(target_dir, error);
    if (!error) directory = std::move(absolute);
  }
  // "target/" names the same directory as "target": its parent is not the directory itself.
  if (directory.has_relative_path() && directory.filename().empty()) directory = directory.parent_path();
  for (std::size_t count = 0; count < k_max_seed_ancestors; ++count) {
    std::filesystem::path parent = directory.parent_path();
    // The parent of a root directory is the root itself, so equality marks the top.
    if (parent.empty() || parent == directory) break;
    candidates.push_back(parent);
    directory = std::move(parent);
  }
  return candidates;
}

std::optional<std::string> find_seed_file(const std::vector<std::filesystem::path>& candidates,
                                          std::string_view original_file_path, std::string_view checksum) {
  for (const std::filesystem::path& candidate : candidates) {
    auto bytes = read_file_bytes(candidate / std::filesystem::path(original_file_path));
    if (!bytes || !is_utf8(*bytes)) continue;
    // The digest is taken over the trimmed text, but the bytes are returned untrimmed.
    if (nuv_core::state::sha256_hex(trim(*bytes)) == checksum) return std::move(*bytes);
  }
  return std::nullopt;
}

// Reads one CSV record byte by byte, so `id,"a ""b""",c` gives the cells id, a "b" and c. Nothing
// is returned for input holding only line breaks.
std::optional<std::vector<std::string>> read_seed_header(std::string_view bytes, char delimiter) {
  std::size_t pos = 0;
  // Blank lines before the header hold no record.
  while (pos < bytes.size() && (bytes[pos] == '\n' || bytes[pos] == '\r')) ++pos;
  if (pos >= bytes.size()) return std::nullopt;
  std::vector<std::string> cells;
  std::string cell;
  bool at_cell_start = true;
  bool quoted = false;
  while (pos < bytes.size()) {
    const char byte = bytes[pos];
    // Tested first, so that delimiters and line breaks inside quotes are kept as cell text.
    if (quoted) {
      ++pos;
      if (byte != '"') {
        cell.push_back(byte);
      } else if (pos < bytes.size() && bytes[pos] == '"') {
        cell.push_back('"');
        ++pos;
      } else {
        quoted = false;  // what follows the closing quote up to the delimiter is kept as it is
      }
      continue;
    }
    if (byte == delimiter) {
      cells.push_back(std::move(cell));
      // A moved-from string has an unspecified value, so it is cleared before reuse.
      cell.clear();
      at_cell_start = true;
      ++pos;
      continue;
    }
    if (byte == '\n' || byte == '\r') break;
    // A quote opens quoting only as a cell's first byte; in `a"b` it is plain text.
    if (byte == '"' && at_cell_start) {
      quoted = true;
      at_cell_start = false;
      ++pos;
      continue;
    }
    cell.push_back(byte);
    at_cell_start = false;
    ++pos;
  }
  // No delimiter follows the last cell, so it is added here; `a,` gives two cells, the second
  // empty.
  cells.push_back(std::move(cell));
  std::vector<std::string> names = seed_header_names(cells);
  for (const std::string& name : names) {
    // One empty name rejects the whole header, not just that column.
    if (name.empty()) return std::nullopt;
  }
  return names;
}

}  // namespace nuv_provider_dbt::artifacts
