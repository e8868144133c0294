// Links that stop working while a download runs: a signed link that expires
// is refreshed through a new probe of the link the download was given, up to
// three times a minute; a refresh that finds another file stops the job.

#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "engine/storage/file_name.hpp"
#include "engine/storage/journal.hpp"
#include "job_harness.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace kelp::engine {
namespace {

using test::HttpRequest;
using test::Reply;
using test::Resource;
using test::TestServer;
using test_job::JobHarness;

constexpr std::size_t kSize = 32 << 20;

// A server that signs its links for a while: "/file.bin" redirects to the
// current signed link "/file.bin?sig=G". A signed link serves `uses`
// requests; the next one is answered 403, from then on every request to it
// too, and "/file.bin" moves on to G + 1. Only the first `expiring` links
// expire. From link `changed_from` on, the signed links serve `later`.
class SignedLinks {
 public:
  SignedLinks(std::shared_ptr<Resource> file, std::size_t uses, std::size_t expiring,
              std::shared_ptr<Resource> later = nullptr, std::size_t changed_from = 0)
      : file_(std::move(file)),
        later_(std::move(later)),
        uses_(uses),
        expiring_(expiring),
        changed_from_(changed_from) {}

  void handle(const HttpRequest& r, Reply& reply) {
    if (r.target == "/file.bin") {
      std::lock_guard lock(mutex_);
      reply.respond(302, {{"Location", kSigned + std::to_string(current_)}});
      return;
    }
    if (!r.target.starts_with(kSigned)) return void(reply.respond(404));
    const std::size_t g = std::stoul(r.target.substr(kSigned.size()));
    {
      std::lock_guard lock(mutex_);
      if (g != current_) return void(reply.respond(403));
      if (++used_[g] > uses_ && g <= expiring_) {
        ++current_;
        return void(reply.respond(403));
      }
    }
    const bool changed = later_ != nullptr && g >= changed_from_;
    test::serve_resource(r, reply, changed ? *later_ : *file_);
  }

 private:
  static inline const std::string kSigned = "/file.bin?sig=";
  std::shared_ptr<Resource> file_;
  std::shared_ptr<Resource> later_;
  std::size_t uses_;
  std::size_t expiring_;
  std::size_t changed_from_;
  std::mutex mutex_;
  std::size_t current_ = 1;                  // guarded by mutex_
  std::map<std::size_t, std::size_t> used_;  // guarded by mutex_
};

std::size_t count_target(const std::vector<HttpRequest>& log, std::string_view target) {
  return static_cast<std::size_t>(
      std::count_if(log.begin(), log.end(), [&](const HttpRequest& r) { return r.target == target; }));
}

class LinkJob : public ::testing::Test {
 protected:
  // Each signed link serves six requests: the probe that finds it takes two
  // of them (bytes 0 and 1), so four 1 MiB ranges get through before it
  // expires.
  static constexpr std::size_t kUses = 6;

  static JobConfig config() {
    JobConfig c = JobHarness::config();
    c.first_piece = 1 << 20;
    c.max_piece = 1 << 20;
    return c;
  }

  const std::string data_ = test_job::Pattern(31).slice(0, kSize);
  std::shared_ptr<Resource> file_ = std::make_shared<Resource>(data_);
  test::TempDir dl_{"kelp-job-link"};
  JobHarness job_;
};

TEST_F(LinkJob, ExpiredSignedLinksAreRefreshedThroughTheOriginalLink) {
  SignedLinks links(file_, kUses, 2);
  TestServer server([&](const HttpRequest& r, Reply& reply) { links.handle(r, reply); });
  auto result = job_.run(JobHarness::request({server.url("/file.bin")}, dl_.path()), config());
  const auto* done = test::completed(result);
  ASSERT_NE(done, nullptr) << test::describe(result);
  EXPECT_TRUE(test::read_file(done->path) == data_) << "the file's bytes differ from the server's";
  EXPECT_EQ(test_job::files_in(dl_.path()), std::vector<std::string>{"file.bin"});

  const auto log = server.requests();
  EXPECT_GT(count_target(log, "/file.bin?sig=3"), 0u) << "the last link was never used";
  // The opening request, then one probe per expiry: the tasks that failed on
  // a link already replaced caused no refresh of their own.
  EXPECT_EQ(count_target(log, "/file.bin"), 1u + 2u);
}

TEST_F(LinkJob, LinkThatKeepsExpiringFailsOnItsFourthExpiryWithinAMinute) {
  SignedLinks links(file_, kUses, 1000);
  TestServer server([&](const HttpRequest& r, Reply& reply) { links.handle(r, reply); });
  auto result = job_.run(JobHarness::request({server.url("/file.bin")}, dl_.path()), config());
  EXPECT_EQ(test::describe(result), "failed: the link expired and could not be refreshed");
  const auto log = server.requests();
  EXPECT_EQ(count_target(log, "/file.bin"), 1u + 3u);
  EXPECT_EQ(count_target(log, "/file.bin?sig=5"), 0u);
  // A failed download keeps what it has for a later start.
  auto journal = read_journal(dl_ / ("file.bin" + std::string(kPartSuffix) + std::string(kJournalSuffix)));
  ASSERT_TRUE(journal.has_value());
  EXPECT_GT(journal->done.total(), 0u);
}

TEST_F(LinkJob, RefreshThatFindsAnotherSizeStopsTheJob) {
  auto longer = std::make_shared<Resource>(data_ + "!", "\"v1\"");
  SignedLinks links(file_, kUses, 1, longer, 2);
  TestServer server([&](const HttpRequest& r, Reply& reply) { links.handle(r, reply); });
  auto result = job_.run(JobHarness::request({server.url("/file.bin")}, dl_.path()), config());
  EXPECT_EQ(test::describe(result), "failed: the file changed on the server while downloading");
  EXPECT_EQ(count_target(server.requests(), "/file.bin"), 1u + 1u);
}

}  // namespace
}  // namespace kelp::engine
