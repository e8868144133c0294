#pragma once
// The per-download journal: a small compact JSON file next to the part file
// ("<name>.kelp-journal") naming the links, the file's identity on the server
// and the byte ranges known to be on disk, so that a stopped download resumes.
//
// Only ranges from a disk writer's flush reply may go into `done`: every byte
// a journal calls done is on disk when the journal is written. A resume does
// not take them on trust: the path chooser refuses a journal whose done
// ranges cover a hole of its part file (part_paths.hpp).
//
// A journal holds links, which may carry secrets in their query: it and its
// ".tmp" file are created 0600. A rewrite goes to the ".tmp" file, is synced,
// renamed over the journal and the folder is synced, so a reader (or a
// restart after a crash) sees the old journal or the new one, never a mix.
// Neither the journal nor its ".tmp" file is opened through a symbolic link.
//
// All functions block the calling thread on the file system.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.hpp"
#include "base/result.hpp"
#include "engine/core/range_set.hpp"

namespace kelp::base {
class Url;
}

namespace kelp::engine {

inline constexpr std::uint32_t kJournalVersion = 1;

struct Journal {
  std::uint32_t version = kJournalVersion;
  std::vector<std::string> urls;  // the item's links, the main one first
  std::optional<std::uint64_t> size;
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
  std::string file_name;
  RangeSet done;
  // Set when the download is finished: the name its file takes in the folder,
  // written just before the move. Such a journal outlives its part file until
  // the completion is recorded, so that a start cut off in between knows its
  // own finished file. Written only when set.
  std::optional<std::string> final_name;
  // The key of the item whose job writes this journal: only that item's
  // starts resume from it, take its finished file or clear it away. None in
  // journals of jobs run without one (and of older versions): resumable as
  // before, never taken as finished. Written only when set.
  std::optional<std::string> owner;
  // The identity of the part file this journal describes (part_identity).
  // Beside the evidence below it counts only with a birth time: an inode
  // number alone comes back for the next file made (judge_part). None in
  // journals of older versions, which vouch for the part file beside them
  // as they always did. Written only when set.
  std::optional<std::string> part_id;
  // The evidence that the part file holds `done`: a few small windows spread
  // over the done bytes, and the SHA-256 of their bytes as the job's own file
  // held them when the journal was written (part_evidence). Unlike an inode
  // number it survives a copy of the folder and is kept by every disk; it
  // tells the download's bytes from another file's of the same size. Empty
  // while nothing is done. None in journals of older versions, which are
  // judged by `part_id` alone, as they always were. Written only when set.
  std::optional<RangeSet> sampled;
  std::optional<std::string> sample_sha256;

  // Another item's: it names an owner, and not `item`.
  bool owned_by_other(const std::optional<std::string>& item) const { return owner && owner != item; }

  friend bool operator==(const Journal&, const Journal&) = default;
};

Journal journal_of(const std::vector<base::Url>& links, std::optional<std::uint64_t> size,
                   std::optional<std::string> etag, std::optional<std::string> last_modified, std::string file_name,
                   RangeSet done, std::optional<std::string> owner = std::nullopt);

// The compact JSON text of the journal, as written to its file.
std::string journal_text(const Journal& journal);

// Replaces the journal at `path` (through "<path>.tmp"). On failure the
// previous journal is still in place unless the failure came after the rename.
Result<void, IoError> write_journal(const std::filesystem::path& path, const Journal& journal);

// The journal at `path`, or nothing when it is missing, unreadable, malformed
// or of another version. `done` is clipped to `size` when that is known.
std::optional<Journal> read_journal(const std::filesystem::path& path);

// Whether `folder` holds a readable journal whose first link is exactly
// `link` and that has something done.
bool find_journal(const std::filesystem::path& folder, std::string_view link);

}  // namespace kelp::engine
