/*
 * Builds the records of a job's journal and hands them to the storage functions that write, find
 * and delete journals. The look-ups need just the constructor's values; a write needs bind()
 * first, since path_ is empty until then. Each write takes a Journal from record(), adds evidence
 * read from the part file, and stores it at path_.
 */
#include "engine/download/job_journal.hpp"

#include <utility>

#include "base/async/blocking.hpp"
#include "base/files.hpp"

namespace kelp::engine {

namespace asio = boost::asio;

JobJournal::JobJournal(std::filesystem::path dir, std::vector<base::Url> urls, std::optional<std::string> owner)
    : dir_(std::move(dir)), urls_(std::move(urls)), owner_(std::move(owner)) {}

asio::awaitable<std::optional<FinishedFile>> JobJournal::find_finished() const {
  // Needs at least one link. The string lives in the coroutine's frame, so the reference the
  // lambda captures holds until the await ends.
  const std::string link = urls_.front().href();
  co_return co_await base::run_blocking([this, &link] { return engine::find_finished(dir_, link, owner_); });
}

asio::awaitable<bool> JobJournal::look_for_journal() const {
  const std::string link = urls_.front().href();
  co_return co_await base::run_blocking([this, &link] { return find_journal(dir_, link); });
}

void JobJournal::bind(const JobPaths& paths, std::optional<std::uint64_t> size, std::optional<std::string> etag,
                      std::optional<std::string> last_modified) {
  path_ = paths.journal;
  file_name_ = paths.file_name;
  resumes_ = paths.resume_from.has_value();
  part_id_ = paths.part_id;
  // Evidence is read through this descriptor, not by path, so a file renamed over the part file's
  // name is never read instead.
  part_file_ = std::make_shared<const base::UniqueFd>(paths.claim.reopen());
  size_ = size;
  etag_ = std::move(etag);
  last_modified_ = std::move(last_modified);
}

// The size is a parameter because the finish may know one learned after bind(): size_ can be empty
// while finished() records 5000.
Journal JobJournal::record(std::optional<std::uint64_t> size, RangeSet done) const {
  Journal journal = journal_of(urls_, size, etag_, last_modified_, file_name_, std::move(done), owner_);
  journal.part_id = part_id_;
  return journal;
}

asio::awaitable<Result<void, IoError>> JobJournal::write_first() const { co_return co_await checkpoint({}); }

asio::awaitable<Result<void, IoError>> JobJournal::checkpoint(RangeSet done) const {
  Journal journal = record(size_, std::move(done));
  co_return co_await base::run_blocking([this, &journal] {
    add_evidence(journal, part_file_ ? part_file_->get() : -1);
    return write_journal(path_, journal);
  });
}

asio::awaitable<Result<void, IoError>> JobJournal::mark(RangeSet flushed) const {
  // The done set stays empty while `flushed` goes to add_evidence alone: with 4096 bytes flushed,
  // the journal still records nothing done.
  Journal journal = record(size_, {});
  co_return co_await base::run_blocking([this, &journal, &flushed] {
    add_evidence(journal, part_file_ ? part_file_->get() : -1, flushed);
    return write_journal(path_, journal);
  });
}

Journal JobJournal::finished(RangeSet done, std::optional<std::uint64_t> size) const {
  return record(size, std::move(done));
}

Result<void, IoError> JobJournal::name_final(Journal& finished, const std::filesystem::path& to) const {
  // Only the last path component is kept, and a further try with another name overwrites it in the
  // same `finished`.
  finished.final_name = to.filename().string();
  add_evidence(finished, part_file_ ? part_file_->get() : -1);
  return write_journal(path_, finished);
}

void JobJournal::remove_after_move() const { (void)remove_download_files(path_, false); }

void JobJournal::remove_recorded(const std::filesystem::path& journal) {
  // The part file was moved into place: whatever has its name now is not it.
  (void)remove_download_files(journal, false);
}

void JobJournal::remove_recorded_in(const std::filesystem::path& dir, const std::vector<RecordedFile>& recorded) {
  remove_recorded_journals(dir, recorded);
}

void JobJournal::remove_owned(const std::filesystem::path& dir,
                              const std::function<bool(const std::string& owner)>& ours) {
  // Unqualified, the name would find this member and call itself without end.
  engine::remove_owned(dir, ours);
}

}  // namespace kelp::engine
