#include "engine/download/job.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <strings.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/async/byte_budget.hpp"
#include "base/async/runtime.hpp"
#include "base/text/base64.hpp"
#include "engine/download/snapshot.hpp"
#include "engine/storage/checksum.hpp"
#include "engine/storage/disk_writer.hpp"
#include "engine/storage/journal.hpp"
#include "support/byte_gate.hpp"
#include "support/bytes.hpp"
#include "support/codings.hpp"
#include "support/http_server.hpp"
#include "support/job_results.hpp"
#include "support/routes.hpp"
#include "support/snapshots.hpp"
#include "support/temp_dir.hpp"
#include "support/url.hpp"

namespace kelp::engine {
namespace {

using namespace std::chrono_literals;
using test::random_bytes;

// Small pieces, so that a few MiB go over several connections.
JobConfig small_pieces() {
  JobConfig c;
  c.min_piece = 64 << 10;
  c.first_piece = 256 << 10;
  c.max_piece = 512 << 10;
  c.tick = 50ms;
  return c;
}

class JobTest : public ::testing::Test {
 protected:
  JobRequest request_for(std::vector<std::string> links) {
    JobRequest r;
    for (const auto& l : links) r.urls.push_back(test::url(l));
    r.dir = dir_.path() / "downloads";
    return r;
  }

  // As the job runner would: a recorded completion takes the journal away.
  JobResult run(JobRequest request, JobConfig config = small_pieces()) {
    auto sink = snapshots_.sink();
    JobResult result =
        base::block_on(rt_, run_job(std::move(request), std::move(config), control_rx_, routes_rx_, sink));
    test::record_completion(result);
    return result;
  }

  // Runs `act` on a thread of its own once the running download has written
  // bytes, unless `ended` is set first; joined by the caller after the run.
  std::thread once_writing(const std::atomic<bool>& ended, std::function<void()> act) {
    return std::thread([this, &ended, act = std::move(act)] {
      const auto writing = [](const Snapshot& s) { return s.phase == Phase::Downloading && s.done > 0; };
      while (!ended && !snapshots_.any(writing)) std::this_thread::sleep_for(1ms);
      if (!ended) act();
    });
  }

  // The next case of a table: no download folder, no reports, a job let run.
  void start_afresh() {
    std::filesystem::remove_all(dir_.path() / "downloads");
    snapshots_.clear();
    control_tx_.send(JobControl::Run);
  }

  // The item's next start of x.bin, as the manager makes it after a pause or
  // a failure (with the name its last job showed): it must complete with
  // `data`, the server's bytes. The completed file; empty when it failed.
  std::filesystem::path complete_again(JobRequest request, const std::string& data) {
    control_tx_.send(JobControl::Run);
    request.resume_name = "x.bin";
    const JobResult next = run(std::move(request));
    const auto* done = test::completed(next);
    EXPECT_NE(done, nullptr) << test::describe(next);
    if (done == nullptr) return {};
    EXPECT_TRUE(test::read_file(done->path) == data) << "the file's bytes differ from the server's";
    return done->path;
  }

  std::filesystem::path only_file() const {
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path() / "downloads")) files.push_back(e.path());
    EXPECT_EQ(files.size(), 1u);
    return files.empty() ? std::filesystem::path{} : files.front();
  }

  base::Runtime rt_{4};
  test::TempDir dir_{"kelp-job"};
  test::SnapshotRecorder snapshots_;
  std::pair<base::WatchSender<JobControl>, base::WatchReceiver<JobControl>> control_ =
      base::make_watch(JobControl::Run);
  base::WatchSender<JobControl>& control_tx_ = control_.first;
  base::WatchReceiver<JobControl>& control_rx_ = control_.second;
  std::pair<RoutesSender, RoutesReceiver> routes_ = test::default_routes();
  RoutesSender& routes_tx_ = routes_.first;
  RoutesReceiver& routes_rx_ = routes_.second;
};

const EngineError& failure(const JobResult& r) {
  static const EngineError none = EngineError::unexpected("the job did not fail");
  const auto* e = std::get_if<EngineError>(&r);
  return e ? *e : none;
}

using test::completed;

// Serves `resource`, answering its first request 503 with "Retry-After: 0".
test::Handler busy_at_first(std::shared_ptr<test::Resource> resource) {
  auto seen = std::make_shared<std::atomic<int>>(0);
  return [seen, serve = test::serve(std::move(resource))](const test::HttpRequest& r, test::Reply& reply) {
    if (seen->fetch_add(1) == 0) {
      reply.respond(503, {{"Retry-After", "0"}});
    } else {
      serve(r, reply);
    }
  };
}

TEST_F(JobTest, DownloadsOverSeveralConnectionsAndVerifies) {
  const std::string data = random_bytes(3 << 20);
  auto resource = std::make_shared<test::Resource>(data);
  test::TestServer server(test::serve(resource));
  auto request = request_for({server.url("/data.bin")});
  request.checksum = parse_checksum(test::sha256_hex(data));

  const JobResult result = run(std::move(request));
  const auto* done = completed(result);
  ASSERT_NE(done, nullptr) << failure(result).to_string();
  EXPECT_EQ(done->size, data.size());
  EXPECT_EQ(done->path, dir_.path() / "downloads" / "data.bin");
  EXPECT_EQ(test::read_file(done->path), data);
  EXPECT_EQ(only_file(), done->path);  // no part file or journal left
  EXPECT_GT(server.peak_connections(), 1u);
  // A tick can finish a small file by itself on a busy machine, so only the
  // verifying report is sure to come.
  EXPECT_EQ(snapshots_.all().back().phase, Phase::Verifying);
  EXPECT_EQ(snapshots_.all().back().done, data.size());
}

// Before the probe's answer tells the size, a start opens its probe and one
// spare, never its whole first count: a small file is done over those.
TEST_F(JobTest, ASmallFileOpensNoMoreThanTheProbeAndOneSpare) {
  const std::string data = random_bytes(10 << 10);
  auto resource = std::make_shared<test::Resource>(data);
  test::TestServer server(test::serve(resource));
  JobConfig config;  // eight connections at the start, as every download has
  ASSERT_GT(config.initial_connections, 2u);

  const JobResult result = run(request_for({server.url("/small.bin")}), config);
  const auto* done = completed(result);
  ASSERT_NE(done, nullptr) << failure(result).to_string();
  EXPECT_EQ(test::read_file(done->path), data);
  EXPECT_LE(server.connections(), 2u);
}

// Two downloads whose batches draw on a budget of one batch: their
// connections take turns, every wait is woken, and each byte that went to the
// disk gave its share back.
TEST_F(JobTest, DownloadsSharingABudgetOfOneBatchTakeTurnsAndGiveItAllBack) {
  const std::string one = random_bytes(2 << 20);
  const std::string two = random_bytes(3 << 20);
  test::TestServer server(test::serve(std::make_shared<test::Resource>(one)));
  test::TestServer other(test::serve(std::make_shared<test::Resource>(two)));
  JobConfig config = small_pieces();
  config.batch_bytes = 16384;
  config.batch_budget = std::make_shared<base::ByteBudget>(16384 + 65536);
  auto budget = config.batch_budget;

  JobRequest first = request_for({server.url("/one.bin")});
  JobRequest second = request_for({other.url("/two.bin")});
  auto sink = snapshots_.sink();
  auto sink2 = snapshots_.sink();
  auto a = boost::asio::co_spawn(rt_.executor(), run_job(std::move(first), config, control_rx_, routes_rx_, sink),
                                 boost::asio::use_future);
  auto b = boost::asio::co_spawn(rt_.executor(), run_job(std::move(second), config, control_rx_, routes_rx_, sink2),
                                 boost::asio::use_future);
  const JobResult ra = a.get();
  const JobResult rb = b.get();
  const auto* done_a = completed(ra);
  const auto* done_b = completed(rb);
  ASSERT_NE(done_a, nullptr) << failure(ra).to_string();
  ASSERT_NE(done_b, nullptr) << failure(rb).to_string();
  EXPECT_EQ(test::read_file(done_a->path), one);
  EXPECT_EQ(test::read_file(done_b->path), two);
  EXPECT_GT(server.peak_connections() + other.peak_connections(), 2u);
  EXPECT_EQ(budget->in_use(), 0u);
  EXPECT_EQ(budget->waiter_count(), 0u);
}

// An earlier start killed between making its part file and writing its first
// journal: the download finishes under its own name and leaves nothing else.
TEST_F(JobTest, APartFileLeftWithoutJournalIsTakenOver) {
  const std::string data = random_bytes(600'000);
  auto resource = std::make_shared<test::Resource>(data);
  test::TestServer server(test::serve(resource));
  const auto downloads = dir_.path() / "downloads";
  for (const std::uint64_t left_length : {std::uint64_t{0}, std::uint64_t{data.size()}}) {
    SCOPED_TRACE(left_length);
    std::filesystem::remove_all(downloads);
    std::filesystem::create_directories(downloads);
    test::write_file(downloads / "data.bin.kelp", "");
    std::filesystem::resize_file(downloads / "data.bin.kelp", left_length);  // a hole when sized
    const JobResult result = run(request_for({server.url("/data.bin")}));
    const auto* done = completed(result);
    ASSERT_NE(done, nullptr) << failure(result).to_string();
    EXPECT_EQ(done->path, downloads / "data.bin");
    EXPECT_EQ(test::read_file(done->path), data);
    EXPECT_EQ(only_file(), done->path);
  }
}

// A finish whose completion never reached the state file (the process ended
// after the move, or the save failed) leaves a journal naming the finished
// file. Only a start of the item that made it ends on that file, without a
// request, and only while the file still has the checksum given; any other
// start of the same link fetches it again beside it.
TEST_F(JobTest, AFinishThatWasNeverRecordedIsTakenOnlyByItsOwnItem) {
  const std::string data = random_bytes(600'000);
  auto resource = std::make_shared<test::Resource>(data);
  test::TestServer server(test::serve(resource));
  const auto downloads = dir_.path() / "downloads";
  const std::optional<std::string> maker = "k-1-100";
  struct Case {
    std::string what;
    std::optional<std::string> owner;  // of the second start
    bool checksum;                     // the second start gives the file's checksum
    bool changed;                      // the finished file was changed since
    bool taken;
  };
  const Case cases[] = {
      {"the same item", maker, false, false, true},
      {"the same item, with its checksum", maker, true, false, true},
      {"the same item, the file changed since", maker, true, true, false},
      {"another item of the same link", "k-2-100", false, false, false},
      {"another state folder's item", "j-1-100", true, false, false},
      {"a start outside the manager", std::nullopt, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(downloads);
    auto first_request = request_for({server.url("/data.bin")});
    first_request.owner = maker;
    auto sink = snapshots_.sink();
    const JobResult first =
        base::block_on(rt_, run_job(std::move(first_request), small_pieces(), control_rx_, routes_rx_, sink));
    const auto* finished = completed(first);
    ASSERT_NE(finished, nullptr) << failure(first).to_string();
    ASSERT_TRUE(finished->journal);
    std::string on_disk = data;
    if (c.changed) {
      on_disk[1000] ^= 1;
      test::write_file(finished->path, on_disk);
    }
    const auto requests = server.requests().size();

    auto second = request_for({server.url("/data.bin")});
    second.owner = c.owner;
    if (c.checksum) second.checksum = parse_checksum(test::sha256_hex(data));
    const JobResult again = run(std::move(second));
    const auto* done = completed(again);
    ASSERT_NE(done, nullptr) << failure(again).to_string();
    EXPECT_EQ(done->size, data.size());
    EXPECT_EQ(test::read_file(finished->path), on_disk);
    if (c.taken) {
      EXPECT_EQ(done->path, finished->path);
      EXPECT_EQ(server.requests().size(), requests);
      EXPECT_EQ(only_file(), done->path);
    } else {
      EXPECT_EQ(done->path, downloads / "data (1).bin");
      EXPECT_GT(server.requests().size(), requests);
      EXPECT_TRUE(test::read_file(done->path) == data);
      // Its own journal, refused, goes with the start over; another's stays.
      EXPECT_EQ(std::filesystem::exists(*finished->journal), c.owner != maker);
    }
  }
}

TEST_F(JobTest, EndsBeforeAnyRequest) {
  struct Case {
    const char* name;
    bool links;
    JobControl control;
    std::optional<EngineError::Kind> error;
  };
  const Case cases[] = {
      {"no link", false, JobControl::Run, EngineError::Kind::InvalidUrl},
      {"paused", true, JobControl::Pause, std::nullopt},
      {"removed", true, JobControl::Remove, std::nullopt},
  };
  test::TestServer server(test::status_reply(500));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    control_tx_.send(c.control);
    auto request = request_for(c.links ? std::vector<std::string>{server.url("/x")} : std::vector<std::string>{});
    const JobResult result = run(std::move(request));
    if (c.error) {
      EXPECT_TRUE(failure(result).is(*c.error));
      EXPECT_EQ(failure(result).to_string(), "invalid url: no url");
    } else {
      const auto* outcome = std::get_if<JobOutcome>(&result);
      ASSERT_NE(outcome, nullptr);
      EXPECT_EQ(outcome->index(), c.control == JobControl::Pause ? 1u : 2u);
    }
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "downloads"));
}

TEST_F(JobTest, ANotFoundProbeFailsAtOnceAndABusyOneIsRetried) {
  test::TestServer missing(test::status_reply(404));
  const JobResult gone = run(request_for({missing.url("/x")}));
  EXPECT_TRUE(failure(gone).is(EngineError::Kind::Status)) << failure(gone).to_string();

  const std::string data = random_bytes(1 << 20);
  auto resource = std::make_shared<test::Resource>(data);
  test::TestServer busy(busy_at_first(resource));
  auto request = request_for({busy.url("/busy.bin")});
  // The verifying report comes after the probe succeeded, whatever the ticks did.
  request.checksum = parse_checksum(test::sha256_hex(data));
  const auto started = std::chrono::steady_clock::now();
  const JobResult result = run(std::move(request));
  ASSERT_NE(completed(result), nullptr) << failure(result).to_string();
  // "Retry-After: 0" still waits a second rather than asking again at once.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_TRUE(snapshots_.any([](const Snapshot& s) {
    return s.phase == Phase::Retrying && s.notes == std::vector<std::string>{"probe failed: server answered 503"};
  }));
  // The note is gone once a probe succeeded.
  EXPECT_EQ(snapshots_.all().back().phase, Phase::Verifying);
  EXPECT_TRUE(snapshots_.all().back().notes.empty());
}

// The notes an item brings (its saved links that were left out) head every
// report of its job, through a failed probe round and after it.
TEST_F(JobTest, TheRequestsOwnNotesStayInEveryReport) {
  const std::string data = random_bytes(1 << 20);
  auto resource = std::make_shared<test::Resource>(data);
  test::TestServer busy(busy_at_first(resource));
  const std::string left_out = notes::link_left_out("not a url", "plain words");
  auto request = request_for({busy.url("/busy.bin")});
  request.notes = {left_out};
  request.checksum = parse_checksum(test::sha256_hex(data));
  const JobResult result = run(std::move(request));
  ASSERT_NE(completed(result), nullptr) << failure(result).to_string();
  ASSERT_FALSE(snapshots_.all().empty());
  for (const Snapshot& s : snapshots_.all()) {
    ASSERT_FALSE(s.notes.empty());
    EXPECT_EQ(s.notes.front(), left_out);
  }
  EXPECT_TRUE(snapshots_.any([&](const Snapshot& s) {
    return s.phase == Phase::Retrying &&
           s.notes == std::vector<std::string>{left_out, "probe failed: server answered 503"};
  }));
  EXPECT_EQ(snapshots_.all().back().notes, std::vector<std::string>{left_out});
}

TEST_F(JobTest, AServerWithoutRangesGivesOneStreamWithItsNote) {
  const std::string data = random_bytes(1 << 20);
  auto resource = std::make_shared<test::Resource>(data);
  test::ServeOptions no_ranges;
  no_ranges.ranges = false;
  no_ranges.throttle = 1 << 20;  // a second, so that ticks report
  test::TestServer server(test::serve(resource, no_ranges));
  const JobResult result = run(request_for({server.url("/one.bin")}));
  const auto* done = completed(result);
  ASSERT_NE(done, nullptr) << failure(result).to_string();
  EXPECT_EQ(test::read_file(done->path), data);
  // Connections opened ahead during the probe are dropped unused.
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(snapshots_.any([](const Snapshot& s) {
    return s.verdict == Verdict::ServerSingleStream && !s.resumable &&
           s.notes == std::vector<std::string>{"server does not support resuming; using one connection"};
  }));
}

// Sends at most `cap` bytes of each ranged answer, whatever was asked, as
// some servers do.
test::Handler capped(std::shared_ptr<test::Resource> resource, std::uint64_t cap, test::ServeOptions options = {}) {
  return [resource, cap, options](const test::HttpRequest& request, test::Reply& reply) {
    test::HttpRequest asked = request;
    const std::uint64_t last = resource->data()->size() - 1;
    for (auto& [name, value] : asked.headers) {
      if (strcasecmp(name.c_str(), "range") != 0) continue;
      const auto dash = value.find('-');
      const std::uint64_t start = std::stoull(value.substr(6, dash - 6));
      std::uint64_t end = dash + 1 < value.size() ? std::stoull(value.substr(dash + 1)) : last;
      end = std::min({end, last, start + cap - 1});
      value = fmt::format("bytes={}-{}", start, end);
    }
    test::serve_resource(asked, reply, *resource, options);
  };
}

TEST_F(JobTest, AServerThatCapsEachAnswerStillGivesTheWholeFile) {
  const std::string data = random_bytes(1 << 20);
  auto resource = std::make_shared<test::Resource>(data);
  test::TestServer server(capped(resource, 100'000));
  const JobResult result = run(request_for({server.url("/capped.bin")}));
  const auto* done = completed(result);
  ASSERT_NE(done, nullptr) << failure(result).to_string();
  EXPECT_EQ(test::read_file(done->path), data);
  EXPECT_GE(server.requests().size(), data.size() / 100'000);
}

// Range answers in a content coding, past a first answer that is plain: the
// coded bytes are never taken as the file's, and the download fails.
TEST_F(JobTest, ACodedRangeAnswerFailsTheDownload) {
  const std::string data = random_bytes(1 << 20);
  auto resource = std::make_shared<test::Resource>(data);
  test::TestServer server(capped(resource, 100'000, {.coded_ranges = "gzip"}));
  const JobResult result = run(request_for({server.url("/coded.bin")}));
  ASSERT_EQ(completed(result), nullptr);
  EXPECT_EQ(failure(result).to_string(), "unexpected response: 206 with Content-Encoding gzip");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "downloads" / "coded.bin"));
}

// A server that compresses whatever it sends: the file is what decoding
// gives, in one stream of a size learned at its end, verified against the
// checksum asked for; never the coded bytes.
TEST_F(JobTest, AWholeAnswerCodedOnTheWayIsSavedDecoded) {
  const std::string data = random_bytes(200'000) + std::string(2'000'000, 'k');
  for (const std::string coding : {"gzip", "deflate", "br"}) {
    SCOPED_TRACE(coding);
    std::filesystem::remove_all(dir_.path() / "downloads");
    auto resource = std::make_shared<test::Resource>(data);
    test::TestServer server(test::serve(resource, {.coded_whole = coding}));
    auto request = request_for({server.url("/big.bin")});
    request.checksum = parse_checksum(test::sha256_hex(data));
    const JobResult result = run(std::move(request));
    const auto* done = completed(result);
    ASSERT_NE(done, nullptr) << failure(result).to_string();
    EXPECT_EQ(done->path, dir_.path() / "downloads" / "big.bin");
    EXPECT_EQ(done->size, data.size());
    EXPECT_TRUE(test::read_file(done->path) == data);
    EXPECT_EQ(only_file(), done->path);
  }
}

// A small file that its server compresses on the way and sends, asked for
// from its first byte, as one 206 of every coded byte (apache's mod_deflate):
// a whole answer, saved decoded.
TEST_F(JobTest, AWholeCodedBodySentAsOneRangeIsSavedDecoded) {
  const std::string data = random_bytes(2'000) + std::string(8'240, 't');
  const std::string coded = test::gzip_coded(data);
  test::TestServer server([&](const test::HttpRequest& req, test::Reply& reply) {
    test::Headers headers = {{"Content-Encoding", "gzip"}, {"Vary", "Accept-Encoding"}, {"Accept-Ranges", "bytes"}};
    if (req.header("Range")) {
      headers.emplace_back("Content-Range", fmt::format("bytes 0-{}/{}", coded.size() - 1, coded.size()));
      reply.respond(206, headers, coded);
    } else {
      reply.respond(200, headers, coded);
    }
  });
  auto request = request_for({server.url("/notes.txt")});
  request.checksum = parse_checksum(test::sha256_hex(data));
  const JobResult result = run(std::move(request));
  const auto* done = completed(result);
  ASSERT_NE(done, nullptr) << failure(result).to_string();
  EXPECT_EQ(done->size, data.size());
  EXPECT_TRUE(test::read_file(done->path) == data);
  EXPECT_EQ(only_file(), done->path);
}

// A stored gzip file that its server labels with its coding (apache's
// AddEncoding): its bytes are the file, fetched in ranges over several
// connections, as they are. The same label on a file of another name is a
// coding on the way: the one 206 of every coded byte is decoded, in one
// stream.
TEST_F(JobTest, AGzipFileLabelledWithItsCodingIsTakenAsItIs) {
  const std::string plain = random_bytes(3 << 20);
  const std::string data = test::gzip_coded(plain);
  auto resource = std::make_shared<test::Resource>(data);
  test::TestServer server(test::serve(resource, {.coding_label = "x-gzip"}));
  auto request = request_for({server.url("/pkg.tar.gz")});
  request.checksum = parse_checksum(test::sha256_hex(data));
  const JobResult result = run(std::move(request));
  const auto* done = completed(result);
  ASSERT_NE(done, nullptr) << failure(result).to_string();
  EXPECT_EQ(done->path, dir_.path() / "downloads" / "pkg.tar.gz");
  EXPECT_TRUE(test::read_file(done->path) == data);
  EXPECT_GT(server.peak_connections(), 1u);

  const JobResult other = run(request_for({server.url("/pkg.bin")}));
  const auto* decoded = completed(other);
  ASSERT_NE(decoded, nullptr) << failure(other).to_string();
  EXPECT_TRUE(test::read_file(decoded->path) == plain);
}

// A stored gzip file that its server codes again on the way (apache's
// mod_deflate with force-gzip), labelled just as the file's own format would
// be: it is saved as stored, one gzip layer undone, over a 200 with or
// without its length or a 206 of the coded bytes; the same label over the
// stored file, without ranges, keeps its bytes as they are. Beside them a
// stored gzip of a gzip under its label (apache's AddEncoding), whose answer
// knows its length in advance and offers ranges over it: its bytes are the
// file, although one layer undone is a gzip stream again.
TEST_F(JobTest, AStoredGzipFileCodedAgainOnTheWayIsSavedAsStored) {
  const std::string stored = test::gzip_coded(random_bytes(300'000) + std::string(1'000'000, 'p'));
  const std::string again = test::gzip_coded(stored);
  const test::Headers labelled = {
      {"Content-Encoding", "gzip"}, {"Content-Type", "application/gzip"}, {"Vary", "Accept-Encoding"}};
  const auto add_encoding = test::serve(std::make_shared<test::Resource>(again), {.coding_label = "x-gzip"});
  enum class Form : std::uint8_t { Chunked, WithLength, CodedRange, StoredWithLength, TwiceStored, TwiceStoredRange };
  struct Case {
    const char* name;
    Form form;
    const std::string& file;
  };
  const Case cases[] = {
      {"200, chunked", Form::Chunked, stored},
      {"200 with the coded length", Form::WithLength, stored},
      {"206 of the coded bytes", Form::CodedRange, stored},
      {"the stored file under its label, no ranges", Form::StoredWithLength, stored},
      {"a stored gzip of a gzip, 200 with its length and ranges", Form::TwiceStored, again},
      {"a stored gzip of a gzip, in ranges", Form::TwiceStoredRange, again},
  };
  for (const auto& [name, form, file] : cases) {
    SCOPED_TRACE(name);
    std::filesystem::remove_all(dir_.path() / "downloads");
    test::TestServer server([&, form](const test::HttpRequest& req, test::Reply& reply) {
      test::Headers headers = labelled;
      switch (form) {
        case Form::Chunked:
          headers.emplace_back("Transfer-Encoding", "chunked");
          reply.head(200, headers).send(test::chunked(again, 8'000));
          return;
        case Form::WithLength:
          reply.respond(200, headers, again);
          return;
        case Form::CodedRange:
          if (req.header("Range") == "bytes=0-") {
            headers.emplace_back("Content-Range", fmt::format("bytes 0-{}/{}", again.size() - 1, again.size()));
            reply.respond(206, headers, again);
          } else {
            reply.respond(200, headers, again);
          }
          return;
        case Form::StoredWithLength:
          reply.respond(200, headers, stored);
          return;
        case Form::TwiceStored:
          // As apache answers a range of the whole file: with all of it.
          if (req.header("Range") == "bytes=0-") {
            reply.respond(200, {{"Content-Encoding", "x-gzip"}, {"Accept-Ranges", "bytes"}}, again);
            return;
          }
          [[fallthrough]];
        case Form::TwiceStoredRange:
          add_encoding(req, reply);
          return;
      }
    });
    auto request = request_for({server.url("/pkg.tar.gz")});
    request.checksum = parse_checksum(test::sha256_hex(file));
    const JobResult result = run(std::move(request));
    const auto* done = completed(result);
    ASSERT_NE(done, nullptr) << failure(result).to_string();
    EXPECT_EQ(done->path, dir_.path() / "downloads" / "pkg.tar.gz");
    EXPECT_EQ(done->size, file.size());
    EXPECT_TRUE(test::read_file(done->path) == file);
    EXPECT_EQ(only_file(), done->path);
  }
}

// An empty object stored with a coding's metadata: no coded byte is an empty
// file, saved as one at once.
TEST_F(JobTest, AnEmptyBodyLabelledWithACodingIsAnEmptyFile) {
  struct Case {
    const char* name;
    const char* link;
    bool chunked;
  };
  const Case cases[] = {
      {"gzip, Content-Length 0", "/empty.bin", false},
      {"gzip, chunked", "/empty.bin", true},
      {"a gzip label on a gzip file, chunked", "/empty.gz", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_.path() / "downloads");
    std::atomic<int> requests{0};
    test::TestServer server([&](const test::HttpRequest&, test::Reply& reply) {
      requests.fetch_add(1);
      if (c.chunked) {
        reply.head(200, {{"Content-Encoding", "gzip"}, {"Transfer-Encoding", "chunked"}}).send("0\r\n\r\n");
      } else {
        reply.head(200, {{"Content-Encoding", "gzip"}, {"Content-Length", "0"}});
      }
    });
    const JobResult result = run(request_for({server.url(c.link)}));
    const auto* done = completed(result);
    ASSERT_NE(done, nullptr) << failure(result).to_string();
    EXPECT_EQ(done->size, 0u);
    EXPECT_EQ(std::filesystem::file_size(done->path), 0u);
    EXPECT_EQ(only_file(), done->path);
    EXPECT_EQ(requests.load(), 1);
  }
}

// A server that answers four connections and accepts more without ever
// answering them: the pieces given to the silent ones are taken over by the
// connections that deliver, as a slow tail is, so the file is complete while
// every silent request still waits, its answer time-out far off. The server
// never answers a connection opened later either, so the job must not give
// up one that answers for one that may not.
// The server answers its first four connections and none after them, as one
// at its connection limit. Each steal cuts its victim's connection loose, so
// every range a connection not yet answered took from one that was would
// trade an answered connection for a silent one. Paced, the answered
// connections' ranges are long enough to be split from the job's first
// moment, before any slot could be judged silent.
TEST_F(JobTest, PiecesOfConnectionsThatGetNoAnswerAreTakenOver) {
  struct Case {
    const char* what;
    std::size_t size;
    std::size_t throttle;
    JobConfig config;
    std::uint64_t connections;  // the most the job may open
    bool some_silent;           // the job opens connections the server leaves unanswered
  };
  JobConfig paced;
  paced.min_piece = 1 << 20;
  paced.first_piece = 1 << 20;
  paced.max_piece = 1 << 20;
  paced.tick = 50ms;
  paced.steal_horizon = 0.1;  // a thief of unknown speed splits what has half a second to go
  const Case cases[] = {
      {"answered connections at full speed", 8 << 20, 0, small_pieces(), 16, true},
      {"answered connections paced", 4 << 20, 384 << 10, paced, 16, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir_.path() / "downloads");
    const std::string data = random_bytes(c.size);
    auto resource = std::make_shared<test::Resource>(data);
    std::atomic<bool> over{false};
    std::atomic<int> silent{0};
    std::atomic<bool> answered_late{false};
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    test::TestServer server(
        [&, serve = test::serve(resource, {.throttle = c.throttle})](const test::HttpRequest& req, test::Reply& reply) {
          if (req.connection <= 4) {
            serve(req, reply);
            return;
          }
          silent.fetch_add(1);
          // Far longer than the four connections need for the file; answered
          // before its end only when the file waited for it.
          reply.wait_until([&] { return over.load() || std::chrono::steady_clock::now() >= deadline; }, 60s)
              .then([&, req, serve](test::Reply& late) {
                if (!over.load()) answered_late = true;
                serve(req, late);
              });
        });
    JobConfig config = c.config;
    config.head_timeout = 600s;
    config.initial_connections = 8;
    config.max_per_network = c.connections;
    config.max_connections = c.connections;
    const JobResult result = run(request_for({server.url("/data.bin")}), config);
    const bool late = answered_late.load();
    over = true;
    const auto* done = completed(result);
    ASSERT_NE(done, nullptr) << failure(result).to_string();
    EXPECT_TRUE(test::read_file(done->path) == data);
    EXPECT_FALSE(late) << "the file waited for the answer to a silent connection";
    if (c.some_silent) EXPECT_GT(silent.load(), 0);
  }
}

// A server that answers every request only after some seconds (a proxy
// before a slow backend): a slot waiting that long for its answer is not
// silent, so no byte is asked for twice. Each connection's answers take a
// little longer than the one before's, so that the first answered asks for
// more while the others still wait.
TEST_F(JobTest, ASlotWaitingForASlowServersAnswerKeepsItsRange) {
  const std::string data = random_bytes(512 << 10);
  auto resource = std::make_shared<test::Resource>(data);
  // Paced, so that the opening answer does not take the whole file before
  // the others are asked for.
  test::TestServer server(
      [serve = test::serve(resource, {.throttle = 128 << 10})](const test::HttpRequest& req, test::Reply& reply) {
        const auto delay = 2500ms + 400ms * static_cast<int>((req.connection - 1) % 4);
        reply.pause(std::chrono::duration_cast<std::chrono::milliseconds>(delay)).then([req, serve](test::Reply& late) {
          serve(req, late);
        });
      });
  JobConfig config = small_pieces();
  config.first_piece = 128 << 10;
  config.max_piece = 128 << 10;
  config.initial_connections = 4;
  config.max_per_network = 4;
  config.max_connections = 4;
  const JobResult result = run(request_for({server.url("/data.bin")}), config);
  const auto* done = completed(result);
  ASSERT_NE(done, nullptr) << failure(result).to_string();
  EXPECT_TRUE(test::read_file(done->path) == data);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> asked;
  for (const auto& r : server.requests()) {
    unsigned long long first = 0;
    unsigned long long last = 0;
    const std::string range = r.header("range").value_or("");
    if (std::sscanf(range.c_str(), "bytes=%llu-%llu", &first, &last) == 2) asked.emplace_back(first, last);
  }
  std::sort(asked.begin(), asked.end());
  for (std::size_t i = 1; i < asked.size(); ++i) {
    EXPECT_GT(asked[i].first, asked[i - 1].second)
        << "bytes " << asked[i].first << "-" << asked[i - 1].second << " asked for twice: a waiting slot was robbed";
  }
}

TEST_F(JobTest, AFirstLinkThatFailsEverywhereGivesWayToTheFirstMirrorThatAnswers) {
  const std::string data = random_bytes(600'000);
  auto resource = std::make_shared<test::Resource>(data);
  test::TestServer mirror(test::serve(resource));
  test::TestServer missing(test::status_reply(404));
  test::TestServer down([](const test::HttpRequest&, test::Reply&) {}, {.hang_up = true});
  struct Case {
    const char* name;
    std::vector<std::string> links;
  };
  const Case cases[] = {
      {"first link down", {down.url("/data.bin"), mirror.url("/data.bin")}},
      {"first link gone, first mirror down",
       {missing.url("/data.bin"), down.url("/data.bin"), mirror.url("/data.bin")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_.path() / "downloads");
    JobConfig config = small_pieces();
    config.give_up = 3s;  // so that a job that never tries the mirror ends
    const JobResult result = run(request_for(c.links), config);
    const auto* done = completed(result);
    ASSERT_NE(done, nullptr) << failure(result).to_string();
    EXPECT_EQ(done->path, dir_.path() / "downloads" / "data.bin");
    EXPECT_EQ(test::read_file(done->path), data);
    EXPECT_EQ(only_file(), done->path);
  }
}

// Each server wants its own link's user and password and answers 401 to
// anything else.
TEST_F(JobTest, EachSourceSendsItsOwnLinksUserAndPassword) {
  const std::string data = random_bytes(3 << 20);
  auto resource = std::make_shared<test::Resource>(data);
  auto wants = [resource](std::string pair) -> test::Handler {
    return [resource, auth = "Basic " + base::base64_encode(pair)](const test::HttpRequest& r, test::Reply& reply) {
      if (r.header("authorization") == auth) {
        test::serve_resource(r, reply, *resource);
      } else {
        reply.respond(401, {{"WWW-Authenticate", "Basic"}});
      }
    };
  };
  test::TestServer first(wants("one:pw1"));
  test::TestServer mirror(wants("two:pw2"));
  auto request = request_for({fmt::format("http://one:pw1@127.0.0.1:{}/data.bin", first.port()),
                              fmt::format("http://two:pw2@127.0.0.1:{}/data.bin", mirror.port())});
  const JobResult result = run(std::move(request));
  const auto* done = completed(result);
  ASSERT_NE(done, nullptr) << failure(result).to_string();
  EXPECT_EQ(test::read_file(done->path), data);
  for (const test::TestServer* server : {&first, &mirror}) {
    const auto requests = server->requests();
    EXPECT_FALSE(requests.empty());
    for (const auto& r : requests) EXPECT_NE(r.status, 401) << r.target;
  }
  EXPECT_TRUE(snapshots_.any([](const Snapshot& s) { return s.sources == 2; }));
}

// A server on the loopback network needs no adapter, and a socket bound to
// one never reaches it: whatever the route list holds, the job goes over the
// system's routing, and never waits for a network. (Waiting for one, for a
// link elsewhere, is tested in a namespace with only its loopback.)
TEST_F(JobTest, ALoopbackServerGoesOverTheSystemRouteWhateverTheRoutes) {
  const auto now = RateLimiter::Clock::now();
  const net::BindTarget up0{"up0", 999, boost::asio::ip::make_address_v4("10.71.0.2"), std::nullopt};
  struct Case {
    const char* name;
    RouteList routes;
  };
  const Case cases[] = {
      {"no route", {}},
      {"bound routes only", {test::route("up0", now, {.bind = up0}), test::route("up1", now, {.bind = up0})}},
  };
  const std::string data = random_bytes(200'000);
  auto resource = std::make_shared<test::Resource>(data);
  test::TestServer server(test::serve(resource));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    snapshots_.clear();
    routes_tx_.send(c.routes);
    const JobResult result = run(request_for({server.url("/local.bin")}));
    const auto* done = completed(result);
    ASSERT_NE(done, nullptr) << failure(result).to_string();
    EXPECT_EQ(test::read_file(done->path), data);
    std::filesystem::remove(done->path);
    EXPECT_FALSE(snapshots_.any([](const Snapshot& s) { return s.phase == Phase::WaitingForNetwork; }));
    EXPECT_TRUE(snapshots_.any([](const Snapshot& s) {
      return s.phase == Phase::Downloading && s.routes.size() == 1 && s.routes[0].id == "default" &&
             s.routes[0].bytes > 0;
    }));
  }
}

TEST_F(JobTest, PauseKeepsAJournalAndTheNextStartResumes) {
  const std::string data = random_bytes(4 << 20);
  auto resource = std::make_shared<test::Resource>(data);
  test::TestServer server(test::serve(resource));
  // The pause comes once the server has sent a quarter of the file and the
  // job runs its ranges (a loaded machine may still be starting it when the
  // gate fills the socket's buffers: a pause then keeps nothing), and nothing
  // more passes before the pause is taken, however slow the machine.
  test::ByteGate gate(server.port(), 1 << 20);
  auto config = small_pieces();
  std::atomic<bool> ended{false};
  std::thread pauser([&] {
    const auto downloading = [](const Snapshot& s) { return s.phase == Phase::Downloading; };
    while (!ended && !(gate.holding() && snapshots_.any(downloading))) std::this_thread::sleep_for(5ms);
    control_tx_.send(JobControl::Pause);
  });
  const JobResult paused = run(request_for({gate.url("/big.bin")}), config);
  ended = true;
  pauser.join();
  const auto* outcome = std::get_if<JobOutcome>(&paused);
  ASSERT_NE(outcome, nullptr) << failure(paused).to_string();
  ASSERT_TRUE(std::holds_alternative<job_outcomes::Paused>(*outcome));
  EXPECT_LE(gate.passed(), 1u << 20);  // the gate held the rest
  const auto journal = dir_.path() / "downloads" / "big.bin.kelp-journal";
  ASSERT_TRUE(std::filesystem::exists(journal));
  const auto first_requests = server.requests().size();

  control_tx_.send(JobControl::Run);
  gate.open();
  const JobResult resumed = run(request_for({gate.url("/big.bin")}), config);
  const auto* done = completed(resumed);
  ASSERT_NE(done, nullptr) << failure(resumed).to_string();
  EXPECT_EQ(test::read_file(done->path), data);
  EXPECT_FALSE(std::filesystem::exists(journal));
  // The second start did not fetch the file again from byte 0 only.
  EXPECT_GT(server.requests().size(), first_requests);
}

// A paused download whose server no longer honours ranges when it resumes
// starts again from byte 0, and says so.
TEST_F(JobTest, AResumeTheServerCannotContinueSaysItStartedOver) {
  const std::string data = random_bytes(4 << 20);
  auto resource = std::make_shared<test::Resource>(data);
  std::atomic<bool> ranges{true};
  test::TestServer server([&](const test::HttpRequest& req, test::Reply& reply) {
    // Slow while it honours ranges, so that the pause comes mid-way.
    const bool ranged = ranges.load();
    test::serve_resource(req, reply, *resource, {.ranges = ranged, .throttle = ranged ? 256u << 10 : 0u});
  });
  auto config = small_pieces();
  auto request = request_for({server.url("/big.bin")});
  request.owner = "k-1-1";
  // Paused once a checkpoint has put done bytes in the journal.
  const auto journal = dir_.path() / "downloads" / "big.bin.kelp-journal";
  std::atomic<bool> ended{false};
  std::thread pauser([&] {
    const auto recorded = [&] {
      std::error_code ec;
      return std::filesystem::exists(journal, ec) && test::read_file(journal).find("\"done\":[[") != std::string::npos;
    };
    while (!ended && !recorded()) std::this_thread::sleep_for(5ms);
    control_tx_.send(JobControl::Pause);
  });
  const JobResult paused = run(request, config);
  ended = true;
  pauser.join();
  const auto* outcome = std::get_if<JobOutcome>(&paused);
  ASSERT_NE(outcome, nullptr) << failure(paused).to_string();
  ASSERT_TRUE(std::holds_alternative<job_outcomes::Paused>(*outcome));
  const auto noted = [](const Snapshot& s) {
    return std::find(s.notes.begin(), s.notes.end(), notes::kStartedOver) != s.notes.end();
  };
  EXPECT_FALSE(snapshots_.any(noted));

  ranges = false;
  snapshots_.clear();
  control_tx_.send(JobControl::Run);
  const JobResult resumed = run(request, config);
  const auto* done = completed(resumed);
  ASSERT_NE(done, nullptr) << failure(resumed).to_string();
  EXPECT_EQ(test::read_file(done->path), data);
  EXPECT_TRUE(snapshots_.any(noted));
}

// A journal whose done ranges reach past what its part file holds (one digit
// changed: [0,1081344] became [0,5081344]) is not resumed: the download
// starts over and its file has the server's bytes, not 4 MB of zeros.
TEST_F(JobTest, AJournalThatClaimsMoreThanThePartFileHoldsIsNotResumed) {
  const std::string data = random_bytes(6 << 20, 9);
  auto resource = std::make_shared<test::Resource>(data);
  test::TestServer server(test::serve(resource));
  const auto downloads = dir_.path() / "downloads";
  std::filesystem::create_directories(downloads);
  {
    auto part = open_part(downloads / "big.bin.kelp", data.size(), true);
    ASSERT_TRUE(part);
    ASSERT_TRUE(part->write_at(0, reinterpret_cast<const std::uint8_t*>(data.data()), 1'081'344));
    ASSERT_TRUE(part->sync());
  }
  RangeSet claimed;
  claimed.insert(0, 5'081'344);
  ASSERT_TRUE(write_journal(downloads / "big.bin.kelp-journal",
                            journal_of({test::url(server.url("/big.bin"))}, data.size(), resource->etag(),
                                       resource->last_modified(), "big.bin", claimed)));
  const JobResult result = run(request_for({server.url("/big.bin")}));
  const auto* done = completed(result);
  ASSERT_NE(done, nullptr) << failure(result).to_string();
  EXPECT_TRUE(test::read_file(done->path) == data) << "the file's bytes differ from the server's";
}

TEST_F(JobTest, AWrongChecksumRemovesEverything) {
  const std::string data = random_bytes(600'000);
  auto resource = std::make_shared<test::Resource>(data);
  test::TestServer server(test::serve(resource));
  auto request = request_for({server.url("/data.bin")});
  request.checksum = parse_checksum(std::string(64, '0'));
  const JobResult result = run(std::move(request));
  ASSERT_TRUE(failure(result).is(EngineError::Kind::ChecksumMismatch)) << failure(result).to_string();
  EXPECT_NE(failure(result).to_string().find(std::string(64, '0')), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path() / "downloads"));
}

// A steal lowers the victim's end to E; the server, seeing the thief's
// request, lets the victim's stream reach just before E, sends one write
// across E, and answers the thief 503 30 ms later, while the victim's chunk
// waits at a slow global limiter. The thief's bytes are back in the to-do set
// before the victim's next turn: the victim must not grow its range over them
// from a stream that is ahead by the dropped tail.
TEST_F(JobTest, AThiefThatFailsAfterTheVictimsChunkWasCutNeverShiftsTheVictimsBytes) {
  const std::string data = random_bytes(3 << 20, 14);
  const std::uint64_t size = data.size();
  constexpr std::uint64_t kBefore = 40'000;  // bytes of the crossing write before E
  constexpr std::uint64_t kAfter = 20'000;   // and after it
  constexpr std::uint64_t kPiece = 32 << 10;
  auto limiter = std::make_shared<RateLimiter>(0);

  struct Answer {
    std::uint64_t start = 0;
    std::uint64_t last = 0;
    bool probe = false;
    std::atomic<bool> open{true};
  };
  std::mutex mu;
  std::vector<std::shared_ptr<Answer>> answers;  // guarded by mu
  std::shared_ptr<Answer> victim;                // guarded by mu
  std::optional<std::uint64_t> steal_at;         // guarded by mu
  bool trick_started = false;                    // guarded by mu
  std::atomic<bool> crossed{false};
  std::atomic<int> seen{0};
  const test::Headers validators{{"ETag", "\"v1\""}, {"Last-Modified", "Wed, 21 Oct 2015 07:28:00 GMT"}};

  // The body of one answer from `pos` on, in paced pieces; the victim's
  // turns into the trick once the steal is known.
  std::function<void(test::Reply&, std::shared_ptr<Answer>, std::uint64_t)> body;
  body = [&](test::Reply& reply, std::shared_ptr<Answer> a, std::uint64_t pos) {
    const std::uint64_t end = a->last + 1;
    if (pos >= end) {
      a->open = false;
      return;
    }
    std::optional<std::uint64_t> e;
    {
      std::lock_guard lock(mu);
      if (victim == a && !trick_started && steal_at && pos + kPiece >= *steal_at - kBefore &&
          pos <= *steal_at - kBefore) {
        trick_started = true;
        e = steal_at;
      }
    }
    if (e) {
      const std::uint64_t at = *e - kBefore;
      if (at > pos) reply.send(data.substr(pos, at - pos));
      reply.pause(200ms).then([&, a, at](test::Reply& next) {
        limiter->set_rate(200'000);  // the crossing chunk's bytes before E wait about 0.15 s
        next.send(data.substr(at, kBefore + kAfter)).then([&, a, at](test::Reply& rest) {
          crossed = true;
          body(rest, a, at + kBefore + kAfter);
        });
      });
      return;
    }
    const std::uint64_t n = std::min(kPiece, end - pos);
    reply.send(data.substr(pos, n)).pause(20ms).then([&, a, pos, n](test::Reply& next) { body(next, a, pos + n); });
  };

  test::TestServer server([&](const test::HttpRequest& req, test::Reply& reply) {
    auto a = std::make_shared<Answer>();
    a->probe = seen.fetch_add(1) == 0;
    const std::string range = req.header("Range").value_or("bytes=0-");
    a->start = std::stoull(range.substr(6));
    const std::string tail = range.substr(range.find('-') + 1);
    a->last = tail.empty() ? size - 1 : std::min<std::uint64_t>(std::stoull(tail), size - 1);
    {
      std::lock_guard lock(mu);
      answers.push_back(a);
    }
    // A thief's request may reach the server before its victim's: each one
    // is judged once both are in.
    reply.pause(a->probe ? 0ms : 50ms).then([&, a](test::Reply& next) {
      bool thief = false;
      {
        std::lock_guard lock(mu);
        if (!steal_at && !a->probe) {
          for (const auto& b : answers) {
            if (b != a && b->open && !b->probe && a->start > b->start && a->last == b->last) {
              steal_at = a->start;
              victim = b;
              thief = true;
              a->open = false;
              break;
            }
          }
        }
      }
      if (thief) {
        next.wait_until([&] { return crossed.load(); })
            .pause(30ms)
            .respond(503, {{"Retry-After", "1"}, {"Connection", "close"}})
            .pause(400ms)
            .then([&](test::Reply&) { limiter->set_rate(0); })
            .close();
        return;
      }
      test::Headers headers = validators;
      headers.emplace_back("Accept-Ranges", "bytes");
      headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", a->start, a->last, size));
      headers.emplace_back("Content-Length", std::to_string(a->last - a->start + 1));
      next.head(206, headers).then([&, a](test::Reply& more) { body(more, a, a->start); });
    });
  });

  // Two connections over pieces of 1 MiB: the one done first takes the last
  // piece, the other steals from it.
  JobConfig config = small_pieces();
  config.first_piece = 1 << 20;
  config.max_piece = 1 << 20;
  config.initial_connections = 2;
  config.max_per_network = 2;
  config.max_connections = 2;
  config.limiter = limiter;
  const JobResult result = run(request_for({server.url("/steal.bin")}), config);
  ASSERT_TRUE(crossed) << "the steal came too late for the write across its end";
  const auto* done = completed(result);
  ASSERT_NE(done, nullptr) << failure(result).to_string();
  EXPECT_TRUE(test::read_file(done->path) == data) << "the file's bytes differ from the server's";
}

// Another program renames a file of its own over "x.bin.kelp" while the
// download runs: the job writes on into the inode it holds, which no name
// reaches any more, and the part file's name is the other file's. The end
// fails with a disk error and leaves that file alone: it is neither verified,
// removed for a wrong checksum nor moved onto "x.bin".
TEST_F(JobTest, APartFileReplacedUnderItsNameIsNeverMovedIntoPlace) {
  const std::string data = random_bytes(512 << 10, 12);
  auto resource = std::make_shared<test::Resource>(data);
  test::TestServer server(test::serve(resource, {.throttle = 256 << 10}));
  const auto downloads = dir_.path() / "downloads";
  const std::string theirs = "another program's file";
  for (const bool with_checksum : {false, true}) {
    SCOPED_TRACE(with_checksum);
    std::filesystem::remove_all(downloads);
    snapshots_.clear();
    std::atomic<bool> ended{false};
    std::atomic<bool> replaced{false};
    // Once bytes are going into the file the job opened.
    std::thread other = once_writing(ended, [&] {
      const auto part = downloads / "x.bin.kelp";
      test::write_file(downloads / "theirs.tmp", theirs);
      std::filesystem::rename(downloads / "theirs.tmp", part);
      replaced = true;
    });
    auto request = request_for({server.url("/x.bin")});
    if (with_checksum) request.checksum = parse_checksum(test::sha256_hex(data));
    const JobResult result = run(std::move(request));
    ended = true;
    other.join();
    ASSERT_TRUE(replaced) << "the download ended before the part file was replaced";
    EXPECT_TRUE(failure(result).is(EngineError::Kind::Disk)) << test::describe(result);
    EXPECT_NE(failure(result).to_string().find("replaced"), std::string::npos) << failure(result).to_string();
    EXPECT_FALSE(std::filesystem::exists(downloads / "x.bin"));
    EXPECT_EQ(test::read_file(downloads / "x.bin.kelp"), theirs);
  }
}

// Another program's file under the part file's name, renamed over it while
// the job ran or while the download was paused, small or as large as the
// download: the next start never resumes into it, removes it or moves it into
// place. It starts over under a part file of its own and gets the server's
// bytes; the other file stays as it was.
TEST_F(JobTest, AStartAfterThePartFileWasReplacedNeverTakesTheOtherFile) {
  const std::string data = random_bytes(512 << 10, 13);
  auto resource = std::make_shared<test::Resource>(data);
  test::TestServer server(test::serve(resource, {.throttle = 256 << 10}));
  const auto downloads = dir_.path() / "downloads";
  const auto part = downloads / "x.bin.kelp";
  struct Case {
    const char* what;
    bool while_running;
    std::size_t length;
  };
  const Case cases[] = {
      {"while it runs, a small file", true, 22},
      {"while it runs, a file as large as the download", true, data.size()},
      {"while paused, a small file", false, 22},
      {"while paused, a file as large as the download", false, data.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start_afresh();
    const std::string theirs(c.length, 't');
    const auto replace = [&] {
      test::write_file(downloads / "theirs.tmp", theirs);
      std::filesystem::rename(downloads / "theirs.tmp", part);
    };
    std::atomic<bool> ended{false};
    std::atomic<bool> acted{false};
    std::thread other = once_writing(ended, [&] {
      if (c.while_running) {
        replace();
      } else {
        control_tx_.send(JobControl::Pause);
      }
      acted = true;
    });
    auto request = request_for({server.url("/x.bin")});
    request.owner = "k-1-1";
    const JobResult first = run(request);
    ended = true;
    other.join();
    ASSERT_TRUE(acted) << "the download ended first";
    if (c.while_running) {
      EXPECT_TRUE(failure(first).is(EngineError::Kind::Disk)) << test::describe(first);
    } else {
      const auto* outcome = std::get_if<JobOutcome>(&first);
      ASSERT_TRUE(outcome && std::holds_alternative<job_outcomes::Paused>(*outcome)) << test::describe(first);
      replace();
    }

    EXPECT_NE(complete_again(request, data), downloads / "x.bin");
    EXPECT_EQ(test::read_file(part), theirs);
  }
}

// A paused download's folder restored from a copy (`cp -a`, the old folder
// deleted, the copy moved into its place): every file has a new inode, and
// the same name, size, times and bytes. The same bytes are the same
// download: the next start resumes under its own name and leaves nothing
// beside the finished file.
TEST_F(JobTest, ADownloadFolderRestoredFromACopyResumesUnderItsOwnName) {
  const std::string data = random_bytes(512 << 10, 16);
  auto resource = std::make_shared<test::Resource>(data);
  test::TestServer server(test::serve(resource, {.throttle = 256 << 10}));
  const auto downloads = dir_.path() / "downloads";
  start_afresh();
  std::atomic<bool> ended{false};
  std::thread pause = once_writing(ended, [&] { control_tx_.send(JobControl::Pause); });
  auto request = request_for({server.url("/x.bin")});
  request.owner = "k-1-1";
  const JobResult first = run(request);
  ended = true;
  pause.join();
  const auto* outcome = std::get_if<JobOutcome>(&first);
  ASSERT_TRUE(outcome && std::holds_alternative<job_outcomes::Paused>(*outcome)) << test::describe(first);
  const auto journal = read_journal(downloads / "x.bin.kelp-journal");
  ASSERT_TRUE(journal && !journal->done.empty()) << "the pause left no progress to resume";

  const std::string d = downloads.string();
  ASSERT_EQ(
      std::system(
          ("cp -a '" + d + "' '" + d + ".copy' && rm -rf '" + d + "' && mv '" + d + ".copy' '" + d + "'").c_str()),
      0);
  snapshots_.clear();
  EXPECT_EQ(complete_again(request, data), downloads / "x.bin");
  EXPECT_EQ(only_file(), downloads / "x.bin");
}

// Another program renames a file of its own over "x.bin.kelp" while the
// download runs, and then the download is stopped in a way that deletes its
// part file: a pause of one stream, which cannot resume, or a removal. What
// is deleted is only what the job made: the other program's file stays as it
// was under that name, and the job's journal goes.
TEST_F(JobTest, AStopNeverDeletesAFileAnotherProgramPutUnderThePartFilesName) {
  const std::string data = random_bytes(1 << 20, 15);
  auto resource = std::make_shared<test::Resource>(data);
  const auto downloads = dir_.path() / "downloads";
  const auto part = downloads / "x.bin.kelp";
  const std::string theirs = "another program's file";
  struct Case {
    const char* what;
    test::ServeOptions options;
    JobControl stop;
  };
  const Case cases[] = {
      {"one stream, paused", {.ranges = false, .throttle = 256 << 10}, JobControl::Pause},
      {"one stream of unknown size, paused", {.throttle = 256 << 10, .coded_whole = "gzip"}, JobControl::Pause},
      {"one stream, removed", {.ranges = false, .throttle = 256 << 10}, JobControl::Remove},
      {"ranges, removed", {.throttle = 256 << 10}, JobControl::Remove},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start_afresh();
    test::TestServer server(test::serve(resource, c.options));
    std::atomic<bool> ended{false};
    std::atomic<bool> acted{false};
    std::thread other = once_writing(ended, [&] {
      test::write_file(downloads / "theirs.tmp", theirs);
      std::filesystem::rename(downloads / "theirs.tmp", part);
      control_tx_.send(c.stop);
      acted = true;
    });
    auto request = request_for({server.url("/x.bin")});
    request.owner = "k-1-1";
    const JobResult result = run(request);
    ended = true;
    other.join();
    ASSERT_TRUE(acted) << "the download ended first";
    EXPECT_EQ(completed(result), nullptr) << test::describe(result);
    ASSERT_TRUE(std::filesystem::exists(part)) << "the other program's file was deleted";
    EXPECT_EQ(test::read_file(part), theirs);
    EXPECT_FALSE(std::filesystem::exists(downloads / "x.bin.kelp-journal"));
    EXPECT_FALSE(std::filesystem::exists(downloads / "x.bin"));
  }
}

// A one-stream download (a server without ranges; an answer coded on the
// way, of unknown size) says whose its part file is in a journal with
// nothing done, rewritten at each checkpoint with the evidence of the bytes
// it has written. What a kill or the program's end leaves of it is cleared by
// the item's next start, which keeps the name and leaves nothing behind.
TEST_F(JobTest, AOneStreamDownloadCutOffStartsOverUnderItsOwnName) {
  const std::string data = random_bytes(1 << 20, 14);
  auto resource = std::make_shared<test::Resource>(data);
  const auto downloads = dir_.path() / "downloads";
  const auto part = downloads / "x.bin.kelp";
  const auto journal = downloads / "x.bin.kelp-journal";
  struct Case {
    const char* what;
    test::ServeOptions options;
  };
  const Case cases[] = {
      {"no ranges", {.ranges = false, .throttle = 512 << 10}},
      {"coded, size unknown", {.throttle = 512 << 10, .coded_whole = "gzip"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start_afresh();
    test::TestServer server(test::serve(resource, c.options));
    // As a kill would leave them: the part file and journal of the running
    // stream, kept aside under links of their own while the pause removes
    // their names, and put back after. Taken once the journal carries the
    // evidence of the stream's bytes, which is what tells its part file from
    // another on a disk that keeps no birth times.
    std::atomic<bool> ended{false};
    std::atomic<bool> kept{false};
    std::thread killer = once_writing(ended, [&] {
      const auto evidence = [&] {
        const auto j = read_journal(journal);
        return j && j->sampled && !j->sampled->empty();
      };
      while (!ended && !evidence()) std::this_thread::sleep_for(1ms);
      if (ended) return;
      std::error_code ec;
      std::filesystem::create_hard_link(part, downloads / "part.kept", ec);
      std::filesystem::create_hard_link(journal, downloads / "journal.kept", ec);
      kept = !ec;
      control_tx_.send(JobControl::Pause);
    });
    auto request = request_for({server.url("/x.bin")});
    request.owner = "k-1-1";
    (void)run(request);
    ended = true;
    killer.join();
    ASSERT_TRUE(kept) << "no journal beside the running stream's part file";
    std::filesystem::rename(downloads / "part.kept", part);
    std::filesystem::rename(downloads / "journal.kept", journal);

    EXPECT_EQ(complete_again(request, data), downloads / "x.bin");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(downloads), {}), 1);
  }
}

// Until its paths are chosen a start reports the name the item's files
// have: one that fails early (the link answers 404) leaves the item showing
// "mid (1).bin", where its files are, and not the name it asked for.
TEST_F(JobTest, AStartThatFailsEarlyReportsTheNameItsFilesHave) {
  test::TestServer server(test::status_reply(404));
  auto request = request_for({server.url("/mid.bin")});
  request.file_name = "mid.bin";
  request.resume_name = "mid (1).bin";
  const JobResult result = run(std::move(request));
  EXPECT_TRUE(failure(result).is(EngineError::Kind::Status)) << test::describe(result);
  const auto reports = snapshots_.all();
  ASSERT_FALSE(reports.empty());
  for (const Snapshot& s : reports) EXPECT_EQ(s.file_name, "mid (1).bin");
}

// What holds a download back shows as its verdict while it runs: a speed limit
// of the user's (global, or on the network), or a server that refuses
// connections beyond a few. The figures that decide it come from the running
// job: the limiters' rates, the job's measured rate and the tuners' ceilings
// after real 503 answers.
TEST_F(JobTest, TheVerdictNamesWhatHoldsTheDownloadBack) {
  struct Case {
    const char* name;
    std::uint64_t global_limit;      // bytes per second, 0 = none
    std::uint64_t network_limit;     // on the route's own limiter
    std::size_t server_connections;  // beyond these the server answers 503; 0 = any number
    Verdict verdict;
  };
  const Case cases[] = {
      {"global limit", 1'000'000, 0, 0, Verdict::UserLimit},
      {"network limit", 0, 1'000'000, 0, Verdict::UserLimit},
      {"server refusing", 0, 0, 2, Verdict::ServerRefusing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    snapshots_.clear();
    const std::string data = random_bytes(2 << 20);
    auto resource = std::make_shared<test::Resource>(data);
    test::ServeOptions serve_options;
    // Without a limit of ours the server sets the pace, so that the job runs
    // long enough to try more connections than it may keep.
    if (c.server_connections) serve_options.throttle = 1 << 20;
    test::TestServer::Options server_options;
    server_options.max_connections = c.server_connections;
    test::TestServer server(test::serve(resource, serve_options), server_options);

    auto config = small_pieces();
    if (c.global_limit) config.limiter = std::make_shared<RateLimiter>(c.global_limit);
    Route route = Route::system_default();
    route.limiter->set_rate(c.network_limit);
    routes_tx_.send(RouteList{route});

    const JobResult result = run(request_for({server.url("/v.bin")}), config);
    const auto* done = completed(result);
    ASSERT_NE(done, nullptr) << failure(result).to_string();
    EXPECT_EQ(test::read_file(done->path), data);
    std::filesystem::remove(done->path);
    std::string seen;
    for (const auto& s : snapshots_.all()) {
      if (s.phase == Phase::Downloading) seen += fmt::format("{}@{:.0f} ", verdict_text(s.verdict), s.rate);
    }
    EXPECT_TRUE(snapshots_.any([&](const Snapshot& s) { return s.verdict == c.verdict; }))
        << "verdicts at rates: " << seen;
  }
}

// A server that paces its one connection at 1 MiB/s: once the download has
// run for seconds, every report shows that pace within 25 %, in the total and
// in the route's line alike, while the batches reach the disk in lumps of a
// quarter MiB.
TEST_F(JobTest, TheSpeedsFollowAPacedServer) {
  constexpr double kPace = 1 << 20;
  const std::string data = random_bytes(8 << 20);
  auto resource = std::make_shared<test::Resource>(data);
  test::ServeOptions paced;
  paced.throttle = 1 << 20;
  test::TestServer server(test::serve(resource, paced));
  JobConfig config;
  config.initial_connections = 1;
  config.max_per_network = 1;
  const JobResult result = run(request_for({server.url("/paced.bin")}), config);
  ASSERT_NE(completed(result), nullptr) << failure(result).to_string();
  std::size_t looked = 0;
  for (const Snapshot& s : snapshots_.all()) {
    // Bytes come no faster than the pace: past 4 MiB the figures span seconds
    // of the transfer; the last MiB is its end.
    if (s.phase != Phase::Downloading || s.done < (4u << 20) || s.done > data.size() - (1u << 20)) continue;
    ++looked;
    SCOPED_TRACE(s.done);
    ASSERT_EQ(s.routes.size(), 1u);
    EXPECT_NEAR(s.rate, kPace, 0.25 * kPace);
    EXPECT_NEAR(s.routes[0].rate, s.rate, 0.1 * s.rate);
  }
  EXPECT_GT(looked, 0u);
}

// A single stream cannot resume in the middle: the one that loses its route
// halfway asks again without a range, and that answer starts at byte 0.
TEST_F(JobTest, ASingleStreamCutByARouteChangeStartsAgainFromByteZero) {
  const std::string data = random_bytes(1 << 20);
  auto resource = std::make_shared<test::Resource>(data);
  test::ServeOptions no_ranges;
  no_ranges.ranges = false;
  no_ranges.throttle = 1 << 20;  // a second, so that the change comes halfway
  test::TestServer server(test::serve(resource, no_ranges));
  std::atomic<bool> ended{false};
  std::thread mover([&] {
    while (!ended && !snapshots_.any([](const Snapshot& s) { return s.done >= (300 << 10); })) {
      std::this_thread::sleep_for(5ms);
    }
    Route other = Route::system_default();
    other.id = "other";
    other.label = "Other";
    routes_tx_.send(RouteList{other});
  });
  const JobResult result = run(request_for({server.url("/one.bin")}));
  ended = true;
  mover.join();
  const auto* done = completed(result);
  ASSERT_NE(done, nullptr) << failure(result).to_string();
  EXPECT_TRUE(test::read_file(done->path) == data) << "the file's bytes differ from the server's";
  EXPECT_EQ(server.requests().size(), 2u) << "the stream was not cut once";
}

// The tick that finds every byte in sends its report, so that the last figures
// an item keeps are the finished ones, also on the route that carried them.
TEST_F(JobTest, TheTickThatCompletesReportsTheLastFigures) {
  const std::string data = random_bytes(2 << 20);
  auto resource = std::make_shared<test::Resource>(data);
  test::TestServer server(test::serve(resource));
  auto config = small_pieces();
  config.tick = 5s;  // the first tick starts the connections; the download ends long before the second
  const JobResult result = run(request_for({server.url("/fast.bin")}), config);
  ASSERT_NE(completed(result), nullptr) << failure(result).to_string();
  const Snapshot last = snapshots_.all().back();
  EXPECT_EQ(last.phase, Phase::Downloading);
  EXPECT_EQ(last.done, data.size());
  ASSERT_EQ(last.routes.size(), 1u);
  EXPECT_GE(last.routes[0].bytes, data.size());
}

// The server's file changes right after the opening answer, so that every
// later answer carries another entity tag: bytes already on disk that differ
// from what the server now sends stop the job as a changed file, instead of
// a file stitched from two versions. A server that only gives the same bytes
// another tag is believed, and the download completes.
TEST_F(JobTest, AMovedEntityTagIsCheckedAgainstTheBytesOnDisk) {
  struct Case {
    const char* name;
    bool new_bytes;
  };
  const Case cases[] = {{"another file", true}, {"another tag only", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_.path() / "downloads");
    const std::string before = random_bytes(2 << 20, 1);
    const std::string after = c.new_bytes ? random_bytes(2 << 20, 2) : before;
    auto resource = std::make_shared<test::Resource>(before, "\"v1\"");
    test::ServeOptions plain;
    plain.last_modified = false;  // the entity tag alone tells the versions apart
    test::ServeOptions slow = plain;
    slow.throttle = 256 << 10;  // the opening answer is still arriving when the others come
    std::atomic<int> seen{0};
    test::TestServer server([&](const test::HttpRequest& r, test::Reply& reply) {
      if (seen.fetch_add(1) == 0) {
        test::serve_resource(r, reply, *resource, slow);
        resource->set_data(after);
        resource->set_etag("\"v2\"");
        return;
      }
      test::serve_resource(r, reply, *resource, plain);
    });
    auto config = small_pieces();
    config.tail_first = false;  // the opening answer keeps the first piece
    const JobResult result = run(request_for({server.url("/moving.bin")}), config);
    if (c.new_bytes) {
      EXPECT_EQ(failure(result).to_string(), "the file changed on the server while downloading");
    } else {
      const auto* done = completed(result);
      ASSERT_NE(done, nullptr) << failure(result).to_string();
      EXPECT_TRUE(test::read_file(done->path) == after) << "the file's bytes differ from the server's";
    }
  }
}

// A server that honours the opening range request and then answers ranged
// requests with the whole file: the job goes on as one stream from byte 0.
// An answer that carries the very validator the request's If-Range named is
// the server ignoring the range, not another file.
TEST_F(JobTest, AServerThatStopsHonouringRangesGivesOneStreamFromByteZero) {
  struct Case {
    const char* name;
    bool validators;
  };
  const Case cases[] = {{"no validators", false}, {"the same validators", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_.path() / "downloads");
    snapshots_.clear();
    const std::string data = random_bytes(2 << 20, 3);
    auto resource = std::make_shared<test::Resource>(data);
    test::ServeOptions ranged;
    ranged.etag = c.validators;
    ranged.last_modified = c.validators;
    test::ServeOptions whole = ranged;
    whole.ranges = false;
    std::atomic<int> seen{0};
    test::TestServer server([&](const test::HttpRequest& r, test::Reply& reply) {
      test::serve_resource(r, reply, *resource, seen.fetch_add(1) == 0 ? ranged : whole);
    });
    const JobResult result = run(request_for({server.url("/whole.bin")}));
    const auto* done = completed(result);
    ASSERT_NE(done, nullptr) << failure(result).to_string();
    EXPECT_TRUE(test::read_file(done->path) == data) << "the file's bytes differ from the server's";
    EXPECT_EQ(only_file(), done->path);  // no part file or journal left
    EXPECT_TRUE(snapshots_.any([](const Snapshot& s) {
      return s.verdict == Verdict::ServerSingleStream && !s.resumable &&
             std::find(s.notes.begin(), s.notes.end(),
                       "server stopped honouring range requests; using one connection") != s.notes.end();
    }));
  }
}

}  // namespace
}  // namespace kelp::engine
