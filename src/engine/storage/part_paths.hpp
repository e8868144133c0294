#pragma once
// The choice of a job's file name, part file and journal at its start, and
// whether a saved journal lets it resume.
//
// A part file belongs to the job that chose it, not to whoever has the same
// name in mind: a fresh part file is created exclusively (when its name turns
// out to be taken, the next name is tried), and every part file a job of this
// process works on is claimed in a process-wide registry that the choice
// treats as taken. The claim also holds an advisory lock on the file, so that
// jobs of another process see it as held too. So two jobs that start together
// with the same clean name, or a second item with the same link, never share a
// part file or a journal.
//
// One occupant does not make a name taken: a leftover part file of a fresh
// start that was cut off (the process killed) after the part file was made
// and before its first journal was written. It has no journal, holds no data
// and nobody holds it; the next start of that download takes it over instead
// of moving to a numbered name and leaving it behind for good.
//
// Synchronous: the file-system queries run on the calling thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "base/files.hpp"
#include "engine/core/range_set.hpp"
#include "engine/storage/journal.hpp"

namespace kelp::engine {

namespace detail {
// An advisory lock on one part file, seen by every process: its holder works
// on that file. Move-only; released with the object. Empty when the file
// system could not lock.
class PartLock {
 public:
  PartLock() = default;
  explicit PartLock(base::UniqueFd fd) : fd_(std::move(fd)) {}

  bool holds() const { return static_cast<bool>(fd_); }
  int handle() const { return fd_.get(); }
  void release() { fd_.reset(); }  // closing drops the lock

 private:
  base::UniqueFd fd_;
};
}  // namespace detail

// A job's hold on one part file (and so on its journal): the one owner of a
// download's files while its job runs. Move-only; the claim ends with the
// object.
//
// It keeps the file it made or took open, so that its name can be checked
// against the file itself: while we hold it open no other file can get its
// inode, so the check needs no birth time and holds on every disk.
class PartClaim {
 public:
  PartClaim() = default;
  PartClaim(PartClaim&& other) noexcept
      : path_(std::exchange(other.path_, {})), lock_(std::move(other.lock_)), file_(std::move(other.file_)) {}
  PartClaim& operator=(PartClaim&& other) noexcept;
  PartClaim(const PartClaim&) = delete;
  PartClaim& operator=(const PartClaim&) = delete;
  ~PartClaim() { release(); }

  // Claims `part` unless a job of this process holds it already.
  static std::optional<PartClaim> take(const std::filesystem::path& part);
  // Whether a job of this process holds `part` now.
  static bool held(const std::filesystem::path& part);

  const std::filesystem::path& path() const { return path_; }
  bool holds() const { return !path_.empty(); }
  // Keeps the file's lock for as long as the claim lasts, and `file`, the
  // part file the claim is for, open.
  void keep(detail::PartLock lock, base::UniqueFd file);
  void release();

  // Whether the part file's name still names the file this claim holds:
  // another program may have renamed a file of its own over it, or deleted
  // it and made another. A claim that holds no open file (the file system
  // gave none) has only the name to go by.
  bool still_ours() const;
  // The held file open anew (open_again: it keeps no lock once the claim
  // ends), for reading the evidence of its bytes; none when the claim holds
  // no file.
  base::UniqueFd reopen() const;
  // Deletes the claimed download's files (remove_download_files): the part
  // file only while it is still ours. Nothing when nothing is claimed.
  Result<void, IoError> remove_all() const;

 private:
  explicit PartClaim(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
  detail::PartLock lock_;
  base::UniqueFd file_;
};

// What the choice reads of the job request and of the primary link's probe.
struct PathQuery {
  std::filesystem::path dir;
  std::optional<std::string> first_link;  // the request's first link, as text
  std::optional<std::string> file_name;   // chosen by the user or the browser
  // The name the item's previous job chose, when known: its journal is
  // looked at first, so a download that had to take a numbered name resumes
  // under it.
  std::optional<std::string> resume_name;
  // The item's key in its journals: a journal of another item is never
  // resumed, whatever it matches.
  std::optional<std::string> owner;
  std::optional<std::string> probe_file_name;
  std::optional<std::uint64_t> size;
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
  bool accepts_ranges = false;
};

struct JobPaths {
  std::string file_name;  // clean, without folder
  std::filesystem::path part;
  std::filesystem::path journal;
  std::optional<Journal> resume_from;  // the journal to resume from; none for a fresh start
  PartClaim claim;                     // this job's hold on `part`
  // The part file of a fresh start, made by this choice or taken over as a
  // leftover. A job that fails before it writes its first journal (no space,
  // say) removes it with remove_job_files: it holds nothing worth keeping.
  bool created = false;
  // The identity of the part file (part_identity) as the choice found or
  // made it; every journal of the job names it. None when the file system
  // could not tell.
  std::optional<std::string> part_id;
  // Of a fresh start: the bytes a refused journal of the query's owner had
  // done, which this start fetches again; 0 when there was none.
  std::uint64_t refused_done = 0;
};

// Adds to `journal` the evidence that the file open at `fd` holds `bytes`
// (its done ranges, or a single stream's flushed bytes, which it cannot
// resume from but which still tell its file from another): a few windows of
// 4 KiB spread over them, the first and last among them, and the SHA-256 of
// their bytes (Journal::sampled). With no bytes, or a window that cannot be
// read, the evidence is empty: the journal then vouches for nothing of the
// file but what its birth time shows. Reads at most 32 KiB; blocks on the
// file system.
void add_evidence(Journal& journal, int fd, const RangeSet& bytes);
inline void add_evidence(Journal& journal, int fd) { add_evidence(journal, fd, journal.done); }

// What the file open at `fd` (-1: none could be opened) can be shown to be
// for `journal`. `holds_done`: its done ranges may be resumed from that file:
// it shows the journal's sampled bytes, or, with nothing sampled, its birth
// time matches, or nothing is done and it holds no data. `ours`: the file is
// the one the journal was written for (its sampled bytes, or its birth
// time), or holds no data, nothing to lose, and may be deleted with it.
// Where nothing can tell, it is neither. Journals without evidence (older
// versions) are judged by `part_id` alone, as they always were. An inode
// number alone shows nothing: it comes back for the next file made, and a
// copy of the folder gives new ones.
struct PartVerdict {
  bool holds_done = false;
  bool ours = false;
};
PartVerdict judge_part(const Journal& journal, int fd);

// The one way a download's files are deleted, at every site: the part file
// (when `with_part`), then the journal, then its temporary, then a sync of
// the folder. While the part file may hold data a journal naming it exists:
// a removal cut off at any step leaves the part file with its journal, or a
// journal alone (which the item's next start clears), never a part file that
// no start takes up. A part file or journal that cannot be deleted ends the
// removal there with the error; a file that is not there counts as deleted
// (the folder is still synced: an earlier deletion may not have reached the
// disk). Blocks on the file system.
Result<void, IoError> remove_download_files(const std::filesystem::path& journal, bool with_part);

// A text that tells the regular file open at `fd` apart from every other
// file that has or had its name: its inode number and, where the file system
// keeps one, its birth time. The device is left out: its number may change
// between boots. None when the file cannot be looked at.
std::optional<std::string> part_identity(int fd);

// Never fails. A fresh start gets a part file of its own, created here (mode
// 0600) or taken over as a leftover; a resumed one gets the existing part file,
// and only when it shows the journal's bytes (judge_part).
// A journal of the query's owner that is refused can never be resumed: it
// goes, and with it its part file when that is the journal's own (unless a job
// holds that), so the fresh start keeps its name. A file that is not the
// journal's stays untouched and keeps its name taken.
JobPaths choose_paths(const PathQuery& query);

// Deletes the files of the job that holds `paths` (PartClaim::remove_all),
// failures ignored. The part file goes only while its name still names the
// file the job made or took: another program's file renamed over it, or made
// there after ours was deleted, is never deleted.
void remove_job_files(const JobPaths& paths);

// Deletes, in `dir`, every journal whose owner `ours` accepts, with its
// temporary and with its part file when that is the journal's own
// (judge_part), through remove_download_files. Passes over the files a job of
// this or another process holds, and over journals of nobody. `ours` is asked
// while the part file is claimed, so that no job of this process can take it
// up meanwhile. Failures are ignored. Blocks on the file system.
void remove_owned(const std::filesystem::path& dir, const std::function<bool(const std::string& owner)>& ours);

namespace detail {
// Platform side (part_paths_linux.cpp). Creates `path` (0600) only when nothing,
// not even a dangling symbolic link, has that name, and locks it: 0 (with
// `lock` empty when the file system cannot lock), EEXIST when the name exists
// or another process locked the new file first, or another errno.
int create_locked(const std::filesystem::path& path, PartLock& lock);
// Locks the regular file `path` (not through a symbolic link) without
// waiting: 0, EWOULDBLOCK when someone else holds it or `path` no longer
// names the file that was locked, or another errno.
int lock_existing(const std::filesystem::path& path, PartLock& lock);
// The file open at `fd` opened anew (its own open file description, so that
// it holds no lock of `fd`'s); empty when that cannot be done.
base::UniqueFd open_again(int fd);
// The file `lock` holds open anew, or, without a lock (a file system that has
// none), the regular file `path` names now; empty when there is none.
base::UniqueFd open_locked(const PartLock& lock, const std::filesystem::path& path);
// Whether the regular file open at `fd` holds no data: its length is 0, or
// it is `size` long and all of it is a hole. A file system that cannot tell
// counts as data.
bool holds_no_data(int fd, std::optional<std::uint64_t> size);
// Whether the file open at `fd` holds the bytes `journal` sampled (its
// evidence is there and matches).
bool sampled_bytes_match(const Journal& journal, int fd);
// Whether `path` names the file open at `fd` (not through a symbolic link).
bool names_file(const std::filesystem::path& path, int fd);
// Whether a byte of `done` lies in a hole of the regular file `path`, or
// past its end: the journal of those ranges does not describe that file (a
// changed digit, or a part file emptied after the journal was written), and
// resuming from it would leave zeros in the finished file. Holes come in
// whole blocks and a written block is data to its end, so a range that ends
// or starts inside a block is no hole, and written zeros are data on ext4,
// xfs, btrfs and tmpfs (a file system that turns zero blocks into holes only
// costs a fresh start). A file system that reports no holes, or a file that
// cannot be looked at, counts as data.
bool done_covers_hole(const std::filesystem::path& path, const RangeSet& done);
// Whether anything, a dangling symbolic link included, has that name.
bool name_exists(const std::filesystem::path& path);
// The length of a regular file that is not a symbolic link.
std::optional<std::uint64_t> regular_file_length(const std::filesystem::path& path);
}  // namespace detail

}  // namespace kelp::engine
