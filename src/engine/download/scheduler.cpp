#include "engine/download/scheduler.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kelp::engine {

namespace {
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// A steal must pay for this many request latencies of the thief.
constexpr double kSetupsPerSteal = 6.0;

// Truncates toward zero; negative and NaN give 0, 2^64 and above give 2^64 - 1.
std::uint64_t to_u64(double x) {
  if (!(x > 0.0)) return 0;
  if (x >= 18446744073709551616.0) return kMax;
  return static_cast<std::uint64_t>(x);
}

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return b > kMax - a ? kMax : a + b; }
std::uint64_t sat_mul2(std::uint64_t a) { return a > kMax / 2 ? kMax : 2 * a; }

// A speed that is NaN counts as unknown.
double clean_speed(double speed) { return std::isnan(speed) ? 0.0 : speed; }

// Counted by its age without a batch ever having come: its task waits for an
// answer, or for the first bytes of one.
bool is_silent(const Slot& slot) { return slot.counted && !slot.delivered && slot.speed <= 0.0; }

}  // namespace

Scheduler::Candidate Scheduler::candidate(const Slot& slot, double threshold) const {
  Candidate c;
  c.position = slot.position->load();
  if (slot.claimed) c.position = std::max(c.position, slot.claimed->load());
  const std::uint64_t end = slot.end->load();
  c.remaining = end > c.position ? end - c.position : 0;
  c.time_left = static_cast<double>(c.remaining) / std::fmax(slot.speed, 1.0);
  // The smallest part a split may leave on either side. Once a slot has 5 s or
  // more to go, even small tails are worth taking.
  c.floor = c.time_left >= 5.0 ? std::min<std::uint64_t>(min_steal, 8192) : min_steal;
  // A silent slot has nothing on its way to keep: the asker takes it all.
  if (is_silent(slot)) c.floor = 0;
  // No answer could continue one stream from a split point.
  c.eligible = !one_stream_ && c.time_left >= threshold && c.remaining >= std::max<std::uint64_t>(sat_mul2(c.floor), 1);
  return c;
}

std::uint64_t Slot::remaining() const {
  const std::uint64_t p = position->load();
  const std::uint64_t e = end->load();
  return e > p ? e - p : 0;
}

double Slot::time_left() const { return static_cast<double>(remaining()) / std::fmax(speed, 1.0); }

std::uint64_t Scheduler::piece_size(double speed, bool extending) const {
  speed = clean_speed(speed);
  std::uint64_t base = speed <= 0.0 ? first_piece : to_u64(piece_secs * speed);
  if (speed > 0.0 && tail_first) {
    // Aim for every connection finishing together: a fair share of what is
    // left, but never more than 30 s of this connection's transfer.
    double sum = 0.0;
    for (const auto& [id, slot] : slots) {
      if (slot.counted) sum += slot.speed;
    }
    const double left = static_cast<double>(todo.total());
    const double share = left * speed / (extending ? std::fmax(sum, speed) : sum + speed);
    base = std::max(base, std::min(to_u64(30.0 * speed), to_u64(share)));
  }
  return std::max(std::min(base, max_piece), min_piece);
}

double Scheduler::steal_threshold(double speed) const {
  const double setup = kSetupsPerSteal * setup_secs;
  // A thief of unknown speed may be slow itself: only split what has a long way to go.
  if (speed <= 0.0) return std::fmax(5.0 * steal_horizon, setup);
  double horizon = steal_horizon;
  if (setup_secs > 0.0) horizon = std::fmin(horizon, std::fmax(quick_horizon, setup));
  return std::fmax(horizon, setup);
}

SlotGrant Scheduler::add_slot(double speed, std::uint64_t start, std::uint64_t end) {
  const std::uint64_t id = next_id++;
  Slot slot;
  slot.speed = speed;
  slot.position = std::make_shared<std::atomic<std::uint64_t>>(start);
  slot.end = std::make_shared<std::atomic<std::uint64_t>>(end);
  slot.counted = speed > 0.0;
  slot.claimed = std::make_shared<std::atomic<std::uint64_t>>(start);
  SlotGrant grant{slot.position, slot.end, id, start, slot.claimed};
  slots.emplace(id, std::move(slot));
  return grant;
}

SlotGrant Scheduler::cut_front(double speed, std::uint64_t piece) {
  const ByteRange gap = todo.ranges().front();
  std::uint64_t stop = std::min(gap.end, sat_add(gap.start, piece));
  if (gap.end - stop < min_piece) stop = gap.end;
  todo.subtract(gap.start, stop);
  return add_slot(speed, gap.start, stop);
}

std::optional<SlotGrant> Scheduler::pick_front() {
  if (todo.empty()) return std::nullopt;
  SlotGrant grant = cut_front(0.0, std::max<std::uint64_t>(piece_size(0.0, false), 1));
  slots.at(grant.slot_id).answered = true;
  return grant;
}

std::optional<SlotGrant> Scheduler::pick_range(double speed, Asker asker) {
  std::optional<SlotGrant> grant = pick_for(speed, asker);
  if (grant && asker == Asker::Answered) slots.at(grant->slot_id).answered = true;
  return grant;
}

std::optional<SlotGrant> Scheduler::pick_for(double speed, Asker asker) {
  speed = clean_speed(speed);
  const std::uint64_t piece = std::max<std::uint64_t>(piece_size(speed, false), 1);

  if (!todo.empty()) {
    if (tail_first) {
      // Cutting from the far end leaves the head contiguous, so the open-ended
      // first answer can keep streaming into it through extensions.
      const ByteRange gap = todo.ranges().back();
      std::uint64_t start = std::max(gap.end > piece ? gap.end - piece : 0, gap.start);
      if (start - gap.start < min_piece) start = gap.start;
      todo.subtract(start, gap.end);
      return add_slot(speed, start, gap.end);
    }
    return cut_front(speed, piece);
  }

  if (asker == Asker::CutLoose || (asker == Asker::New && seen_silent)) return std::nullopt;
  const bool answered = asker == Asker::Answered;
  // The owning tasks move `position` without the job lock, so each slot is
  // judged and cut from one reading of its cells.
  const double threshold = steal_threshold(speed);
  Slot* victim = nullptr;
  Candidate best{};
  std::uint64_t victim_id = 0;
  for (auto& [id, slot] : slots) {
    // A slot with a promise pending is judged again once the promise is kept.
    if (!slot.counted || (!answered && slot.promised_to)) continue;
    const Candidate c = candidate(slot, threshold);
    // Ties go to the later slot.
    if (c.eligible && (victim == nullptr || c.time_left >= best.time_left)) {
      victim = &slot;
      victim_id = id;
      best = c;
    }
  }
  if (victim == nullptr) return std::nullopt;

  double kept;
  if (victim->speed <= 0.0) {
    kept = 0.0;  // a victim without speed keeps only the floor, a silent one nothing
  } else if (speed > 0.0) {
    kept = victim->speed / (speed + victim->speed);  // both finish together
  } else {
    kept = halves ? 0.5 : 2.0 / 3.0;
  }
  const std::uint64_t cut =
      std::clamp(to_u64(kept * static_cast<double>(best.remaining)), best.floor, best.remaining - best.floor);
  const std::uint64_t split = best.position + cut;
  const std::uint64_t old_end = best.position + best.remaining;
  if (!answered) {
    // Each steal cuts its victim's connection loose: the victim keeps its
    // range until the thief shows that the server answers it.
    SlotGrant grant = add_slot(speed, split, split);
    Slot& thief = slots.at(grant.slot_id);
    thief.victim = victim_id;
    thief.promised_end = old_end;
    victim->promised_to = grant.slot_id;
    grant.promised_end = old_end;
    return grant;
  }
  victim->end->store(split);
  steals += 1;
  return add_slot(speed, split, old_end);
}

bool Scheduler::take_promised(std::uint64_t id) {
  const auto it = slots.find(id);
  if (it == slots.end() || !it->second.victim) return false;
  Slot& thief = it->second;
  const auto victim_it = slots.find(*thief.victim);
  thief.victim.reset();
  if (victim_it == slots.end() || victim_it->second.promised_to != id) return false;
  Slot& victim = victim_it->second;
  victim.promised_to.reset();
  const std::uint64_t split = thief.position->load();
  std::uint64_t held = victim.position->load();
  if (victim.claimed) held = std::max(held, victim.claimed->load());
  const std::uint64_t end = std::min(victim.end->load(), thief.promised_end);
  if (held > split || end <= split) return false;
  victim.end->store(split);
  thief.end->store(end);
  steals += 1;
  return true;
}

bool Scheduler::extend_slot(std::uint64_t id) {
  const auto it = slots.find(id);
  if (it == slots.end()) return false;
  Slot& slot = it->second;
  const std::uint64_t n = std::max<std::uint64_t>(piece_size(slot.speed, true), 1);
  const std::uint64_t end = slot.end->load();
  const auto& gaps = todo.ranges();
  const auto gap = std::partition_point(gaps.begin(), gaps.end(), [&](const ByteRange& r) { return r.start < end; });
  if (gap == gaps.end() || gap->start != end) return take_over_waiting(slot);
  const std::uint64_t gap_end = gap->end;
  std::uint64_t new_end = std::min(gap_end, sat_add(end, n));
  if (gap_end - new_end < min_piece) new_end = gap_end;
  todo.subtract(end, new_end);
  slot.end->store(new_end);
  return true;
}

bool Scheduler::take_over_waiting(Slot& slot) {
  if (one_stream_) return false;
  const std::uint64_t end = slot.end->load();
  for (auto& [id, next] : slots) {
    if (&next == &slot || next.delivered || next.answered || next.position->load() != end) continue;
    // Where answers come at once, a slot not yet two ticks old may simply
    // not have had its answer yet.
    if (answer_secs < kSlowAnswerSecs && next.age < 2) continue;
    if (next.claimed && next.claimed->load() != end) continue;
    const std::uint64_t next_end = next.end->load();
    if (next_end <= end) continue;
    next.end->store(end);
    slot.end->store(next_end);
    return true;
  }
  return false;
}

void Scheduler::retire_slot(std::uint64_t id) {
  const auto it = slots.find(id);
  if (it == slots.end()) return;
  if (it->second.victim) {
    const auto victim = slots.find(*it->second.victim);
    if (victim != slots.end() && victim->second.promised_to == id) victim->second.promised_to.reset();
  }
  const std::uint64_t position = it->second.position->load();
  const std::uint64_t end = it->second.end->load();
  slots.erase(it);
  if (position < end) todo.insert(position, end);
}

std::uint64_t Scheduler::splittable_slots() const {
  if (seen_silent) return 0;
  const double threshold = steal_threshold(0.0);
  std::uint64_t count = 0;
  for (const auto& [id, slot] : slots) {
    if (slot.counted && !slot.promised_to && candidate(slot, threshold).eligible) ++count;
  }
  return count;
}

void Scheduler::refresh_slot(std::uint64_t id, double speed) {
  const auto it = slots.find(id);
  if (it == slots.end()) return;
  it->second.speed = clean_speed(speed);
  it->second.age = 0;
  it->second.counted = true;
  it->second.delivered = true;
}

double Scheduler::silent_after() const { return std::fmax(2.0, 2.0 * answer_secs); }

void Scheduler::age_slots(std::chrono::steady_clock::duration tick) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(tick).count();
  const double silent_ms = 1000.0 * silent_after();
  const std::int64_t silent =
      ms > 0 ? std::clamp<std::int64_t>(static_cast<std::int64_t>(silent_ms / static_cast<double>(ms)), 2, 200) : 200;
  for (auto& [id, slot] : slots) {
    if (slot.age < 255) slot.age += 1;
    // A slot counted at its task's earlier speed is judged by what it
    // delivers too: a reused connection's request may go unanswered.
    if (slot.age >= silent && (!slot.counted || !slot.delivered)) {
      seen_silent = true;
      slot.counted = true;
      slot.speed = 0.0;
    }
  }
}

bool Scheduler::settled() const {
  if (!todo.empty()) return false;
  return std::all_of(slots.begin(), slots.end(), [](const auto& entry) { return entry.second.remaining() == 0; });
}

bool Scheduler::may_turn_silent() const {
  return std::any_of(slots.begin(), slots.end(), [](const auto& entry) {
    const Slot& slot = entry.second;
    return slot.remaining() > 0 && !slot.delivered && (!slot.counted || slot.speed > 0.0);
  });
}

void Scheduler::after_too_many_requests() {
  min_piece = kUnbounded;
  max_piece = kUnbounded;
  first_piece = kUnbounded;
  min_steal = std::max<std::uint64_t>(min_steal, 8 << 20);
  steal_horizon = std::fmax(steal_horizon, 10.0);
  quick_horizon = steal_horizon;
}

void Scheduler::make_single_stream() {
  one_stream_ = true;
  max_piece = kUnbounded;
  first_piece = kUnbounded;
  min_steal = kUnbounded >> 1;
}

}  // namespace kelp::engine
