/*
 * Turns the adapter list and the networks setting into the routes downloads leave by, and keeps
 * that list current. choose_routes picks by mode and takes limiters by id from the registry, so a
 * rebuilt route meets the same rate state as the one before it. A route charges its bytes to its
 * own limiter and to `via`, and a connection the kernel steered finds a further limiter through
 * its local address. spawn_route_watch builds the first list before it returns; a coroutine on a
 * strand then rebuilds and publishes it until the adapter watch closes or no receiver is left.
 */
#include "engine/core/routes.hpp"

#include <algorithm>
#include <array>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>

#include "base/text/ascii.hpp"

namespace kelp::engine {

namespace {

// The adapter the system default leaves by when only one can carry it: the
// one uplink (a tunnel rides on it), or without any gateway the one usable
// adapter. Null when the kernel may choose between several.
const net::Interface* sole_carrier(const net::InterfaceList& interfaces) {
  auto physical = [](const net::Interface& i) {
    return net::is_usable_interface(i) && i.medium != net::Medium::Tunnel;
  };
  const net::Interface* uplink = nullptr;
  std::size_t uplinks = 0;
  const net::Interface* usable = nullptr;
  std::size_t usables = 0;
  for (const auto& iface : interfaces) {
    if (!physical(iface)) continue;
    ++usables;
    usable = &iface;
    if (iface.has_gateway) {
      ++uplinks;
      uplink = &iface;
    }
  }
  // Gateways decide first: one adapter with a gateway beside two without gives the one, while two
  // with gateways give null. Only when none has a gateway does a single usable adapter count. The
  // pointer leads into `interfaces`, so it is good only as long as that list.
  if (uplinks > 0) return uplinks == 1 ? uplink : nullptr;
  return usables == 1 ? usable : nullptr;
}

Route default_route(LimiterRegistry& registry, const net::InterfaceList& interfaces) {
  Route route = Route::system_default();
  route.limiter = registry.get(kDefaultRouteId);
  // With two uplinks `via` stays null, and the limits of the adapters are met per connection
  // through `carriers` instead.
  if (const auto* carrier = sole_carrier(interfaces)) route.via = registry.get(carrier->name);
  route.carriers = registry.carriers();
  return route;
}

// An IPv4 address mapped into IPv6 is the IPv4 one; IPv6 ones compare
// without their scope, which the adapters' lists do not carry.
net::IpAddress plain(const net::IpAddress& a) {
  if (a.is_v6()) {
    const auto v6 = a.to_v6();
    // A dual-stack socket reports an IPv4 connection in the mapped form, which would not compare
    // equal to the plain IPv4 address in the table.
    if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6);
    // Asio compares the scope id too; an address built from the bytes alone has scope 0.
    return net::Ipv6Address(v6.to_bytes());
  }
  return a;
}

}  // namespace

// The table is replaced whole under the lock, so a lookup sees the old list or the new one, never
// a mixture.
void Carriers::assign(std::vector<std::pair<net::IpAddress, SharedLimiter>> by_address) {
  base::MutexLock lock(mutex_);
  by_address_ = std::move(by_address);
}

// Linear scan in which the first match wins if two adapters list the same address. The returned
// pointer shares ownership, so the limiter stays valid after the next assign drops its entry.
SharedLimiter Carriers::of(const net::IpAddress& local) const {
  const net::IpAddress wanted = plain(local);
  base::MutexLock lock(mutex_);
  for (const auto& [address, limiter] : by_address_) {
    if (address == wanted) return limiter;
  }
  return nullptr;
}

std::vector<std::pair<net::IpAddress, SharedLimiter>> Carriers::all() const {
  base::MutexLock lock(mutex_);
  return by_address_;
}

// An adapter with three addresses gives three entries with one limiter. Addresses are stored in
// the form plain() gives, the same one Carriers::of searches for. Unlike sole_carrier, this does
// not leave tunnels out. The new table is complete before the carriers' lock is taken, and get()
// has released the registry's by then, so the two locks are never nested.
void LimiterRegistry::list_carriers(const net::InterfaceList& interfaces) {
  std::vector<std::pair<net::IpAddress, SharedLimiter>> by_address;
  for (const auto& iface : interfaces) {
    if (!net::is_usable_interface(iface)) continue;
    const SharedLimiter limiter = get(iface.name);
    for (const auto& address : iface.addrs) by_address.emplace_back(plain(address), limiter);
  }
  carriers_->assign(std::move(by_address));
}

SharedLimiter LimiterRegistry::get(std::string_view id) {
  base::MutexLock lock(mutex_);
  auto it = limiters_.find(id);
  // Search and insertion share one lock, so two threads asking first for the same id get the same
  // limiter. Rate 0 means no limit.
  if (it == limiters_.end()) it = limiters_.emplace(std::string(id), std::make_shared<RateLimiter>(0)).first;
  return it->second;
}

Route Route::for_interface(LimiterRegistry& registry, const net::Interface& iface) {
  Route route;
  route.id = iface.name;
  route.label = iface.label;
  route.bind = net::BindTarget::from_interface(iface);
  if (!iface.gateways.empty()) route.gateway = iface.gateways.front().to_string();
  // Looked up by adapter name, so a route rebuilt after the link was down carries on with the same
  // limiter. `via` and `carriers` stay null here; choose_routes sets `via` in mode Auto.
  route.limiter = registry.get(iface.name);
  return route;
}

Route Route::system_default() {
  return Route{.id = std::string(kDefaultRouteId),
               .label = "System default",
               .bind = std::nullopt,
               .gateway = std::nullopt,
               .limiter = std::make_shared<RateLimiter>(0),
               .via = nullptr,
               .carriers = nullptr};
}

std::uint64_t Route::limit() const { return lower_limit(rate_of(limiter), rate_of(via)); }

std::optional<RateLimiter::Clock::time_point> Route::reserve(std::uint64_t n,
                                                             RateLimiter::Clock::time_point now) const {
  std::optional<RateLimiter::Clock::time_point> until = limiter->reserve(n, now);
  if (via) {
    // Both limiters are charged whatever the first one answers, since the bytes count against
    // both. The later moment wins and an empty answer loses to any moment: 50 ms and 20 ms give 50
    // ms, nothing and 20 ms give 20 ms.
    if (auto also = via->reserve(n, now); also && (!until || *also > *until)) until = also;
  }
  return until;
}

// Mirrors reserve: the same `n` goes back to both limiters, or the one left out would stay charged
// for bytes that were not used.
void Route::refund(std::uint64_t n, RateLimiter::Clock::time_point now) const {
  limiter->refund(n, now);
  if (via) via->refund(n, now);
}

SharedLimiter Route::leaving_by(const net::IpAddress& local) const {
  if (!carriers) return nullptr;
  // Null here means the address is in no current entry, and the function then returns null as
  // well.
  SharedLimiter adapter = carriers->of(local);
  // Asked twice, one limiter would pass the bytes at half its rate.
  if (adapter == limiter || adapter == via) return nullptr;
  return adapter;
}

// Two routes limited to 300 and 400 under a shared limit of 500 give min(700, 500) = 500. If the
// second had no limit of its own, the shared 500 alone would count; without a shared limit either,
// the result is 0. An empty list also gives 0, so a caller cannot tell it from "no limit".
std::uint64_t combined_limit(const std::vector<const Route*>& routes) {
  // Per `via`: the sum of the routes' own limits, capped by the shared one.
  std::map<const RateLimiter*, std::pair<std::uint64_t, bool>> groups;  // sum, every route limited
  for (const Route* r : routes) {
    // Routes without a `via` meet under the null key, where no shared limit caps their sum.
    auto [it, added] = groups.try_emplace(r->via.get(), std::pair<std::uint64_t, bool>{0, true});
    const std::uint64_t own = rate_of(r->limiter);
    if (own == 0) it->second.second = false;
    it->second.first += own;
  }
  std::uint64_t total = 0;
  for (const auto& [via, group] : groups) {
    // A sum that leaves out an unlimited route would be too low, so one such route makes the
    // group's own limit 0, which is unlimited.
    const std::uint64_t own = group.second ? group.first : 0;
    const std::uint64_t shared = via != nullptr ? via->rate() : 0;
    const std::uint64_t limit = lower_limit(own, shared);
    if (limit == 0) return 0;
    total += limit;
  }
  return total;
}

// The loop runs over adapters, not names, so a name given twice yields one route and a name that
// matches nothing is ignored. When none match the list is empty; there is no fall back to the
// system default.
RouteList only_routes(LimiterRegistry& registry, const net::InterfaceList& interfaces,
                      const std::vector<std::string>& names) {
  RouteList routes;
  for (const auto& iface : interfaces) {
    if (!net::is_usable_interface(iface)) continue;
    const bool listed = std::any_of(names.begin(), names.end(), [&](const std::string& n) {
      return base::ascii_iequals(n, iface.name) || base::ascii_iequals(n, iface.label);
    });
    if (listed) routes.push_back(Route::for_interface(registry, iface));
  }
  return routes;
}

RouteList choose_routes(LimiterRegistry& registry, const net::InterfaceList& interfaces, const Networks& networks) {
  // Done in every mode, even when the new list has bound routes only, because a job may still hold
  // a system default route from an older list that looks up its adapter here.
  registry.list_carriers(interfaces);
  switch (networks.mode()) {
    case Networks::Mode::System:
      return {default_route(registry, interfaces)};
    case Networks::Mode::Only:
      // The dereference relies on only_names() being set whenever the mode is Only.
      return only_routes(registry, interfaces, *networks.only_names());
    case Networks::Mode::Auto:
      break;
  }
  std::vector<const net::Interface*> candidates;
  for (const auto& iface : interfaces) {
    if (net::is_usable_interface(iface) && iface.has_gateway) candidates.push_back(&iface);
  }
  const bool tunnel = std::any_of(candidates.begin(), candidates.end(),
                                  [](const net::Interface* i) { return i->medium == net::Medium::Tunnel; });
  if (candidates.size() >= 2 && !tunnel) {
    RouteList routes;
    const SharedLimiter system_default = registry.get(kDefaultRouteId);
    for (const auto* iface : candidates) {
      routes.push_back(Route::for_interface(registry, *iface));
      routes.back().via = system_default;
    }
    return routes;
  }
  // A VPN among the candidates means the system's routing decides: binding
  // around the tunnel would leak traffic past it.
  if (std::any_of(interfaces.begin(), interfaces.end(), net::is_usable_interface)) {
    // Reached with a single candidate, with a tunnel among the candidates, or with usable adapters
    // of which none has a gateway.
    return {default_route(registry, interfaces)};
  }
  // No usable adapter at all: the list is empty, whereas mode System returns its route even then.
  return {};
}

namespace {

namespace asio = boost::asio;

enum class Event { Interfaces, InterfacesClosed, Networks, NetworksClosed, NoListener };

asio::awaitable<Event> interfaces_event(net::InterfaceReceiver& rx) {
  const bool open = co_await rx.changed();
  co_return open ? Event::Interfaces : Event::InterfacesClosed;
}

asio::awaitable<Event> networks_event(NetworksReceiver& rx) {
  const bool open = co_await rx.changed();
  co_return open ? Event::Networks : Event::NetworksClosed;
}

asio::awaitable<Event> no_listener_event(const RoutesSender& tx) {
  co_await tx.closed();
  co_return Event::NoListener;
}

// The || operators return a variant with one alternative per operand, all of them Event here; the
// visit reads the value without regard to which operand won.
template <class... T>
Event which(const std::variant<T...>& v) {
  return std::visit([](Event e) { return e; }, v);
}

// The first of the events; when several are ready, the one started first
// wins, so the order is shuffled every round and none can starve the others.
asio::awaitable<Event> next_event(net::InterfaceReceiver& interfaces, NetworksReceiver& networks,
                                  const RoutesSender& routes, bool networks_open, std::minstd_rand& rng) {
  using namespace asio::experimental::awaitable_operators;
  // A closed networks channel is left out of the wait, because its event would be ready at once in
  // every round and the loop would spin.
  if (networks_open) {
    std::array<asio::awaitable<Event>, 3> ops = {interfaces_event(interfaces), networks_event(networks),
                                                 no_listener_event(routes)};
    // An awaitable does not run until it is awaited, so the shuffle only moves coroutines that
    // have not started.
    std::shuffle(ops.begin(), ops.end(), rng);
    const auto first = co_await (std::move(ops[0]) || std::move(ops[1]) || std::move(ops[2]));
    co_return which(first);
  }
  std::array<asio::awaitable<Event>, 2> ops = {interfaces_event(interfaces), no_listener_event(routes)};
  std::shuffle(ops.begin(), ops.end(), rng);
  const auto first = co_await (std::move(ops[0]) || std::move(ops[1]));
  co_return which(first);
}

// Reads and marks both channels as seen, whichever one woke the loop, so changes to both that
// arrive together lead to one rebuild.
RouteList current_routes(LimiterRegistry& registry, net::InterfaceReceiver& interfaces, NetworksReceiver& networks) {
  const auto list = interfaces.borrow_and_update();
  const auto setting = networks.borrow_and_update();
  return choose_routes(registry, list, setting);
}

}  // namespace

// The parameters are taken by value because the coroutine runs detached and outlives its caller;
// its frame must own them.
asio::awaitable<void> route_watch_loop(net::InterfaceReceiver interfaces, NetworksReceiver networks,
                                       RoutesSender routes, std::shared_ptr<LimiterRegistry> registry) {
  std::minstd_rand rng(std::random_device{}());
  bool networks_open = true;
  for (;;) {
    const Event event = co_await next_event(interfaces, networks, routes, networks_open, rng);
    if (event == Event::NoListener || event == Event::InterfacesClosed) co_return;
    // The manager went away: its last setting stays in force.
    if (event == Event::NetworksClosed) networks_open = false;
    auto next = current_routes(*registry, interfaces, networks);
    if (routes.receiver_count() == 0) co_return;
    // Published even when equal to the last list: receivers take every
    // version as the current list and compare routes themselves.
    routes.send(std::move(next));
  }
}

RoutesReceiver spawn_route_watch(const asio::any_io_executor& executor, std::shared_ptr<LimiterRegistry> registry,
                                 NetworksReceiver networks, net::InterfaceReceiver interfaces) {
  // Reading through these receivers before they move into the loop marks the versions used as
  // seen, so the loop wakes for later changes only and misses none in between.
  auto first = current_routes(*registry, interfaces, networks);
  auto [sender, receiver] = base::make_watch(std::move(first));
  // On a strand: the loop's || branches complete and cancel one another, and
  // Asio's cancellation slots are not safe across threads.
  asio::co_spawn(asio::make_strand(executor),
                 route_watch_loop(std::move(interfaces), std::move(networks), std::move(sender), std::move(registry)),
                 asio::detached);
  // A structured binding is not moved implicitly on return, so the move is spelled out.
  return std::move(receiver);
}

RoutesReceiver spawn_route_watch(const asio::any_io_executor& executor, std::shared_ptr<LimiterRegistry> registry,
                                 NetworksReceiver networks) {
  auto interfaces = net::watch_interfaces(executor);
  return spawn_route_watch(executor, std::move(registry), std::move(networks), std::move(interfaces));
}

}  // namespace kelp::engine
