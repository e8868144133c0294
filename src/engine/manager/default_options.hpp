#pragma once
// The manager as the program runs it: the real download job over the routes
// of the machine's adapters.

#include "engine/http/tls.hpp"
#include "engine/manager/manager.hpp"

namespace kelp::engine {

// The route watch over the machine's adapters.
RouteWatch system_route_watch();

// The manager's options for real downloads: run_job over system_route_watch().
// `tls`, when given, is the trust every job's HTTPS connections use (built
// once by the caller); empty: the built-in roots.
ManagerOptions default_manager_options(TlsConfig tls = {});

}  // namespace kelp::engine
