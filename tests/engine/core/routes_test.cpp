/*
 * Checks how network adapters and the user's network setting turn into download routes, and how
 * those routes share rate limiters. The first tests call `choose_routes` on hand-made adapter
 * lists, with a `LimiterRegistry` that maps a route id to its limiter; comparing limiter pointers
 * shows which routes are throttled together. The last two tests run the route watch on an
 * `io_context`, feed it settings and adapter lists through watch channels, and follow the
 * published routes until one side closes its end.
 */
#include "engine/core/routes.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "support/routes.hpp"

namespace kelp::engine {
namespace {

using net::Interface;
using net::InterfaceList;
using net::Medium;

net::IpAddress ip(const char* text) { return boost::asio::ip::make_address(text); }

Interface adapter(std::string name, std::string label, Medium medium, bool gateway,
                  std::vector<net::IpAddress> addrs = {}, bool up = true) {
  Interface i;
  i.name = std::move(name);
  i.label = std::move(label);
  i.medium = medium;
  i.up = up;
  i.addrs = addrs.empty() ? std::vector{ip("10.0.0.2")} : std::move(addrs);
  if (gateway) i.gateways = {ip("10.0.0.1")};
  // A field of its own, not derived from `gateways`. A test that edits the gateways afterwards has
  // to set both.
  i.has_gateway = gateway;
  i.index = 3;
  return i;
}

using test::route_ids;

using Ids = std::vector<std::string>;

const Interface wired = adapter("enp3s0", "Wired", Medium::Ethernet, true);
// The link-local IPv6 address comes first on purpose: the adapter still counts as usable through
// its IPv4 address, and a bound route must pass over fe80::1.
const Interface wifi = adapter("wlp2s0", "Wi-Fi", Medium::Wifi, true, {ip("fe80::1"), ip("192.168.1.20")});
const Interface vpn = adapter("wg0", "wg0", Medium::Tunnel, true);
const Interface no_gateway = adapter("eth1", "Lab", Medium::Ethernet, false);
// This adapter and the two marked loopback and link-local have a gateway, so each is ruled out by
// a single trait: being down, its medium, or its one address.
const Interface down = adapter("eth2", "eth2", Medium::Ethernet, true, {}, false);
const Interface loopback = adapter("lo", "lo", Medium::Loopback, true);
const Interface link_local = adapter("eth3", "eth3", Medium::Ethernet, true, {ip("169.254.0.9")});

TEST(Routes, SystemDefaultRoute) {
  LimiterRegistry registry;
  const auto routes = choose_routes(registry, {}, Networks::System{});
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(routes[0].id, "default");
  EXPECT_EQ(routes[0].label, "System default");
  EXPECT_FALSE(routes[0].bind);
  EXPECT_FALSE(routes[0].gateway);
  // Asking the registry for the same id again gives the same object, so a rate set through the
  // registry reaches the route.
  EXPECT_EQ(routes[0].limiter, registry.get("default"));
  EXPECT_EQ(route_ids(choose_routes(registry, {wired, wifi}, Networks::System{})), Ids{"default"});

  // The free-standing default route has a limiter of its own.
  EXPECT_NE(Route::system_default().limiter, registry.get("default"));
}

TEST(Routes, AutoModeTable) {
  struct Case {
    const char* what;
    InterfaceList list;
    Ids want;
  };
  // Separate routes need at least two usable adapters with a gateway and no tunnel in the list.
  // Otherwise the result is the single system default, even if the one usable adapter has no
  // gateway, and with nothing usable there is no route at all.
  const Case cases[] = {
      {"two candidates", {wired, wifi}, {"enp3s0", "wlp2s0"}},
      {"adapter order", {wifi, wired}, {"wlp2s0", "enp3s0"}},
      {"a tunnel among them", {wired, vpn, wifi}, {"default"}},
      {"one candidate", {wired}, {"default"}},
      {"only one with a gateway", {wired, no_gateway}, {"default"}},
      {"down, loopback and link-local are no candidates", {wired, down, loopback, link_local}, {"default"}},
      {"usable without gateway still gives the default", {no_gateway}, {"default"}},
      {"nothing usable", {down, loopback, link_local}, {}},
      {"no adapter", {}, {}},
  };
  for (const auto& c : cases) {
    LimiterRegistry registry;
    EXPECT_EQ(route_ids(choose_routes(registry, c.list, Networks::Auto{})), c.want) << c.what;
  }
}

TEST(Routes, BoundRouteFields) {
  LimiterRegistry registry;
  auto v6 = adapter("eth9", "Nine", Medium::Ethernet, false, {ip("2001:db8::5"), ip("10.9.0.2")});
  // The IPv6 gateway is listed first, and the first entry is the one the route shows. It has two
  // runs of two zero groups, so the text also tells which run gets shortened.
  v6.gateways = {ip("2001:db8:0:0:1:0:0:1"), ip("10.9.0.1")};
  v6.has_gateway = true;
  const auto routes = choose_routes(registry, {wifi, v6}, Networks::Auto{});
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0].label, "Wi-Fi");
  EXPECT_EQ(routes[0].gateway, "10.0.0.1");
  ASSERT_TRUE(routes[0].bind);
  EXPECT_EQ(routes[0].bind->name, "wlp2s0");
  EXPECT_EQ(routes[0].bind->ipv4, ip("192.168.1.20").to_v4());
  // The adapter's one IPv6 address is link-local, so the route has nothing to bind for IPv6 and
  // leaves it unset.
  EXPECT_FALSE(routes[0].bind->ipv6);
  EXPECT_EQ(routes[0].limiter, registry.get("wlp2s0"));
  EXPECT_EQ(routes[1].gateway, "2001:db8::1:0:0:1");  // RFC 5952: the first longest run
  EXPECT_EQ(routes[1].bind->ipv6, ip("2001:db8::5").to_v6());
}

TEST(Routes, OnlyModeTable) {
  struct Case {
    const char* what;
    InterfaceList list;
    std::vector<std::string> names;
    Ids want;
  };
  // A name matches an adapter's name or its label, ignoring case. Being picked by name lifts the
  // gateway and tunnel conditions of the automatic mode, but not the need to be usable. "Wi-Fi"
  // and "wlp2s0" mean the same adapter and give one route, and the order follows the adapter list,
  // not the names. Without a match the result is empty: there is no falling back to the default.
  const Case cases[] = {
      {"label without regard to case", {wired, wifi}, {"wi-fi"}, {"wlp2s0"}},
      {"name", {wired, wifi}, {"ENP3S0"}, {"enp3s0"}},
      {"no match", {wired, wifi}, {"eth7"}, {}},
      {"no gateway needed", {no_gateway}, {"lab"}, {"eth1"}},
      {"a tunnel is fine", {wired, vpn}, {"wg0"}, {"wg0"}},
      {"adapter order, one route per adapter", {wired, wifi}, {"Wi-Fi", "wired", "wlp2s0"}, {"enp3s0", "wlp2s0"}},
      {"not usable", {down, loopback, link_local}, {"eth2", "lo", "eth3"}, {}},
      {"no names", {wired, wifi}, {}, {}},
  };
  for (const auto& c : cases) {
    LimiterRegistry registry;
    EXPECT_EQ(route_ids(choose_routes(registry, c.list, Networks::Only{c.names})), c.want) << c.what;
  }
}

TEST(Routes, LimiterSurvivesAdapterGoingAwayAndBack) {
  LimiterRegistry registry;
  const auto first = choose_routes(registry, {wired, wifi}, Networks::Auto{});
  ASSERT_EQ(first.size(), 2u);
  first[1].limiter->set_rate(12345);
  // Holding a share keeps this limiter alive, so the pointer comparison below cannot be fooled by
  // a new object at a reused address.
  const SharedLimiter before = first[1].limiter;

  EXPECT_EQ(route_ids(choose_routes(registry, {wired}, Networks::Auto{})), Ids{"default"});
  const auto back = choose_routes(registry, {wired, wifi}, Networks::Auto{});
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[1].limiter, before);
  EXPECT_EQ(back[1].limiter->rate(), 12345u);

  // A limit set before its network shows up waits for it.
  registry.get("eth1")->set_rate(777);
  EXPECT_EQ(choose_routes(registry, {no_gateway}, Networks::Only{{"eth1"}})[0].limiter->rate(), 777u);
  // Ids are exact: another case is another limiter.
  EXPECT_NE(registry.get("ETH1"), registry.get("eth1"));
}

// A connection of a route the kernel steers obeys the limit of the adapter
// whose address it was given, once: never one its route already obeys, and
// none for an address that no usable adapter holds. A route kept from an
// older list looks up the adapters of the newest.
TEST(Routes, AConnectionOverTheSystemDefaultObeysTheAdapterItLeavesBy) {
  LimiterRegistry registry;
  const Interface wired2 = adapter("enp4s0", "Dock", Medium::Ethernet, true, {ip("10.9.0.2"), ip("fd00::2")});
  // `two` is made while three uplinks are listed, `one` while wired is the sole one. The element
  // is copied out, so the route outlives the temporary vector.
  const Route two = choose_routes(registry, {wired, wifi, wired2}, Networks::System{})[0];
  const Route one = choose_routes(registry, {wired}, Networks::System{})[0];  // wired is its `via`
  const Route bound = choose_routes(registry, {wired, wifi}, Networks::Only{{"Wi-Fi"}})[0];
  // Appears after `two` was made. The routes of the call below are thrown away: it is made so that
  // the registry learns the newest adapter list.
  const Interface later = adapter("usb0", "Phone", Medium::Cellular, true, {ip("172.20.10.2")});
  (void)choose_routes(registry, {wired, wifi, wired2, later}, Networks::System{});
  struct Case {
    const char* what;
    const Route& route;
    const char* local;
    const char* want;  // the adapter's limiter, or null
  };
  const Case cases[] = {
      {"wired among two uplinks", two, "10.0.0.2", "enp3s0"},
      {"Wi-Fi's second address", two, "192.168.1.20", "wlp2s0"},
      {"the dock over IPv6", two, "fd00::2", "enp4s0"},
      {"an IPv4 address mapped into IPv6", two, "::ffff:10.9.0.2", "enp4s0"},
      {"an adapter listed after the route was made", two, "172.20.10.2", "usb0"},
      {"an address no adapter holds", two, "10.5.5.5", nullptr},
      {"the adapter its `via` already names", one, "10.0.0.2", nullptr},
      {"a bound route", bound, "192.168.1.20", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.route.leaving_by(ip(c.local)), c.want ? registry.get(c.want) : nullptr);
  }
}

}  // namespace
}  // namespace kelp::engine

// ---- The route watch over an adapter channel driven by the test.

namespace kelp::engine {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The channel ends are optionals so that a test can close one by resetting it. `io` is declared
// first and therefore destroyed last, after the ends that the watch was using.
struct WatchRig {
  asio::io_context io;
  std::shared_ptr<LimiterRegistry> registry = std::make_shared<LimiterRegistry>();
  std::optional<net::InterfaceSender> interfaces_tx;
  std::optional<base::WatchSender<Networks>> networks_tx;
  std::optional<RoutesReceiver> routes;

  WatchRig(InterfaceList list, Networks networks) {
    auto [itx, irx] = base::make_watch(std::move(list));
    auto [ntx, nrx] = base::make_watch(std::move(networks));
    interfaces_tx.emplace(std::move(itx));
    networks_tx.emplace(std::move(ntx));
    // Both receivers are moved into the watch and the rig keeps none. The senders can therefore
    // see them closed once the watch has let go of them.
    routes.emplace(spawn_route_watch(io.get_executor(), registry, std::move(nrx), std::move(irx)));
  }

  // Runs the body, then everything else on the context to its end.
  void run(std::function<asio::awaitable<void>()> body) {
    asio::co_spawn(io, body, asio::detached);
    io.run();
  }
};

TEST(RouteWatch, RepublishesOnEverySettingAndAdapterChange) {
  WatchRig rig({wired, wifi}, Networks::Auto{});
  // Read before the context has run at all, so the first list must be worked out inside
  // `spawn_route_watch` itself.
  EXPECT_EQ(route_ids(rig.routes->borrow()), (Ids{"enp3s0", "wlp2s0"}));
  rig.run([&]() -> asio::awaitable<void> {
    rig.networks_tx->send(Networks::System{});
    EXPECT_TRUE(co_await rig.routes->changed());
    EXPECT_EQ(route_ids(rig.routes->borrow_and_update()), Ids{"default"});

    // An adapter change that leaves the routes as they were is published too.
    rig.interfaces_tx->send({wired});
    EXPECT_TRUE(co_await rig.routes->changed());
    EXPECT_EQ(route_ids(rig.routes->borrow_and_update()), Ids{"default"});

    // Nothing suspends between the two sends, so on this single thread the watch sees both new
    // values together. The new setting with the old list of wired alone would have given no route.
    rig.networks_tx->send(Networks::Only{{"Wi-Fi"}});
    rig.interfaces_tx->send({wired, wifi});
    EXPECT_TRUE(co_await rig.routes->changed());
    const auto only = rig.routes->borrow_and_update();
    EXPECT_EQ(route_ids(only), Ids{"wlp2s0"});
    EXPECT_EQ(only[0].limiter, rig.registry->get("wlp2s0"));

    // Without the manager the last setting holds and adapters still count.
    rig.networks_tx.reset();
    // Losing the sender causes a publication of its own with unchanged routes. It has to be
    // consumed here, or the wait after the next send could be answered by it.
    EXPECT_TRUE(co_await rig.routes->changed());
    EXPECT_EQ(route_ids(rig.routes->borrow_and_update()), Ids{"wlp2s0"});
    rig.interfaces_tx->send({wired});
    EXPECT_TRUE(co_await rig.routes->changed());
    // The setting still asks for Wi-Fi, which is no longer listed, so the new value is an empty
    // list rather than the system default.
    EXPECT_TRUE(rig.routes->borrow_and_update().empty());

    // The adapter watch ending ends the route watch: the routes channel closes.
    rig.interfaces_tx.reset();
    EXPECT_FALSE(co_await rig.routes->changed());
  });
}

TEST(RouteWatch, EndsWhenNobodyListens) {
  WatchRig rig({wired, wifi}, Networks::Auto{});
  std::weak_ptr<LimiterRegistry> registry = rig.registry;
  // Gives up the rig's own share, so that the registry's lifetime depends on what the watch still
  // holds.
  rig.registry.reset();
  rig.run([&]() -> asio::awaitable<void> {
    rig.routes.reset();
    // The watch drops its receivers on the way out.
    co_await rig.networks_tx->closed();
    // Resumes when the channel has no receiver left. Waiting for both channels shows that the
    // watch gives up both inputs although neither sender was dropped.
    co_await rig.interfaces_tx->closed();
  });
  // An expired pointer means that the last share is gone, so the ended watch does not keep the
  // registry alive.
  EXPECT_TRUE(registry.expired());
}

}  // namespace
}  // namespace kelp::engine
