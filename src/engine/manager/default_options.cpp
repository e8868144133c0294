/*
 * Fills a ManagerOptions with spawn_route_watch as the source of routes and run_job as the job
 * runner, wrapped to put the caller's TLS configuration into each job when one is given.
 */
#include "engine/manager/default_options.hpp"

#include "engine/download/job.hpp"

namespace kelp::engine {

RouteWatch system_route_watch() {
  return [](const boost::asio::any_io_executor& ex, std::shared_ptr<LimiterRegistry> registry,
            NetworksReceiver networks) { return spawn_route_watch(ex, std::move(registry), std::move(networks)); };
}

ManagerOptions default_manager_options(TlsConfig tls) {
  ManagerOptions options;
  if (tls) {
    options.run_job = [tls = std::move(tls)](JobRequest request, JobConfig config,
                                             base::WatchReceiver<JobControl> control, RoutesReceiver routes,
                                             ProgressSink& progress) {
      // Replaces the tls the config came with; copied, not moved, because the same lambda serves
      // every job.
      config.tls = tls;
      return run_job(std::move(request), std::move(config), std::move(control), std::move(routes), progress);
    };
  } else {
    options.run_job = run_job;
  }
  options.route_watch = system_route_watch();
  return options;
}

}  // namespace kelp::engine
