// Destinations on the loopback network beside adapters that cannot reach it:
// two bound uplinks, or no usable adapter at all. A socket bound to an uplink
// never reaches 127.0.0.1, so such a download goes over the system's routing
// whatever the route list holds; a download to anywhere else waits for a
// network with a note saying so.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client_job.hpp"
#include "engine/http/connect.hpp"
#include "support/bytes.hpp"
#include "support/http_server.hpp"

namespace kelp::engine {
namespace {

using namespace std::chrono_literals;
using test::completed;
using test::describe;
using test::loop_reports;
using test::random_bytes;
using test::route_ids;

bool waits_with_note(const Snapshot& s) {
  return s.phase == Phase::WaitingForNetwork &&
         std::find(s.notes.begin(), s.notes.end(), notes::kWaitingForNetwork) != s.notes.end();
}

class LoopbackJob : public test::ClientJob {
 protected:
  // Pauses the job unless it ends within `limit`: the fault this guards
  // against is a job that never starts and never ends.
  std::jthread pause_after(std::chrono::seconds limit) {
    return std::jthread([this, limit](std::stop_token stop) {
      const auto until = std::chrono::steady_clock::now() + limit;
      while (!stop.stop_requested() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
      if (!stop.stop_requested()) control_tx_.send(JobControl::Pause);
    });
  }

  // Takes both uplinks away and waits for the route watch to publish the
  // empty list: the client is left with its loopback alone.
  void remove_uplinks() {
    lab->ip(client, {"link", "del", "up0"});
    lab->ip(client, {"link", "del", "up1"});
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!routes_->borrow().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(routes_->borrow().empty()) << "the route list kept " << routes_->borrow().size() << " routes";
  }

  // A server in the client namespace, on its loopback.
  std::unique_ptr<test::TestServer> local_server(const std::string& data, std::string address = "127.0.0.1") {
    auto resource = std::make_shared<test::Resource>(data);
    test::TestServer::Options where;
    where.address = std::move(address);
    return in_client_->call([&] { return std::make_unique<test::TestServer>(test::serve(resource), where); });
  }
};

TEST_F(LoopbackJob, ALoopbackServerIsReachedBesideTwoBoundUplinks) {
  ASSERT_EQ(routes_->borrow().size(), 2u) << "Auto mode binds both uplinks";
  const std::string data = random_bytes(4 << 20, 21);
  auto server = local_server(data);
  auto guard = pause_after(60s);
  const JobResult result = run(request_for(server->url("/local.bin")));
  guard.request_stop();
  const auto* done = completed(result);
  ASSERT_NE(done, nullptr) << test::describe(result) << describe(snapshots_.all());
  EXPECT_TRUE(test::read_file(done->path) == data);
  const auto reports = loop_reports(snapshots_.all());
  ASSERT_FALSE(reports.empty());
  for (const auto& s : reports) EXPECT_EQ(route_ids(s), std::vector<std::string>{"default"}) << describe(reports);
}

TEST_F(LoopbackJob, WithNoUsableAdapterALoopbackServerIsStillReached) {
  remove_uplinks();
  if (HasFatalFailure()) return;
  const std::string data = random_bytes(1 << 20, 22);
  auto server = local_server(data);
  auto guard = pause_after(60s);
  const JobResult result = run(request_for(server->url("/local.bin")));
  guard.request_stop();
  const auto* done = completed(result);
  ASSERT_NE(done, nullptr) << test::describe(result) << describe(snapshots_.all());
  EXPECT_TRUE(test::read_file(done->path) == data);
  EXPECT_FALSE(snapshots_.any([](const Snapshot& s) { return s.phase == Phase::WaitingForNetwork; }));
}

// Anywhere else waits, saying so, and starts once an uplink comes.
TEST_F(LoopbackJob, WithNoUsableAdapterOtherLinksWaitWithANoteThenStart) {
  remove_uplinks();
  if (HasFatalFailure()) return;
  const std::string data = random_bytes(1 << 20, 23);
  auto resource = std::make_shared<test::Resource>(data);
  test::TestServer::Options where;
  where.address = kServer;
  auto far = in_server_->call([&] { return std::make_unique<test::TestServer>(test::serve(resource), where); });

  bool noted = false;
  std::jthread uplink([&] {
    noted = snapshots_.wait_for(waits_with_note);
    if (!noted) return;
    try {
      lab->add_veth(client, "up2", server, "s2");
      lab->add_address(client, "up2", "10.73.0.2/24");
      lab->add_address(server, "s2", "10.73.0.1/24");
      lab->ip(client, {"route", "add", "default", "via", "10.73.0.1", "dev", "up2"});
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
      control_tx_.send(JobControl::Pause);
    }
  });
  auto guard = pause_after(60s);
  const JobResult result = run(request_for(far->url("/far.bin")));
  guard.request_stop();
  uplink.join();
  ASSERT_TRUE(noted) << "no report said \"waiting for a network\"" << describe(snapshots_.all());
  const auto* done = completed(result);
  ASSERT_NE(done, nullptr) << test::describe(result) << describe(snapshots_.all());
  EXPECT_TRUE(test::read_file(done->path) == data);
  // The note went with the wait.
  const auto reports = loop_reports(snapshots_.all());
  ASSERT_FALSE(reports.empty());
  EXPECT_TRUE(reports.back().notes.empty()) << describe(reports);
}

// "localhost" may answer 127.0.0.1 and ::1 while only ::1 is served; the
// client has no global IPv6 address, which must not drop ::1.
TEST_F(LoopbackJob, TheIpv6LoopbackIsTriedWithoutAGlobalIpv6Address) {
  auto server = local_server("x", "::1");
  const std::uint16_t port = server->port();
  const std::vector<TcpEndpoint> localhost = {TcpEndpoint(boost::asio::ip::make_address("127.0.0.1"), port),
                                              TcpEndpoint(boost::asio::ip::make_address("::1"), port)};
  auto connected = in_client_->await(connect_tcp(localhost, std::nullopt, 5s));
  ASSERT_TRUE(connected) << connected.error().to_string();
  EXPECT_EQ(connected->remote.address().to_string(), "::1");
}

}  // namespace
}  // namespace kelp::engine
