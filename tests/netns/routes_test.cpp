#include "engine/core/routes.hpp"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "base/async/timeout.hpp"
#include "support/routes.hpp"
#include "two_uplinks.hpp"

namespace kelp::engine {
namespace {

using namespace std::chrono_literals;
using test::NamespaceThread;
using test::TwoUplinks;

class RoutesNetns : public TwoUplinks {};

using test::route_ids;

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
  ASSERT_EQ(route_ids(first), (std::vector<std::string>{"up0", "up1"}));
  EXPECT_EQ(first[0].gateway, "10.71.0.1");
  EXPECT_EQ(first[1].gateway, "10.72.0.1");
  ASSERT_TRUE(first[1].bind);
  EXPECT_EQ(first[1].bind->ipv4, boost::asio::ip::make_address_v4("10.72.0.2"));
  EXPECT_EQ(first[1].limiter, registry->get("up1"));

  networks_tx.send(Networks::System{});
  ASSERT_EQ(in_client.await(base::with_timeout(10s, routes.changed())), std::optional<bool>(true));
  const auto system = routes.borrow_and_update();
  ASSERT_EQ(route_ids(system), std::vector<std::string>{"default"});
  EXPECT_FALSE(system[0].bind);
  EXPECT_EQ(system[0].limiter, registry->get("default"));

  networks_tx.send(Networks::Only{{"UP1"}});
  ASSERT_EQ(in_client.await(base::with_timeout(10s, routes.changed())), std::optional<bool>(true));
  EXPECT_EQ(route_ids(routes.borrow_and_update()), std::vector<std::string>{"up1"});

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

// A tun device, as OpenVPN, wireguard-go and friends make them, in the
// namespace of `thread`. It has a carrier only while someone holds it open:
// this object, until it goes (and the device and its routes with it).
class TunDevice {
 public:
  TunDevice(NamespaceThread& thread, const std::string& name) {
    // /dev/net/tun makes the device in the namespace of the thread that opens it.
    fd_ = thread.call([&] {
      const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
      if (fd < 0) throw std::system_error(errno, std::system_category(), "open /dev/net/tun");
      ifreq ifr{};
      ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
      std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
      if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
        const int err = errno;
        ::close(fd);
        throw std::system_error(err, std::system_category(), "TUNSETIFF " + name);
      }
      return fd;
    });
  }
  ~TunDevice() { ::close(fd_); }
  TunDevice(const TunDevice&) = delete;
  TunDevice& operator=(const TunDevice&) = delete;

 private:
  int fd_ = -1;
};

// How a VPN or PPP link on Linux says that it carries everything: routes
// through the device with no gateway address, in the main table or in one
// that the policy rules reach.
struct TunnelShape {
  const char* name;
  const char* device;
  std::vector<std::vector<std::string>> ip_commands;
  bool way_out;  // whether the tunnel counts as a way out
};

const TunnelShape kTunnelShapes[] = {
    {"OpenVPNSplitDefault",
     "tun0",
     {{"route", "add", "0.0.0.0/1", "dev", "tun0"}, {"route", "add", "128.0.0.0/1", "dev", "tun0"}},
     true},
    {"WgQuickTableReachedByRules",
     "wg0",
     {{"route", "add", "default", "dev", "wg0", "table", "51820"},
      {"rule", "add", "not", "fwmark", "51820", "table", "51820"},
      {"rule", "add", "table", "main", "suppress_prefixlength", "0"}},
     true},
    {"PppDefault", "ppp0", {{"route", "add", "default", "dev", "ppp0", "metric", "50"}}, true},
    // No rule leads to that table: nothing is sent through it.
    {"TableNoRuleReaches", "wg0", {{"route", "add", "default", "dev", "wg0", "table", "51820"}}, false},
    {"NarrowRouteOnly", "tun0", {{"route", "add", "10.0.0.0/8", "dev", "tun0"}}, false},
};

class RoutesOverATunnel : public TwoUplinks, public ::testing::WithParamInterface<TunnelShape> {};

TEST_P(RoutesOverATunnel, AutoLeavesTheChoiceToTheSystemWhenTheTunnelCarriesEverything) {
  const TunnelShape& shape = GetParam();
  NamespaceThread in_client(client);
  TunDevice tun(in_client, shape.device);
  lab->add_address(client, shape.device, "10.8.0.2/24");
  lab->ip(client, {"link", "set", shape.device, "up"});
  for (const auto& command : shape.ip_commands) lab->ip(client, command);

  // The kernel marks the link running a moment after it is set up.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  net::InterfaceList usable;
  const auto tunnel = [&] {
    return std::find_if(usable.begin(), usable.end(), [&](const net::Interface& i) { return i.name == shape.device; });
  };
  for (;;) {
    auto listed = in_client.call([] { return net::usable_interfaces(); });
    ASSERT_TRUE(listed) << listed.error().to_string();
    usable = std::move(*listed);
    if (tunnel() != usable.end()) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << shape.device << " never came up";
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(tunnel()->medium, net::Medium::Tunnel);
  EXPECT_EQ(tunnel()->has_gateway, shape.way_out);
  EXPECT_TRUE(tunnel()->gateways.empty());

  LimiterRegistry registry;
  const auto routes = choose_routes(registry, usable, Networks{Networks::Auto{}});
  const std::vector<std::string> expected =
      shape.way_out ? std::vector<std::string>{"default"} : std::vector<std::string>{"up0", "up1"};
  EXPECT_EQ(route_ids(routes), expected);
}

INSTANTIATE_TEST_SUITE_P(Shapes, RoutesOverATunnel, ::testing::ValuesIn(kTunnelShapes),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelp::engine
