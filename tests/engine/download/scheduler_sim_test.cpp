// A download run on a fake clock: simulated connections fetch a virtual file
// through the Scheduler, the Tuner and the RateMeters the way range tasks and
// the job's tick use them, so that the three can be judged together without a
// network or a real clock.

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "engine/download/rate_meter.hpp"
#include "engine/download/scheduler.hpp"
#include "engine/download/tuner.hpp"

namespace kelp::engine {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr std::uint64_t MiB = 1 << 20;

struct Server {
  double per_connection = 0;  // bytes/s the server gives each connection; 0 = no cap
  double link = 0;            // bytes/s of the link all connections share; 0 = no cap
};

struct Options {
  std::uint64_t size = 64 * MiB;
  Server server;
  // With speeds given, exactly these connections run (no tuner), each capped
  // at its own speed; otherwise the tuner decides how many run.
  std::vector<double> fixed_speeds;
  std::uint64_t initial = 4;
  std::uint64_t max_per_network = 16;
  Clock::duration latency = 40ms;
};

struct Result {
  bool finished = false;
  Clock::duration took{};
  RangeSet written;
  std::uint64_t written_bytes = 0;  // sum of all writes: above size means a double write
  std::uint64_t fetched = 0;        // bytes that came over the network
  std::uint64_t steals = 0;
  std::vector<std::uint64_t> victims;  // per connection: times its slot was split
  std::uint64_t peak_allowed = 0;
  Tuner tuner{Clock::time_point{}, 1, 1};
};

class Simulation {
 public:
  explicit Simulation(Options o) : o_(std::move(o)), sched_(whole_file(o_.size)) {}

  Result run() {
    const Clock::time_point t0 = Clock::time_point{} + 1h;
    Clock::time_point now = t0;
    Result r;
    r.tuner = Tuner(now, o_.max_per_network, o_.initial);
    RateMeter route_meter(200ms, now);  // 0.8 x tick
    Clock::time_point next_tick = now;
    const bool tuned = o_.fixed_speeds.empty();

    auto start_connection = [&](double cap) {
      Conn c(cap, RateMeter(500ms, now));
      c.next_try = now + o_.latency;  // the connection's own set-up
      conns_.push_back(std::move(c));
      r.victims.push_back(0);
    };
    if (!tuned) {
      for (double s : o_.fixed_speeds) start_connection(s);
    }

    constexpr Clock::duration dt = 5ms;
    while (now - t0 < 600s) {
      if (now >= next_tick) {
        next_tick += 250ms;
        sched_.age_slots(250ms);
        sched_.setup_secs = std::chrono::duration<double>(o_.latency).count();
        if (tuned) {
          const double rate = route_meter.rate(now);
          r.tuner.observe(now, rate, route_meter.last(), active(), false);
          sched_.halves = r.tuner.grows >= 2 || r.tuner.jumped;
          const std::uint64_t allowed = r.tuner.allowed();
          r.peak_allowed = std::max(r.peak_allowed, allowed);
          // With nothing left to hand out, a new connection is only worth it
          // when there is a slot to split.
          std::uint64_t wanted = allowed;
          if (sched_.todo.empty()) wanted = std::min(wanted, active() + sched_.splittable_slots());
          while (active() < wanted) start_connection(0);
        }
      }

      const std::uint64_t reading = std::count_if(
          conns_.begin(), conns_.end(), [&](const Conn& c) { return !c.ended && c.grant && now >= c.next_try; });
      for (std::size_t i = 0; i < conns_.size(); ++i) {
        Conn& c = conns_[i];
        if (c.ended) continue;
        if (!c.grant) {
          if (now < c.next_try) continue;
          if (tuned && active() > r.tuner.allowed()) {  // surplus
            c.ended = true;
            continue;
          }
          pick(c, i, now, r);
          if (!c.grant) {
            if (!c.idle_since) c.idle_since = now;
            if (now - *c.idle_since > 4s) c.ended = true;
            c.next_try = now + 50ms;
          }
          continue;
        }
        if (now < c.next_try) continue;  // request on its way
        double speed = c.cap > 0 ? c.cap : 1e12;
        if (o_.server.per_connection > 0) speed = std::min(speed, o_.server.per_connection);
        if (o_.server.link > 0) speed = std::min(speed, o_.server.link / static_cast<double>(reading));
        c.credit += speed * std::chrono::duration<double>(dt).count();
        const std::uint64_t limit = std::min(c.answer_end, c.grant->end->load());
        std::uint64_t n = static_cast<std::uint64_t>(c.credit);
        if (c.received < limit) {
          n = std::min(n, limit - c.received);
          c.credit -= static_cast<double>(n);
          c.received += n;
          c.meter.add(n);
          route_meter.add(n);
          r.fetched += n;
        }
        if (n > 0) c.last_data = now;
        if (now - c.last_data > 20s) {  // read_timeout: the range fails, its rest goes back
          sched_.retire_slot(c.grant->slot_id);
          c.grant.reset();
          c.ended = true;
          continue;
        }
        const bool done = c.received >= std::min(c.answer_end, c.grant->end->load());
        // Like a range task, a hand-off follows the arrival of data.
        if (done || (n > 0 && (c.received - c.batch_offset >= 256 * 1024 || now - c.last_handoff >= 500ms))) {
          hand_off(c, now, r);
        }
        if (done) {
          sched_.retire_slot(c.grant->slot_id);
          c.grant.reset();
          c.credit = 0;
          pick(c, i, now, r);
        }
      }
      if (r.written.contains(0, o_.size)) {
        r.finished = true;
        break;
      }
      now += dt;
      if (active() == 0 && !sched_.todo.empty()) start_connection(tuned ? 0 : o_.fixed_speeds[0]);
    }
    r.took = now - t0;
    r.steals = sched_.steals;
    return r;
  }

 private:
  struct Conn {
    Conn(double speed_cap, RateMeter m) : cap(speed_cap), meter(m) {}
    double cap = 0;
    RateMeter meter;
    std::optional<SlotGrant> grant;
    std::uint64_t answer_end = 0;
    std::uint64_t received = 0;
    std::uint64_t batch_offset = 0;
    Clock::time_point last_handoff{};
    Clock::time_point last_data{};
    Clock::time_point next_try{};
    std::optional<Clock::time_point> idle_since;
    double credit = 0;
    bool ended = false;
  };

  static RangeSet whole_file(std::uint64_t size) {
    RangeSet s;
    s.insert(0, size);
    return s;
  }

  std::uint64_t active() const {
    return std::count_if(conns_.begin(), conns_.end(), [](const Conn& c) { return !c.ended; });
  }

  void pick(Conn& c, std::size_t index, Clock::time_point now, Result& r) {
    std::vector<std::uint64_t> ends_before(conns_.size(), 0);
    for (std::size_t j = 0; j < conns_.size(); ++j) {
      if (conns_[j].grant) ends_before[j] = conns_[j].grant->end->load();
    }
    const std::uint64_t steals_before = sched_.steals;
    c.grant = sched_.pick_range(c.meter.rate(now));
    if (!c.grant) return;
    if (sched_.steals != steals_before) {
      for (std::size_t j = 0; j < conns_.size(); ++j) {
        if (j != index && conns_[j].grant && conns_[j].grant->end->load() != ends_before[j]) r.victims[j] += 1;
      }
    }
    c.idle_since.reset();
    c.answer_end = c.grant->end->load();  // a 206 for exactly the asked range
    c.received = c.batch_offset = c.grant->start;
    c.last_handoff = now;
    c.next_try = now + o_.latency;
    c.last_data = c.next_try;
  }

  // The batch write of a range task: cut to the slot's current end, written,
  // then the slot's position and speed refreshed.
  void hand_off(Conn& c, Clock::time_point now, Result& r) {
    c.last_handoff = now;
    const double rate = c.meter.rate(now);
    const std::uint64_t end = c.grant->end->load();
    const std::uint64_t upto = std::min(c.received, end);
    if (upto > c.batch_offset) {
      r.written_bytes += upto - c.batch_offset;
      r.written.insert(c.batch_offset, upto);
      c.batch_offset = upto;
      c.grant->position->store(upto);
    }
    sched_.refresh_slot(c.grant->slot_id, rate);
  }

  Options o_;
  Scheduler sched_;
  std::vector<Conn> conns_;
};

void expect_whole_file_once(const Result& r, std::uint64_t size) {
  ASSERT_TRUE(r.finished);
  EXPECT_TRUE(r.written.contains(0, size));
  EXPECT_EQ(r.written.total(), size);
  EXPECT_EQ(r.written_bytes, size) << "a byte was written twice";
  // Bytes fetched twice come only from steals that cut below what the victim
  // had already received and not yet handed off (at most one batch each).
  EXPECT_LE(r.fetched - size, r.steals * (256 * 1024 + 64 * 1024));
}

TEST(SchedulerSimulation, SlowConnectionLosesItsTail) {
  Options o;
  o.size = 64 * MiB;
  o.fixed_speeds = {8e6, 8e6, 8e6, 2e5};
  const Result r = Simulation(o).run();
  expect_whole_file_once(r, o.size);
  EXPECT_GE(r.victims[3], 1u);
  // Without stealing, the slow connection's first 4 MiB alone would take 21 s.
  EXPECT_LT(r.took, 5s);
}

TEST(SchedulerSimulation, EqualConnectionsFinishTogether) {
  Options o;
  o.size = 100 * MiB;
  o.fixed_speeds = {5e6, 5e6, 5e6, 5e6};
  const Result r = Simulation(o).run();
  expect_whole_file_once(r, o.size);
  EXPECT_LT(r.took, std::chrono::milliseconds(static_cast<int>(1000 * 100 * MiB / 20e6)) + 1500ms);
}

TEST(SchedulerSimulation, GrowsAgainstAPerConnectionCap) {
  Options o;
  o.size = 256 * MiB;
  o.server = Server{1e6, 100e6};
  const Result r = Simulation(o).run();
  expect_whole_file_once(r, o.size);
  EXPECT_EQ(r.peak_allowed, 16u);
  EXPECT_GE(r.tuner.grows, 1u);
  // 16 connections of 1 MB/s need 16.8 s for the file.
  EXPECT_LT(r.took, 20s);
}

TEST(SchedulerSimulation, HoldsAgainstALinkBound) {
  Options o;
  o.size = 256 * MiB;
  o.server = Server{0, 10e6};
  const Result r = Simulation(o).run();
  expect_whole_file_once(r, o.size);
  // The one doubling that proves nothing is taken back, and the tuner holds.
  EXPECT_LE(r.peak_allowed, 8u);
  EXPECT_EQ(r.tuner.target, 4u);
  EXPECT_TRUE(r.tuner.holding);
  EXPECT_EQ(r.tuner.grows, 0u);
}

TEST(SchedulerSimulation, SilentConnectionIsRobbed) {
  Options o;
  o.size = 32 * MiB;
  o.fixed_speeds = {8e6, 8e6, 0.0001};  // the third never delivers a byte
  const Result r = Simulation(o).run();
  expect_whole_file_once(r, o.size);
  // Counted with speed 0 after 2 s of silence, it gives its whole rest to
  // the others: the file never waits for its read time-out (20 s).
  EXPECT_GE(r.victims[2], 1u);
  EXPECT_LT(r.took, 20s);
}

}  // namespace
}  // namespace kelp::engine
