/*
 * Implements the state a job and its range tasks touch at the same time. open_download builds the
 * sources first, then moves them into one JobShared with the disk writer, the scheduler and the
 * start's idle connections. After that, links and idle connections are reached under their own
 * mutexes, while timings, the learned size and the dead marks are atomics read without a lock.
 */
#include "engine/download/job_shared.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

namespace kelp::engine {
namespace asio = boost::asio;

bool same_bind_target(const std::optional<net::BindTarget>& a, const std::optional<net::BindTarget>& b) {
  // Past this line both hold a value, so the dereferences below are valid.
  if (!a || !b) return !a && !b;
  return a->name == b->name && a->index == b->index && a->ipv4 == b->ipv4 && a->ipv6 == b->ipv6;
}

Source::Source(base::Url origin, base::Url link, std::optional<std::string> tag, std::optional<std::string> modified,
               bool etag_confirmed)
    : origin_link(std::move(origin)),
      etag(std::move(tag)),
      last_modified(std::move(modified)),
      link_(std::move(link)),
      etag_state_(static_cast<std::uint8_t>(etag_confirmed ? EtagState::Stable : EtagState::Unknown)) {}

base::Url Source::link() const {
  base::MutexLock lock(link_mutex_);
  return link_;
}

void Source::replace_link(base::Url link) {
  {
    base::MutexLock lock(link_mutex_);
    link_ = std::move(link);
  }
  generation.fetch_add(1, std::memory_order_release);
}

// `limits` is built from the member `config`, not the moved-from parameter, so `config` must stay
// declared before it.
JobShared::JobShared(std::optional<std::uint64_t> size_, JobConfig config_, RequestOptions options,
                     std::vector<std::unique_ptr<Source>> sources_, DiskWriter disk_, Scheduler scheduler_, bool single,
                     std::vector<IdleConnection> idle)
    : size(size_),
      config(std::move(config_)),
      request_options(std::move(options)),
      sources(std::move(sources_)),
      disk(std::move(disk_)),
      limits(config),
      single_stream(single),
      scheduler(std::move(scheduler_)),
      idle_connections(std::move(idle)) {}

std::optional<Connection> JobShared::take_idle(const std::optional<net::BindTarget>& bind,
                                               const asio::any_io_executor& here) {
  const auto* context = &asio::query(here, asio::execution::context);
  base::MutexLock lock(idle_mutex);
  std::optional<std::size_t> pick;
  for (std::size_t i = 0; i < idle_connections.size(); ++i) {
    if (!same_bind_target(idle_connections[i].bind, bind)) continue;
    // Fallback: the first match on any context, kept unless a later one runs on the caller's.
    if (!pick) pick = i;
    if (&asio::query(idle_connections[i].connection.get_executor(), asio::execution::context) == context) {
      pick = i;
      break;
    }
  }
  if (!pick) return std::nullopt;
  std::optional<Connection> taken(std::move(idle_connections[*pick].connection));
  // Skipped for the last entry, which would be moved onto itself. With three entries and pick 0,
  // entry 2 lands in slot 0, so order is not kept.
  if (*pick + 1 != idle_connections.size()) idle_connections[*pick] = std::move(idle_connections.back());
  idle_connections.pop_back();
  return taken;
}

std::size_t JobShared::idle_count() const {
  base::MutexLock lock(idle_mutex);
  return idle_connections.size();
}

void JobShared::note_latency(std::uint64_t micros) {
  auto seen = min_latency_us.load(std::memory_order_relaxed);
  // A failed exchange reloads `seen`: with 500 against 900, if another task stores 400 first, the
  // loop ends and 400 stays.
  while (micros < seen && !min_latency_us.compare_exchange_weak(seen, micros, std::memory_order_relaxed)) {
  }
}

void JobShared::note_answer_wait(std::uint64_t micros) {
  auto seen = longest_answer_us.load(std::memory_order_relaxed);
  while (micros > seen && !longest_answer_us.compare_exchange_weak(seen, micros, std::memory_order_relaxed)) {
  }
}

std::optional<std::uint64_t> JobShared::learned() const {
  auto v = learned_size.load(std::memory_order_acquire);
  // The maximum value stands for "not learned yet", so a size of 0 still counts as known.
  if (v == kUnknown) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> JobShared::min_latency() const {
  auto v = min_latency_us.load(std::memory_order_relaxed);
  if (v == kUnknown) return std::nullopt;
  return v;
}

std::uint64_t JobShared::live_sources() const {
  std::uint64_t n = 0;
  // A source dropped during the count may still be included.
  for (const auto& s : sources) n += s->dead.load(std::memory_order_relaxed) ? 0 : 1;
  return n;
}

}  // namespace kelp::engine
