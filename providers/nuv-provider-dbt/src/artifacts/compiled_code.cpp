/*
 * Carries compiled code from an earlier dbt manifest over to a later reading of one and writes the
 * result to a file. `read_to_complete` keeps the text beside the parsed manifest because
 * `write_completed` needs both: the parsed nodes decide which ids get code, and the text is copied
 * unchanged except for those nodes. The output is gathered in a temporary file and takes the
 * target's place only after the whole text was walked, written and flushed. A failure before that
 * step leaves the target as it was.
 */
#include <nuv_provider_dbt/artifacts/compiled_code.hpp>

#include "artifacts/read_text.hpp"

#include <nuv_core/io/temporary_file.hpp>
#include <nuv_core/json/reader.hpp>
#include <nuv_core/json/writer.hpp>

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace nuv_provider_dbt::artifacts {

namespace {

namespace json = nuv_core::json;

using Fills = std::unordered_map<std::string_view, std::string_view>;

// Code made of nothing but spaces, tabs and line breaks counts as absent, both for a node that
// needs code and for an earlier node that might supply it.
bool has_code(const std::optional<std::string>& code) {
  return code && code->find_first_not_of(" \t\r\n") != std::string::npos;
}

// The nodes of `read` without compiled code, each with the code `earlier` has for it where that
// code stands for it.
Fills fills_for(const Manifest& read, const Manifest& earlier, const std::function<bool(std::string_view)>& keeps,
                std::size_t& without) {
  // The map holds views and pointers into `earlier`, and the returned fills hold views into both
  // manifests, so both must outlive the result.
  std::unordered_map<std::string_view, const ManifestNode*> before;
  before.reserve(earlier.nodes.size());
  for (const ManifestNode& node : earlier.nodes) {
    if (has_code(node.compiled_code)) before.emplace(node.unique_id, &node);
  }
  Fills fills;
  for (const ManifestNode& node : read.nodes) {
    // A node that already has code is passed over, so its own code is never replaced by the
    // earlier one.
    if (node.resource_type == ResourceType::Source || has_code(node.compiled_code)) continue;
    const auto found = before.find(node.unique_id);
    // `keeps` is asked only when earlier code exists for the id. A model or snapshot left without
    // code, for either reason, adds to `without`; a test or seed in the same state is not counted.
    if (found != before.end() && keeps(node.unique_id)) {
      fills.emplace(node.unique_id, *found->second->compiled_code);
    } else if (node.resource_type == ResourceType::Model || node.resource_type == ResourceType::Snapshot) {
      ++without;
    }
  }
  return fills;
}

// Writes the output in pieces of a few MiB, so a large manifest is never copied whole in memory.
class Output {
 public:
  explicit Output(nuv_core::io::Temporary file) : file_(std::move(file)) {}

  // A true result may mean just that the bytes are buffered, so the last piece needs an explicit
  // `flush`.
  [[nodiscard]] bool append(std::string_view bytes) {
    buffer_.append(bytes);
    return buffer_.size() < k_flush_at || flush();
  }
  // The first error is kept and makes each later call fail at once, so nothing is written behind a
  // piece that failed.
  [[nodiscard]] bool flush() {
    if (failed_) return false;
    if (auto written = file_.write_all(buffer_); !written) {
      failed_ = written.error();
      return false;
    }
    buffer_.clear();
    return true;
  }
  [[nodiscard]] std::error_code error() const { return failed_; }
  nuv_core::io::Temporary& file() { return file_; }

 private:
  // 4 shifted left by 20 is 4,194,304 bytes, or 4 MiB. The buffer can grow past it by the size of
  // the last piece appended.
  static constexpr std::size_t k_flush_at = std::size_t{4} << 20;
  nuv_core::io::Temporary file_;
  std::string buffer_;
  std::error_code failed_;
};

// The node object at the cursor with its compiled code set.
std::expected<std::string, json::ParseError> with_code(json::Cursor& cursor, std::string_view code) {
  auto node = cursor.read_value(2);
  if (!node) return std::unexpected(std::move(node.error()));
  json::Object* members = node->as_object();
  if (members == nullptr) return std::unexpected(cursor.error_after(json::ErrorKind::InvalidType, "a node is not a map"));
  // Assigning replaces a null or blank `compiled_code` that the node already has instead of adding
  // a second member of that name. `compiled` is set along with it so that the two agree.
  members->insert_or_assign(json::String("compiled"), json::Value(true));
  members->insert_or_assign(json::String("compiled_code"), json::Value(code));
  json::Writer out;
  out.value(*node);
  return out.take();
}

// `kept` counts the nodes rewritten. When `write_failed` is set, the cause is found in
// `Output::error`.
struct Splice {
  std::size_t kept = 0;
  bool write_failed = false;
};

// Copies `text` to `out`, replacing the members of "nodes" that `fills` names. A failure of the
// output stops the copy and is reported through the result; a failure of the text is an error.
std::expected<Splice, json::ParseError> splice(std::string_view text, const Fills& fills, Output& out) {
  Splice done;
  json::Cursor cursor(text);
  // Everything in `text` before this offset has been dealt with. If a node's value spans 500 to
  // 900 and `copied` is 0, bytes 0 to 499 are appended as they are, then the rewritten node, and
  // `copied` becomes 900.
  std::size_t copied = 0;
  if (auto opened = cursor.begin_object(); !opened) return std::unexpected(std::move(opened.error()));
  while (true) {
    auto key = cursor.next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    // With no fills even "nodes" is skipped, and the whole text goes out in the last append. The
    // walk still runs to the end, so malformed text is reported in that case too.
    if (**key != "nodes" || fills.empty()) {
      if (auto skipped = cursor.skip_value(); !skipped) return std::unexpected(std::move(skipped.error()));
      continue;
    }
    auto next = cursor.peek();
    if (!next) return std::unexpected(std::move(next.error()));
    // A "nodes" member that is no object, such as null, stays in the output as it was.
    if (*next != json::Token::ObjectBegin) {
      if (auto skipped = cursor.skip_value(); !skipped) return std::unexpected(std::move(skipped.error()));
      continue;
    }
    if (auto opened = cursor.begin_object(); !opened) return std::unexpected(std::move(opened.error()));
    while (true) {
      auto id = cursor.next_key();
      if (!id) return std::unexpected(std::move(id.error()));
      if (!*id) break;
      const auto found = fills.find(**id);
      if (found == fills.end()) {
        if (auto skipped = cursor.skip_value(); !skipped) return std::unexpected(std::move(skipped.error()));
        continue;
      }
      const std::string_view code = found->second;
      if (auto value = cursor.peek(); !value) return std::unexpected(std::move(value.error()));
      // This has to be where the node's own text begins: what lies before it is copied, and what
      // lies from here to the cursor's next offset is replaced.
      const std::size_t start = cursor.offset();
      auto rewritten = with_code(cursor, code);
      if (!rewritten) return std::unexpected(std::move(rewritten.error()));
      if (!out.append(text.substr(copied, start - copied)) || !out.append(*rewritten)) {
        done.write_failed = true;
        return done;
      }
      copied = cursor.offset();
      ++done.kept;
    }
  }
  if (auto finished = cursor.finish(); !finished) return std::unexpected(std::move(finished.error()));
  // The tail holds everything after the last replaced node. Without the flush, whatever is still
  // in the buffer would be missing from the file.
  if (!out.append(text.substr(copied)) || !out.flush()) done.write_failed = true;
  return done;
}

}  // namespace

std::expected<ReadManifest, DbtError> read_to_complete(const std::filesystem::path& from) {
  auto text = read_text_file(from);
  if (!text) return std::unexpected(DbtError{DbtError::Read{from, std::move(text.error())}});
  auto manifest = Manifest::parse(from, *text);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  return ReadManifest{from, std::move(*text), std::move(*manifest)};
}

// The text and the manifest in `read` must belong to the same document, since ids chosen from the
// manifest are looked up in the text. `without` comes from `fills_for` and `kept` from `splice`.
std::expected<Completion, DbtError> write_completed(const ReadManifest& read, const Manifest& earlier,
                                                    const std::function<bool(std::string_view)>& keeps,
                                                    const std::filesystem::path& to) {
  Completion completion;
  const Fills fills = fills_for(read.manifest, earlier, keeps, completion.without);

  const auto write_error = [&](std::error_code code) {
    return DbtError{DbtError::Write{to, IoError::system(code)}};
  };
  // A bare name such as `manifest.json` has an empty parent path, so its temporary file is made in
  // the current directory.
  const std::filesystem::path dir = to.has_parent_path() ? to.parent_path() : std::filesystem::path(".");
  auto temporary = nuv_core::io::Temporary::create(dir, ".tmp", 0666);
  if (!temporary) return std::unexpected(write_error(temporary.error()));
  // The file keeps the permissions dbt gave it.
  struct stat existing {};
  // When the target does not exist yet, `stat` fails and the mode given at creation stays. The
  // mask drops the file type bits, so 0100644 becomes 0644.
  if (::stat(to.c_str(), &existing) == 0) {
    if (auto moded = temporary->set_mode(existing.st_mode & 07777); !moded) {
      return std::unexpected(write_error(moded.error()));
    }
  }
  Output out(std::move(*temporary));
  auto spliced = splice(read.text, fills, out);
  if (!spliced) {
    // An error in the text names the file it was read from, while the write errors name the
    // target.
    return std::unexpected(DbtError{DbtError::Invalid{read.path, "manifest", json::to_string(spliced.error())}});
  }
  if (spliced->write_failed) return std::unexpected(write_error(out.error()));
  if (auto replaced = out.file().replace(to); !replaced) return std::unexpected(write_error(replaced.error()));
  completion.kept = spliced->kept;
  return completion;
}

}  // namespace nuv_provider_dbt::artifacts
