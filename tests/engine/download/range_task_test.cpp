#include "engine/download/range_task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "engine/http/request.hpp"
#include "support/bytes.hpp"
#include "support/codings.hpp"
#include "support/http_server.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "support/url.hpp"

namespace kelp::engine {
namespace {

using namespace std::chrono_literals;
using test::HttpRequest;
using test::random_bytes;
using test::Reply;
using test::Resource;
using test::TestServer;
using test::url;

const std::string kTag = "\"v1\"";
const std::string kModified = "Wed, 21 Oct 2015 07:28:00 GMT";

struct JobSpec {
  std::optional<std::uint64_t> size{};
  std::optional<std::string> etag = kTag;
  std::optional<std::string> last_modified = kModified;
  bool etag_confirmed = true;
  bool single_stream = false;
  std::uint64_t piece = 1 << 20;
  std::optional<RangeSet> todo{};  // default [0, size)
  std::chrono::milliseconds read_timeout{20'000};
  std::uint64_t route_rate = 0;
};

// One job's shared records over a part file in a temp folder, with one route.
struct TestJob {
  // First, so that it outlives the connections kept in the shared records.
  boost::asio::io_context ctx;

  TestJob(const std::string& link, const JobSpec& job) {
    JobConfig config;
    config.read_timeout = job.read_timeout;
    config.limiter = std::make_shared<RateLimiter>(0);
    RequestOptions options;
    options.user_agent = config.user_agent;
    options.connect_timeout = config.connect_timeout;
    options.head_timeout = config.head_timeout;
    std::vector<std::unique_ptr<Source>> sources;
    sources.push_back(std::make_unique<Source>(url(link), url(link), job.etag, job.last_modified, job.etag_confirmed));
    RangeSet todo;
    if (job.todo) {
      todo = *job.todo;
    } else {
      todo.insert(0, job.size ? *job.size : Scheduler::kUnbounded);
    }
    Scheduler scheduler(todo);
    scheduler.min_piece = std::min<std::uint64_t>(job.piece, 1 << 20);
    scheduler.first_piece = job.piece;
    scheduler.max_piece = job.piece;
    if (job.single_stream) scheduler.make_single_stream();
    auto file = open_part(path, job.size, true);
    if (!file) throw std::runtime_error(file.error().to_string());
    shared = std::make_shared<JobShared>(job.size, config, options, std::move(sources),
                                         spawn_disk_writer(std::move(*file), RangeSet{}), std::move(scheduler),
                                         job.single_stream);
    shared->part_path = path;
    Route r = Route::system_default();
    r.limiter->set_rate(job.route_rate);
    route = std::make_shared<RouteCounters>(r);
  }

  Source& source() { return *shared->sources[0]; }

  // Counts the task in, as the job does before it starts one.
  boost::asio::awaitable<RangeResult> task(std::optional<HandedStart> handed = std::nullopt) {
    route->active.fetch_add(1);
    source().active.fetch_add(1);
    return fetch_range(std::move(handed), shared, route, 0);
  }
  // Runs the task on the job's context to its end. A task that keeps its
  // connection would poll for 4 s once the file is done; the source is marked
  // dropped then, which ends it at its next poll.
  RangeResult run(std::optional<HandedStart> handed = std::nullopt) {
    std::optional<RangeResult> out;
    std::exception_ptr error;
    boost::asio::co_spawn(ctx, task(std::move(handed)), [&](std::exception_ptr e, RangeResult r) {
      error = e;
      out = std::move(r);
    });
    ctx.restart();
    while (!out) {
      ctx.run_one();
      if (!out && todo().empty() && slots() == 0) source().dead.store(true);
    }
    if (error) std::rethrow_exception(error);
    return std::move(*out);
  }
  template <class T>
  T io(boost::asio::awaitable<T> a) {
    return test::run_io(ctx, std::move(a));
  }

  std::string file() {
    auto flushed = io(shared->disk.flush());
    if (!flushed) throw std::runtime_error("flush failed");
    return test::read_file(path);
  }
  RangeSet written() {
    auto flushed = io(shared->disk.flush());
    if (!flushed) throw std::runtime_error("flush failed");
    return *flushed;
  }
  RangeSet todo() {
    base::MutexLock lock(shared->job_lock);
    return shared->scheduler.todo;
  }
  std::size_t slots() {
    base::MutexLock lock(shared->job_lock);
    return shared->scheduler.slots.size();
  }
  // Every count given back and no slot left.
  void expect_released() {
    EXPECT_EQ(route->active.load(), 0u);
    EXPECT_EQ(source().active.load(), 0u);
    EXPECT_EQ(slots(), 0u);
  }
  // What is neither on disk nor still to do.
  std::uint64_t lost(std::uint64_t size) {
    RangeSet all = todo();
    for (auto r : written()) all.insert(r.start, r.end);
    return size - all.total();
  }

  test::TempDir dir{"kelp-range"};
  std::filesystem::path path = dir / "file.part";
  std::shared_ptr<JobShared> shared;
  std::shared_ptr<RouteCounters> route;
};

EngineError failure_of(const RangeResult& r) {
  EXPECT_EQ(r.outcome.kind(), RangeOutcome::Kind::Failed);
  return r.outcome.error() ? *r.outcome.error() : EngineError::cancelled();
}

std::string text_of(const EngineError& e) {
  if (auto* u = e.get<engine_errors::Unexpected>()) return u->text;
  if (auto* t = e.get<engine_errors::Timeout>()) return t->awaited;
  if (auto* n = e.get<engine_errors::Network>()) return n->error.message();
  return {};
}

TEST(RangeTask, FetchesEveryPieceOverOneReusedConnection) {
  const std::string data = random_bytes(300'000, 1);
  TestServer server(test::serve(std::make_shared<Resource>(data)));
  TestJob job(server.url("/f"), {.size = data.size(), .piece = 100'000});
  auto r = job.run();
  EXPECT_EQ(r.outcome.kind(), RangeOutcome::Kind::Idle);
  EXPECT_EQ(job.file(), data);
  EXPECT_EQ(job.route->bytes.load(), data.size());
  EXPECT_TRUE(job.todo().empty());
  job.expect_released();
  EXPECT_EQ(server.connections(), 1u);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].header("Range"), "bytes=200000-299999");
  EXPECT_EQ(requests[0].header("If-Range"), kTag);
  EXPECT_EQ(requests[2].header("Range"), "bytes=0-99999");
  EXPECT_TRUE(job.shared->min_latency().has_value());  // measured on the reused connection
}

TEST(RangeTask, IfRangeFallsBackToLastModifiedAndNone) {
  const std::string data = random_bytes(1000, 2);
  auto resource = std::make_shared<Resource>(data);
  TestServer server(test::serve(resource));
  {
    TestJob job(server.url("/f"), {.size = 1000, .etag_confirmed = false});
    EXPECT_EQ(job.run().outcome.kind(), RangeOutcome::Kind::Idle);
    EXPECT_EQ(job.source().etag_state(), EtagState::Stable);  // the first comparison matched
  }
  {
    TestJob job(server.url("/f"), {.size = 1000, .etag = std::nullopt, .last_modified = std::nullopt});
    EXPECT_EQ(job.run().outcome.kind(), RangeOutcome::Kind::Idle);
    EXPECT_EQ(job.file(), data);
  }
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("If-Range"), kModified);
  EXPECT_FALSE(requests[1].header("If-Range"));
}

TEST(RangeTask, OneAnswerServesAdjacentPieces) {
  // A server that sends everything from the asked byte on, whatever the end.
  const std::string data = random_bytes(250'000, 3);
  TestServer server([&data](const HttpRequest& req, Reply& reply) {
    auto range = req.header("Range").value();
    std::uint64_t start = std::stoull(range.substr(6));
    reply.respond(
        206, {{"Content-Range", fmt::format("bytes {}-{}/{}", start, data.size() - 1, data.size())}, {"ETag", kTag}},
        std::string_view(data).substr(start));
  });
  RangeSet todo;
  todo.insert(0, data.size());
  TestJob job(server.url("/f"), {.size = data.size(), .piece = 100'000, .todo = todo});
  {
    // Take the tail first, as a second connection would have, so that the
    // task's own piece starts at 0 and grows over [100000, 150000).
    base::MutexLock lock(job.shared->job_lock);
    job.shared->scheduler.tail_first = false;
  }
  auto r = job.run();
  EXPECT_EQ(r.outcome.kind(), RangeOutcome::Kind::Idle);
  EXPECT_EQ(job.file(), data);
  EXPECT_EQ(server.requests().size(), 1u);
  job.expect_released();
}

TEST(RangeTask, ARangeInTheMiddleFillsExactlyItsBytes) {
  const std::string data = random_bytes(1000, 4);
  TestServer server(test::serve(std::make_shared<Resource>(data)));
  RangeSet todo;
  todo.insert(100, 200);
  todo.insert(500, 600);
  TestJob job(server.url("/f"), {.size = 1000, .todo = todo});
  EXPECT_EQ(job.run().outcome.kind(), RangeOutcome::Kind::Idle);
  RangeSet want;
  want.insert(100, 200);
  want.insert(500, 600);
  EXPECT_EQ(job.written().ranges(), want.ranges());
  auto file = job.file();
  EXPECT_EQ(file.substr(100, 100), data.substr(100, 100));
  EXPECT_EQ(file.substr(500, 100), data.substr(500, 100));
  EXPECT_EQ(server.connections(), 1u);  // kept after the first answer ended
}

TEST(RangeTask, SurplusAndDeadSourcesEndAtOnce) {
  TestServer server(test::status_reply(500));
  TestJob job(server.url("/f"), {.size = 1000});
  job.route->active.store(1);  // another task already uses the one allowed connection
  auto r = job.run();
  EXPECT_EQ(r.outcome.kind(), RangeOutcome::Kind::Surplus);
  EXPECT_EQ(job.route->active.load(), 1u);
  job.route->active.store(0);
  job.source().dead.store(true);
  job.source().replace_link(url(server.url("/g")));
  r = job.run();
  EXPECT_EQ(r.outcome.kind(), RangeOutcome::Kind::Idle);
  EXPECT_EQ(r.generation, 1u);
  EXPECT_EQ(server.requests().size(), 0u);
  job.expect_released();
}

struct BadAnswer {
  const char* name;
  test::Handler handler;
  JobSpec job;
  EngineError::Kind kind;
  std::string text;
};

test::Handler answer(int status, test::Headers headers, std::string body) {
  return [=](const HttpRequest&, Reply& reply) { reply.respond(status, headers, body); };
}

TEST(RangeTask, EachBadAnswerGivesItsError) {
  using K = EngineError::Kind;
  const std::string data = random_bytes(1000, 5);
  const std::string html = "<html><body>Service unavailable</body></html>";
  const test::Headers whole{{"Content-Range", "bytes 0-999/1000"}};
  auto changed = std::make_shared<Resource>(data, "\"v2\"");
  const JobSpec plain{.size = 1000};
  const JobSpec single{.size = 1000, .single_stream = true};
  const BadAnswer cases[] = {
      {"read time-out",
       [](const HttpRequest&, Reply& reply) {
         reply.head(206, {{"Content-Range", "bytes 0-999/1000"}, {"Content-Length", "1000"}})
             .send(std::string(10, 'x'))
             .stall();
       },
       JobSpec{.size = 1000, .read_timeout = 200ms}, K::Timeout, "data"},
      {"206 at the wrong offset", test::serve(std::make_shared<Resource>(data), {.wrong_content_range = true}), plain,
       K::Unexpected, "asked for byte 0, server sent 1-1000"},
      {"206 without Content-Range", answer(206, {}, data), plain, K::Unexpected, "206 without Content-Range"},
      {"206 whose last byte would wrap the end to 0",
       answer(206, {{"Content-Range", "bytes 0-18446744073709551615/*"}}, data), plain, K::Unexpected,
       "206 without Content-Range"},
      {"200 despite If-Range", test::serve(changed), plain, K::FileChanged, ""},
      {"ETag changed on the way", answer(206, {{"Content-Range", "bytes 0-999/1000"}, {"ETag", "\"v2\""}}, data), plain,
       K::FileChanged, ""},
      {"Last-Modified changed",
       answer(206, {{"Content-Range", "bytes 0-999/1000"}, {"Last-Modified", "Thu, 22 Oct 2015 07:28:00 GMT"}}, data),
       plain, K::FileChanged, ""},
      {"size changed", answer(206, {{"Content-Range", "bytes 0-999/2000"}}, data), plain, K::FileChanged, ""},
      {"short body",
       [&data](const HttpRequest&, Reply& reply) {
         reply.head(206, {{"Content-Range", "bytes 0-999/1000"}}).send(data.substr(0, 500)).close();
       },
       plain, K::Network, "connection closed before the range was complete"},
      {"Content-Length other than the range's", answer(206, whole, data.substr(0, 500)), plain, K::Unexpected,
       "Content-Length 500 for bytes 0-999"},
      {"206 in a content coding",
       answer(206, {{"Content-Range", "bytes 0-999/1000"}, {"Content-Encoding", "gzip"}}, data), plain, K::Unexpected,
       "206 with Content-Encoding gzip"},
      {"connection lost mid-body",
       [&data](const HttpRequest&, Reply& reply) {
         reply.head(206, {{"Content-Range", "bytes 0-999/1000"}, {"Content-Length", "1000"}})
             .send(data.substr(0, 500))
             .close();
       },
       plain, K::Http, ""},
      {"HTML error page as 200 with validators", answer(200, {{"Content-Type", "text/html"}}, html), plain,
       K::FileChanged, ""},
      {"single stream: HTML page of another length", answer(200, {{"Content-Type", "text/html"}}, html), single,
       K::FileChanged, ""},
      // A 206 of every byte is as whole an answer as a 200; one of a part is not.
      {"single stream: 206 of a part", answer(206, {{"Content-Range", "bytes 0-499/1000"}}, data.substr(0, 500)),
       single, K::Unexpected, "expected 200, got 206"},
      {"single stream: a coding it cannot decode", answer(200, {{"Content-Encoding", "compress"}}, data), single,
       K::Unexpected, "unsupported Content-Encoding compress"},
      {"single stream: bytes that are not gzip", answer(200, {{"Content-Encoding", "gzip"}}, data), single,
       K::Unexpected, "gzip data is corrupt"},
      {"single stream: a gzip body cut short",
       answer(200, {{"Content-Encoding", "gzip"}}, test::gzip_coded(data).substr(0, 500)), single, K::Network,
       "connection closed before the coded body was complete"},
      {"503", test::status_reply(503, "5"), plain, K::Status, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(c.handler);
    TestJob job(server.url("/f"), c.job);
    auto e = failure_of(job.run());
    EXPECT_EQ(e.kind(), c.kind) << e.to_string();
    if (!c.text.empty()) EXPECT_EQ(text_of(e), c.text);
    if (auto* s = e.get<engine_errors::Status>()) EXPECT_EQ(s->wait, std::chrono::milliseconds(5000));
    // The unwritten rest is back in the to-do set and every count is free.
    EXPECT_EQ(job.lost(1000), 0u);
    job.expect_released();
  }
}

// A whole file for a ranged request, still carrying the validator that the
// If-Range named (or none, when there was none to name), is the same file
// from a server that ignored the range: the job is to go on as one stream.
TEST(RangeTask, AWholeFileOfTheSameVersionEndsTheRangeAsIgnored) {
  const std::string data = random_bytes(1000, 5);
  struct Case {
    const char* name;
    JobSpec job;
    test::Headers headers;
  };
  const Case cases[] = {
      {"no validators", {.size = 1000, .etag = std::nullopt, .last_modified = std::nullopt}, {}},
      {"the same stable tag", {.size = 1000}, {{"ETag", kTag}}},
      {"the same Last-Modified", {.size = 1000, .etag_confirmed = false}, {{"Last-Modified", kModified}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(answer(200, c.headers, data));
    TestJob job(server.url("/f"), c.job);
    EXPECT_EQ(job.run().outcome.kind(), RangeOutcome::Kind::RangesIgnored);
    EXPECT_TRUE(job.written().empty());
    EXPECT_EQ(job.lost(1000), 0u);
    job.expect_released();
  }
}

TEST(RangeTask, AFailedSingleStreamStartsTheFileAgain) {
  const std::string data = random_bytes(300'000, 6);
  TestServer server([&data](const HttpRequest&, Reply& reply) {
    reply.head(200, {{"Content-Length", "300000"}}).send(data.substr(0, 280'000)).close();
  });
  TestJob job(server.url("/f"), {.size = data.size(), .single_stream = true});
  auto e = failure_of(job.run());
  EXPECT_EQ(e.kind(), EngineError::Kind::Http);
  EXPECT_TRUE(job.written().empty());
  RangeSet all;
  all.insert(0, data.size());
  EXPECT_EQ(job.todo().ranges(), all.ranges());
  job.expect_released();
}

TEST(RangeTask, ASingleStreamOfUnknownSizeLearnsIt) {
  const std::string data = random_bytes(70'000, 7);
  TestServer server([&data](const HttpRequest&, Reply& reply) { reply.head(200, {}).send(data).close(); });
  TestJob job(server.url("/f"), {.size = std::nullopt, .single_stream = true});
  EXPECT_FALSE(job.shared->learned());
  EXPECT_EQ(job.run().outcome.kind(), RangeOutcome::Kind::Idle);
  EXPECT_EQ(job.shared->learned(), data.size());
  EXPECT_EQ(job.file(), data);
  EXPECT_TRUE(job.todo().empty());
}

// The coded bytes are counted on the route as they came; the file gets the
// decoded ones, over many batches.
TEST(RangeTask, AWholeAnswerInACodingIsDecodedOnItsWayToTheDisk) {
  const std::string data = random_bytes(100'000, 9) + std::string(3'000'000, 'z') + random_bytes(100'000, 10);
  for (const std::string coding : {"gzip", "deflate", "br", "gzip, br"}) {
    SCOPED_TRACE(coding);
    auto resource = std::make_shared<Resource>(data);
    TestServer server(test::serve(resource, {.coded_whole = coding}));
    std::string coded = data;
    for (const auto* c : {"gzip", "deflate", "br"}) {
      if (coding.find(c) != std::string::npos) coded = test::coded(c, coded);
    }
    {
      TestJob job(server.url("/f"), {.size = std::nullopt, .single_stream = true});
      EXPECT_EQ(job.run().outcome.kind(), RangeOutcome::Kind::Idle);
      EXPECT_EQ(job.shared->learned(), data.size());
      EXPECT_TRUE(job.file() == data);
      EXPECT_EQ(job.route->bytes.load(), coded.size());
      job.expect_released();
    }
    {
      TestJob job(server.url("/f"), {.size = data.size(), .single_stream = true});
      EXPECT_EQ(job.run().outcome.kind(), RangeOutcome::Kind::Idle);
      EXPECT_TRUE(job.file() == data);
    }
    {
      // Longer than the size the job knows: another file.
      TestJob job(server.url("/f"), {.size = data.size() - 1, .single_stream = true});
      EXPECT_EQ(failure_of(job.run()).kind(), EngineError::Kind::FileChanged);
      EXPECT_TRUE(job.written().empty());
      job.expect_released();
    }
  }
}

// Every whole answer under a lone gzip label on a gzip file is judged by its
// own first bytes, a retry's as well as the first: the stored file coded
// again on the way is decoded once, the stored file is taken as it is.
TEST(RangeTask, AGzipLabelOnAGzipFileIsJudgedByTheBody) {
  const std::string stored = test::gzip_coded(random_bytes(200'000, 12) + std::string(500'000, 'g'));
  const test::Headers gzip_file = {{"Content-Encoding", "gzip"}, {"Content-Type", "application/gzip"}};
  struct Case {
    const char* name;
    std::string body;
    bool chunked;
  };
  const Case cases[] = {
      {"the stored file", stored, false},
      {"coded again", test::gzip_coded(stored), false},
      {"coded again, chunked", test::gzip_coded(stored), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&](const HttpRequest&, Reply& reply) {
      if (!c.chunked) {
        reply.respond(200, gzip_file, c.body);
        return;
      }
      test::Headers headers = gzip_file;
      headers.emplace_back("Transfer-Encoding", "chunked");
      reply.head(200, headers).send(test::chunked(c.body, 10'000));
    });
    TestJob job(server.url("/pkg.tar.gz"), {.size = std::nullopt, .single_stream = true});
    EXPECT_EQ(job.run().outcome.kind(), RangeOutcome::Kind::Idle);
    EXPECT_EQ(job.shared->learned(), stored.size());
    EXPECT_TRUE(job.file() == stored);
    EXPECT_EQ(job.route->bytes.load(), c.body.size());
    job.expect_released();
  }
}

// No coded byte at all is the empty file, whatever the coding and however
// the body's end is told; a coded body cut after its first byte is not.
TEST(RangeTask, ACodedBodyWithoutAByteIsAnEmptyFile) {
  struct Case {
    const char* name;
    std::string coding;
    std::string link;
    bool chunked;
  };
  const Case cases[] = {
      {"gzip, Content-Length 0", "gzip", "/empty.bin", false},
      {"br, chunked", "br", "/empty.bin", true},
      {"a gzip label on a gzip file", "gzip", "/empty.gz", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&](const HttpRequest&, Reply& reply) {
      if (c.chunked) {
        reply.head(200, {{"Content-Encoding", c.coding}, {"Transfer-Encoding", "chunked"}}).send("0\r\n\r\n");
      } else {
        reply.head(200, {{"Content-Encoding", c.coding}, {"Content-Length", "0"}});
      }
    });
    TestJob job(server.url(c.link), {.size = std::nullopt, .single_stream = true});
    EXPECT_EQ(job.run().outcome.kind(), RangeOutcome::Kind::Idle);
    EXPECT_EQ(job.shared->learned(), 0u);
    EXPECT_TRUE(job.todo().empty());
    job.expect_released();
  }
  TestServer cut([](const HttpRequest&, Reply& reply) {
    reply.respond(200, {{"Content-Encoding", "gzip"}}, test::gzip_coded("x").substr(0, 1));
  });
  TestJob job(cut.url("/f"), {.size = std::nullopt, .single_stream = true});
  EXPECT_EQ(text_of(failure_of(job.run())), "connection closed before the coded body was complete");
}

TEST(RangeTask, AnEndLoweredBelowTheAnswerStopsThereAndDropsTheConnection) {
  const std::string data = random_bytes(1000, 8);
  TestServer server(test::serve(std::make_shared<Resource>(data)));
  TestJob job(server.url("/f"), {.size = 1000});
  auto grant = [&] {
    base::MutexLock lock(job.shared->job_lock);
    return job.shared->scheduler.pick_range(0).value();
  }();
  // The probe's answer, arriving for the whole file; meanwhile the scheduler
  // has given [600, 1000) to another connection.
  std::optional<Connection> slot;
  const auto link = url(server.url("/f"));
  auto sent = test::must(
      job.io(send(slot, std::nullopt, link, job.shared->request_options, RangeRequest{0, std::nullopt, std::nullopt})));
  grant.end->store(600);
  auto r = job.run(HandedStart{grant, std::move(sent.response), std::move(*slot)});
  EXPECT_EQ(r.outcome.kind(), RangeOutcome::Kind::Idle);
  RangeSet want;
  want.insert(0, 600);
  EXPECT_EQ(job.written().ranges(), want.ranges());
  EXPECT_EQ(job.file().substr(0, 600), data.substr(0, 600));
  job.expect_released();
  EXPECT_EQ(server.requests().size(), 1u);
}

// A steal that meets a batch on its way to the disk writer (claimed, perhaps
// still waiting for room in the writer's queue) splits above the batch,
// never inside it: the thief would fetch those bytes again, and the route
// would count them twice.
TEST(RangeTask, AStealSplitsAboveABatchOnItsWayToTheDisk) {
  const std::string data = random_bytes(4 << 20, 10);
  TestServer server(test::serve(std::make_shared<Resource>(data)));
  TestJob job(server.url("/f"), {.size = data.size(), .piece = data.size()});
  std::optional<SlotGrant> thief;
  std::uint64_t handed = 0;   // the victim's position at the steal
  std::uint64_t claimed = 0;  // the end of its batch on the way
  int batches = 0;
  job.shared->before_handoff = [&](std::uint64_t id) {
    // The second batch: by then the slot is counted and may be split.
    if (++batches != 2) return;
    base::MutexLock lock(job.shared->job_lock);
    Scheduler& s = job.shared->scheduler;
    Slot& slot = s.slots.at(id);
    slot.speed = 1.0;  // so slow that a thief leaves it only the smallest part
    handed = slot.position->load();
    claimed = slot.claimed->load();
    thief = s.pick_range(1'000'000);
    // Its answer flows: the victim stops where it starts.
    if (thief) s.refresh_slot(thief->slot_id, 1'000'000);
  };
  std::optional<RangeResult> out;
  boost::asio::co_spawn(job.ctx, job.task(), [&](std::exception_ptr, RangeResult r) { out = std::move(r); });
  job.ctx.restart();
  while (!out) {
    job.ctx.run_one();
    if (thief && job.route->bytes.load() >= thief->start) job.source().dead.store(true);
  }
  ASSERT_TRUE(thief.has_value());
  EXPECT_LT(handed, claimed) << "no batch was on its way at the steal";
  EXPECT_GE(thief->start, claimed);
  EXPECT_EQ(job.route->bytes.load(), thief->start) << "bytes counted twice";
  EXPECT_EQ(job.file().substr(0, thief->start), data.substr(0, thief->start));
}

// A steal cut the task's answer short, so its connection went. It does not
// open a new one to steal in turn, however little a set-up costs on the
// route: that steal would cut the next connection loose, and so on down the
// tail, each time trading a connection the server answers for one it may not.
TEST(RangeTask, ACutTaskNeverStealsOverANewConnection) {
  for (const double setup_secs : {0.0, 0.2}) {
    SCOPED_TRACE(setup_secs);
    const std::string data = random_bytes(100'000, 9);
    TestServer server(test::serve(std::make_shared<Resource>(data)));
    TestJob job(server.url("/f"), {.size = data.size()});
    auto [grant, other] = [&] {
      base::MutexLock lock(job.shared->job_lock);
      Scheduler& s = job.shared->scheduler;
      s.setup_secs = setup_secs;
      auto mine = s.pick_range(0).value();
      // [60000, 100000) went to a slow connection that is still on its way.
      mine.end->store(60'000);
      s.todo.insert(60'000, 100'000);
      auto slow = s.pick_range(1.0).value();
      s.refresh_slot(slow.slot_id, 1.0);  // its answer brings bytes, if slowly
      return std::pair{mine, slow};
    }();
    std::optional<Connection> slot;
    const auto link = url(server.url("/f"));
    auto sent = test::must(job.io(
        send(slot, std::nullopt, link, job.shared->request_options, RangeRequest{0, std::nullopt, std::nullopt})));

    std::optional<RangeResult> out;
    boost::asio::co_spawn(job.ctx, job.task(HandedStart{grant, std::move(sent.response), std::move(*slot)}),
                          [&](std::exception_ptr, RangeResult r) { out = std::move(r); });
    job.ctx.restart();
    while (!out) job.ctx.run_one();
    EXPECT_EQ(out->outcome.kind(), RangeOutcome::Kind::Idle);
    {
      base::MutexLock lock(job.shared->job_lock);
      EXPECT_EQ(job.shared->scheduler.steals, 0u);
    }
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(other.end->load(), 100'000u);
  }
}

TEST(CheckAnswer, EntityTagStates) {
  auto link = url("http://127.0.0.1/f");
  auto head = [](std::string tag) {
    Response r;
    r.status = 206;
    r.headers.set("Content-Range", "bytes 0-9/10");
    r.headers.set("ETag", tag);
    return r;
  };
  struct Case {
    const char* name;
    EtagState before;
    std::string tag;
    bool handed;
    bool ok;
    EtagState after;
    TagCheck check = TagCheck::None;
  };
  const Case cases[] = {
      {"first match", EtagState::Unknown, " \"v1\" ", false, true, EtagState::Stable},
      {"first difference", EtagState::Unknown, "\"v2\"", false, true, EtagState::Checking, TagCheck::Due},
      {"difference while checking", EtagState::Checking, "\"v2\"", false, true, EtagState::Checking, TagCheck::Pending},
      {"match while checking", EtagState::Checking, "\"v1\"", false, true, EtagState::Checking},
      {"stable difference", EtagState::Stable, "\"v2\"", false, false, EtagState::Stable},
      {"weak tag", EtagState::Stable, "W/\"v2\"", false, true, EtagState::Stable},
      {"unstable", EtagState::Unstable, "\"v3\"", false, true, EtagState::Unstable},
      {"handed over", EtagState::Stable, "\"v2\"", true, true, EtagState::Stable},
  };
  for (const auto& c : cases) {
    Source source(link, link, kTag, std::nullopt, false);
    source.set_etag_state(c.before);
    auto r = check_answer(head(c.tag), 0, 10, false, source, c.handed);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (r) {
      EXPECT_EQ(r->end, 10u) << c.name;
      EXPECT_EQ(r->tag, c.check) << c.name;
    }
    EXPECT_EQ(source.etag_state(), c.after) << c.name;
  }
}

// Runs the context until `done` holds; gives up (failing) after 10 s.
void run_until(boost::asio::io_context& ctx, const std::function<bool()>& done, const char* what) {
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  ctx.restart();
  while (!done() && std::chrono::steady_clock::now() < give_up) ctx.run_one_for(5ms);
  ASSERT_TRUE(done()) << what;
}

// Starts the task on a strand of its own, as the job does, lets it reach the
// wait that `there` recognises, aborts it on that strand, and checks that its
// slot and counts are given back.
void abort_at(TestJob& job, const std::function<bool()>& there, std::uint64_t size) {
  auto& ctx = job.ctx;
  auto strand = boost::asio::make_strand(ctx);
  boost::asio::cancellation_signal signal;
  bool ended = false;
  bool unwound = false;
  boost::asio::co_spawn(strand, job.task(),
                        boost::asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, RangeResult) {
                          ended = true;
                          unwound = e != nullptr;
                        }));
  run_until(ctx, there, "reaching the wait");
  ASSERT_FALSE(ended);
  boost::asio::post(strand, [&] { signal.emit(boost::asio::cancellation_type::terminal); });
  run_until(ctx, [&] { return ended; }, "ending after the abort");
  EXPECT_TRUE(unwound);  // an abort is never reported as a failure of the range
  job.expect_released();
  if (size != 0) EXPECT_EQ(job.lost(size), 0u);
}

// A steal lowers the end below bytes that wait in the task's batch: they are
// dropped, and whoever fetches them again counts them, so they leave this
// task's route count.
TEST(RangeTask, BytesAStealTookFromTheBatchAreCountedOnce) {
  const std::string data = random_bytes(100'000, 10);
  auto resource = std::make_shared<Resource>(data);
  for (const bool fetched_again_here : {false, true}) {
    SCOPED_TRACE(fetched_again_here);
    std::atomic<int> seen{0};
    TestServer server([&](const HttpRequest& req, Reply& reply) {
      if (seen.fetch_add(1) > 0) {
        test::serve_resource(req, reply, *resource);
        return;
      }
      reply.head(206, {{"Content-Range", "bytes 0-99999/100000"}, {"Content-Length", "100000"}, {"ETag", kTag}})
          .send(data.substr(0, 50'000))
          .pause(300ms)
          .send(data.substr(50'000));
    });
    TestJob job(server.url("/f"), {.size = data.size(), .piece = data.size()});
    std::optional<RangeResult> out;
    boost::asio::co_spawn(job.ctx, job.task(), [&](std::exception_ptr, RangeResult r) { out = std::move(r); });
    run_until(job.ctx, [&] { return job.route->bytes.load() == 50'000; }, "the first half in the batch");
    {
      base::MutexLock lock(job.shared->job_lock);
      ASSERT_EQ(job.shared->scheduler.slots.size(), 1u);
      job.shared->scheduler.slots.begin()->second.end->store(20'000);
      if (fetched_again_here) job.shared->scheduler.todo.insert(20'000, data.size());
    }
    if (!fetched_again_here) job.source().dead.store(true);  // the thief is elsewhere
    run_until(job.ctx, [&] { return out.has_value() || (job.todo().empty() && job.slots() == 0); }, "the end");
    if (!out) job.source().dead.store(true);
    run_until(job.ctx, [&] { return out.has_value(); }, "the task's end");
    EXPECT_EQ(out->outcome.kind(), RangeOutcome::Kind::Idle);
    if (fetched_again_here) {
      EXPECT_EQ(job.route->bytes.load(), data.size());
      EXPECT_EQ(job.file(), data);
    } else {
      EXPECT_EQ(job.route->bytes.load(), 20'000u);
      EXPECT_EQ(job.written().total(), 20'000u);
    }
    job.expect_released();
  }
}

// A steal lowers the end to E while the connection's next chunk crosses it,
// and the bytes after E belong to the thief: the chunk's tail is dropped, so
// the stream is ahead of what was received. The thief then fails (a 503
// before its first hand-off) and gives [E, end) back while this task waits at
// the limiter: the range may still not grow over them from this connection,
// whose next bytes are not those at E. It ends at E, drops the connection
// and fetches [E, end) anew.
TEST(RangeTask, AChunkCutAtALoweredEndNeverLetsTheConnectionGoOnThere) {
  const std::string data = random_bytes(200'000, 11);
  constexpr std::uint64_t kLowered = 60'000;
  auto resource = std::make_shared<Resource>(data);
  std::atomic<int> seen{0};
  TestServer server([&](const HttpRequest& req, Reply& reply) {
    if (seen.fetch_add(1) > 0) {
      test::serve_resource(req, reply, *resource);
      return;
    }
    reply.head(206, {{"Content-Range", "bytes 0-199999/200000"}, {"Content-Length", "200000"}, {"ETag", kTag}})
        .send(data.substr(0, 50'000))
        .pause(300ms)
        .send(data.substr(50'000, 5'000))
        .pause(300ms)
        .send(data.substr(55'000, 20'000))  // one write across the lowered end
        .pause(1500ms)
        .send(data.substr(75'000));
  });
  TestJob job(server.url("/f"), {.size = data.size(), .piece = data.size()});
  std::optional<RangeResult> out;
  boost::asio::co_spawn(job.ctx, job.task(), [&](std::exception_ptr, RangeResult r) { out = std::move(r); });
  run_until(job.ctx, [&] { return job.route->bytes.load() == 50'000; }, "the bytes before the pause");
  {
    // The steal: [kLowered, 200000) is the thief's now, so the slot cannot grow.
    base::MutexLock lock(job.shared->job_lock);
    ASSERT_EQ(job.shared->scheduler.slots.size(), 1u);
    job.shared->scheduler.slots.begin()->second.end->store(kLowered);
  }
  // The read that waited meanwhile; the next one knows the lowered end.
  run_until(job.ctx, [&] { return job.route->bytes.load() == 55'000; }, "the bytes before the lowered end");
  // A slow limiter: the chunk's first 5,000 bytes wait there for about 0.2 s.
  const auto limited_at = std::chrono::steady_clock::now();
  job.shared->config.limiter->set_rate(20'000);
  run_until(
      job.ctx, [&] { return job.shared->config.limiter->next() > limited_at + 300ms; },
      "the chunk across the end at the limiter");
  ASSERT_FALSE(out.has_value());
  {
    // The thief failed: its bytes are back in the to-do set.
    base::MutexLock lock(job.shared->job_lock);
    job.shared->scheduler.todo.insert(kLowered, data.size());
  }
  job.shared->config.limiter->set_rate(0);
  run_until(job.ctx, [&] { return out.has_value() || (job.todo().empty() && job.slots() == 0); }, "the end");
  if (!out) job.source().dead.store(true);
  run_until(job.ctx, [&] { return out.has_value(); }, "the task's end");
  EXPECT_EQ(out->outcome.kind(), RangeOutcome::Kind::Idle);
  EXPECT_TRUE(job.file() == data) << "bytes written at the wrong offset";
  EXPECT_EQ(job.route->bytes.load(), data.size());
  // The rest came over a request of its own, on another connection.
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].header("Range"), "bytes=60000-199999");
  EXPECT_EQ(server.connections(), 2u);
  job.expect_released();
}

TEST(RangeTask, AbortWhileWaitingForTheAnswerHead) {
  const std::string data = random_bytes(200'000, 9);
  TestServer server([](const HttpRequest&, Reply& reply) { reply.stall(); });
  TestJob job(server.url("/f"), {.size = data.size()});
  abort_at(job, [&] { return server.requests().size() == 1; }, data.size());
  EXPECT_EQ(job.todo().total(), data.size());
}

TEST(RangeTask, AbortWhileConnecting) {
  const std::string data = random_bytes(200'000, 9);
  // A listener that never accepts, its queue already full: the kernel drops
  // further SYNs, so the task's TCP connect hangs.
  boost::asio::io_context quiet;
  boost::asio::ip::tcp::acceptor listener(quiet, {boost::asio::ip::make_address("127.0.0.1"), 0});
  listener.listen(0);
  std::vector<boost::asio::ip::tcp::socket> fillers;
  for (int i = 0; i < 2; ++i) {
    // The connect call is made when the operation starts; `quiet` never runs.
    fillers.emplace_back(quiet);
    fillers.back().async_connect(listener.local_endpoint(), [](boost::system::error_code) {});
  }
  TestJob job("http://127.0.0.1:" + std::to_string(listener.local_endpoint().port()) + "/f", {.size = data.size()});
  bool started = false;
  abort_at(job, [&] { return std::exchange(started, true); }, data.size());
}

TEST(RangeTask, AbortWhileReadingTheBody) {
  const std::string data = random_bytes(200'000, 9);
  TestServer server([&data](const HttpRequest&, Reply& reply) {
    reply.head(206, {{"Content-Range", "bytes 0-199999/200000"}, {"Content-Length", "200000"}})
        .send(data.substr(0, 1000))
        .stall();
  });
  TestJob job(server.url("/f"), {.size = data.size()});
  abort_at(job, [&] { return job.route->bytes.load() == 1000; }, data.size());
  EXPECT_EQ(job.todo().total(), data.size());  // the 1000 bytes never reached the disk writer
}

TEST(RangeTask, AbortAtTheRouteLimiter) {
  const std::string data = random_bytes(200'000, 9);
  TestServer server(test::serve(std::make_shared<Resource>(data)));
  // So slow that the limiter holds the first chunk, however few bytes came
  // with the head.
  TestJob job(server.url("/f"), {.size = data.size(), .route_rate = 10});
  const auto start = std::chrono::steady_clock::now();
  abort_at(job, [&] { return job.route->route.limiter->next() > start + 10s; }, data.size());
  // The abort ends the wait of the first chunk, which the limiter holds: that
  // chunk goes back with the slot uncounted, for whoever fetches it again.
  EXPECT_EQ(job.route->bytes.load(), 0u);
}

TEST(RangeTask, AbortAtTheGlobalLimiter) {
  const std::string data = random_bytes(200'000, 9);
  TestServer server(test::serve(std::make_shared<Resource>(data)));
  TestJob job(server.url("/f"), {.size = data.size()});
  job.shared->config.limiter->set_rate(10);
  const auto start = std::chrono::steady_clock::now();
  abort_at(job, [&] { return job.shared->config.limiter->next() > start + 10s; }, data.size());
}

TEST(RangeTask, AbortWhileIdleWithAConnection) {
  const std::string data = random_bytes(200'000, 9);
  TestServer server(test::serve(std::make_shared<Resource>(data)));
  TestJob job(server.url("/f"), {.size = data.size(), .todo = RangeSet{}});
  const auto endpoint = test::must(Endpoint::from_url(url(server.url("/f"))));
  auto connection = test::must(job.io(open_connection(std::nullopt, endpoint, job.shared->request_options)));
  {
    base::MutexLock lock(job.shared->idle_mutex);
    job.shared->idle_connections.push_back(IdleConnection{std::nullopt, std::move(connection)});
  }
  abort_at(job, [&] { return job.shared->idle_count() == 0; }, 0);
}

// A task on a lane takes the idle connection served by its own lane when there is one,
// else the first one over its route.
TEST(RangeTask, TakeIdlePrefersAConnectionOfTheTasksOwnContext) {
  TestJob job("http://127.0.0.1:9/f", {.size = 10});
  boost::asio::io_context lane_a;
  boost::asio::io_context lane_b;
  auto idle_on = [](boost::asio::io_context& ctx, std::uint16_t port) {
    return IdleConnection{
        std::nullopt, Connection(Endpoint{"127.0.0.1", port, false}, {}, Stream(boost::asio::ip::tcp::socket(ctx)))};
  };
  {
    base::MutexLock lock(job.shared->idle_mutex);
    job.shared->idle_connections.push_back(idle_on(lane_a, 1));
    job.shared->idle_connections.push_back(idle_on(lane_b, 2));
    job.shared->idle_connections.push_back(idle_on(lane_b, 3));
  }
  auto from_b = job.shared->take_idle(std::nullopt, lane_b.get_executor());
  ASSERT_TRUE(from_b);
  EXPECT_EQ(from_b->endpoint().port, 2);
  boost::asio::io_context elsewhere;
  auto first = job.shared->take_idle(std::nullopt, elsewhere.get_executor());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->endpoint().port, 1);
  EXPECT_FALSE(job.shared->take_idle(net::BindTarget{}, lane_b.get_executor()));  // another route's
  EXPECT_EQ(job.shared->idle_count(), 1u);
}

}  // namespace
}  // namespace kelp::engine
