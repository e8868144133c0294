#pragma once
// run_job: the task that takes one download from its links to a finished,
// verified file. The manager's job runner starts it once per start of an item
// and records what it returns.
//
// The job owns its arguments and runs as one task on the runtime; its range
// tasks run on strands of their own. Everything that blocks on the file system
// (opening the part file, journals, the checksum, the final move) runs on the
// blocking pool.

#include <boost/asio/awaitable.hpp>

#include "base/async/watch.hpp"
#include "engine/http/tls.hpp"
#include "engine/manager/manager.hpp"

namespace kelp::engine {

boost::asio::awaitable<JobResult> run_job(JobRequest request, JobConfig config,
                                          base::WatchReceiver<JobControl> control, RoutesReceiver routes,
                                          ProgressSink& progress);

// The manager's options for real downloads: this job over the system's routes.
// `tls`, when given, is the trust every job's HTTPS connections use (built
// once by the caller); empty: the built-in roots.
ManagerOptions default_manager_options(TlsConfig tls = {});

}  // namespace kelp::engine
