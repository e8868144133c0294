// Downloads from nginx end to end: run_job (and once the manager around it)
// against a real range server, each result compared with the source file.

#include <algorithm>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/http/tls.hpp"
#include "engine/manager/manager.hpp"
#include "engine/storage/file_name.hpp"
#include "engine/storage/journal.hpp"
#include "job_harness.hpp"
#include "support/byte_gate.hpp"
#include "support/bytes.hpp"
#include "support/nginx.hpp"
#include "support/routes.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

// NewDownload requests name only the fields they set; the others default.
#pragma clang diagnostic ignored "-Wmissing-designated-field-initializers"

namespace kelp::engine {
namespace {

namespace fs = std::filesystem;
using test_job::JobHarness;

constexpr std::uint64_t kMedium = 96ull << 20;
constexpr std::uint64_t kSmall = 24ull << 20;

class NginxJob : public ::testing::Test {
 protected:
  // The served files are made once for the suite.
  static void SetUpTestSuite() {
    www_ = new test::TempDir("kelp-job-www");
    medium_sha_ = test_job::Pattern(11).write(*www_ / "medium.bin", kMedium);
    small_sha_ = test_job::Pattern(12).write(*www_ / "small.bin", kSmall);
    if (test::NginxServer::available()) nginx_ = new test::NginxServer(www_->path());
  }
  static void TearDownTestSuite() {
    delete nginx_;
    delete www_;
    nginx_ = nullptr;
    www_ = nullptr;
  }

  void SetUp() override { ASSERT_TRUE(test::NginxServer::available()) << test::NginxServer::kBinary; }

  static fs::path source(std::string_view name) { return *www_ / name; }

  static inline test::TempDir* www_ = nullptr;
  static inline test::NginxServer* nginx_ = nullptr;
  static inline std::string medium_sha_;
  static inline std::string small_sha_;

  test::TempDir dl_{"kelp-job-dl"};
  JobHarness job_;
};

TEST_F(NginxJob, PauseLeavesAJournalThatTheNextStartResumesFrom) {
  // The gate passes half the file and holds the rest until the pause is
  // taken: the first start cannot finish before it, on any machine.
  test::ByteGate gate(nginx_->port(), kMedium / 2);
  const std::string link = gate.url("/medium.bin");
  const std::string checksum = "sha256:" + medium_sha_;
  bool asked = false;  // only touched on the job's task
  auto paused =
      job_.run(JobHarness::request({link}, dl_.path(), checksum), JobHarness::config(), [&](const Snapshot& s) {
        if (!asked && s.phase == Phase::Downloading && s.done >= kMedium / 4) {
          asked = true;
          job_.control(JobControl::Pause);
        }
      });
  ASSERT_EQ(test::describe(paused), "paused");
  const fs::path part = dl_ / ("medium.bin" + std::string(kPartSuffix));
  const fs::path journal_path = dl_ / ("medium.bin" + std::string(kPartSuffix) + std::string(kJournalSuffix));
  auto journal = read_journal(journal_path);
  ASSERT_TRUE(journal.has_value()) << "no journal after the pause";
  EXPECT_EQ(journal->urls, std::vector<std::string>{link});
  EXPECT_EQ(journal->size, kMedium);
  EXPECT_EQ(journal->file_name, "medium.bin");
  EXPECT_GE(journal->done.total(), kMedium / 4);
  ASSERT_LT(journal->done.total(), kMedium);
  // Every byte the journal calls done is on disk.
  {
    std::ifstream in(part, std::ios::binary);
    std::ifstream want(source("medium.bin"), std::ios::binary);
    std::string got_bytes(1 << 20, '\0');
    std::string want_bytes(1 << 20, '\0');
    for (const ByteRange& r : journal->done) {
      for (std::uint64_t at = r.start; at < r.end;) {
        const auto n = static_cast<std::streamsize>(std::min<std::uint64_t>(got_bytes.size(), r.end - at));
        in.seekg(static_cast<std::streamoff>(at));
        want.seekg(static_cast<std::streamoff>(at));
        in.read(got_bytes.data(), n);
        want.read(want_bytes.data(), n);
        ASSERT_EQ(in.gcount(), n);
        ASSERT_EQ(got_bytes.compare(0, static_cast<std::size_t>(n), want_bytes, 0, static_cast<std::size_t>(n)), 0)
            << "done bytes at " << at << " differ from the source";
        at += static_cast<std::uint64_t>(n);
      }
    }
  }

  gate.open();
  auto resumed = job_.run(JobHarness::request({link}, dl_.path(), checksum), JobHarness::config());
  const auto* done = test::completed(resumed);
  ASSERT_NE(done, nullptr) << test::describe(resumed);
  EXPECT_EQ(done->path, dl_ / "medium.bin");
  EXPECT_TRUE(test_job::same_content(done->path, source("medium.bin")));
  EXPECT_EQ(test_job::files_in(dl_.path()), std::vector<std::string>{"medium.bin"});
  // It went on from the journal rather than from byte 0.
  auto snapshots = job_.snapshots();
  auto first =
      std::find_if(snapshots.begin(), snapshots.end(), [](const Snapshot& s) { return s.phase == Phase::Downloading; });
  ASSERT_NE(first, snapshots.end());
  EXPECT_GE(first->done, journal->done.total());
  test_job::expect_done_never_falls(snapshots);
}

TEST_F(NginxJob, RemoveStopsTheDownloadAndDeletesItsFiles) {
  JobConfig limited = JobHarness::config();
  limited.limiter->set_rate(kSmall / 2);
  bool asked = false;  // only touched on the job's task
  auto removed = job_.run(JobHarness::request({nginx_->url("/small.bin")}, dl_.path()), std::move(limited),
                          [&](const Snapshot& s) {
                            if (!asked && s.phase == Phase::Downloading && s.done >= kSmall / 4) {
                              asked = true;
                              job_.control(JobControl::Remove);
                            }
                          });
  EXPECT_EQ(test::describe(removed), "removed");
  EXPECT_TRUE(test_job::files_in(dl_.path()).empty());
}

// Through the manager, as the user meets it: the item fails with both digests
// in its text, and neither the part file nor the journal stays.
TEST_F(NginxJob, HttpsFromAPrivateCaFailsWithoutItsRootAndCompletesWithIt) {
  test::NginxServer tls_nginx(www_->path(), &test::shared_test_ca());
  const std::string link = tls_nginx.url("/small.bin");
  const std::string checksum = "sha256:" + small_sha_;
  // The configuration a job gets when no CA file was named; a certificate
  // failure is retried, so a give-up bound of zero ends the job after its
  // first round.
  JobConfig plain = JobHarness::config();
  plain.give_up = std::chrono::milliseconds(0);
  auto refused = job_.run(JobHarness::request({link}, dl_.path(), checksum), std::move(plain));
  EXPECT_EQ(test::describe(refused),
            "failed: the server kept failing: tls: certificate verify failed: unable to get local issuer certificate");
  EXPECT_TRUE(test_job::files_in(dl_.path()).empty());

  auto trust = tls_config_with_extra_roots(test::shared_test_ca().ca_pem());
  ASSERT_TRUE(trust.has_value()) << trust.error();
  JobConfig trusting = JobHarness::config();
  trusting.tls = *trust;
  trusting.give_up = std::chrono::seconds(60);  // a refused handshake fails the test, never hangs it
  auto done = job_.run(JobHarness::request({link}, dl_.path(), checksum), std::move(trusting));
  const auto* got = test::completed(done);
  ASSERT_NE(got, nullptr) << test::describe(done) << tls_nginx.error_log();
  EXPECT_TRUE(test_job::same_content(got->path, source("small.bin")));
}

TEST_F(NginxJob, WrongChecksumFailsTheItemAndLeavesNoFiles) {
  const std::string wrong = test::sha256_hex("not the file");
  base::Runtime runtime(2);
  test::TempDir state("kelp-job-state");
  std::optional<RoutesSender> routes;
  ManagerOptions options;
  options.run_job = &run_job;
  options.key_dir = state / "key";
  options.route_watch = [&](const boost::asio::any_io_executor&, std::shared_ptr<LimiterRegistry>, NetworksReceiver) {
    auto [tx, rx] = test::default_routes();
    routes.emplace(std::move(tx));
    return rx;
  };
  auto opened = Manager::open(runtime.executor(), state / "state", dl_.path(), std::move(options));
  ASSERT_TRUE(opened.has_value());
  std::shared_ptr<Manager> manager = std::move(*opened);
  auto events = manager->subscribe();
  auto id = manager->add({.urls = {nginx_->url("/small.bin")}, .checksum = wrong});
  ASSERT_TRUE(id.has_value()) << id.error();

  std::optional<ItemView> ended;
  while (!ended) {
    auto next = base::block_on(runtime, events.recv());
    auto* event = std::get_if<Event>(&next);
    ASSERT_NE(event, nullptr) << "the event channel closed or lagged";
    auto* item = std::get_if<Event::Item>(&event->value);
    if (item != nullptr && item->view.record.id == *id &&
        (item->view.record.status == Status::Failed || item->view.record.status == Status::Completed)) {
      ended = item->view;
    }
  }
  EXPECT_EQ(ended->record.status, Status::Failed);
  EXPECT_EQ(ended->record.error, fmt::format("checksum mismatch: expected {}, got {}", wrong, small_sha_));
  EXPECT_TRUE(test_job::files_in(dl_.path()).empty());
  manager.reset();
}

// nginx capping each connection at 60 KiB/s: more connections make the
// download faster, and the verdict says that the server limits each one, also
// when the setting lets a route open no more connections than it starts with.
TEST_F(NginxJob, AServerThatCapsEachConnectionIsNamedInTheVerdict) {
  test::TempDir root("kelp-job-capped");
  test_job::Pattern(13).write(root / "capped.bin", 8 << 20);
  test::NginxServer capped(root.path(), nullptr, "127.0.0.1", "limit_rate 60k;");
  for (const std::uint64_t per_network : {8u, 32u}) {
    SCOPED_TRACE(per_network);
    std::string seen;
    bool named = false;  // only touched on the job's task
    const auto ended =
        job_.run(JobHarness::request({capped.url("/capped.bin")}, dl_.path()),
                 JobConfig::for_start(per_network, std::make_shared<RateLimiter>(0)), [&](const Snapshot& s) {
                   if (s.phase != Phase::Downloading || named) return;
                   seen += fmt::format("{}@{:.0f}/{} ", verdict_text(s.verdict), s.rate, s.connections);
                   if (s.verdict == Verdict::ServerPerConnection) {
                     named = true;
                     job_.control(JobControl::Remove);
                   }
                 });
    EXPECT_TRUE(named) << "verdicts at rates and connections: " << seen;
    if (named) EXPECT_EQ(test::describe(ended), "removed");
  }
}

}  // namespace
}  // namespace kelp::engine
