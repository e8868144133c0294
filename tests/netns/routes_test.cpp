#include "engine/routes.hpp"

#include "base/async/timeout.hpp"
#include "two_uplinks.hpp"

namespace kelp::engine {
namespace {

using namespace std::chrono_literals;
using test::NamespaceThread;
using test::TwoUplinks;

class RoutesNetns : public TwoUplinks {};

std::vector<std::string> ids(const RouteList& routes) {
  std::vector<std::string> out;
  for (const auto& r : routes) out.push_back(r.id);
  return out;
}

TEST_F(RoutesNetns, ModesOverTwoUplinksAndTheWatchsEnd) {
  NamespaceThread in_client(client);
  auto listener = in_client.call([] { return net::AddressChangeListener::open(); });
  ASSERT_TRUE(listener);
  auto registry = std::make_shared<LimiterRegistry>();
  auto [networks_tx, networks_rx] = base::make_watch(Networks{Networks::Auto{}});
  auto routes = in_client.call([&] {
    net::WatchOptions quick;
    quick.signal_period = 50ms;
    quick.settle_delay = 10ms;
    auto interfaces = net::watch_interfaces(in_client.executor(), listener->signal(), quick);
    return spawn_route_watch(in_client.executor(), registry, std::move(networks_rx), std::move(interfaces));
  });

  // Auto: both uplinks have gateways, so one bound route each.
  const auto first = routes.borrow();
  ASSERT_EQ(ids(first), (std::vector<std::string>{"up0", "up1"}));
  EXPECT_EQ(first[0].gateway, "10.71.0.1");
  EXPECT_EQ(first[1].gateway, "10.72.0.1");
  ASSERT_TRUE(first[1].bind);
  EXPECT_EQ(first[1].bind->ipv4, boost::asio::ip::make_address_v4("10.72.0.2"));
  EXPECT_EQ(first[1].limiter, registry->get("up1"));

  networks_tx.send(Networks::System{});
  ASSERT_EQ(in_client.await(base::with_timeout(10s, routes.changed())), std::optional<bool>(true));
  const auto system = routes.borrow_and_update();
  ASSERT_EQ(ids(system), std::vector<std::string>{"default"});
  EXPECT_FALSE(system[0].bind);
  EXPECT_EQ(system[0].limiter, registry->get("default"));

  networks_tx.send(Networks::Only{{"UP1"}});
  ASSERT_EQ(in_client.await(base::with_timeout(10s, routes.changed())), std::optional<bool>(true));
  EXPECT_EQ(ids(routes.borrow_and_update()), std::vector<std::string>{"up1"});

  // Nobody listens any more: the route watch ends and lets go of the networks
  // channel; the adapter watch follows at its next wake.
  in_client.call([&] { auto gone = std::move(routes); });
  in_client.await(networks_tx.closed());
  EXPECT_EQ(networks_tx.receiver_count(), 0u);
  // Wake the adapter watch so that it sees it has no receiver left and ends
  // (see the adapter watch's test).
  in_client.call([&] {
    listener->signal()->notify_one();
    listener.reset();
  });
}

}  // namespace
}  // namespace kelp::engine
