#include "commands/state/journal/journal.hpp"

#include "commands/state/journal/entry_modified.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

#include <unistd.h>

namespace nuv_cli::commands::run_journal {

namespace {

struct Candidate {
  std::filesystem::path path;
  std::chrono::system_clock::time_point modified;
};

// The entry's modification time when it is a journal by name and its own metadata (not a link's
// target) can be read.
std::optional<Candidate> candidate(const std::filesystem::directory_entry& entry) {
  if (entry.path().extension() != ".jsonl") return std::nullopt;
  auto modified = entry_modified(entry);
  if (!modified) return std::nullopt;
  return Candidate{std::move(modified->first), std::filesystem::file_time_type::clock::to_sys(modified->second)};
}

}  // namespace

void prune_journals(const std::filesystem::path& dir, std::chrono::system_clock::time_point now) {
  std::error_code error;
  std::filesystem::directory_iterator entries(dir, error);
  if (error) return;
  std::vector<Candidate> journals;
  // Stepping with an error code: a listing that fails part-way ends (the
  // iterator becomes the end) instead of throwing.
  for (; entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    if (std::optional<Candidate> found = candidate(*entries)) journals.push_back(std::move(*found));
  }
  if (journals.size() < k_kept_journals) return;
  std::sort(journals.begin(), journals.end(), [](const Candidate& left, const Candidate& right) {
    if (left.modified != right.modified) return left.modified < right.modified;
    return left.path.native() < right.path.native();
  });
  // Room for the journal about to be created: 49 stay, the new one makes 50.
  const std::size_t excess = journals.size() - (k_kept_journals - 1);
  for (std::size_t position = 0; position < excess; ++position) {
    const Candidate& journal = journals[position];
    // One changed in the last ten minutes, or stamped in the future, may be a run still going.
    if (journal.modified > now || now - journal.modified < k_prune_age) continue;
    (void)::unlink(journal.path.c_str());
  }
}

}  // namespace nuv_cli::commands::run_journal
