#include "engine/storage/part_paths.hpp"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "base/files.hpp"
#include "engine/storage/file_name.hpp"

namespace kelp::engine {

namespace fs = std::filesystem;

namespace {

struct Registry {
  std::mutex mutex;
  std::set<fs::path> held;  // guarded by mutex
};

Registry& registry() {
  static Registry r;
  return r;
}

fs::path key_of(const fs::path& part) { return part.lexically_normal(); }

fs::path part_of(const fs::path& dir, const std::string& name) { return dir / (name + std::string(kPartSuffix)); }

fs::path journal_of_part(const fs::path& part) {
  fs::path j = part;
  j += std::string(kJournalSuffix);
  return j;
}

bool resumable(const PathQuery& q, const Journal& j, const fs::path& part) {
  const std::optional<std::string> journal_first =
      j.urls.empty() ? std::nullopt : std::optional<std::string>(j.urls.front());
  if (journal_first != q.first_link) return false;
  if (!j.size || !q.size || *j.size != *q.size) return false;
  if (!q.accepts_ranges) return false;
  if (j.etag && q.etag && *j.etag != *q.etag) return false;
  if (j.last_modified && q.last_modified && *j.last_modified != *q.last_modified) return false;
  const auto length = detail::regular_file_length(part);
  return length && *length == *q.size && !detail::done_covers_hole(part, j.done);
}

JobPaths paths_for(const fs::path& dir, std::string name, PartClaim claim) {
  JobPaths p;
  p.part = part_of(dir, name);
  p.journal = journal_of_part(p.part);
  p.file_name = std::move(name);
  p.claim = std::move(claim);
  return p;
}

// A part file left without a journal by a fresh start that was cut off, which
// nobody holds and which holds no data, is taken over: locked, then checked
// again, since a journal may have come between the first look and the lock.
std::optional<detail::PartLock> take_over(const fs::path& part, std::optional<std::uint64_t> size) {
  detail::PartLock lock;
  if (detail::lock_existing(part, lock) != 0) return std::nullopt;
  if (!detail::holds_no_data(lock.handle(), size) || detail::name_exists(journal_of_part(part))) return std::nullopt;
  return lock;
}

// Claims the part file of `name` when the name is free, creating it, or when
// its only occupant is a leftover part file to take over. The target or its
// part file (a symbolic link, dangling or not, counts), a journal, or a hold
// by a job of this process makes the name taken. Creation refused for another
// reason than the name (a missing or read-only folder) still gives the name:
// opening the part file then reports the real error.
std::optional<JobPaths> try_fresh(const fs::path& dir, const std::string& name, std::optional<std::uint64_t> size) {
  const fs::path part = part_of(dir, name);
  if (detail::name_exists(dir / name) || PartClaim::held(part)) return std::nullopt;
  const bool leftover = detail::name_exists(part);
  if (leftover && detail::name_exists(journal_of_part(part))) return std::nullopt;
  auto claim = PartClaim::take(part);
  if (!claim) return std::nullopt;
  detail::PartLock lock;
  int err = 0;
  if (leftover) {
    auto taken_over = take_over(part, size);
    if (!taken_over) return std::nullopt;
    lock = std::move(*taken_over);
  } else {
    err = detail::create_locked(part, lock);
    if (err == EEXIST) return std::nullopt;  // someone was quicker; the claim goes with the return
  }
  base::UniqueFd file = detail::open_locked(lock, part);
  std::optional<std::string> id = file ? part_identity(file.get()) : std::nullopt;
  claim->keep(std::move(lock), std::move(file));
  JobPaths p = paths_for(dir, name, std::move(*claim));
  p.created = err == 0;
  p.part_id = std::move(id);
  return p;
}

}  // namespace

PartClaim& PartClaim::operator=(PartClaim&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::exchange(other.path_, {});
    lock_ = std::move(other.lock_);
    file_ = std::move(other.file_);
  }
  return *this;
}

void PartClaim::keep(detail::PartLock lock, base::UniqueFd file) {
  lock_ = std::move(lock);
  file_ = std::move(file);
}

bool PartClaim::still_ours() const {
  if (!holds()) return false;
  if (!file_) return detail::name_exists(path_);
  return detail::names_file(path_, file_.get());
}

base::UniqueFd PartClaim::reopen() const {
  if (!file_) return {};
  return detail::open_again(file_.get());
}

Result<void, IoError> PartClaim::remove_all() const {
  if (!holds()) return {};
  return remove_download_files(journal_of_part(path_), still_ours());
}

std::optional<PartClaim> PartClaim::take(const fs::path& part) {
  fs::path key = key_of(part);
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (!r.held.insert(key).second) return std::nullopt;
  return PartClaim(std::move(key));
}

bool PartClaim::held(const fs::path& part) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.held.contains(key_of(part));
}

void PartClaim::release() {
  // The lock first: a job of this process that claims the name next must not
  // find the file still locked by us.
  lock_.release();
  file_.reset();
  if (path_.empty()) return;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.held.erase(path_);
  path_.clear();
}

namespace {

// A journal's temporary is written only by the job that holds the part file;
// one that is there when a job takes the name was left by a run cut off in
// the middle of a rewrite.
void remove_journal_temporary(const fs::path& journal) {
  fs::path tmp = journal;
  tmp += ".tmp";
  base::remove_file_quietly(tmp);
}

JobPaths clear_journal_temporary(JobPaths p) {
  remove_journal_temporary(p.journal);
  return p;
}

// Resume under `name`: its journal matches the request and the probe, and no
// other job works on its part file.
std::optional<JobPaths> try_resume(const PathQuery& q, const std::string& name) {
  const fs::path part = part_of(q.dir, name);
  auto journal = read_journal(journal_of_part(part));
  if (!journal || journal->owned_by_other(q.owner) || !resumable(q, *journal, part)) return std::nullopt;
  auto claim = PartClaim::take(part);
  if (!claim) return std::nullopt;
  // EWOULDBLOCK: a job of another process works on it. Without locks (some
  // network file systems) the resume goes ahead as before.
  detail::PartLock lock;
  if (detail::lock_existing(part, lock) == EWOULDBLOCK) return std::nullopt;
  // Checked on the file now held: the name may have been given to another
  // file since the journal was written, while its job ran or after.
  base::UniqueFd file = detail::open_locked(lock, part);
  if (!file || !judge_part(*journal, file.get()).holds_done) return std::nullopt;
  std::optional<std::string> id = part_identity(file.get());
  claim->keep(std::move(lock), std::move(file));
  JobPaths p = paths_for(q.dir, name, std::move(*claim));
  p.resume_from = std::move(journal);
  p.part_id = std::move(id);
  return p;
}

// Removes the journal at `journal_path` and, when it is the journal's own,
// the part file beside it; the caller holds the part file's claim. Never while
// a job of another process holds the part file. The part file first, since a
// journal left alone is refused again and goes next time, while a part file
// left alone would stay. Whether the part file's name is free afterwards.
bool remove_with_own_part(const fs::path& part, const fs::path& journal_path, const Journal& journal) {
  detail::PartLock lock;
  const int locked = detail::lock_existing(part, lock);
  if (locked == EWOULDBLOCK) return false;
  const bool gone = locked == ENOENT;
  const base::UniqueFd file = gone ? base::UniqueFd() : detail::open_locked(lock, part);
  const bool ours = !gone && judge_part(journal, file ? file.get() : -1).ours;
  if (!remove_download_files(journal_path, ours)) return false;
  return gone || ours;
}

// The journal under `name` when it is this item's and was refused: the
// download starts over, and it could never be resumed. Removed, with its part
// file, so that the start keeps the name and nothing is left for good; a file
// that is not the journal's own keeps its name taken. Never while a job holds
// the part file. Whether the name was cleared; `done` is raised to the bytes
// the journal had done.
bool clear_own_refused(const PathQuery& q, const std::string& name, std::uint64_t& done) {
  if (!q.owner) return false;
  const fs::path part = part_of(q.dir, name);
  const fs::path journal_path = journal_of_part(part);
  auto journal = read_journal(journal_path);
  if (!journal || journal->owner != q.owner) return false;
  done = std::max(done, journal->done.total());
  auto claim = PartClaim::take(part);
  if (!claim) return false;
  return remove_with_own_part(part, journal_path, *journal);
}

struct StemAndExt {
  std::string_view stem;
  std::string_view ext;
};

StemAndExt split_name(std::string_view name) {
  if (const std::size_t dot = name.rfind('.'); dot != std::string::npos && dot != 0) {
    return {name.substr(0, dot), name.substr(dot)};
  }
  return {name, {}};
}

// The numbered forms of `name` ("video (3).mp4", and the process-id forms
// past 9999) that have a journal in the folder, by their number. A download
// that had to take one resumes from there even when nobody remembers which.
std::vector<std::string> numbered_with_journal(const fs::path& dir, std::string_view name) {
  const auto [stem, ext] = split_name(name);
  const std::string head = std::string(stem) + " (";
  const std::string endings = std::string(kPartSuffix) + std::string(kJournalSuffix);
  const std::string tail = ")" + std::string(ext) + endings;
  std::vector<std::pair<std::string, std::string>> found;  // (number as sorted, name)
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    if (entry.size() <= head.size() + tail.size() || !entry.starts_with(head) || !entry.ends_with(tail)) continue;
    const std::string_view number =
        std::string_view(entry).substr(head.size(), entry.size() - head.size() - tail.size());
    if (number.size() > 20 || number.front() == '0' ||
        number.find_first_not_of("0123456789-") != std::string_view::npos) {
      continue;
    }
    // Shorter numbers first, then in text order: the numeric order.
    found.emplace_back(fmt::format("{:0>20}", number), entry.substr(0, entry.size() - endings.size()));
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> names;
  names.reserve(found.size());
  for (auto& [key, entry] : found) names.push_back(std::move(entry));
  return names;
}

}  // namespace

JobPaths choose_paths(const PathQuery& q) {
  std::string name = clean_name(q.file_name         ? *q.file_name
                                : q.probe_file_name ? *q.probe_file_name
                                                    : std::string(kDefaultName));

  // Resume: the name its last job chose, the plain name, then numbered ones.
  // A refused journal of this item goes with its part file on the way; the
  // first name so cleared is the one a fresh start keeps.
  std::optional<JobPaths> resumed;
  std::optional<std::string> cleared;
  std::uint64_t refused_done = 0;
  auto resume = [&](const std::string& candidate) {
    resumed = try_resume(q, candidate);
    if (!resumed && clear_own_refused(q, candidate, refused_done) && !cleared) cleared = candidate;
    return resumed.has_value();
  };
  auto fresh = [&](JobPaths p) {
    p.refused_done = refused_done;
    return clear_journal_temporary(std::move(p));
  };
  std::optional<std::string> own;
  if (q.resume_name && !q.resume_name->empty()) own = clean_name(*q.resume_name);
  if (!(own && resume(*own)) && !(own != name && resume(name))) {
    for (const std::string& numbered : numbered_with_journal(q.dir, name)) {
      if (numbered != own && resume(numbered)) break;
    }
  }
  if (resumed) return clear_journal_temporary(std::move(*resumed));

  if (cleared) {
    if (auto p = try_fresh(q.dir, *cleared, q.size)) return fresh(std::move(*p));
  }
  if (auto p = try_fresh(q.dir, name, q.size)) return fresh(std::move(*p));
  const auto [stem, ext] = split_name(name);
  for (unsigned n = 1; n <= kMaxNumberedName; ++n) {
    if (auto p = try_fresh(q.dir, fmt::format("{} ({}){}", stem, n, ext), q.size)) {
      return fresh(std::move(*p));
    }
  }
  // Past 9999: the process id, then the process id with a count, so that
  // nothing already in the folder is ever written into.
  const auto pid = static_cast<long>(::getpid());
  if (auto p = try_fresh(q.dir, fmt::format("{} ({}){}", stem, pid, ext), q.size)) {
    return fresh(std::move(*p));
  }
  for (unsigned n = 1;; ++n) {
    if (auto p = try_fresh(q.dir, fmt::format("{} ({}-{}){}", stem, pid, n, ext), q.size)) {
      return fresh(std::move(*p));
    }
  }
}

void remove_owned(const fs::path& dir, const std::function<bool(const std::string& owner)>& ours) {
  const std::string ending = std::string(kPartSuffix) + std::string(kJournalSuffix);
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const fs::path journal_path = it->path();
    const std::string name = journal_path.filename().string();
    if (!name.ends_with(ending)) continue;
    const auto owned = [&] {
      auto journal = read_journal(journal_path);
      return journal && journal->owner && ours(*journal->owner) ? journal : std::nullopt;
    };
    // Only what is asked for is claimed, so that a removal never keeps a job
    // of another item from its own files. Read again under the claim: a job
    // of ours that held the name a moment ago may have rewritten the journal.
    if (!owned()) continue;
    const fs::path part = dir / name.substr(0, name.size() - kJournalSuffix.size());
    const auto claim = PartClaim::take(part);
    if (!claim) continue;
    if (auto journal = owned()) (void)remove_with_own_part(part, journal_path, *journal);
  }
}

void remove_job_files(const JobPaths& paths) { (void)paths.claim.remove_all(); }

PartVerdict judge_part(const Journal& journal, int fd) {
  const std::optional<std::string> id = fd >= 0 ? part_identity(fd) : std::nullopt;
  if (!journal.sampled) {
    // Older journals vouch for the part file beside them as they always did.
    const bool same = fd >= 0 && (!journal.part_id || journal.part_id == id);
    return {same, same};
  }
  // A birth time tells our file from the next one to get its inode number;
  // the inode number alone tells nothing.
  const bool born_ours = journal.part_id && journal.part_id->find('-') != std::string::npos && journal.part_id == id;
  if (!journal.sampled->empty()) {
    const bool shown = detail::sampled_bytes_match(journal, fd);
    return {shown, shown || born_ours};
  }
  // Nothing sampled: nothing done yet, or done bytes that could not be read
  // when the journal was written. A file that holds no data has nothing to
  // lose and nothing to vouch for.
  const bool empty = detail::holds_no_data(fd, journal.size);
  return {born_ours || (empty && journal.done.empty()), born_ours || empty};
}

Result<void, IoError> remove_download_files(const fs::path& journal, bool with_part) {
  const auto unlink = [](const fs::path& path) -> Result<void, IoError> {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return IoError::last_os_error();
    return {};
  };
  const std::string name = journal.string();
  if (with_part && name.ends_with(kJournalSuffix)) {
    if (auto gone = unlink(fs::path(name.substr(0, name.size() - kJournalSuffix.size()))); !gone) return gone;
  }
  if (auto gone = unlink(journal); !gone) return gone;
  remove_journal_temporary(journal);
  return base::fsync_dir(journal.parent_path().empty() ? fs::path(".") : journal.parent_path());
}

}  // namespace kelp::engine
