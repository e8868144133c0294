#pragma once
// Routes: the ways out for downloads, one per network adapter that sockets are
// bound to, or the system default where the kernel picks the adapter. Each
// route carries its network's speed limiter, which outlives every rebuild of
// the route list because it lives in the LimiterRegistry.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/limit.hpp"
#include "engine/manager/networks.hpp"
#include "net/interfaces.hpp"

namespace kelp::engine {

// Route id -> limiter. Entries are made on first use with no limit and never
// removed, so a limit set for an absent network waits here for it. Shared by
// the manager and the route watch; the mutex is held for one lookup only.
class LimiterRegistry {
 public:
  SharedLimiter get(std::string_view id);

 private:
  std::mutex mutex_;
  std::map<std::string, SharedLimiter, std::less<>> limiters_;  // guarded by mutex_
};

// A value: copies share the limiter.
struct Route {
  std::string id;                       // the adapter's name, or "default"
  std::string label;                    // the adapter's label, or "System default"
  std::optional<net::BindTarget> bind;  // absent for the system default route
  std::optional<std::string> gateway;   // the adapter's first gateway as text
  SharedLimiter limiter;

  static Route for_interface(LimiterRegistry& registry, const net::Interface& iface);
  // With a limiter of its own; choose_routes hands out the registry's "default" instead.
  static Route system_default();
};

using RouteList = std::vector<Route>;

// The routes of mode Only: usable adapters whose name or label equals one of
// `names` without regard to ASCII case, in the adapters' order.
RouteList only_routes(LimiterRegistry& registry, const net::InterfaceList& interfaces,
                      const std::vector<std::string>& names);

// The route list for one adapter list and networks setting; possibly empty.
RouteList choose_routes(LimiterRegistry& registry, const net::InterfaceList& interfaces,
                        const Networks& networks);

}  // namespace kelp::engine
