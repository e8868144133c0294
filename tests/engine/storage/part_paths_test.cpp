#include "engine/storage/part_paths.hpp"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/storage/disk_writer.hpp"
#include "support/temp_dir.hpp"
#include "support/url.hpp"

namespace kelp::engine {
namespace {

namespace fs = std::filesystem;

const std::string kLink = "https://example.com/video.mp4";

class PathsTest : public ::testing::Test {
 protected:
  PathQuery query() const {
    PathQuery q;
    q.dir = dir_;
    q.first_link = kLink;
    q.probe_file_name = "video.mp4";
    q.size = 1000;
    q.etag = "\"v1\"";
    q.last_modified = "Mon, 14 Dec 2026 08:00:00 GMT";
    q.accepts_ranges = true;
    return q;
  }
  // A paused download of video.mp4 (or of `name`) as an earlier run left it.
  void leave_paused(std::uint64_t part_length = 1000, std::string first = kLink, std::string name = "video.mp4",
                    std::uint64_t done = 500, std::optional<std::string> owner = std::nullopt) {
    std::ofstream(dir_ / (name + ".kelp"), std::ios::binary) << std::string(part_length, 'p');
    Journal j;
    j.urls = {std::move(first)};
    j.size = 1000;
    j.etag = "\"v1\"";
    j.last_modified = "Mon, 14 Dec 2026 08:00:00 GMT";
    j.file_name = name;
    j.done.insert(0, done);
    j.owner = std::move(owner);
    ASSERT_TRUE(write_journal(dir_ / (name + ".kelp-journal"), j));
  }

  test::TempDir tmp_{"kelp-paths"};
  const fs::path dir_ = tmp_.path();
};

TEST_F(PathsTest, FreshStartCreatesItsOwnPartFile) {
  JobPaths p = choose_paths(query());
  EXPECT_EQ(p.file_name, "video.mp4");
  EXPECT_EQ(p.part, dir_ / "video.mp4.kelp");
  EXPECT_EQ(p.journal, dir_ / "video.mp4.kelp-journal");
  EXPECT_FALSE(p.resume_from);
  ASSERT_TRUE(fs::is_regular_file(p.part));
  EXPECT_EQ(fs::file_size(p.part), 0u);
  EXPECT_EQ(test::mode_of(p.part), 0600u);
  EXPECT_TRUE(p.claim.holds());
  EXPECT_TRUE(p.created);
}

TEST_F(PathsTest, NameChoice) {
  PathQuery q = query();
  q.file_name = "a:b.txt";
  EXPECT_EQ(choose_paths(q).file_name, "a_b.txt");
  q.file_name.reset();
  q.probe_file_name.reset();
  EXPECT_EQ(choose_paths(q).file_name, "download");
  q.probe_file_name = "";
  // The empty download.kelp of the line above, its choice gone, is taken over.
  EXPECT_EQ(choose_paths(q).file_name, "download");
}

TEST_F(PathsTest, ResumesOnlyAMatchingJournal) {
  struct Case {
    const char* what;
    std::function<void(PathQuery&)> change;
    std::uint64_t part_length = 1000;
    bool resumes;
    std::optional<std::string> journal_owner = std::nullopt;
    std::optional<std::string> owner = std::nullopt;  // the query's
  };
  const Case cases[] = {
      {"all match", [](PathQuery&) {}, 1000, true},
      {"no etag from the probe", [](PathQuery& q) { q.etag.reset(); }, 1000, true},
      {"no date from the probe", [](PathQuery& q) { q.last_modified.reset(); }, 1000, true},
      {"other first link", [](PathQuery& q) { q.first_link = "https://example.com/other.mp4"; }, 1000, false},
      {"other size", [](PathQuery& q) { q.size = 1001; }, 1000, false},
      {"size unknown", [](PathQuery& q) { q.size.reset(); }, 1000, false},
      {"no range support", [](PathQuery& q) { q.accepts_ranges = false; }, 1000, false},
      {"other etag", [](PathQuery& q) { q.etag = "\"v2\""; }, 1000, false},
      {"other date", [](PathQuery& q) { q.last_modified = "Tue, 15 Dec 2026 08:00:00 GMT"; }, 1000, false},
      {"part file of another length", [](PathQuery&) {}, 999, false},
      {"its own item's", [](PathQuery&) {}, 1000, true, "k-1", "k-1"},
      {"an older journal, of nobody", [](PathQuery&) {}, 1000, true, std::nullopt, "k-1"},
      {"another item's", [](PathQuery&) {}, 1000, false, "k-2", "k-1"},
      {"an item's, for a start outside the manager", [](PathQuery&) {}, 1000, false, "k-2"},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    leave_paused(c.part_length, kLink, "video.mp4", 500, c.journal_owner);
    PathQuery q = query();
    q.owner = c.owner;
    c.change(q);
    JobPaths p = choose_paths(q);
    if (c.resumes) {
      EXPECT_EQ(p.file_name, "video.mp4") << c.what;
      ASSERT_TRUE(p.resume_from) << c.what;
      EXPECT_FALSE(p.created);
      EXPECT_EQ(p.resume_from->done.total(), 500u);
      EXPECT_EQ(fs::file_size(p.part), 1000u);  // untouched
    } else {
      EXPECT_EQ(p.file_name, "video (1).mp4") << c.what;
      EXPECT_FALSE(p.resume_from) << c.what;
      EXPECT_TRUE(fs::exists(dir_ / "video.mp4.kelp-journal"));  // left alone
      EXPECT_EQ(fs::file_size(dir_ / "video.mp4.kelp"), c.part_length);
    }
  }
}

// Whether files in `dir` are sparse and report their holes (ext4, xfs,
// btrfs, tmpfs do; some file systems report all of a file as data).
bool reports_holes(const fs::path& dir) {
  const fs::path probe = dir / "hole-probe";
  bool holes = false;
  {
    const int fd = ::open(probe.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    holes = ::ftruncate(fd, 1 << 20) == 0 && ::lseek(fd, 0, SEEK_DATA) < 0 && errno == ENXIO;
    ::close(fd);
  }
  fs::remove(probe);
  return holes;
}

// A journal's done ranges are checked against the part file's holes: one
// that claims bytes the part file never got (a changed digit, a part file
// emptied behind the journal's back) is not resumed, while written bytes,
// zeros included, and ranges that end or start inside a block resume. On the
// system's temp folder and on tmpfs when there is one.
TEST(PartFileHoles, AJournalThatClaimsAHoleIsNotResumed) {
  constexpr std::uint64_t kSize = (6u << 20) + 5000;  // the last block is partly in the file
  constexpr std::uint64_t kMiB = 1u << 20;
  struct Write {
    std::uint64_t start, end;
    char byte;
  };
  struct Case {
    const char* what;
    std::vector<Write> written;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> done;
    bool resumes;
  };
  const Case cases[] = {
      {"done is what was written", {{0, kMiB, 'a'}}, {{0, kMiB}}, true},
      {"written zeros", {{0, 2 * kMiB, 0}}, {{0, 2 * kMiB}}, true},
      {"ranges inside blocks",
       {{100, 5000, 'b'}, {kMiB + 7, kMiB + 70'001, 'c'}},
       {{100, 5000}, {kMiB + 7, kMiB + 70'001}},
       true},
      {"to the end of the file", {{kSize - 3000, kSize, 'd'}}, {{kSize - 3000, kSize}}, true},
      {"less than was written", {{0, 3 * kMiB, 'e'}}, {{kMiB, 2 * kMiB}}, true},
      {"a changed digit: past what was written", {{0, 1'081'344, 'f'}}, {{0, 5'081'344}}, false},
      {"a hole between written ranges", {{0, kMiB, 'g'}, {2 * kMiB, 3 * kMiB, 'h'}}, {{0, 3 * kMiB}}, false},
      {"a hole inside a later range",
       {{0, 64u << 10, 'i'}, {kMiB, kMiB + (kMiB / 2), 'j'}},
       {{0, 64u << 10}, {kMiB, 2 * kMiB}},
       false},
      {"nothing written", {}, {{4 * kMiB, 4 * kMiB + 1}}, false},
  };
  std::vector<fs::path> roots = {fs::temp_directory_path()};
  if (fs::is_directory("/dev/shm")) roots.emplace_back("/dev/shm");
  for (const fs::path& root : roots) {
    const fs::path dir = root / fmt::format("kelp-holes-{}", ::getpid());
    fs::remove_all(dir);
    fs::create_directory(dir);
    const bool holes = reports_holes(dir);
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{} on {}", c.what, root.string()));
      if (!c.resumes && !holes) continue;  // the file system cannot tell
      for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
      PathQuery q;
      q.dir = dir;
      q.first_link = kLink;
      q.probe_file_name = "video.mp4";
      q.size = kSize;
      q.etag = "\"v1\"";
      q.accepts_ranges = true;
      {
        // Sized like a job's part file: ftruncate, a hole to start with.
        JobPaths fresh = choose_paths(q);
        auto file = open_part(fresh.part, kSize, true);
        ASSERT_TRUE(file);
        for (const Write& w : c.written) {
          const std::string bytes(w.end - w.start, w.byte);
          ASSERT_TRUE(file->write_at(w.start, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
        }
        ASSERT_TRUE(file->sync());
        RangeSet done;
        for (const auto& [start, end] : c.done) done.insert(start, end);
        ASSERT_TRUE(write_journal(fresh.journal,
                                  journal_of({test::url(kLink)}, kSize, "\"v1\"", std::nullopt, "video.mp4", done)));
      }
      JobPaths p = choose_paths(q);
      if (c.resumes) {
        EXPECT_EQ(p.file_name, "video.mp4");
        ASSERT_TRUE(p.resume_from);
        EXPECT_EQ(p.resume_from->done.total(), [&] {
          std::uint64_t n = 0;
          for (const auto& [start, end] : c.done) n += end - start;
          return n;
        }());
      } else {
        // As any journal that does not fit: left alone, and a fresh start
        // under the next name.
        EXPECT_FALSE(p.resume_from);
        EXPECT_EQ(p.file_name, "video (1).mp4");
        EXPECT_TRUE(fs::exists(dir / "video.mp4.kelp-journal"));
      }
    }
    fs::remove_all(dir);
  }
}

TEST_F(PathsTest, ADownloadUnderANumberedNameResumesFromItsOwnJournal) {
  // The plain name was taken when it started: a finished file, and a paused
  // download of the same link whose journal does not match any more.
  std::ofstream(dir_ / "video.mp4") << "an older download";
  leave_paused(1000, kLink, "video (1).mp4", 100);
  leave_paused(1000, kLink, "video (3).mp4", 300);
  leave_paused(1000, "https://example.com/other.mp4", "video (2).mp4", 200);
  std::ofstream(dir_ / "video (12).mp4.kelp-journal") << "not a journal";

  // Without word of which one was its own, the lowest matching number.
  {
    JobPaths p = choose_paths(query());
    EXPECT_EQ(p.file_name, "video (1).mp4");
    ASSERT_TRUE(p.resume_from);
    EXPECT_EQ(p.resume_from->done.total(), 100u);
    // A second job of the same link takes the next one that matches.
    JobPaths q = choose_paths(query());
    EXPECT_EQ(q.file_name, "video (3).mp4");
    ASSERT_TRUE(q.resume_from);
    EXPECT_EQ(q.resume_from->done.total(), 300u);
  }
  // The name its last job chose comes first; one that no longer matches is
  // passed over.
  PathQuery q = query();
  q.resume_name = "video (3).mp4";
  JobPaths own = choose_paths(q);
  EXPECT_EQ(own.file_name, "video (3).mp4");
  ASSERT_TRUE(own.resume_from);
  q.resume_name = "video (2).mp4";
  JobPaths other = choose_paths(q);
  EXPECT_EQ(other.file_name, "video (1).mp4");
  EXPECT_TRUE(other.resume_from);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), {}), 8);  // nothing new made
}

// An item that starts over because its own journal is refused (the file
// changed on the server, a cut part file) removes its old part file and
// journal first and keeps its name; the files of another item, or of one a
// job holds, stay as they are.
TEST_F(PathsTest, AStartOverClearsOnlyTheItemsOwnRefusedFilesAndKeepsItsName) {
  struct Case {
    const char* what;
    std::string name;  // where the refused journal lies
    std::optional<std::string> journal_owner;
    std::uint64_t part_length;
    std::function<void(PathQuery&)> change;
    bool held;  // a job of this process holds the part file
    std::string chosen;
    bool cleared;
  };
  const auto changed = [](PathQuery& q) { q.etag = "\"v2\""; };
  const auto same = [](PathQuery&) {};
  const Case cases[] = {
      {"its own, the file changed on the server", "video.mp4", "k-1", 1000, changed, false, "video.mp4", true},
      {"its own, a cut part file", "video.mp4", "k-1", 400, same, false, "video.mp4", true},
      {"its own, under a numbered name", "video (1).mp4", "k-1", 1000, changed, false, "video (1).mp4", true},
      {"its own, held by a job", "video.mp4", "k-1", 1000, changed, true, "video (1).mp4", false},
      {"another item's", "video.mp4", "k-2", 1000, changed, false, "video (1).mp4", false},
      {"nobody's", "video.mp4", std::nullopt, 1000, changed, false, "video (1).mp4", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    // Another item's finished file holds the plain name when the refused one is numbered.
    if (c.name != "video.mp4") std::ofstream(dir_ / "video.mp4") << "another download";
    leave_paused(c.part_length, kLink, c.name, 400, c.journal_owner);
    std::optional<PartClaim> holder;
    if (c.held) holder = PartClaim::take(dir_ / (c.name + ".kelp"));
    PathQuery q = query();
    q.owner = "k-1";
    q.resume_name = c.name;
    c.change(q);
    JobPaths p = choose_paths(q);
    EXPECT_EQ(p.file_name, c.chosen);
    EXPECT_FALSE(p.resume_from);
    EXPECT_TRUE(p.created);
    if (c.cleared) {
      EXPECT_EQ(fs::file_size(p.part), 0u);  // made afresh
      EXPECT_FALSE(fs::exists(p.journal));
      EXPECT_EQ(std::distance(fs::directory_iterator(dir_), {}), c.name == "video.mp4" ? 1 : 2);
    } else {
      EXPECT_EQ(fs::file_size(dir_ / (c.name + ".kelp")), c.part_length);
      EXPECT_TRUE(fs::exists(dir_ / (c.name + ".kelp-journal")));
    }
  }
}

TEST_F(PathsTest, ALeftoverJournalTemporaryIsRemovedAtTheNextStart) {
  leave_paused();
  std::ofstream(dir_ / "video.mp4.kelp-journal.tmp") << "{\"version\":1,\"ur";
  {
    JobPaths p = choose_paths(query());
    ASSERT_TRUE(p.resume_from);
    EXPECT_FALSE(fs::exists(dir_ / "video.mp4.kelp-journal.tmp"));
  }
  // A fresh start under a free name clears one of its own name too.
  std::ofstream(dir_ / "clip.mp4.kelp-journal.tmp") << "{";
  PathQuery q = query();
  q.file_name = "clip.mp4";
  JobPaths fresh = choose_paths(q);
  EXPECT_EQ(fresh.file_name, "clip.mp4");
  EXPECT_FALSE(fs::exists(dir_ / "clip.mp4.kelp-journal.tmp"));
}

TEST_F(PathsTest, APartFileInUseIsNotAdopted) {
  leave_paused();
  JobPaths running = choose_paths(query());
  ASSERT_TRUE(running.resume_from);
  // A second item with the same link starts while the first job runs.
  JobPaths second = choose_paths(query());
  EXPECT_FALSE(second.resume_from);
  EXPECT_NE(second.part, running.part);
  EXPECT_EQ(second.file_name, "video (1).mp4");
}

// A fresh start killed after making its part file and before writing its
// first journal leaves an empty part file (or one sized to the download and
// still all hole). The next start takes it over; anything that may be
// someone's data or someone's running download is left alone.
TEST_F(PathsTest, TakesOverOnlyAPartFileLeftWithoutJournalOrData) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& dir)> leave;
    std::string chosen;
  };
  const auto part = [](const fs::path& dir) { return dir / "video.mp4.kelp"; };
  const Case cases[] = {
      {"empty", [&](const fs::path& d) { std::ofstream(part(d)); }, "video.mp4"},
      {"sized, all hole",
       [&](const fs::path& d) {
         std::ofstream(part(d));
         fs::resize_file(part(d), 1000);
       },
       "video.mp4"},
      {"the finished file holds the name, its numbered one empty",
       [](const fs::path& d) {
         std::ofstream(d / "video.mp4") << "done";
         std::ofstream(d / "video (1).mp4.kelp");
       },
       "video (1).mp4"},
      {"one byte of data", [&](const fs::path& d) { std::ofstream(part(d)) << 'x'; }, "video (1).mp4"},
      {"data at the end of a sized file",
       [&](const fs::path& d) {
         std::ofstream(part(d));
         fs::resize_file(part(d), 999);
         std::ofstream(part(d), std::ios::app) << 'x';
       },
       "video (1).mp4"},
      {"all hole, but another length",
       [&](const fs::path& d) {
         std::ofstream(part(d));
         fs::resize_file(part(d), 999);
       },
       "video (1).mp4"},
      {"empty, with a journal",
       [&](const fs::path& d) {
         std::ofstream(part(d));
         std::ofstream(d / "video.mp4.kelp-journal") << "{}";
       },
       "video (1).mp4"},
      {"a link to an empty file",
       [&](const fs::path& d) {
         std::ofstream(d / "elsewhere");
         fs::create_symlink(d / "elsewhere", part(d));
       },
       "video (1).mp4"},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    c.leave(dir_);
    std::set<fs::path> before;
    for (const auto& e : fs::directory_iterator(dir_)) before.insert(e.path());
    JobPaths p = choose_paths(query());
    EXPECT_EQ(p.file_name, c.chosen) << c.what;
    EXPECT_FALSE(p.resume_from) << c.what;
    EXPECT_TRUE(p.claim.holds()) << c.what;
    EXPECT_TRUE(p.created) << c.what;
    for (const auto& f : before) EXPECT_TRUE(fs::exists(fs::symlink_status(f))) << c.what << ": " << f;
  }
}

TEST_F(PathsTest, AnEmptyPartFileThatAJobHoldsIsNotTakenOver) {
  // A job of this process has just made its part file and not yet written
  // its journal.
  JobPaths running = choose_paths(query());
  ASSERT_EQ(running.file_name, "video.mp4");
  ASSERT_EQ(fs::file_size(running.part), 0u);
  EXPECT_EQ(choose_paths(query()).file_name, "video (1).mp4");
  running.claim.release();

  // The same part file in the hands of another process: its advisory lock is
  // the only sign (a lock on an open file of its own conflicts the same way).
  const int fd = ::open(running.part.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(choose_paths(query()).file_name, "video (1).mp4");
  ::close(fd);
  EXPECT_EQ(choose_paths(query()).file_name, "video.mp4");
}

TEST_F(PathsTest, ConcurrentChoicesGetDifferentPartFiles) {
  // Three links ending in "/get?id=N" all clean to "get".
  constexpr int kJobs = 16;
  std::vector<JobPaths> chosen(kJobs);
  std::vector<std::thread> threads;
  PathQuery q = query();
  q.probe_file_name = "get";
  for (int i = 0; i < kJobs; ++i) {
    threads.emplace_back([&, i] { chosen[i] = choose_paths(q); });
  }
  for (auto& t : threads) t.join();
  std::set<fs::path> parts;
  for (const auto& p : chosen) {
    EXPECT_TRUE(p.claim.holds());
    parts.insert(p.part);
  }
  EXPECT_EQ(parts.size(), static_cast<std::size_t>(kJobs));
  EXPECT_TRUE(parts.contains(dir_ / "get.kelp"));
  EXPECT_TRUE(parts.contains(dir_ / "get (15).kelp"));
}

TEST_F(PathsTest, SymbolicLinksCountAsTakenAndAreNotFollowed) {
  fs::create_symlink(dir_ / "nowhere", dir_ / "video.mp4.kelp");  // dangling
  JobPaths p = choose_paths(query());
  EXPECT_EQ(p.file_name, "video (1).mp4");
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
  p.claim.release();

  // A journal that matches, but whose part file is a link: no resume through it.
  fs::remove_all(dir_);
  fs::create_directory(dir_);
  leave_paused();
  fs::rename(dir_ / "video.mp4.kelp", dir_ / "real");
  fs::create_symlink(dir_ / "real", dir_ / "video.mp4.kelp");
  JobPaths q = choose_paths(query());
  EXPECT_FALSE(q.resume_from);
  EXPECT_EQ(q.file_name, "video (1).mp4");
}

// A journal as its job writes it: for the part file the choice made, naming
// that file's identity, with `done` of it written.
Journal journal_for(const JobPaths& p, std::uint64_t done, std::optional<std::string> owner) {
  Journal j;
  j.urls = {kLink};
  j.size = 1000;
  j.etag = "\"v1\"";
  j.last_modified = "Mon, 14 Dec 2026 08:00:00 GMT";
  j.file_name = p.file_name;
  j.done.insert(0, done);
  j.owner = std::move(owner);
  j.part_id = p.part_id;
  return j;
}

// A journal is resumed, cleared or removed with its part file only for the
// file it was written for. Another file under the part file's name (renamed
// over it while its job ran or while nothing ran, or made there after ours
// was deleted), large or small, is never written into or deleted: the
// journal goes (it can never be resumed) and the start makes a part file of
// its own under another name.
TEST_F(PathsTest, AJournalIsResumedOnlyIntoThePartFileItWasWrittenFor) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& part)> change;
    bool resumes;
  };
  const auto rename_over = [this](std::size_t length) {
    return [this, length](const fs::path& part) {
      std::ofstream(dir_ / "theirs", std::ios::binary) << std::string(length, 't');
      fs::rename(dir_ / "theirs", part);
    };
  };
  const Case cases[] = {
      {"untouched", [](const fs::path&) {}, true},
      {"a file of the same length renamed over it", rename_over(1000), false},
      {"a small file renamed over it", rename_over(10), false},
      {"deleted, and a file of the same length made there",
       [](const fs::path& part) {
         fs::remove(part);
         std::ofstream(part, std::ios::binary) << std::string(1000, 't');
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    PathQuery q = query();
    q.owner = "k-1";
    fs::path part;
    {
      JobPaths first = choose_paths(q);
      ASSERT_TRUE(first.part_id);
      part = first.part;
      std::ofstream(part, std::ios::binary) << std::string(1000, 'p');  // the same file, written
      ASSERT_TRUE(write_journal(first.journal, journal_for(first, 500, "k-1")));
    }
    c.change(part);
    const std::string before = test::read_file(part);
    q.resume_name = "video.mp4";
    JobPaths next = choose_paths(q);
    if (c.resumes) {
      EXPECT_EQ(next.file_name, "video.mp4");
      ASSERT_TRUE(next.resume_from);
      EXPECT_EQ(next.resume_from->done.total(), 500u);
      continue;
    }
    EXPECT_FALSE(next.resume_from);
    EXPECT_EQ(next.file_name, "video (1).mp4");
    EXPECT_EQ(test::read_file(part), before);  // theirs, untouched
    EXPECT_FALSE(fs::exists(dir_ / "video.mp4.kelp-journal"));
  }
}

// The manager's removal of an item's files and its start's removal of
// orphans: the journals of the owners asked for go, each with its part file
// when that is the journal's own, under whatever name; everything else stays.
TEST_F(PathsTest, RemovingAnOwnersFilesTakesOnlyWhatItsJournalsVouchFor) {
  PathQuery q = query();
  std::vector<JobPaths> made;
  made.reserve(6);
  auto leave = [&](std::optional<std::string> owner) -> const JobPaths& {
    made.push_back(choose_paths(q));
    const JobPaths& p = made.back();
    EXPECT_TRUE(write_journal(p.journal, journal_for(p, 100, std::move(owner))));
    return p;
  };
  const JobPaths& own = leave("k-1");             // video.mp4
  const JobPaths& numbered = leave("k-1");        // video (1).mp4
  const JobPaths& other = leave("k-2");           // video (2).mp4
  const JobPaths& nobodys = leave(std::nullopt);  // video (3).mp4
  const JobPaths& held = leave("k-1");            // video (4).mp4, still held
  const JobPaths& swapped = leave("k-1");         // video (5).mp4, another file renamed over
  for (JobPaths& p : made) {
    if (p.part != held.part) p.claim.release();
  }
  std::ofstream(dir_ / "theirs") << "theirs";
  fs::rename(dir_ / "theirs", swapped.part);
  std::ofstream(fs::path(own.journal.string() + ".tmp")) << "{";

  remove_owned(dir_, [](const std::string& owner) { return owner == "k-1"; });
  for (const JobPaths* gone : {&own, &numbered}) {
    EXPECT_FALSE(fs::exists(gone->part)) << gone->file_name;
    EXPECT_FALSE(fs::exists(gone->journal)) << gone->file_name;
  }
  EXPECT_FALSE(fs::exists(fs::path(own.journal.string() + ".tmp")));
  for (const JobPaths* kept : {&other, &nobodys, &held}) {
    EXPECT_TRUE(fs::exists(kept->part)) << kept->file_name;
    EXPECT_TRUE(fs::exists(kept->journal)) << kept->file_name;
  }
  EXPECT_EQ(test::read_file(swapped.part), "theirs");
  EXPECT_FALSE(fs::exists(swapped.journal));
}

TEST_F(PathsTest, RemovalTouchesOnlyTheJobsOwnFiles) {
  JobPaths mine = choose_paths(query());
  std::ofstream(mine.journal) << "{}";
  JobPaths other = choose_paths(query());
  remove_job_files(mine);
  EXPECT_FALSE(fs::exists(mine.part));
  EXPECT_FALSE(fs::exists(mine.journal));
  EXPECT_TRUE(fs::exists(other.part));

  JobPaths unclaimed;
  unclaimed.part = other.part;
  unclaimed.journal = other.journal;
  remove_job_files(unclaimed);  // holds no claim: removes nothing
  EXPECT_TRUE(fs::exists(other.part));
  EXPECT_TRUE(PartClaim::held(other.part));
  other.claim.release();
  EXPECT_FALSE(PartClaim::held(other.part));
}

}  // namespace
}  // namespace kelp::engine
