#pragma once
// run_job: the task that takes one download from its links to a finished,
// verified file. The manager's job runner starts it once per start of an item
// and records what it returns (engine/download/job_contract.hpp).
//
// The job owns its arguments and runs as one task, on a strand it makes from
// the caller's executor; its connection attempts and range tasks run on the
// lanes of the caller's runtime, taken in turn (base::next_lane), except a
// task handed the probe's connection, which stays on that connection's
// context. Everything that blocks on the file system
// (opening the part file, journals, the checksum, the final move) runs on the
// blocking pool.

#include <boost/asio/awaitable.hpp>

#include "base/async/watch.hpp"
#include "engine/core/routes.hpp"
#include "engine/download/job_contract.hpp"

namespace kelp::engine {

// Pauses and removals come through `control`. Cancelling the awaiting
// coroutine (terminal) ends the job at the wait it is in, with
// operation_aborted thrown and without the orderly stop of a pause: the range
// tasks are aborted and not waited for.
boost::asio::awaitable<JobResult> run_job(JobRequest request, JobConfig config, base::WatchReceiver<JobControl> control,
                                          RoutesReceiver routes, ProgressSink& progress);

}  // namespace kelp::engine
