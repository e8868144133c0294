#include "engine/download/job_end.hpp"
#include "engine/storage/final_move.hpp"

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "support/bytes.hpp"
#include "support/temp_dir.hpp"
#include "support/url.hpp"

namespace kelp::engine {
namespace {

namespace asio = boost::asio;
const std::string kBody = "abcdefgh";

// A download of kBody into `dir`, with `written` of its bytes handed to the writer.
struct Download {
  explicit Download(const std::filesystem::path& dir, std::size_t written, bool single = false)
      : dir(dir), urls{test::url("https://example.com/f.bin")} {
    PathQuery q;
    q.dir = dir;
    q.first_link = urls[0].href();
    q.file_name = "f.bin";
    q.size = kBody.size();
    q.accepts_ranges = !single;
    paths = choose_paths(q);
    journal.bind(paths, kBody.size(), "\"tag\"", std::nullopt);
    auto file = open_part(paths.part, kBody.size(), true);
    EXPECT_TRUE(file);
    disk = spawn_disk_writer(std::move(*file), {});
    base::block_on(rt, write(written));
    this->single = single;
  }

  asio::awaitable<void> write(std::size_t n) {
    if (n == 0) co_return;
    Batch b = disk->take_batch(n);
    b.append(kBody.data(), n);
    auto w = co_await disk->write(0, std::move(b));
    EXPECT_TRUE(w);
  }

  JobEnd end() { return JobEnd{*disk, paths, dir, journal, kBody.size(), single}; }

  base::Runtime rt{2};
  std::filesystem::path dir;
  std::vector<base::Url> urls;
  JobJournal journal{dir, urls, "k-1-1"};
  JobPaths paths;
  std::optional<DiskWriter> disk;
  bool single = false;
};

// The journal stays, naming the final file, for the job runner to remove
// once the completion is recorded.
TEST(FinishDownload, VerifiesMovesAndLeavesTheJournalNamingTheFile) {
  test::TempDir dir;
  const std::string right = test::sha256_hex(kBody);
  Download d(dir.path(), kBody.size());
  ASSERT_TRUE(write_journal(d.paths.journal, journal_of(d.urls, 8, {}, {}, d.paths.file_name, {})));
  int reports = 0;
  auto r = base::block_on(d.rt, finish_download(d.end(), ChecksumSpec{right}, [&] { ++reports; }));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(reports, 1);
  EXPECT_EQ(r->path, dir.path() / "f.bin");
  EXPECT_EQ(r->size, 8u);
  EXPECT_EQ(test::read_file(r->path), kBody);
  EXPECT_FALSE(std::filesystem::exists(d.paths.part));
  EXPECT_EQ(r->journal, d.paths.journal);
  auto journal = read_journal(d.paths.journal);
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->final_name, "f.bin");
  EXPECT_EQ(journal->owner, "k-1-1");
  EXPECT_TRUE(journal->done.contains(0, 8));
  EXPECT_EQ(find_finished(dir.path(), d.urls[0].href(), "k-1-1")->path, r->path);
}

// A journal that cannot name the final file (a full disk; here its
// temporary's name is a folder) fails the finish before anything is moved:
// the part file and the last journal stay, and the next start of the item
// resumes into its own part file under its own name.
TEST(FinishDownload, AFinishedJournalThatCannotBeWrittenIsADiskFailureBeforeTheMove) {
  test::TempDir dir;
  Download d(dir.path(), kBody.size());
  RangeSet written;
  written.insert(0, kBody.size());
  ASSERT_TRUE(write_journal(d.paths.journal, journal_of(d.urls, 8, "\"tag\"", {}, d.paths.file_name, written)));
  const std::filesystem::path blocked = d.paths.journal.string() + ".tmp";
  std::filesystem::create_directories(blocked / "in the way");
  auto r = base::block_on(d.rt, finish_download(d.end(), std::nullopt, {}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(EngineError::Kind::Disk)) << r.error().to_string();
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "f.bin"));
  EXPECT_EQ(test::read_file(d.paths.part), kBody);
  auto left = read_journal(d.paths.journal);
  ASSERT_TRUE(left);
  EXPECT_FALSE(left->final_name);

  std::filesystem::remove_all(blocked);
  d.paths.claim.release();
  PathQuery q;
  q.dir = dir.path();
  q.first_link = d.urls[0].href();
  q.file_name = "f.bin";
  q.size = kBody.size();
  q.etag = "\"tag\"";
  q.accepts_ranges = true;
  q.owner = "k-1-1";
  JobPaths next = choose_paths(q);
  EXPECT_EQ(next.part, d.paths.part);
  ASSERT_TRUE(next.resume_from);
  EXPECT_TRUE(next.resume_from->done.contains(0, kBody.size()));
}

TEST(FinishDownload, MismatchDeletesPartAndJournal) {
  test::TempDir dir;
  // Digest on this thread first: OpenSSL's first use sets up process-wide
  // state that the leak checker would blame on the blocking pool's thread.
  const std::string right = test::sha256_hex(kBody);
  Download d(dir.path(), kBody.size());
  ASSERT_TRUE(write_journal(d.paths.journal, journal_of(d.urls, 8, {}, {}, d.paths.file_name, {})));
  const std::string wrong(64, '0');
  auto r = base::block_on(d.rt, finish_download(d.end(), ChecksumSpec{wrong}, {}));
  ASSERT_FALSE(r);
  const EngineError error = r.error();  // error() gives a copy
  const auto* m = error.get<engine_errors::ChecksumMismatch>();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->expected, wrong);
  EXPECT_EQ(m->got, right);
  EXPECT_FALSE(std::filesystem::exists(d.paths.part));
  EXPECT_FALSE(std::filesystem::exists(d.paths.journal));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "f.bin"));
}

TEST(StopKeepingProgress, JournalForManyStreamsNothingForOne) {
  {
    test::TempDir dir;
    Download d(dir.path(), 5);
    base::block_on(d.rt, stop_keeping_progress(d.end()));
    auto j = read_journal(d.paths.journal);
    ASSERT_TRUE(j);
    ASSERT_EQ(j->done.ranges().size(), 1u);
    EXPECT_EQ(j->done.ranges()[0].end, 5u);
    EXPECT_EQ(j->etag, "\"tag\"");
    EXPECT_TRUE(std::filesystem::exists(d.paths.part));
  }
  {
    test::TempDir dir;
    Download d(dir.path(), 5, true);
    base::block_on(d.rt, stop_keeping_progress(d.end()));
    EXPECT_FALSE(std::filesystem::exists(d.paths.journal));
    EXPECT_FALSE(std::filesystem::exists(d.paths.part));
  }
}

TEST(StopForRemoval, DeletesBoth) {
  test::TempDir dir;
  Download d(dir.path(), 5);
  ASSERT_TRUE(write_journal(d.paths.journal, journal_of(d.urls, 8, {}, {}, d.paths.file_name, {})));
  base::block_on(d.rt, stop_for_removal(d.end()));
  EXPECT_FALSE(std::filesystem::exists(d.paths.journal));
  EXPECT_FALSE(std::filesystem::exists(d.paths.part));
}

}  // namespace
}  // namespace kelp::engine
