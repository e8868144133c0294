#pragma once
// The contract between the manager's job runner and a download job: the fixed
// settings of one run (JobConfig), what to fetch (JobRequest), the runner's
// commands (JobControl), where to report (ProgressSink) and what comes back
// (JobResult). Made afresh for every start; the job reads them and never
// changes them. RunJob is the shape of the job itself: the manager takes one
// in its options, so tests can run it with a job of their own.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/byte_budget.hpp"
#include "base/async/watch.hpp"
#include "base/url/url.hpp"
#include "engine/core/error.hpp"
#include "engine/core/rate_limiter.hpp"
#include "engine/core/routes.hpp"
#include "engine/download/snapshot.hpp"
#include "engine/http/headers.hpp"
#include "engine/storage/checksum_spec.hpp"

// The TLS configuration (engine/http/tls.hpp), named here without pulling
// OpenSSL into every user of the contract.
namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace kelp::engine {

// What the job runner tells a running job; the job reads the latest value.
enum class JobControl : std::uint8_t { Run = 0, Pause = 1, Remove = 2 };

struct JobConfig {
  std::string user_agent = "Kelp/0.1.0";
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds head_timeout{20'000};
  std::chrono::milliseconds read_timeout{20'000};
  std::chrono::milliseconds checkpoint_min{500};
  std::chrono::milliseconds tick{250};
  std::optional<std::chrono::milliseconds> give_up;  // none: retry without a time bound
  std::uint64_t min_piece = 1'048'576;
  std::uint64_t max_piece = 1'073'741'824;
  std::uint64_t first_piece = 4'194'304;
  double piece_secs = 8.0;
  std::uint64_t min_steal = 131'072;
  double steal_horizon = 0.4;
  bool tail_first = true;
  SharedLimiter limiter;  // the manager's global limiter
  // What the batches of every running download may hold together, those
  // being filled and those queued for the disk (the manager's); none: no bound
  // beyond each writer's queue.
  std::shared_ptr<base::ByteBudget> batch_budget;
  // How long the disk writer's file call may go without progress before the
  // download fails as a disk error (DiskWriter::kStallLimit, which says why).
  std::chrono::milliseconds disk_stall_limit{120'000};
  // The connections a start opens together: a route that starts alone opens
  // all of its own up to this many (routes that start together share them,
  // below). A connection opened later pays its handshake and slow start again
  // when the others already run (seconds over a long round trip), or waits
  // for the tuner's first step (half a second even on loopback).
  static constexpr std::uint64_t kStartConnections = 16;
  std::uint64_t initial_connections = kStartConnections;
  // Routes that start together share the start's connections, but each
  // still opens this many: the job has as many as one route alone would, and
  // a route's own tuner doubles them where more pay. More per route would
  // crowd a slow link, whose connections then lose packets and hold the last
  // pieces longer.
  static constexpr std::uint64_t kStartPerRouteLeast = 8;
  // A route's first target when `routes` start together.
  std::uint64_t route_start(std::size_t routes) const;
  std::uint64_t max_per_network = 32;
  std::uint64_t max_connections = 64;
  std::uint64_t batch_bytes = 262'144;
  std::uint64_t map_cells = 256;
  // Trust for HTTPS, built once for the whole run and shared by every job and
  // connection; empty: the built-in roots (tls_config()).
  std::shared_ptr<boost::asio::ssl::context> tls;

  // The configuration of a start: `connections_per_network` from the settings
  // of that moment (1 to 64), everything else fixed.
  static JobConfig for_start(std::uint64_t connections_per_network, SharedLimiter global_limiter,
                             std::shared_ptr<base::ByteBudget> batch_budget = nullptr);
};

// What the job fetches, built from the item when it starts.
struct JobRequest {
  std::vector<base::Url> urls;  // the item's links, in order; the first is the main link
  std::filesystem::path dir;
  Headers headers;  // plain headers, then the unsealed secret ones
  std::optional<std::string> file_name;
  std::optional<ChecksumSpec> checksum;  // none when the stored text does not parse
  // The item's shown name, which its last job reported: a download that had
  // to take a numbered name finds its own journal under it first.
  std::optional<std::string> resume_name;
  // The item's key in its journals (Journal::owner): only journals with it
  // are this download's to take as finished or to clear away. None for a job
  // run outside the manager.
  std::optional<std::string> owner;
  // What the item says of itself (its saved links left out): every report of
  // the job carries these notes first.
  std::vector<std::string> notes;
};

// What a job that did not fail gives back.
namespace job_outcomes {
struct Completed {
  std::filesystem::path path;
  std::uint64_t size = 0;
  // The download's journal, which names `path` as its final file: whoever
  // records the completion removes it once the record is durable, so that
  // until then a new start recognises the finished file as its own.
  std::optional<std::filesystem::path> journal;
};
struct Paused {};
struct Removed {};
}  // namespace job_outcomes
using JobOutcome = std::variant<job_outcomes::Completed, job_outcomes::Paused, job_outcomes::Removed>;

// Receives every snapshot the job makes. Owned by the job runner for the
// job's lifetime and lent to the job; publish never fails and never waits on
// the network.
class ProgressSink {
 public:
  explicit ProgressSink(std::function<void(Snapshot)> publish) : publish_(std::move(publish)) {}
  void publish(Snapshot snapshot) const { publish_(std::move(snapshot)); }

 private:
  std::function<void(Snapshot)> publish_;
};

using JobResult = std::variant<JobOutcome, EngineError>;
using RunJob = std::function<boost::asio::awaitable<JobResult>(JobRequest, JobConfig, base::WatchReceiver<JobControl>,
                                                               RoutesReceiver, ProgressSink&)>;

}  // namespace kelp::engine
