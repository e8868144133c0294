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

Route default_route(LimiterRegistry& registry) {
  Route route = Route::system_default();
  route.limiter = registry.get(route.id);
  return route;
}

}  // namespace

SharedLimiter LimiterRegistry::get(std::string_view id) {
  base::MutexLock lock(mutex_);
  auto it = limiters_.find(id);
  if (it == limiters_.end()) it = limiters_.emplace(std::string(id), std::make_shared<RateLimiter>(0)).first;
  return it->second;
}

Route Route::for_interface(LimiterRegistry& registry, const net::Interface& iface) {
  Route route;
  route.id = iface.name;
  route.label = iface.label;
  route.bind = net::BindTarget::from_interface(iface);
  if (!iface.gateways.empty()) route.gateway = iface.gateways.front().to_string();
  route.limiter = registry.get(iface.name);
  return route;
}

Route Route::system_default() {
  return Route{.id = "default",
               .label = "System default",
               .bind = std::nullopt,
               .gateway = std::nullopt,
               .limiter = std::make_shared<RateLimiter>(0)};
}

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
  switch (networks.mode()) {
    case Networks::Mode::System:
      return {default_route(registry)};
    case Networks::Mode::Only:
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
    for (const auto* iface : candidates) routes.push_back(Route::for_interface(registry, *iface));
    return routes;
  }
  // A VPN among the candidates means the system's routing decides: binding
  // around the tunnel would leak traffic past it.
  if (std::any_of(interfaces.begin(), interfaces.end(), net::is_usable_interface)) return {default_route(registry)};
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

template <class... T>
Event which(const std::variant<T...>& v) {
  return std::visit([](Event e) { return e; }, v);
}

// The first of the events; when several are ready, the one started first
// wins, so the order is shuffled every round and none can starve the others.
asio::awaitable<Event> next_event(net::InterfaceReceiver& interfaces, NetworksReceiver& networks,
                                  const RoutesSender& routes, bool networks_open, std::minstd_rand& rng) {
  using namespace asio::experimental::awaitable_operators;
  if (networks_open) {
    std::array<asio::awaitable<Event>, 3> ops = {interfaces_event(interfaces), networks_event(networks),
                                                 no_listener_event(routes)};
    std::shuffle(ops.begin(), ops.end(), rng);
    const auto first = co_await (std::move(ops[0]) || std::move(ops[1]) || std::move(ops[2]));
    co_return which(first);
  }
  std::array<asio::awaitable<Event>, 2> ops = {interfaces_event(interfaces), no_listener_event(routes)};
  std::shuffle(ops.begin(), ops.end(), rng);
  const auto first = co_await (std::move(ops[0]) || std::move(ops[1]));
  co_return which(first);
}

RouteList current_routes(LimiterRegistry& registry, net::InterfaceReceiver& interfaces, NetworksReceiver& networks) {
  const auto list = interfaces.borrow_and_update();
  const auto setting = networks.borrow_and_update();
  return choose_routes(registry, list, setting);
}

}  // namespace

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
  auto first = current_routes(*registry, interfaces, networks);
  auto [sender, receiver] = base::make_watch(std::move(first));
  // On a strand: the loop's || branches complete and cancel one another, and
  // Asio's cancellation slots are not safe across threads.
  asio::co_spawn(asio::make_strand(executor),
                 route_watch_loop(std::move(interfaces), std::move(networks), std::move(sender), std::move(registry)),
                 asio::detached);
  return std::move(receiver);
}

RoutesReceiver spawn_route_watch(const asio::any_io_executor& executor, std::shared_ptr<LimiterRegistry> registry,
                                 NetworksReceiver networks) {
  auto interfaces = net::watch_interfaces(executor);
  return spawn_route_watch(executor, std::move(registry), std::move(networks), std::move(interfaces));
}

}  // namespace kelp::engine
