// A GiB from nginx end to end, over HTTP and over HTTPS: run_job over the
// system route with the file's SHA-256 given, the result compared with the
// source byte for byte.

#include <gtest/gtest.h>

#include "engine/http/tls.hpp"
#include "job_harness.hpp"
#include "support/nginx.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace kelp::engine {
namespace {

constexpr std::uint64_t kBig = 1ull << 30;

TEST(BigJob, GibibyteArrivesWholeAndIsVerified) {
  ASSERT_TRUE(test::NginxServer::available()) << test::NginxServer::kBinary;
  test::TempDir www("kelp-job-www");
  const std::string sha = test_job::Pattern(41).write(www / "big.bin", kBig);
  test::NginxServer nginx(www.path());
  test::TempDir dl("kelp-job-dl");
  test_job::JobHarness job;

  auto result = job.run(test_job::JobHarness::request({nginx.url("/big.bin")}, dl.path(), "sha256:" + sha),
                        test_job::JobHarness::config());
  const auto* done = test::completed(result);
  ASSERT_NE(done, nullptr) << test::describe(result) << nginx.error_log();
  EXPECT_EQ(done->path, dl / "big.bin");
  EXPECT_EQ(done->size, kBig);
  EXPECT_TRUE(test_job::same_content(done->path, www / "big.bin"));
  // Neither the part file nor the journal is left behind.
  EXPECT_EQ(test_job::files_in(dl.path()), std::vector<std::string>{"big.bin"});

  auto snapshots = job.snapshots();
  ASSERT_FALSE(snapshots.empty());
  EXPECT_EQ(snapshots.front().phase, Phase::Probing);
  EXPECT_EQ(snapshots.back().phase, Phase::Verifying);
  EXPECT_EQ(snapshots.back().done, kBig);
  bool downloading = false;
  for (const auto& s : snapshots) {
    if (s.phase != Phase::Downloading) continue;
    downloading = true;
    EXPECT_EQ(s.size, kBig);
    EXPECT_EQ(s.file_name, "big.bin");
    EXPECT_TRUE(s.resumable);
    EXPECT_EQ(s.map.size(), 256u);
  }
  EXPECT_TRUE(downloading);
  test_job::expect_done_never_falls(snapshots);
}

// Every body byte comes through the TLS read path; the job's own SHA-256
// check and the byte comparison both see the source.
TEST(BigJob, GibibyteOverHttpsHasTheSourceDigest) {
  ASSERT_TRUE(test::NginxServer::available()) << test::NginxServer::kBinary;
  test::TempDir www("kelp-job-www");
  const std::string sha = test_job::Pattern(43).write(www / "big.bin", kBig);
  test::NginxServer nginx(www.path(), &test::shared_test_ca());
  test::TempDir dl("kelp-job-dl");
  test_job::JobHarness job;
  JobConfig config = test_job::JobHarness::config();
  auto trust = tls_config_with_roots(test::shared_test_ca().ca_pem());
  ASSERT_TRUE(trust.has_value()) << trust.error();
  config.tls = *trust;

  auto result =
      job.run(test_job::JobHarness::request({nginx.url("/big.bin")}, dl.path(), "sha256:" + sha), std::move(config));
  const auto* done = test::completed(result);
  ASSERT_NE(done, nullptr) << test::describe(result) << nginx.error_log();
  EXPECT_EQ(done->size, kBig);
  EXPECT_TRUE(test_job::same_content(done->path, www / "big.bin"));
  EXPECT_EQ(test_job::files_in(dl.path()), std::vector<std::string>{"big.bin"});
}

}  // namespace
}  // namespace kelp::engine
