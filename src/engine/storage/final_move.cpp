#include "engine/storage/final_move.hpp"

#include <cerrno>
#include <utility>

#include "base/files.hpp"
#include "base/text/utf8.hpp"
#include "engine/storage/file_name.hpp"
#include "engine/storage/journal.hpp"
#include "engine/storage/part_paths.hpp"

namespace kelp::engine {

std::optional<ChecksumSpec> expected_checksum(const std::optional<ChecksumSpec>& requested,
                                              const std::optional<std::string>& published_sha256) {
  if (requested) return requested;
  if (published_sha256) return ChecksumSpec{*published_sha256, ChecksumAlgo::Sha256};
  return std::nullopt;
}

Result<void, IoError> check_part_file(const std::filesystem::path& part, const std::optional<base::FileId>& held) {
  if (!held) return {};
  const std::optional<base::FileId> now = base::file_id_at(part);
  if (now == held) return {};
  return IoError::other(now ? "the part file " + part.string() + " was replaced by another file"
                            : "the part file " + part.string() + " is gone");
}

Result<std::filesystem::path, IoError> move_to_final(
    const std::filesystem::path& part, const std::filesystem::path& dir, std::string_view file_name,
    const std::function<Result<void, IoError>(const std::filesystem::path&)>& before_move) {
  // Each lost race means another file now holds that name, so unique_name
  // moves on; the bound only stops a folder that keeps filling up under us.
  constexpr int kAttempts = 64;
  // The part file was private while it held a download in progress (its
  // journal names the links); the finished file is the user's like any other.
  // A mode that cannot be set leaves it private, which loses nothing.
  (void)base::give_new_file_mode(part);
  IoError last = IoError::from_errno(EEXIST);
  for (int i = 0; i < kAttempts; ++i) {
    std::filesystem::path target = dir / unique_name(dir, file_name);
    if (before_move) {
      if (auto ready = before_move(target); !ready) return ready.error();
    }
    auto moved = base::rename_noreplace(part, target);
    if (moved) {
      // The file is in place either way; a folder that cannot be synced only
      // loses crash safety for this one rename.
      (void)base::fsync_dir(dir);
      return target;
    }
    last = moved.error();
    if (last.os_code() != EEXIST) return last;
  }
  return last;
}

namespace {

// Calls `take` with the journal and the finished file of each journal in
// `dir` that marks one (see find_finished), until `take` returns true.
template <class Take>
void scan_finished(const std::filesystem::path& dir, Take take) {
  const std::string ending = std::string(kPartSuffix) + std::string(kJournalSuffix);
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  for (const std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const std::filesystem::path journal_path = it->path();
    const std::string name = journal_path.filename().string();
    if (!name.ends_with(ending) || !base::is_valid_utf8(name)) continue;
    auto journal = read_journal(journal_path);
    if (!journal || !journal->final_name || !journal->size || journal->urls.empty()) continue;
    // A bare name in this folder, as the move gave it.
    const std::filesystem::path final_name(*journal->final_name);
    if (final_name.empty() || final_name != final_name.filename() || *journal->final_name == "." ||
        *journal->final_name == "..") {
      continue;
    }
    if (!journal->done.contains(0, *journal->size)) continue;
    const std::filesystem::path part = dir / name.substr(0, name.size() - kJournalSuffix.size());
    if (detail::name_exists(part)) continue;  // not moved yet: it resumes from its part file
    const std::filesystem::path target = dir / final_name;
    if (detail::regular_file_length(target) != journal->size) continue;
    // The move keeps the part file's inode and bytes: another file of that
    // size put under the final name is not the download.
    const base::UniqueFd file = detail::open_locked(detail::PartLock{}, target);
    if (!judge_part(*journal, file ? file.get() : -1).ours) continue;
    if (take(*journal, FinishedFile{target, *journal->size, journal_path})) return;
  }
}

}  // namespace

std::optional<FinishedFile> find_finished(const std::filesystem::path& dir, std::string_view link,
                                          const std::optional<std::string>& owner) {
  if (!owner) return std::nullopt;
  std::optional<FinishedFile> found;
  scan_finished(dir, [&](const Journal& journal, FinishedFile file) {
    if (journal.urls.front() != link || journal.owner != owner) return false;
    found = std::move(file);
    return true;
  });
  return found;
}

void remove_recorded_journals(const std::filesystem::path& dir, const std::vector<RecordedFile>& recorded) {
  scan_finished(dir, [&](const Journal& journal, const FinishedFile& file) {
    for (const RecordedFile& r : recorded) {
      if (r.link == journal.urls.front() && r.path == file.path && !journal.owned_by_other(r.owner)) {
        // Its part file is gone: moved into place.
        (void)remove_download_files(file.journal, false);
        break;
      }
    }
    return false;
  });
}

}  // namespace kelp::engine
