#pragma once
// The journal of one job (journal.hpp): the one object through which a job
// looks for its item's journals and writes, marks and removes its own, and
// through which the manager removes a finished download's journal once the
// completion is recorded.
//
// Made with the job's context from the request, before any request goes
// out. Its life follows the job's:
// - the start asks it for a finished file an earlier start left unrecorded,
//   and whether a journal of the main link is in the folder, which picks the
//   opening request (a probe alone, or the whole file from byte 0). That is
//   only a hint: the folder may hold another item's journal of the link, or
//   one the probe then refuses;
// - the plan binds it to the chosen paths and the probe: the path chooser's
//   `resume_from` is the one answer to whether the job resumes, and the
//   journal writes are built from the request's links, the chosen name and
//   the probe's identity of the file from then on;
// - the plan writes the first journal of a fresh start, the loop writes the
//   checkpoints, the stop its last one, and the finish names the final file
//   in it before each try of the move (or removes it when the size is
//   unknown). A job whose server stops honouring ranges empties the part
//   file with its journal still in place, then writes a first journal again
//   over it: a single stream's journal, with nothing done, only says whose
//   the part file is.
//
// Every journal written carries the evidence of its done bytes, read from
// the job's own part file (add_evidence).
//
// The awaitable calls run on the blocking pool; the plain ones block the
// calling thread, for callers that are on the blocking pool already.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/files.hpp"
#include "base/io_error.hpp"
#include "base/result.hpp"
#include "base/url/url.hpp"
#include "engine/core/range_set.hpp"
#include "engine/storage/final_move.hpp"
#include "engine/storage/journal.hpp"
#include "engine/storage/part_paths.hpp"

namespace kelp::engine {

class JobJournal {
 public:
  // The request's folder, links (the main one first) and item key.
  JobJournal(std::filesystem::path dir, std::vector<base::Url> urls, std::optional<std::string> owner);

  // The item's download that an earlier start finished and moved into place
  // but that was never recorded (find_finished).
  boost::asio::awaitable<std::optional<FinishedFile>> find_finished() const;
  // Whether the folder holds a journal of the main link with something done
  // (find_journal): the start then opens with a probe alone.
  boost::asio::awaitable<bool> look_for_journal() const;

  // From the path choice on: the journal is `paths.journal`, it names
  // `paths.file_name` and the part file's identity, and the probe's size and
  // validators identify the file on the server.
  void bind(const JobPaths& paths, std::optional<std::uint64_t> size, std::optional<std::string> etag,
            std::optional<std::string> last_modified);
  // Whether the job resumes: the path chooser found a journal that matches
  // the request and the probe (`paths.resume_from`).
  bool resumes() const { return resumes_; }
  const std::filesystem::path& path() const { return path_; }

  // The first journal of a fresh start, nothing done yet.
  boost::asio::awaitable<Result<void, IoError>> write_first() const;
  // A checkpoint: `done` is the ranges of a disk writer's flush reply.
  boost::asio::awaitable<Result<void, IoError>> checkpoint(RangeSet done) const;
  // A single stream's checkpoint: nothing done, since it cannot resume, but
  // the evidence of `flushed`, the bytes a flush reply gave, so that a start
  // after a kill can tell its part file from another file under its name on
  // every disk, and clear it.
  boost::asio::awaitable<Result<void, IoError>> mark(RangeSet flushed) const;

  // The finish's journal: everything in `done`, with `size` (the probe's, else
  // the learned one).
  Journal finished(RangeSet done, std::optional<std::uint64_t> size) const;
  // Writes `finished` naming `to` as the final file, just before a try of the
  // move. Its failure must stop the move: a file moved into place without a
  // journal naming it is nobody's once the completion's record fails too,
  // and the next start would fetch it all again under another name.
  Result<void, IoError> name_final(Journal& finished, const std::filesystem::path& to) const;
  // Deletes the journal of a part file moved into place (remove_download_files),
  // failures ignored.
  void remove_after_move() const;

  // The manager's, once a save records the completion: deletes the journal
  // at `journal` and syncs its folder, so that a crash cannot bring it back.
  static void remove_recorded(const std::filesystem::path& journal);
  // The same for the journals in `dir` of downloads already recorded, which
  // a process ended just after the save left behind.
  static void remove_recorded_in(const std::filesystem::path& dir, const std::vector<RecordedFile>& recorded);
  // The manager's one way to delete unfinished downloads' files: the
  // journals in `dir` whose item key `ours` accepts, with their own part
  // files, whatever names they took (remove_owned). Nothing a job holds,
  // nothing of another item or state folder, nothing of nobody.
  static void remove_owned(const std::filesystem::path& dir, const std::function<bool(const std::string& owner)>& ours);

 private:
  Journal record(std::optional<std::uint64_t> size, RangeSet done) const;

  std::filesystem::path dir_;
  std::vector<base::Url> urls_;
  std::optional<std::string> owner_;
  // Bound by the plan.
  std::filesystem::path path_;
  std::string file_name_;
  bool resumes_ = false;
  std::optional<std::uint64_t> size_;
  std::optional<std::string> etag_;
  std::optional<std::string> last_modified_;
  std::optional<std::string> part_id_;
  // The part file the claim holds, open for reading the evidence.
  std::shared_ptr<const base::UniqueFd> part_file_;
};

}  // namespace kelp::engine
