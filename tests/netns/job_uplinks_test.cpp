// The whole download job over two shaped uplinks and the real route watch: how
// it spreads a file over both, what happens when one of them goes mid-way, and
// that a server without ranges gets one stream however many routes there are.
//
// The job, its runtime threads and the route watch all live in the client
// namespace; nginx and the scriptable server listen in the server namespace,
// so every byte crosses a veth and its tc shaping.

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "client_job.hpp"
#include "engine/core/routes.hpp"
#include "engine/download/job.hpp"
#include "engine/download/snapshot.hpp"
#include "engine/storage/checksum.hpp"
#include "support/bytes.hpp"
#include "support/http_server.hpp"
#include "support/job_results.hpp"
#include "support/nginx.hpp"
#include "support/snapshots.hpp"
#include "support/temp_dir.hpp"
#include "support/url.hpp"

namespace kelp::engine {
namespace {

using test::random_bytes;

using test::completed;
using test::describe;
using test::line_of;
using test::loop_reports;
using test::route_ids;

// up0 carries 100 Mbit/s and up1 50 Mbit/s from the server: the shaping sits
// on the server's ends, where the file's bytes leave.
class JobOverUplinks : public test::ClientJob {
 protected:
  static constexpr std::uint64_t kFast = 100'000'000;
  static constexpr std::uint64_t kSlow = 50'000'000;

  void SetUp() override {
    ClientJob::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    lab->shape(server, "s0", kFast);
    lab->shape(server, "s1", kSlow);
  }

  // nginx in the server namespace, serving `data` as /file.bin.
  void serve_with_nginx(const std::string& data) {
    ASSERT_TRUE(test::NginxServer::available()) << test::NginxServer::kBinary;
    test::write_file(root_ / "file.bin", data);
    nginx_ = in_server_->call([&] { return std::make_unique<test::NginxServer>(root_.path(), nullptr, kServer); });
  }

  std::optional<ChecksumSpec> sha256_of_served() {
    auto sum = verify_file(root_ / "file.bin", ChecksumAlgo::Sha256);
    EXPECT_TRUE(sum);
    return sum ? parse_checksum(*sum) : std::nullopt;
  }

  test::TempDir root_{"kelp-served"};
  std::unique_ptr<test::NginxServer> nginx_;
};

TEST_F(JobOverUplinks, SpreadsTheFileOverBothUplinksByTheirSpeed) {
  const std::string data = random_bytes(48 << 20, 11);
  serve_with_nginx(data);
  const JobResult result = run(request_for(nginx_->url("/file.bin"), sha256_of_served()));
  const auto* done = completed(result);
  ASSERT_NE(done, nullptr) << test::describe(result);
  EXPECT_TRUE(test::read_file(done->path) == data);

  const auto reports = loop_reports(snapshots_.all());
  ASSERT_FALSE(reports.empty());
  const Snapshot& last = reports.back();
  ASSERT_EQ(route_ids(last), (std::vector<std::string>{"up0", "up1"})) << describe(reports);
  // Both carried connections at once.
  EXPECT_TRUE(std::any_of(reports.begin(), reports.end(), [](const Snapshot& s) {
    return s.routes.size() == 2 && s.routes[0].connections > 0 && s.routes[1].connections > 0;
  })) << describe(reports);
  // The bytes follow the uplinks' speeds, 2 : 1.
  const double fast = static_cast<double>(line_of(last, "up0")->bytes);
  const double slow = static_cast<double>(line_of(last, "up1")->bytes);
  ASSERT_GT(slow, 0) << describe(reports);
  const double share = fast / (fast + slow);
  EXPECT_GT(share, 0.52) << describe(reports);
  EXPECT_LT(share, 0.80) << describe(reports);
}

// With one adapter left, Auto mode hands the routing back to the system: the
// route list becomes the system default, which now leaves over up1 alone.
//
// The uplinks run slowly until the job shows that change, so that most of the
// file is left for after it however late the removal lands or the job's next
// report comes (a loaded machine delays both by seconds); then the one left
// runs fast.
TEST_F(JobOverUplinks, KeepsGoingWhenAnUplinkIsRemoved) {
  // Larger than the first tick's pieces on up0 (8 of 4 MiB), so that up1
  // carries bytes from the start.
  const std::string data = random_bytes(40 << 20, 12);
  serve_with_nginx(data);
  lab->shape(server, "s0", kFast / 12);
  lab->shape(server, "s1", kSlow / 12);
  bool removed = false;
  bool switched = false;
  std::jthread remover([&] {
    const bool both = snapshots_.wait_for([&](const Snapshot& s) {
      const RouteStats* fast = line_of(s, "up0");
      const RouteStats* slow = line_of(s, "up1");
      return s.phase == Phase::Downloading && fast && slow && fast->bytes > 0 && slow->bytes > 0;
    });
    if (!both) return;
    try {
      // up0 goes: the faster uplink, the one the probe used and the one the
      // namespace's preferred default route runs over.
      lab->ip(client, {"link", "del", "up0"});
      removed = true;
      switched = snapshots_.wait_for([](const Snapshot& s) {
        return route_ids(s) == std::vector<std::string>{"default"} && s.routes[0].bytes > 0;
      });
      lab->shape(server, "s1", kFast);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  });
  const JobResult result = run(request_for(nginx_->url("/file.bin"), sha256_of_served()));
  remover.join();
  const auto* done = completed(result);
  ASSERT_NE(done, nullptr) << test::describe(result);
  EXPECT_TRUE(test::read_file(done->path) == data);

  const auto reports = loop_reports(snapshots_.all());
  ASSERT_TRUE(removed) << "both uplinks never carried bytes at once" << describe(reports);
  // The job followed the route list and fetched the rest over what is left.
  EXPECT_TRUE(switched) << describe(reports);
  EXPECT_EQ(route_ids(reports.back()), std::vector<std::string>{"default"}) << describe(reports);
  // The route list never became empty, so the job never waited for one.
  EXPECT_FALSE(std::any_of(reports.begin(), reports.end(), [](const Snapshot& s) {
    return s.phase == Phase::WaitingForNetwork;
  })) << describe(reports);
}

TEST_F(JobOverUplinks, AServerWithoutRangesGetsOneStreamOverAllUplinks) {
  const std::string data = random_bytes(8 << 20, 13);
  auto resource = std::make_shared<test::Resource>(data);
  test::ServeOptions no_ranges;
  no_ranges.ranges = false;
  test::TestServer::Options where;
  where.address = kServer;
  auto server =
      in_server_->call([&] { return std::make_unique<test::TestServer>(test::serve(resource, no_ranges), where); });
  const JobResult result = run(request_for(server->url("/one.bin")));
  const auto* done = completed(result);
  ASSERT_NE(done, nullptr) << test::describe(result);
  EXPECT_TRUE(test::read_file(done->path) == data);

  // The first answer streams the whole file; the second uplink adds nothing.
  EXPECT_EQ(server->requests().size(), 1u);
  const auto reports = loop_reports(snapshots_.all());
  ASSERT_FALSE(reports.empty());
  for (const auto& s : reports) {
    EXPECT_LE(s.connections, 1u) << describe(reports);
    EXPECT_EQ(s.verdict, Verdict::ServerSingleStream);
    ASSERT_EQ(route_ids(s), (std::vector<std::string>{"up0", "up1"})) << describe(reports);
    EXPECT_EQ(s.routes[1].bytes, 0u) << describe(reports);
  }
}

}  // namespace
}  // namespace kelp::engine
