#include "engine/download/job.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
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

TEST_F(JobTest, AFinishThatWasNeverRecordedEndsOnItsOwnFileWithoutARequest) {
  // The process ended after the move, before the completion reached the
  // state file: the item runs again and must not fetch "data (1).bin".
  const std::string data = random_bytes(600'000);
  auto resource = std::make_shared<test::Resource>(data);
  test::TestServer server(test::serve(resource));
  auto sink = snapshots_.sink();
  const JobResult first = base::block_on(
      rt_, run_job(request_for({server.url("/data.bin")}), small_pieces(), control_rx_, routes_rx_, sink));
  const auto* finished = completed(first);
  ASSERT_NE(finished, nullptr) << failure(first).to_string();
  ASSERT_TRUE(finished->journal);
  const auto requests = server.requests().size();

  const JobResult again = run(request_for({server.url("/data.bin")}));
  const auto* done = completed(again);
  ASSERT_NE(done, nullptr) << failure(again).to_string();
  EXPECT_EQ(done->path, finished->path);
  EXPECT_EQ(done->size, data.size());
  EXPECT_EQ(server.requests().size(), requests);
  EXPECT_EQ(only_file(), done->path);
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
  auto serve = test::serve(resource);
  std::atomic<int> seen{0};
  test::TestServer busy([&](const test::HttpRequest& r, test::Reply& reply) {
    if (seen.fetch_add(1) == 0) {
      reply.respond(503, {{"Retry-After", "0"}});
    } else {
      serve(r, reply);
    }
  });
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
