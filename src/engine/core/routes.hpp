#pragma once
// Routes: the ways out for downloads, one per network adapter that sockets are
// bound to, or the system default where the kernel picks the adapter. Each
// route carries its network's speed limiter, which outlives every rebuild of
// the route list because it lives in the LimiterRegistry.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/async/watch.hpp"
#include "base/mutex.hpp"
#include "engine/core/networks.hpp"
#include "engine/core/rate_limiter.hpp"
#include "net/interface_watch.hpp"
#include "net/interfaces.hpp"

namespace kelp::engine {

// The adapters a socket the kernel routes may leave by, each by its
// addresses, with its network's limiter. The kernel gives a connection the
// address of the adapter it leaves by, so the connection's local address
// names the adapter whose limit it obeys, however many default routes there
// are. One per registry; every rebuild of the route list refreshes it, so
// routes a job keeps from an older list look up the adapters of now.
class Carriers {
 public:
  void assign(std::vector<std::pair<net::IpAddress, SharedLimiter>> by_address) KELP_EXCLUDES(mutex_);
  // The limiter of the adapter that holds `local`; null when no usable
  // adapter listed holds it.
  SharedLimiter of(const net::IpAddress& local) const KELP_EXCLUDES(mutex_);
  // Every (address, limiter) listed.
  std::vector<std::pair<net::IpAddress, SharedLimiter>> all() const KELP_EXCLUDES(mutex_);

 private:
  mutable base::Mutex mutex_;
  std::vector<std::pair<net::IpAddress, SharedLimiter>> by_address_ KELP_GUARDED_BY(mutex_);
};

// Route id -> limiter. Entries are made on first use with no limit and never
// removed, so a limit set for an absent network waits here for it. Shared by
// the manager and the route watch; the mutex is held for one lookup only.
class LimiterRegistry {
 public:
  SharedLimiter get(std::string_view id) KELP_EXCLUDES(mutex_);
  // The usable adapters of `interfaces`, with their limiters, become the
  // carriers.
  void list_carriers(const net::InterfaceList& interfaces);
  const std::shared_ptr<Carriers>& carriers() const { return carriers_; }

 private:
  base::Mutex mutex_;
  std::map<std::string, SharedLimiter, std::less<>> limiters_ KELP_GUARDED_BY(mutex_);
  const std::shared_ptr<Carriers> carriers_ = std::make_shared<Carriers>();
};

// The system default route's id, and so its limiter's.
inline constexpr std::string_view kDefaultRouteId = "default";

// A value: copies share the limiters.
struct Route {
  std::string id;                       // the adapter's name, or "default"
  std::string label;                    // the adapter's label, or "System default"
  std::optional<net::BindTarget> bind;  // absent for the system default route
  std::optional<std::string> gateway;   // the adapter's first gateway as text
  SharedLimiter limiter;
  // The limiter of another route id whose bytes these are too, or null. The
  // system default over the one adapter that can carry it obeys that
  // adapter's limit; Auto's bound routes, which stand in for the system
  // default, share its limit. So a limit holds whichever way the list is
  // built as links come and go.
  SharedLimiter via;
  // Of a route the kernel steers (no `bind`): the adapters it may choose, so
  // that each connection also obeys the limit of the one it leaves by. Null
  // for a bound route, whose `limiter` is its adapter's.
  std::shared_ptr<const Carriers> carriers;

  static Route for_interface(LimiterRegistry& registry, const net::Interface& iface);
  // With a limiter of its own; choose_routes hands out the registry's "default" instead.
  static Route system_default();

  // The lower of the two limits that are set; 0 when neither is.
  std::uint64_t limit() const;
  // As RateLimiter::reserve on both: the later of their moments.
  std::optional<RateLimiter::Clock::time_point> reserve(std::uint64_t n, RateLimiter::Clock::time_point now) const;
  void refund(std::uint64_t n, RateLimiter::Clock::time_point now) const;
  // The limiter of the adapter a connection of this route with the local
  // address `local` leaves by, when that is a limit beyond the route's own
  // (`limiter` and `via`); null otherwise.
  SharedLimiter leaving_by(const net::IpAddress& local) const;
};

using RouteList = std::vector<Route>;

// The most these routes can carry together under their limits (routes that
// share a `via` share its limit); 0 when one of them has none.
std::uint64_t combined_limit(const std::vector<const Route*>& routes);

// The routes of mode Only: usable adapters whose name or label equals one of
// `names` without regard to ASCII case, in the adapters' order.
RouteList only_routes(LimiterRegistry& registry, const net::InterfaceList& interfaces,
                      const std::vector<std::string>& names);

// The route list for one adapter list and networks setting; possibly empty.
RouteList choose_routes(LimiterRegistry& registry, const net::InterfaceList& interfaces, const Networks& networks);

using NetworksReceiver = base::WatchReceiver<Networks>;
using RoutesReceiver = base::WatchReceiver<RouteList>;
using RoutesSender = base::WatchSender<RouteList>;

// Starts the adapter watch and the route watch on `executor` and returns the
// first receiver of the routes channel, holding the first route list. The
// route watch rebuilds and republishes the list on every adapter change and
// every networks setting, and ends when the routes channel has no receiver
// left or the adapter watch ends. A closed networks channel keeps the last
// setting in force.
RoutesReceiver spawn_route_watch(const boost::asio::any_io_executor& executor,
                                 std::shared_ptr<LimiterRegistry> registry, NetworksReceiver networks);

// The same over an adapter watch of the caller's.
RoutesReceiver spawn_route_watch(const boost::asio::any_io_executor& executor,
                                 std::shared_ptr<LimiterRegistry> registry, NetworksReceiver networks,
                                 net::InterfaceReceiver interfaces);

// The task body.
boost::asio::awaitable<void> route_watch_loop(net::InterfaceReceiver interfaces, NetworksReceiver networks,
                                              RoutesSender routes, std::shared_ptr<LimiterRegistry> registry);

}  // namespace kelp::engine
