/*
 * Runs the file helpers against real files, pipes and FIFOs and checks both the returned result
 * and what is left on disk afterwards. Tests that need files build them in a temporary directory
 * of their own, so those tests share nothing on disk. Failures are mostly told apart by the errno
 * value in the returned error, because callers have to distinguish a taken name from a missing
 * file or an oversized one. Where timing or a rare system state matters, the test passes in its
 * own rename, its own sleep or a flag instead of waiting for the kernel to produce the case. The
 * signal test changes a process-wide handler and puts the old one back at its end.
 */
#include "base/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "support/temp_dir.hpp"

namespace kelp::base {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

using test::mode_of;
using test::read_file;
using test::TempDir;
using test::write_file;

TEST(Files, ReplaceFile) {
  TempDir dir;
  write_file(dir / "a", "new");
  ASSERT_TRUE(replace_file(dir / "a", dir / "b"));  // onto a free name: a plain rename
  EXPECT_EQ(read_file(dir / "b"), "new");
  write_file(dir / "a", "newer");
  ASSERT_TRUE(replace_file(dir / "a", dir / "b"));
  EXPECT_EQ(read_file(dir / "b"), "newer");
  EXPECT_FALSE(fs::exists(dir / "a"));

  // A missing source must fail before the destination is touched, so b still holds the text from
  // the second replacement.
  auto missing = replace_file(dir / "nope", dir / "b");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_code(), ENOENT);
  EXPECT_EQ(read_file(dir / "b"), "newer");
}

TEST(Files, ReplaceRetriesOnlyWhileRefused) {
  std::vector<milliseconds> sleeps;
  // The sleep only records its argument, so two seconds of backoff cost the test no time and the
  // exact sequence can be compared.
  auto sleep = [&](milliseconds d) { sleeps.push_back(d); };

  // Refused three times, then let go: three waits of 2, 4 and 8 ms.
  int calls = 0;
  auto r =
      detail::replace_file_with("a", "b", [&](const char*, const char*) { return ++calls <= 3 ? EBUSY : 0; }, sleep);
  EXPECT_TRUE(r);
  EXPECT_EQ(sleeps, (std::vector<milliseconds>{milliseconds{2}, milliseconds{4}, milliseconds{8}}));

  // Refused for good: 2..64 ms then 100 ms waits until 2 s are spent, 26 attempts.
  sleeps.clear();
  calls = 0;
  // The comma expression counts the call and then yields EBUSY. The waits 2+4+8+16+32+64 make 126
  // ms; eighteen waits of 100 ms bring that to 1926, still under 2000, so a nineteenth follows and
  // the sum ends at 2026. That is 25 waits between 26 attempts.
  r = detail::replace_file_with("a", "b", [&](const char*, const char*) { return ++calls, EBUSY; }, sleep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_code(), EBUSY);
  EXPECT_EQ(calls, 26);
  milliseconds total{0};
  for (auto d : sleeps) total += d;
  EXPECT_EQ(total, milliseconds{2026});

  // Other errors come back at once.
  sleeps.clear();
  calls = 0;
  // ENOENT will not go away by waiting, so there is one attempt and no sleep.
  r = detail::replace_file_with("a", "b", [&](const char*, const char*) { return ++calls, ENOENT; }, sleep);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(sleeps.empty());
}

TEST(Files, RenameNoReplaceNeverOverwrites) {
  TempDir dir;
  write_file(dir / "part", "data");
  write_file(dir / "target", "someone else's");
  // The refused rename must leave part where it was, since the next call moves that same file to
  // target2.
  auto r = rename_noreplace(dir / "part", dir / "target");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_code(), EEXIST);
  EXPECT_EQ(read_file(dir / "target"), "someone else's");
  EXPECT_TRUE(rename_noreplace(dir / "part", dir / "target2"));
  EXPECT_EQ(read_file(dir / "target2"), "data");
}

TEST(Files, FreeSpaceFsyncAndQuietRemove) {
  TempDir dir;
  EXPECT_TRUE(free_space(dir.path()).has_value());
  EXPECT_FALSE(free_space(dir / "missing").has_value());
  EXPECT_TRUE(fsync_dir(dir.path()));
  EXPECT_FALSE(fsync_dir(dir / "missing"));
  // There is no result to look at here: removing a name that does not exist simply has to return.
  remove_file_quietly(dir / "missing");
  write_file(dir / "x", "1");
  remove_file_quietly(dir / "x");
  EXPECT_FALSE(fs::exists(dir / "x"));
}

// Counts direct children only, files, links and folders alike, without descending. The empty
// braces become a default-constructed directory_iterator, which is the end of the range.
std::size_t entries(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), {}));
}

// F_GETFD has no side effect and fails on a closed descriptor. The answer holds only until the
// number is reused, so the tests ask right after the close, before opening anything else.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(Files, UniqueFdClosesOnceWhenItsLastOwnerLetsGo) {
  const int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    // Ownership goes from a to b by construction and from b to c by assignment. When the block
    // ends all three destructors run, but only c still holds the descriptor, so it is closed once.
    UniqueFd a(raw);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), raw);
    EXPECT_TRUE(is_open(raw));
    UniqueFd c;
    c = std::move(b);
    EXPECT_TRUE(is_open(raw));
  }
  EXPECT_FALSE(is_open(raw));

  UniqueFd d(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  // release() hands the descriptor out without closing it, which makes the caller responsible. The
  // reset() below takes it back, so that close() can then close it and report the outcome.
  const int handed = d.release();
  EXPECT_FALSE(d);
  EXPECT_TRUE(is_open(handed));
  d.reset(handed);
  EXPECT_TRUE(d.close());
  EXPECT_FALSE(d);
  EXPECT_FALSE(is_open(handed));
}

TEST(Files, ReadAllStopsAtTheLimit) {
  TempDir dir;
  constexpr std::size_t kLimit = 100'000;  // more than one read's chunk
  struct Case {
    std::size_t size;
    bool fits;
  };
  // The limit is inclusive: 100000 bytes are returned whole, while 100001 bytes fail with EFBIG
  // instead of coming back cut short.
  const Case cases[] = {{0, true}, {kLimit - 1, true}, {kLimit, true}, {kLimit + 1, false}, {3 * kLimit, false}};
  for (const Case& c : cases) {
    std::string text(c.size, '\0');
    // The letters repeat every 23 bytes. That period does not divide a power-of-two chunk size, so
    // a chunk lost, repeated or put in the wrong place changes the text.
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 23);
    write_file(dir / "f", text);
    UniqueFd f(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
    auto got = read_all(f.get(), kLimit);
    ASSERT_EQ(got.has_value(), c.fits) << c.size;
    if (c.fits) {
      EXPECT_EQ(*got, text);
    } else {
      EXPECT_EQ(got.error().os_code(), EFBIG);
    }
  }
  // A read error surfaces as such: a folder opens but cannot be read.
  UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_CLOEXEC));
  auto got = read_all(folder.get());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().os_code(), EISDIR);
}

TEST(Files, ReadAtReadsFromTheOffsetToTheEnd) {
  TempDir dir;
  write_file(dir / "f", "0123456789");
  struct Case {
    std::uint64_t offset;
    std::size_t want;
    std::string expected;
  };
  // With ten bytes in the file, offset 8 has only two left of the four wanted. Offset 10 is the
  // end and 50 lies beyond it; both count as a successful read of zero bytes, not as an error.
  const Case cases[] = {{0, 4, "0123"}, {6, 4, "6789"}, {8, 4, "89"}, {10, 4, ""}, {50, 4, ""}};
  for (const Case& c : cases) {
    std::string buffer(c.want, '\0');
    auto got = read_at(dir / "f", c.offset, buffer);
    ASSERT_TRUE(got) << c.offset;
    EXPECT_EQ(buffer.substr(0, *got), c.expected) << c.offset;
  }
  std::string buffer(4, '\0');
  auto missing = read_at(dir / "none", 0, buffer);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_code(), ENOENT);
}

// The empty body is enough: having a handler at all makes a blocked call return with EINTR,
// whereas the default action of SIGUSR1 would end the process and an ignored signal would
// interrupt nothing.
extern "C" void ignore_signal(int) {}

TEST(Files, WriteAllAndReadAllGoOnAfterShortAndInterruptedCalls) {
  // A small pipe makes every large write and read come out short, and
  // signals without SA_RESTART interrupt both ends while they wait.
  struct sigaction sa{};
  sa.sa_handler = ignore_signal;
  struct sigaction before{};
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &before), 0);
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd in(ends[0]);
  UniqueFd out(ends[1]);
  ::fcntl(out.get(), F_SETPIPE_SZ, 4096);

  std::string text(1 << 20, '\0');
  // Adding i / 4096 shifts the pattern by one in each 4096-byte block: byte 0 is 0 and byte 4096
  // is 28673 mod 256, which is 1. Neighbouring blocks that were swapped or doubled would therefore
  // show.
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 7 + i / 4096);
  std::atomic<bool> done{false};
  // Both results start as errors, so a thread that never stored its own makes the assertions below
  // fail.
  Result<void, IoError> written = IoError::other("not run");
  Result<std::string, IoError> got = IoError::other("not run");
  std::thread writer([&] {
    written = write_all(out.get(), text);
    // Closing the write end is what gives the reader its end of file. Without it read_all would
    // wait forever, as out otherwise lives until the test returns.
    out.reset();
  });
  std::thread reader([&] {
    got = read_all(in.get());
    done = true;
  });
  // The ids stay valid until the threads are joined, so the loop may still signal a writer that
  // has finished. The joins must therefore come after the loop.
  const pthread_t writer_id = writer.native_handle();
  const pthread_t reader_id = reader.native_handle();
  while (!done) {
    ::pthread_kill(writer_id, SIGUSR1);
    ::pthread_kill(reader_id, SIGUSR1);
    std::this_thread::yield();
  }
  // Joining makes the plain variables written and got readable here, and ensures that neither
  // thread is running when the old signal handler returns.
  writer.join();
  reader.join();
  ::sigaction(SIGUSR1, &before, nullptr);
  ASSERT_TRUE(written) << written.error().to_string();
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_TRUE(*got == text);

  // And the fixed-size read: full, or short only at the end of the file.
  TempDir dir;
  write_file(dir / "f", "12345");
  UniqueFd f(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
  char buffer[3];
  // The same descriptor is read three times with a three-byte buffer, so the five bytes arrive as
  // 3, then 2, then 0 at the end.
  for (std::size_t expected : {3u, 2u, 0u}) {
    auto n = read_all(f.get(), buffer);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, expected);
  }
}

TEST(Files, AtomicPrivateWrite) {
  struct Case {
    const char* name;
    AtomicWrite how;
    bool existing;  // an older file "old" (0644) is at the path
    bool ok;
    const char* content;  // at the path afterwards
  };
  const Case cases[] = {
      {"first-free, new", {Temporary::FirstFree, Existing::Replace}, false, true, "new"},
      {"first-free, replace", {Temporary::FirstFree, Existing::Replace}, true, true, "new"},
      {"first-free, keep, free", {Temporary::FirstFree, Existing::Keep}, false, true, "new"},
      {"first-free, keep, taken", {Temporary::FirstFree, Existing::Keep}, true, false, "old"},
      {"owned, new", {Temporary::Owned, Existing::Replace}, false, true, "new"},
      {"owned, replace", {Temporary::Owned, Existing::Replace}, true, true, "new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path p = dir / "state.json";
    if (c.existing) {
      write_file(p, "old");
      ::chmod(p.c_str(), 0644);
    }
    auto r = write_private_file_atomically(p, "new", c.how);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!c.ok) EXPECT_EQ(r.error().os_code(), EEXIST);
    EXPECT_EQ(read_file(p), c.content);
    // A successful write leaves 0600 even where the old file was 0644, because a new file takes
    // its place. A refused one must leave the old mode as well as the old content.
    EXPECT_EQ(mode_of(p), c.ok ? 0600u : 0644u);
    EXPECT_EQ(entries(dir.path()), 1u);  // no temporary is left behind
  }
}

TEST(Files, AFileUnderTheTemporarysNameIsNeverTouched) {
  // A download saved under that name, say, or a planted link; with and
  // without unnamed files.
  for (bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed" : "named");
    TempDir dir;
    const fs::path p = dir / "state.json";
    write_file(dir / "state.json.tmp", "someone's");
    ::chmod((dir / "state.json.tmp").c_str(), 0644);
    fs::create_symlink(dir / "elsewhere", dir / "state.json.tmp.1");
    // The plain .tmp name is taken by a file and .tmp.1 by a link, so the search ends at .tmp.2.
    // The link counts as taken although its target does not exist.
    auto tmp = detail::first_free_temporary(p, "new", unnamed);
    ASSERT_TRUE(tmp);
    EXPECT_EQ(*tmp, dir / "state.json.tmp.2");
    EXPECT_EQ(read_file(*tmp), "new");
    EXPECT_EQ(mode_of(*tmp), 0600u);
    EXPECT_EQ(read_file(dir / "state.json.tmp"), "someone's");
    EXPECT_EQ(mode_of(dir / "state.json.tmp"), 0644u);
    // Had the link been followed for writing, its target would exist now.
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));
    fs::remove(*tmp);

    ASSERT_TRUE(write_private_file_atomically(p, "new"));
    EXPECT_EQ(read_file(p), "new");
    EXPECT_EQ(read_file(dir / "state.json.tmp"), "someone's");
    // The three entries are the foreign file, the dangling link and state.json itself; the
    // temporary has become state.json.
    EXPECT_EQ(entries(dir.path()), 3u);
  }

  // The owned temporary is rewritten in place, never through a link.
  TempDir dir;
  const fs::path p = dir / "a.journal";
  fs::create_symlink(dir / "elsewhere", dir / "a.journal.tmp");
  // Only the temporary is named here, so the other setting keeps its default. The link occupies
  // the owned name, and the write fails instead of choosing another one.
  EXPECT_FALSE(write_private_file_atomically(p, "new", {.temporary = Temporary::Owned}));
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
  EXPECT_FALSE(fs::exists(p));
}

TEST(Files, ATemporaryThatCannotTakeThePlace) {
  // A non-empty folder under the name cannot be renamed over: the first-free
  // temporary is removed again, the owned one stays (private) for the next
  // write to reuse.
  for (Temporary t : {Temporary::FirstFree, Temporary::Owned}) {
    TempDir dir;
    const fs::path p = dir / "x";
    fs::create_directory(p);
    write_file(p / "inside", "1");
    EXPECT_FALSE(write_private_file_atomically(p, "new", {.temporary = t}));
    EXPECT_TRUE(fs::is_directory(p));
    if (t == Temporary::FirstFree) {
      // The one entry is the folder x; the file inside it is not counted.
      EXPECT_EQ(entries(dir.path()), 1u);
    } else {
      EXPECT_EQ(read_file(dir / "x.tmp"), "new");
      EXPECT_EQ(mode_of(dir / "x.tmp"), 0600u);
    }
  }
}

TEST(Files, SmallReadsAndPrivateWritesTakeRegularFilesOnly) {
  // Neither waits on a FIFO (no writer, no reader), nor goes through a link.
  TempDir dir;
  fs::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  write_file(dir / "target", "1");
  fs::create_symlink(dir / "target", dir / "link");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  for (const char* name : {"folder", "fifo", "link", "dangling"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(read_small_file(dir / name, 64).has_value());
    EXPECT_FALSE(write_private_file(dir / name, "0").has_value());
  }
  EXPECT_EQ(read_file(dir / "target"), "1");
  // Opening a dangling link with permission to create would have made this file.
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  EXPECT_EQ(fs::symlink_status(dir / "fifo").type(), fs::file_type::fifo);

  // With a reader on the FIFO, the write is refused all the same.
  UniqueFd reader(::open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader);
  EXPECT_FALSE(write_private_file(dir / "fifo", "0").has_value());
  char b;
  // A read gives 0 when no writer is connected and -1 when one is connected but has sent nothing,
  // so both mean an empty FIFO; a stray byte would give 1.
  EXPECT_LE(::read(reader.get(), &b, 1), 0) << "nothing was written into it";
}

TEST(Files, RegularFileReadsSayWhyTheyRefuse) {
  TempDir dir;
  write_file(dir / "file", "text");
  // One byte more than the limit of 64 passed to the read below.
  write_file(dir / "big", std::string(65, 'x'));
  write_file(dir / "theirs", "theirs");
  // Giving a file to another user and creating a device node normally need elevated privileges, so
  // an unprivileged run stops at these assertions.
  ASSERT_EQ(::chown((dir / "theirs").c_str(), 65534, 65534), 0);
  fs::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mknod((dir / "device").c_str(), S_IFCHR | 0600, ::makedev(1, 3)), 0);  // like /dev/null
  fs::create_symlink(dir / "file", dir / "link");
  const std::string not_regular(kNotRegularFile);
  const std::string not_own(kNotOwnFile);
  struct Case {
    const char* name;
    ReadRules rules;
    std::string want;  // the content, or the error's text
  };
  // The same entry may appear with different rules: theirs is readable until own_only is set, and
  // link fails with ELOOP until follow_links is set. Following links does not relax the type
  // check, so the FIFO and the device are refused either way.
  const Case cases[] = {
      {"file", {}, "text"},
      {"file", {.own_only = true}, "text"},
      {"missing", {}, IoError::from_errno(ENOENT).to_string()},
      {"big", {}, IoError::from_errno(EFBIG).to_string()},
      {"theirs", {}, "theirs"},
      {"theirs", {.own_only = true}, not_own},
      // Neither waits for a peer: no writer comes to the FIFO.
      {"fifo", {}, not_regular},
      {"fifo", {.follow_links = true}, not_regular},
      {"device", {.follow_links = true}, not_regular},
      {"folder", {}, not_regular},
      {"link", {}, IoError::from_errno(ELOOP).to_string()},
      {"link", {.follow_links = true}, "text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read_regular_file(dir / c.name, 64, c.rules);
    // Content and error text share one column, so a wrong success and a wrong reason both show up
    // as a readable difference.
    EXPECT_EQ(got ? *got : got.error().to_string(), c.want);
  }
}

}  // namespace
}  // namespace kelp::base
