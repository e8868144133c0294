/*
 * Turns an adapter list and a networks setting into the routes that downloads use. choose_routes
 * picks by mode: the system default alone, the adapters named in the setting, or an automatic
 * choice. Limiters come from the registry by route id, so a rebuilt list gets the same limiter
 * objects as the list before it.
 */
#include "engine/routes.hpp"

#include <algorithm>

namespace kelp::engine {

namespace {

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  // The size test must come first: std::equal reads as many characters of b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

Route default_route(LimiterRegistry& registry) {
  Route route = Route::system_default();
  // Replaces the limiter system_default just made, so that each default route chosen here shares
  // one.
  route.limiter = registry.get(route.id);
  return route;
}

}  // namespace

SharedLimiter LimiterRegistry::get(std::string_view id) {
  std::lock_guard lock(mutex_);
  auto it = limiters_.find(id);
  // Lookup and insertion happen under one lock, so two first callers for an id cannot end up with
  // different limiters.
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
    // No gateway is asked for here, unlike in mode Auto. Names that match no adapter are passed
    // over, so the result can be empty.
    if (!net::is_usable_interface(iface)) continue;
    const bool listed = std::any_of(names.begin(), names.end(), [&](const std::string& n) {
      return equals_ascii_nocase(n, iface.name) || equals_ascii_nocase(n, iface.label);
    });
    if (listed) routes.push_back(Route::for_interface(registry, iface));
  }
  return routes;
}

RouteList choose_routes(LimiterRegistry& registry, const net::InterfaceList& interfaces,
                        const Networks& networks) {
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
  // Binding starts at two candidates: two adapters with gateways and no tunnel give two routes,
  // while one adapter, or one plus a tunnel, gives the default route.
  if (candidates.size() >= 2 && !tunnel) {
    RouteList routes;
    for (const auto* iface : candidates) routes.push_back(Route::for_interface(registry, *iface));
    return routes;
  }
  // A VPN among the candidates means the system's routing decides: binding
  // around the tunnel would leak traffic past it.
  if (std::any_of(interfaces.begin(), interfaces.end(), net::is_usable_interface)) return {default_route(registry)};
  // Reached in mode Auto when no adapter is usable; a usable one without a gateway still gets the
  // default route.
  return {};
}

}  // namespace kelp::engine
