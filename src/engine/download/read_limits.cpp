/*
 * Chains the speed limiters so that a read gets a single release moment. Each reserve hands the
 * moment found so far to the next limiter, and an empty result means the bytes may go at once.
 * ReadLimits runs the download's chain first, then the route's and the adapter's. Memory is a
 * separate wait, a lease that only DownloadLimits deals with.
 */
#include "engine/download/read_limits.hpp"

namespace kelp::engine {

namespace {

template <class Limiters>
std::uint64_t lowest_rate(const Limiters& limiters) {
  // 0 means no limit, so the limits are joined by lower_limit: with std::min a 0 would win over
  // every real limit.
  std::uint64_t rate = 0;
  for (const SharedLimiter& limiter : limiters) rate = lower_limit(rate, rate_of(limiter));
  return rate;
}

}  // namespace

DownloadLimits::Speed DownloadLimits::speed_of(const JobConfig& config) { return {config.limiter}; }

// account_ is opened from budget_, so budget_ must stay declared before it: members are
// initialised in declaration order.
DownloadLimits::DownloadLimits(const JobConfig& config)
    : speed_(speed_of(config)),
      budget_(config.batch_budget),
      account_(budget_ ? budget_->account() : base::ByteBudget::Account()) {}

std::uint64_t DownloadLimits::rate_of(const JobConfig& config) { return lowest_rate(speed_of(config)); }

std::uint64_t DownloadLimits::rate() const { return lowest_rate(speed_); }

std::optional<DownloadLimits::Clock::time_point> DownloadLimits::reserve(std::uint64_t n, Clock::time_point now) const {
  std::optional<Clock::time_point> until;
  for (const SharedLimiter& limiter : speed_) {
    if (!limiter) continue;
    // Asked at the moment those before it let the bytes go: a moment it
    // names is later still, so the last one named is when all have.
    if (auto also = limiter->reserve(n, until.value_or(now))) until = also;
  }
  return until;
}

void DownloadLimits::refund(std::uint64_t n, Clock::time_point now) const {
  for (const SharedLimiter& limiter : speed_) {
    if (limiter) limiter->refund(n, now);
  }
}

boost::asio::awaitable<base::ByteBudget::Lease> DownloadLimits::lease(std::uint64_t bytes) const {
  if (!budget_) co_return base::ByteBudget::Lease();
  co_return co_await budget_->acquire(bytes, account_);
}

std::optional<ReadLimits::Clock::time_point> ReadLimits::reserve(std::uint64_t n, Clock::time_point now) const {
  // If the download names 10.2 s, the route is asked at 10.2 s; if it names 10.5 s and the adapter
  // nothing, the result is 10.5 s.
  std::optional<Clock::time_point> until = download_.reserve(n, now);
  // As between the download's own limits.
  if (auto also = route_.reserve(n, until.value_or(now))) until = also;
  if (adapter_) {
    if (auto also = adapter_->reserve(n, until.value_or(now))) until = also;
  }
  return until;
}

// Unlike reserve, this does not chain: every limiter gets the bytes back at the same `now`.
void ReadLimits::refund(std::uint64_t n, Clock::time_point now) const {
  download_.refund(n, now);
  route_.refund(n, now);
  if (adapter_) adapter_->refund(n, now);
}

}  // namespace kelp::engine
