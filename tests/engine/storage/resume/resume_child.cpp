// The download side of the kill-and-resume test: copies a source file into
// its folder the way a job does, through choose_paths, open_part, the disk
// writer and journal checkpoints, from several coroutines in shuffled
// batches. The test kills it at random moments and starts it again; each
// start resumes from what the journal says.
//
//   kelp_resume_child SOURCE DIR SEED
//
// Writes one byte to its standard output once the copy is under way. Exit
// status 0 once DIR/file.bin is complete.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/runtime.hpp"
#include "base/files.hpp"
#include "engine/storage/disk_writer.hpp"
#include "engine/storage/journal.hpp"
#include "engine/storage/part_paths.hpp"

namespace fs = std::filesystem;
using namespace kelp;
using namespace kelp::engine;
using boost::asio::awaitable;

namespace {

constexpr const char* kLink = "https://example.test/files/file.bin?id=7";
constexpr int kWriters = 4;

int fail(const std::string& what) {
  std::fprintf(stderr, "resume child: %s\n", what.c_str());
  return 2;
}

struct Piece {
  std::uint64_t offset;
  std::uint64_t length;
};

Journal journal_with(std::uint64_t size, RangeSet done) {
  Journal j;
  j.urls = {kLink};
  j.size = size;
  j.etag = "\"e1\"";
  j.file_name = "file.bin";
  j.done = std::move(done);
  return j;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return fail("usage: kelp_resume_child SOURCE DIR SEED");
  const fs::path source = argv[1];
  const fs::path dir = argv[2];
  const unsigned long seed = std::stoul(argv[3]);
  const int src = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (src < 0) return fail("cannot open the source");
  const std::uint64_t size = fs::file_size(source);

  PathQuery q;
  q.dir = dir;
  q.first_link = kLink;
  q.probe_file_name = "file.bin";
  q.size = size;
  q.etag = "\"e1\"";
  q.accepts_ranges = true;
  JobPaths paths = choose_paths(q);
  if (paths.file_name != "file.bin") return fail("did not get file.bin but " + paths.file_name);
  const bool resume = paths.resume_from.has_value();
  RangeSet done = resume ? paths.resume_from->done : RangeSet{};

  auto file = open_part(paths.part, size, !resume);
  if (!file) return fail("open_part: " + file.error().to_string());
  DiskWriter writer = spawn_disk_writer(std::move(*file), done);
  if (!resume) {
    if (auto r = write_journal(paths.journal, journal_with(size, {})); !r) return fail(r.error().to_string());
  }

  // Tell the test that the copy is under way (it may time its kill from here).
  if (::write(STDOUT_FILENO, "r", 1) != 1) return fail("cannot report readiness");

  // What is left, cut into batches of 16 KiB to 320 KiB (a range task hands
  // off 256 KiB plus at most one chunk) and shuffled.
  std::mt19937_64 rng(seed);
  std::vector<Piece> pieces;
  for (const auto& gap : done.gaps_below(size)) {
    for (std::uint64_t at = gap.start; at < gap.end;) {
      const std::uint64_t len = std::min<std::uint64_t>(gap.end - at, (16u << 10) + rng() % (304u << 10));
      pieces.push_back({at, len});
      at += len;
    }
  }
  std::shuffle(pieces.begin(), pieces.end(), rng);

  base::Runtime rt(4);
  std::atomic<std::size_t> next{0};
  std::atomic<int> running{kWriters};
  std::atomic<bool> failed{false};

  auto copy = [&]() -> awaitable<void> {
    std::vector<std::uint8_t> buf(320u << 10);
    for (std::size_t i; (i = next.fetch_add(1)) < pieces.size();) {
      const Piece p = pieces[i];
      const ssize_t n = ::pread(src, buf.data(), p.length, static_cast<off_t>(p.offset));
      if (n != static_cast<ssize_t>(p.length)) {
        failed = true;
        break;
      }
      Batch b = writer.take_batch(p.length);
      b.append(buf.data(), p.length);
      if (!co_await writer.write(p.offset, std::move(b))) {
        failed = true;
        break;
      }
    }
    running.fetch_sub(1);
  };

  // Checkpoints every few milliseconds, as often as a fast job's would be at
  // their closest, so that kills land inside journal writes too.
  auto checkpoints = [&]() -> awaitable<bool> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (running.load() > 0) {
      timer.expires_after(std::chrono::milliseconds(5));
      co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      auto flushed = co_await writer.flush();
      if (!flushed) co_return false;
      if (!write_journal(paths.journal, journal_with(size, std::move(*flushed)))) co_return false;
    }
    auto flushed = co_await writer.flush();
    if (!flushed) co_return false;
    if (!write_journal(paths.journal, journal_with(size, *flushed))) co_return false;
    co_await writer.close();
    co_return flushed->contains(0, size);
  };

  for (int i = 0; i < kWriters; ++i) boost::asio::co_spawn(rt.executor(), copy(), boost::asio::detached);
  const bool complete = base::block_on(rt, checkpoints());
  if (failed || !complete) return fail("the copy failed");

  // The finish: the part file onto its name, then the journal goes.
  if (auto r = base::rename_noreplace(paths.part, dir / paths.file_name); !r) return fail(r.error().to_string());
  base::remove_file_quietly(paths.journal);
  return 0;
}
