#pragma once
// The choice of a job's file name, part file and journal at its start, and
// whether a saved journal lets it resume.
//
// A part file belongs to the job that chose it, not to whoever has the same
// name in mind: a fresh part file is created exclusively (when its name turns
// out to be taken, the next name is tried), and every part file a job of this
// process works on is claimed in a process-wide registry that the choice
// treats as taken. So two jobs that start together with the same clean name,
// or a second item with the same link, never share a part file or a journal.
//
// Synchronous: the file-system queries run on the calling thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "engine/journal.hpp"

namespace kelp::engine {

// A job's hold on one part file (and so on its journal). Move-only; the
// claim ends with the object.
class PartClaim {
 public:
  PartClaim() = default;
  PartClaim(PartClaim&& other) noexcept : path_(std::exchange(other.path_, {})) {}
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
  void release();

 private:
  explicit PartClaim(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

// What the choice reads of the job request and of the primary link's probe.
struct PathQuery {
  std::filesystem::path dir;
  std::optional<std::string> first_link;  // the request's first link, as text
  std::optional<std::string> file_name;   // chosen by the user or the browser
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
};

// Never fails. A fresh start gets an empty part file of its own, created here
// (mode 0600); a resumed one gets the existing part file.
JobPaths choose_paths(const PathQuery& query);

// Deletes the journal, then the part file, of the job that holds `paths`
// (failures ignored).
void remove_job_files(const JobPaths& paths);

namespace detail {
// Platform side (paths_linux.cpp): creates `path` (0600) only when nothing,
// not even a dangling symbolic link, has that name. 0 or an errno.
int create_exclusive(const std::filesystem::path& path);
// Whether anything, a dangling symbolic link included, has that name.
bool name_exists(const std::filesystem::path& path);
// The length of a regular file that is not a symbolic link.
std::optional<std::uint64_t> regular_file_length(const std::filesystem::path& path);
}  // namespace detail

}  // namespace kelp::engine
