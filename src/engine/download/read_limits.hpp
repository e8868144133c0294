#pragma once
// What a range task's read waits for before its bytes go on, as one value:
// each place of the task that waits, gives bytes back or asks how tightly it
// is held makes one call, and another limit is one more field here.
//
// In the order a read meets them:
//   1. memory: the batch it reads into takes its bytes from the budget the
//      batches of every download share, on its own download's account;
//   2. the limits of the whole download: the manager's global limiter;
//   3. its route's: its network's limiter and its `via`'s (Route::reserve);
//   4. over a route the kernel steers, the limiter of the adapter its
//      connection leaves by (Route::leaving_by), set for each connection.
// Each speed limit is asked at the moment the one before it lets the bytes
// go, as if the read had waited for each in turn: one further on does not
// count the bytes as passed while an earlier one still holds them back.
//
// DownloadLimits, the first two, lives in the job's shared record; a range
// task joins its route's to them in a ReadLimits. Thread-safety: that of
// RateLimiter and ByteBudget; the values only read their handles.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/async/byte_budget.hpp"
#include "engine/core/rate_limiter.hpp"
#include "engine/core/routes.hpp"
#include "engine/download/job_contract.hpp"

namespace kelp::engine {

class DownloadLimits {
 public:
  using Clock = RateLimiter::Clock;

  // The configuration's global limiter and memory budget, with an account of
  // the download's own in that budget.
  explicit DownloadLimits(const JobConfig& config);

  // The speed limit every connection of a download so configured shares; 0 =
  // none. For the start, which sizes its first connections before the
  // download has its limits.
  static std::uint64_t rate_of(const JobConfig& config);
  std::uint64_t rate() const;

  // As RateLimiter::reserve and RateLimiter::refund, along the download's limits.
  std::optional<Clock::time_point> reserve(std::uint64_t n, Clock::time_point now) const;
  void refund(std::uint64_t n, Clock::time_point now) const;

  // `bytes` of memory for a batch once the budget has them; at once, and
  // empty, without a budget. Cancellable as ByteBudget::acquire.
  boost::asio::awaitable<base::ByteBudget::Lease> lease(std::uint64_t bytes) const;
  // Whether a read of the download waits for memory now.
  bool memory_waits() const { return account_.waiting(); }

 private:
  // The download's speed limits in the order a read passes them; a limit of
  // the download's own would be one more. Any of them may be null.
  using Speed = std::array<SharedLimiter, 1>;
  static Speed speed_of(const JobConfig& config);

  Speed speed_;
  std::shared_ptr<base::ByteBudget> budget_;
  base::ByteBudget::Account account_;
};

class ReadLimits {
 public:
  using Clock = RateLimiter::Clock;

  // Both must outlive it: a range task holds the records they live in.
  ReadLimits(const DownloadLimits& download, const Route& route) : download_(download), route_(route) {}

  // The moment before which n bytes read at `now` may not go on, or nothing
  // when they may go at once.
  std::optional<Clock::time_point> reserve(std::uint64_t n, Clock::time_point now) const;
  // Gives back n bytes reserved earlier and then dropped unused.
  void refund(std::uint64_t n, Clock::time_point now) const;
  // The lowest speed limit that is set along the chain; 0 = none.
  std::uint64_t rate() const { return lower_limit(lower_limit(download_.rate(), route_.limit()), rate_of(adapter_)); }
  boost::asio::awaitable<base::ByteBudget::Lease> lease(std::uint64_t bytes) const { return download_.lease(bytes); }
  // The reads from now on come over a connection with the local address
  // `local`.
  void leave_by(const net::IpAddress& local) { adapter_ = route_.leaving_by(local); }
  const SharedLimiter& adapter() const { return adapter_; }

 private:
  const DownloadLimits& download_;
  const Route& route_;
  SharedLimiter adapter_;
};

}  // namespace kelp::engine
