/*
 * Checks the journal as text, as a file and as something to be searched for in a folder. A Journal
 * is turned into JSON, written under a ".tmp" name beside its target and renamed into place;
 * reading gives it back, or nothing when the text breaks a rule. The tests then put links,
 * folders, a FIFO and unreadable files where journals are expected, and check that writing,
 * reading, removal and search neither follow them nor stall on them. Each test works in a
 * temporary folder of its own from the fixture.
 */
#include "engine/storage/journal.hpp"
#include "engine/storage/part_paths.hpp"

#include <filesystem>
#include <future>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/url/url.hpp"
#include "support/range_sets.hpp"
#include "support/temp_dir.hpp"
#include "support/url.hpp"

namespace kelp::engine {
namespace {

namespace fs = std::filesystem;

class JournalTest : public ::testing::Test {
 protected:
  // Must stay above dir_, which is initialised from it: members are initialised in the order they
  // are declared.
  test::TempDir tmp_{"kelp-journal"};
  const fs::path dir_ = tmp_.path();
};

using test::set_of;

// Compares the exact text, so a change in key order or spacing fails here even if the journal
// still reads back equal. Quotes in the etag and the file name are there to exercise the escaping
// in both directions.
TEST_F(JournalTest, WritesCompactTextAndReadsItBack) {
  std::vector<base::Url> links;
  links.push_back(test::url("https://example.com/a%20b/file.iso?token=s3cret"));
  links.push_back(test::url("http://mirror.example/file.iso"));
  const Journal j = journal_of(links, 1000, "\"abc\"", "Tue, 15 Dec 2026 10:00:00 GMT", "file \"x\".iso",
                               set_of({{0, 10}, {20, 30}}));
  EXPECT_EQ(
      journal_text(j),
      R"({"version":1,"urls":["https://example.com/a%20b/file.iso?token=s3cret","http://mirror.example/file.iso"],)"
      R"("size":1000,"etag":"\"abc\"","last_modified":"Tue, 15 Dec 2026 10:00:00 GMT",)"
      R"("file_name":"file \"x\".iso","done":[[0,10],[20,30]]})");
  const fs::path p = dir_ / "file.iso.kelp-journal";
  ASSERT_TRUE(write_journal(p, j));
  EXPECT_EQ(read_journal(p), j);
  EXPECT_EQ(test::mode_of(p), 0600u);  // it holds links
  // The temporary name is gone after a successful write, because the rename turned it into the
  // journal.
  EXPECT_FALSE(fs::exists(dir_ / "file.iso.kelp-journal.tmp"));

  // Size, etag and date are written as null when they are not set, while the evidence keys are
  // left out of the text altogether. Writing this one to the same path also shows that an existing
  // journal is replaced.
  const Journal bare = journal_of({}, std::nullopt, std::nullopt, std::nullopt, "download", {});
  EXPECT_EQ(journal_text(bare),
            R"({"version":1,"urls":[],"size":null,"etag":null,"last_modified":null,"file_name":"download","done":[]})");
  ASSERT_TRUE(write_journal(p, bare));
  EXPECT_EQ(read_journal(p), bare);

  // The evidence of the part file's bytes, kept only where it is set; a
  // journal with nothing done has an empty one, which is not none.
  Journal sampled = bare;
  sampled.sampled = set_of({{0, 4096}, {8192, 9000}});
  sampled.sample_sha256 = std::string(64, 'a');
  EXPECT_NE(journal_text(sampled).find(R"("sampled":[[0,4096],[8192,9000]],"sample_sha256":")"), std::string::npos);
  ASSERT_TRUE(write_journal(p, sampled));
  EXPECT_EQ(read_journal(p), sampled);
  Journal nothing_sampled = bare;
  nothing_sampled.sampled.emplace();
  ASSERT_TRUE(write_journal(p, nothing_sampled));
  EXPECT_EQ(read_journal(p), nothing_sampled);
}

// Each text is written straight to disk, past write_journal, so the reader meets input that the
// writer would not produce. Where a row is readable, its done ranges are compared as well.
TEST_F(JournalTest, ReadingTable) {
  struct Case {
    const char* text;
    bool readable;
    RangeSet done = {};
  };
  const std::string head = R"({"version":1,"urls":["https://e.x/f"],)";
  // Ranges are start and end, the end not included. In the first row [0,10] and [10,20] join to
  // [0,20], the size cuts that to [0,15], and the reversed [100,50] adds nothing. Unknown keys and
  // blanks around the object are accepted; a repeated key, a missing done list or text after the
  // end is not. 18446744073709551616 is 2^64, one more than 64 unsigned bits can hold. The array
  // form goes by position, so leaving out its last element loses the done list.
  const Case cases[] = {
      {R"({"version":1,"urls":[],"size":15,"etag":null,"last_modified":null,"file_name":"f","done":[[100,50],[0,10],[10,20]]})",
       true, set_of({{0, 15}})},
      {R"({"version":2,"urls":[],"size":15,"etag":null,"last_modified":null,"file_name":"f","done":[]})", false},
      {R"({"version":1,"urls":[],"file_name":"f","done":[[5,6]]})", true, set_of({{5, 6}})},  // no size, etag, date
      {R"({"version":1,"urls":[],"size":null,"etag":null,"last_modified":null,"file_name":"f"})", false},  // no done
      {R"({"version":1,"urls":[],"file_name":"f","done":[],"extra":{"a":[1,2]}})", true},
      {R"({"version":1,"version":1,"urls":[],"file_name":"f","done":[]})", false},  // a key twice
      {R"({"version":1,"urls":[],"file_name":"f","done":[[1,2,3]]})", false},
      {R"({"version":1,"urls":[],"file_name":"f","done":[[-1,2]]})", false},
      {R"({"version":1,"urls":[],"file_name":"f","done":[[1,18446744073709551616]]})", false},
      {R"({"version":1,"urls":[],"file_name":7,"done":[]})", false},
      {R"({"version":1,"urls":[],"file_name":"f","done":[]} x)", false},
      {R"( {"version":1,"urls":[],"file_name":"f","done":[]}
)",
       true},
      {R"([1,["https://e.x/f"],10,"\"t\"",null,"f",[[0,4]]])", true, set_of({{0, 4}})},  // the array form
      {R"([1,["https://e.x/f"],10,"\"t\"",null,"f"])", false},
      {"", false},
      {R"({"version":1,"urls":[],"file_name":"f","done":[)", false},  // cut short
  };
  const fs::path p = dir_ / "x.kelp-journal";
  for (const Case& c : cases) {
    test::write_file(p, c.text);
    const auto j = read_journal(p);
    EXPECT_EQ(j.has_value(), c.readable) << c.text;
    if (j && c.readable) EXPECT_EQ(j->done, c.done) << c.text;
  }
  test::write_file(p, R"({"version":1,"urls":[],"file_name":"f","done":[]})");
  const auto j = read_journal(p);
  ASSERT_TRUE(j);
  // Keys that are absent read as not set, the same as null, and do not make the journal
  // unreadable.
  EXPECT_FALSE(j->size || j->etag || j->last_modified);
  EXPECT_FALSE(read_journal(dir_ / "missing"));
}

TEST_F(JournalTest, NeverThroughASymbolicLink) {
  const fs::path p = dir_ / "a.kelp-journal";
  const fs::path elsewhere = dir_ / "elsewhere";
  test::write_file(elsewhere, "keep");
  // The link sits at the temporary name the writer is about to use. Following it would overwrite
  // the target, so the write has to fail instead.
  fs::create_symlink(elsewhere, dir_ / "a.kelp-journal.tmp");
  EXPECT_FALSE(write_journal(p, journal_of({}, 1, {}, {}, "a", {})));
  EXPECT_EQ(test::read_file(elsewhere), "keep");

  // The same text is accepted by the table above as a regular file, so the refusal below can only
  // come from the link.
  test::write_file(dir_ / "real", R"({"version":1,"urls":[],"file_name":"f","done":[]})");
  fs::create_symlink(dir_ / "real", dir_ / "b.kelp-journal");
  EXPECT_FALSE(read_journal(dir_ / "b.kelp-journal"));
}

TEST_F(JournalTest, FailedRenameLeavesBothFiles) {
  // A non-empty folder under the journal's name cannot be renamed over.
  const fs::path p = dir_ / "c.kelp-journal";
  fs::create_directory(p);
  test::write_file(p / "inside", "x");
  EXPECT_FALSE(write_journal(p, journal_of({}, 1, {}, {}, "c", {})));
  EXPECT_TRUE(fs::is_directory(p));
  // The temporary file stays behind when the rename fails. Its mode is already 0600, so the links
  // in it are private before it ever gets the journal's name.
  EXPECT_TRUE(fs::exists(dir_ / "c.kelp-journal.tmp"));
  EXPECT_EQ(test::mode_of(dir_ / "c.kelp-journal.tmp"), 0600u);
}

TEST_F(JournalTest, RemovalReportsWhatKeepsTheJournal) {
  const fs::path p = dir_ / "d.kelp-journal";
  ASSERT_TRUE(write_journal(p, journal_of({}, 1, {}, {}, "d", {})));
  EXPECT_TRUE(remove_download_files(p, false));
  // symlink_status looks at the name itself. A plain exists would follow a link and report a
  // dangling one as gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(p)));
  EXPECT_TRUE(remove_download_files(p, false));  // already gone

  // A link is removed itself, its target kept.
  test::write_file(dir_ / "target", "keep");
  fs::create_symlink(dir_ / "target", p);
  EXPECT_TRUE(remove_download_files(p, false));
  EXPECT_FALSE(fs::exists(fs::symlink_status(p)));
  EXPECT_EQ(test::read_file(dir_ / "target"), "keep");

  // What cannot be removed is an error, for the caller not to go on as if
  // the journal were gone.
  fs::create_directory(p);
  // The file inside matters: an empty folder could be removed by a plain remove, and there would
  // be no error to report.
  test::write_file(p / "inside", "x");
  EXPECT_FALSE(remove_download_files(p, false));
  EXPECT_TRUE(fs::is_directory(p));
}

// Every journal up to the first search fails for a reason of its own: nothing done, a path that
// differs only in case, a temporary name, broken text, or a place in a subfolder. The last one has
// none of these faults and is found with the others still there.
TEST_F(JournalTest, FindJournal) {
  const std::string link = "https://example.com/File.bin";
  auto with = [&](std::string first, RangeSet done) {
    Journal j;
    j.urls = {std::move(first)};
    j.file_name = "f";
    j.done = std::move(done);
    return j;
  };
  // A folder that does not exist gives no journal, not an exception.
  EXPECT_FALSE(find_journal(dir_ / "missing", link));
  ASSERT_TRUE(write_journal(dir_ / "empty.kelp-journal", with(link, {})));
  ASSERT_TRUE(write_journal(dir_ / "case.kelp-journal", with("https://example.com/file.bin", set_of({{0, 1}}))));
  test::write_file(dir_ / "t.kelp-journal.tmp", journal_text(with(link, set_of({{0, 1}}))));
  test::write_file(dir_ / "broken.kelp-journal", "{");
  fs::create_directory(dir_ / "sub");
  ASSERT_TRUE(write_journal(dir_ / "sub" / "deep.kelp-journal", with(link, set_of({{0, 1}}))));
  EXPECT_FALSE(find_journal(dir_, link));
  ASSERT_TRUE(write_journal(dir_ / "good.kelp-journal", with(link, set_of({{0, 1}}))));
  EXPECT_TRUE(find_journal(dir_, link));
}

TEST_F(JournalTest, EntriesThatCannotBeReadAreSkippedWithoutWaiting) {
  const std::string link = "https://example.com/f.bin";
  // Opening a FIFO for reading waits for a writer; nobody will come.
  ASSERT_EQ(::mkfifo((dir_ / "pipe.kelp-journal").c_str(), 0600), 0);
  fs::create_directory(dir_ / "folder.kelp-journal");
  // Root can open the file in spite of mode 0, but "{}" has no done list, so it is no readable
  // journal for root either.
  test::write_file(dir_ / "closed.kelp-journal", "{}");
  ::chmod((dir_ / "closed.kelp-journal").c_str(), 0);
  // The search runs on a thread of its own so that a hang becomes a failed expectation after ten
  // seconds.
  auto answer = std::async(std::launch::async, [&] { return find_journal(dir_, link); });
  const bool in_time = answer.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // The future's destructor and get both wait for the thread, so a reader stuck in open would
  // otherwise keep the test from ending.
  if (!in_time) {
    // Lets the stuck reader go so that the test can end.
    const int fd = ::open((dir_ / "pipe.kelp-journal").c_str(), O_WRONLY | O_NONBLOCK);
    // A non-blocking open for writing fails when no reader has the FIFO open, so there may be
    // nothing to close.
    if (fd >= 0) ::close(fd);
  }
  EXPECT_TRUE(in_time) << "find_journal waited on a FIFO";
  EXPECT_FALSE(answer.get());
  EXPECT_FALSE(read_journal(dir_ / "pipe.kelp-journal"));

  // A good journal among the same entries is still found, so they are skipped and do not end the
  // search.
  Journal j;
  j.urls = {link};
  j.file_name = "f.bin";
  j.done.insert(0, 1);
  ASSERT_TRUE(write_journal(dir_ / "f.bin.kelp-journal", j));
  EXPECT_TRUE(find_journal(dir_, link));
}

}  // namespace
}  // namespace kelp::engine
