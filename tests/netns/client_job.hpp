#pragma once
// Download jobs run inside the client namespace of TwoUplinks, over the real
// adapter watch and route watch of that namespace: the job, its runtime
// threads and the route watch all live there, so every socket the job opens
// belongs to the client namespace.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "engine/core/routes.hpp"
#include "engine/download/job.hpp"
#include "engine/download/snapshot.hpp"
#include "support/job_results.hpp"
#include "support/snapshots.hpp"
#include "support/temp_dir.hpp"
#include "support/url.hpp"
#include "two_uplinks.hpp"

namespace kelp::test {

inline const engine::RouteStats* line_of(const engine::Snapshot& s, std::string_view id) {
  for (const auto& r : s.routes) {
    if (r.id == id) return &r;
  }
  return nullptr;
}

inline std::vector<std::string> route_ids(const engine::Snapshot& s) {
  std::vector<std::string> ids;
  for (const auto& r : s.routes) ids.push_back(r.id);
  return ids;
}

// The reports of the loop (not of the probe or the checksum).
inline std::vector<engine::Snapshot> loop_reports(const std::vector<engine::Snapshot>& all) {
  std::vector<engine::Snapshot> out;
  for (const auto& s : all) {
    using engine::Phase;
    if (s.phase == Phase::Downloading || s.phase == Phase::Retrying || s.phase == Phase::WaitingForNetwork) {
      out.push_back(s);
    }
  }
  return out;
}

inline std::string describe(const std::vector<engine::Snapshot>& reports) {
  std::string out;
  for (const auto& s : reports) {
    out += fmt::format("\n  {} done {} conns {} flush {} ms:", engine::phase_text(s.phase), s.done, s.connections,
                       s.flush_ms);
    for (const auto& r : s.routes) {
      out += fmt::format(" {}={}B/{}c/{}t/{}", r.id, r.bytes, r.connections, r.target, engine::health_text(r.health));
      if (r.error) out += "(" + *r.error + ")";
    }
  }
  return out;
}

class ClientJob : public TwoUplinks {
 protected:
  void SetUp() override {
    TwoUplinks::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    in_client_ = std::make_unique<NamespaceThread>(client);
    in_server_ = std::make_unique<NamespaceThread>(server);

    listener_ = in_client_->call([] { return net::AddressChangeListener::open(); });
    ASSERT_TRUE(listener_);
    auto [networks_tx, networks_rx] = base::make_watch(networks_);
    networks_tx_.emplace(std::move(networks_tx));
    routes_.emplace(in_client_->call([&, rx = std::move(networks_rx)]() mutable {
      auto interfaces = net::watch_interfaces(in_client_->executor(), listener_->signal(), net::WatchOptions{});
      return engine::spawn_route_watch(in_client_->executor(), registry_, std::move(rx), std::move(interfaces));
    }));
    // Threads inherit the namespace of the thread that makes them: the job's
    // runtime opens its sockets in the client namespace.
    runtime_ = in_client_->call([] { return std::make_unique<base::Runtime>(4); });
  }

  void TearDown() override {
    runtime_.reset();
    if (!in_client_) return;
    // The route watch ends once nobody listens, letting go of the networks
    // channel; the adapter watch follows at its next wake.
    in_client_->call([&] { routes_.reset(); });
    if (networks_tx_) in_client_->await(networks_tx_->closed());
    in_client_->call([&] {
      if (listener_) listener_->signal()->notify_one();
      listener_.reset();
    });
  }

  engine::JobRequest request_for(const std::string& link, std::optional<engine::ChecksumSpec> checksum = std::nullopt) {
    engine::JobRequest r;
    r.urls.push_back(test::url(link));
    r.dir = downloads_.path();
    r.checksum = std::move(checksum);
    return r;
  }

  engine::JobResult run(engine::JobRequest request, engine::JobConfig config = {}) {
    auto sink = snapshots_.sink();
    auto routes = *routes_;
    // Also when the job throws: a thread waiting for a snapshot must wake.
    struct Ended {
      SnapshotRecorder& s;
      ~Ended() { s.end(); }
    } ended{snapshots_};
    return base::block_on(*runtime_,
                          engine::run_job(std::move(request), std::move(config), control_rx_, std::move(routes), sink));
  }

  // The networks setting the route watch starts with; a test may set it
  // before SetUp runs.
  engine::Networks networks_{engine::Networks::Auto{}};
  std::shared_ptr<engine::LimiterRegistry> registry_ = std::make_shared<engine::LimiterRegistry>();
  std::unique_ptr<NamespaceThread> in_client_;
  std::unique_ptr<NamespaceThread> in_server_;
  std::unique_ptr<net::AddressChangeListener> listener_;
  std::optional<base::WatchSender<engine::Networks>> networks_tx_;
  std::optional<engine::RoutesReceiver> routes_;
  std::unique_ptr<base::Runtime> runtime_;
  TempDir downloads_{"kelp-got"};
  std::pair<base::WatchSender<engine::JobControl>, base::WatchReceiver<engine::JobControl>> control_ =
      base::make_watch(engine::JobControl::Run);
  base::WatchSender<engine::JobControl>& control_tx_ = control_.first;
  base::WatchReceiver<engine::JobControl>& control_rx_ = control_.second;
  SnapshotRecorder snapshots_;
};

}  // namespace kelp::test
