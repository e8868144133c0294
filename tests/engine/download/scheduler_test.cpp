#include "engine/download/scheduler.hpp"

#include <cmath>
#include <functional>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "support/range_sets.hpp"

namespace kelp::engine {
namespace {

constexpr std::uint64_t MiB = 1 << 20;

using test::set_of;

// Puts a slot straight into the scheduler, as if a task held it; a counted
// one has delivered a batch unless told otherwise.
std::uint64_t add_slot(Scheduler& s, double speed, std::uint64_t position, std::uint64_t end, bool counted = true,
                       std::optional<bool> delivered = std::nullopt) {
  Slot slot;
  slot.speed = speed;
  slot.position = std::make_shared<std::atomic<std::uint64_t>>(position);
  slot.end = std::make_shared<std::atomic<std::uint64_t>>(end);
  slot.counted = counted;
  slot.delivered = delivered.value_or(counted);
  const std::uint64_t id = s.next_id++;
  s.slots.emplace(id, std::move(slot));
  return id;
}

TEST(Scheduler, FirstPieces) {
  struct Case {
    bool tail_first;
    std::uint64_t gap_end;
    ByteRange want;
    std::vector<ByteRange> left;
  };
  const Case cases[] = {
      {true, 10 * MiB, {6 * MiB, 10 * MiB}, {{0, 6 * MiB}}},
      {true, 9 * MiB / 2, {0, 9 * MiB / 2}, {}},  // the rest would be under min_piece
      {false, 10 * MiB, {0, 4 * MiB}, {{4 * MiB, 10 * MiB}}},
      {false, 9 * MiB / 2, {0, 9 * MiB / 2}, {}},
  };
  for (const Case& c : cases) {
    Scheduler s(set_of({{0, c.gap_end}}));
    s.tail_first = c.tail_first;
    const auto grant = s.pick_range(0.0);
    ASSERT_TRUE(grant.has_value());
    EXPECT_EQ(grant->start, c.want.start);
    EXPECT_EQ(grant->position->load(), c.want.start);
    EXPECT_EQ(grant->end->load(), c.want.end);
    EXPECT_EQ(grant->slot_id, 1u);
    EXPECT_EQ(s.todo.ranges(), c.left);
    EXPECT_FALSE(s.slots.at(1).counted);  // speed unknown
    EXPECT_EQ(s.next_id, 2u);
  }
}

TEST(Scheduler, TailFirstTakesTheLastGap) {
  Scheduler s(set_of({{0, 10 * MiB}, {20 * MiB, 30 * MiB}}));
  const auto grant = s.pick_range(0.0);
  EXPECT_EQ(grant->start, 26 * MiB);
  EXPECT_EQ(s.todo.ranges(), (std::vector<ByteRange>{{0, 10 * MiB}, {20 * MiB, 26 * MiB}}));
}

TEST(Scheduler, PieceSize) {
  Scheduler s(set_of({{0, 100'000'000}}));
  add_slot(s, 1'000'000, 0, 0);
  // base 8,000,000; share 50,000,000; cap 30,000,000
  EXPECT_EQ(s.piece_size(1'000'000, false), 30'000'000u);
  // Extending: the connection's own speed is already in the sum.
  EXPECT_EQ(s.piece_size(1'000'000, true), 30'000'000u);
  s.todo = set_of({{0, 20'000'000}});
  EXPECT_EQ(s.piece_size(1'000'000, false), 10'000'000u);
  EXPECT_EQ(s.piece_size(1'000'000, true), 20'000'000u);
  EXPECT_EQ(s.piece_size(0, false), 4 * MiB);
  EXPECT_EQ(s.piece_size(-5, false), 4 * MiB);
  EXPECT_EQ(s.piece_size(std::nan(""), false), 4 * MiB);
  EXPECT_EQ(s.piece_size(1e30, false), 1u << 30);  // max_piece
  s.tail_first = false;
  EXPECT_EQ(s.piece_size(1'000'000, false), 8'000'000u);
  EXPECT_EQ(s.piece_size(1'000, false), MiB);  // min_piece
  s.min_piece = 2u << 30;                      // min_piece beats max_piece
  EXPECT_EQ(s.piece_size(1'000, false), 2u << 30);
}

TEST(Scheduler, Steals) {
  struct Case {
    double thief;
    double victim_speed;
    bool halves;
    std::uint64_t split;
    bool delivered = true;
  };
  const Case cases[] = {
      {1'000'000, 1'000'000, false, 10'000'000},
      {0, 1'000'000, false, 13'333'333},
      {0, 1'000'000, true, 10'000'000},
      {3'000'000, 1'000'000, false, 5'000'000},
      {1'000'000, 0, false, 8192},  // a victim of no speed keeps only the floor
      // A silent victim, which never delivered, keeps nothing, whoever asks.
      {1'000'000, 0, false, 0, false},
      {0, 0, false, 0, false},
  };
  for (const Case& c : cases) {
    Scheduler s{RangeSet{}};
    s.halves = c.halves;
    const std::uint64_t victim = add_slot(s, c.victim_speed, 0, 20'000'000, true, c.delivered);
    const auto grant = s.pick_range(c.thief);
    ASSERT_TRUE(grant.has_value()) << c.thief << " " << c.victim_speed;
    EXPECT_EQ(grant->start, c.split);
    EXPECT_EQ(grant->end->load(), 20'000'000u);
    EXPECT_EQ(s.slots.at(victim).end->load(), c.split);
    EXPECT_EQ(s.steals, 1u);
    EXPECT_TRUE(s.todo.empty());
  }
}

TEST(Scheduler, StealPicksTheLongestTimeLeft) {
  Scheduler s{RangeSet{}};
  add_slot(s, 1'000'000, 0, 10'000'000);                              // 10 s left
  const auto slowest = add_slot(s, 100'000, 20'000'000, 22'000'000);  // 20 s left
  add_slot(s, 10, 30'000'000, 30'000'000 + 100'000, false);           // not counted
  const auto grant = s.pick_range(1'000'000);
  ASSERT_TRUE(grant.has_value());
  EXPECT_EQ(s.slots.at(slowest).end->load(), grant->start);

  Scheduler tie{RangeSet{}};
  add_slot(tie, 1'000'000, 0, 10'000'000);
  const auto later = add_slot(tie, 1'000'000, 20'000'000, 30'000'000);
  tie.pick_range(1'000'000);
  EXPECT_EQ(tie.slots.at(later).end->load(), 25'000'000u);
}

TEST(Scheduler, NoStealWithoutEnoughTimeLeft) {
  Scheduler s{RangeSet{}};
  add_slot(s, 1'000'000, 0, 300'000);  // 0.3 s left: under the 0.4 s horizon
  add_slot(s, 1'000'000, 1'000'000, 1'000'000 + 200'000);
  add_slot(s, 0, 5'000'000, 6'000'000, false);  // silent, not yet counted
  EXPECT_FALSE(s.pick_range(1'000'000).has_value());
  EXPECT_EQ(s.splittable_slots(), 0u);
  EXPECT_EQ(s.steals, 0u);

  // Enough time, but too few bytes to leave min_steal on both sides.
  Scheduler small{RangeSet{}};
  add_slot(small, 100'000, 0, 200'000);  // 2 s left, 200,000 < 2 x 131,072
  EXPECT_FALSE(small.pick_range(1'000'000).has_value());

  // A thief of unknown speed needs 5 x horizon = 2 s; the measured latency can raise it.
  Scheduler unknown{RangeSet{}};
  add_slot(unknown, 1'000'000, 0, 1'500'000);
  EXPECT_FALSE(unknown.pick_range(0).has_value());
  EXPECT_EQ(unknown.splittable_slots(), 0u);
  EXPECT_TRUE(unknown.pick_range(1'000'000).has_value());
  Scheduler slow_server{RangeSet{}};
  slow_server.setup_secs = 0.5;
  add_slot(slow_server, 1'000'000, 0, 2'500'000);
  EXPECT_FALSE(slow_server.pick_range(1'000'000).has_value());  // 2.5 s < 6 x 0.5 s
  EXPECT_EQ(slow_server.splittable_slots(), 0u);
  slow_server.setup_secs = 0.3;
  EXPECT_EQ(slow_server.splittable_slots(), 1u);
}

// Where a request's set-up is measured and small, a thief of known speed
// splits tails down to the quick horizon (0.1 s), or to 6 set-ups when that is
// longer; unmeasured, for a thief of unknown speed, and after a 429 the usual
// horizons hold.
TEST(Scheduler, ShortTailsAreSplitWhereASetUpIsCheap) {
  struct Case {
    double setup_secs, time_left, thief;
    bool after_429, steals;
  };
  const Case cases[] = {
      {0.0, 0.3, 1e6, false, false},     // not measured yet: 0.4 s
      {0.002, 0.3, 1e6, false, true},    // loopback
      {0.002, 0.08, 1e6, false, false},  // loopback, under 0.1 s left
      {0.03, 0.15, 1e6, false, false},   // 6 set-ups: 0.18 s
      {0.03, 0.25, 1e6, false, true},    // 6 set-ups, more left
      {0.1, 0.5, 1e6, false, false},     // 6 set-ups over the horizon: 0.6 s, as ever
      {0.002, 1.5, 0, false, false},     // unknown speed: 5 x 0.4 s
      {0.002, 0.3, 1e6, true, false},    // after a 429: 10 s
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.setup_secs << " " << c.time_left << " " << c.thief << " " << c.after_429);
    Scheduler s{RangeSet{}};
    if (c.after_429) s.after_too_many_requests();
    s.setup_secs = c.setup_secs;
    const double victim_speed = 100e6;
    add_slot(s, victim_speed, 0, static_cast<std::uint64_t>(c.time_left * victim_speed));
    EXPECT_EQ(s.pick_range(c.thief).has_value(), c.steals);
  }
}

TEST(Scheduler, RetireGivesTheRestBack) {
  Scheduler s(set_of({{0, 100}, {200, 300}}));
  const auto done = add_slot(s, 1, 50'000, 50'000);
  s.retire_slot(done);
  EXPECT_EQ(s.todo, set_of({{0, 100}, {200, 300}}));
  EXPECT_TRUE(s.slots.empty());
  const auto half = add_slot(s, 1, 100, 200);
  s.retire_slot(half);
  EXPECT_EQ(s.todo, set_of({{0, 300}}));
  s.retire_slot(half);  // gone already: nothing happens
  EXPECT_EQ(s.todo, set_of({{0, 300}}));
}

TEST(Scheduler, Extend) {
  Scheduler s(set_of({{2 * MiB, 10 * MiB}}));
  const auto a = add_slot(s, 0, 0, MiB);
  const auto b = add_slot(s, 0, MiB, 2 * MiB, false, true);
  EXPECT_FALSE(s.extend_slot(a));  // the next bytes are b's, which b's answer brings
  EXPECT_FALSE(s.extend_slot(99));
  ASSERT_TRUE(s.extend_slot(b));
  EXPECT_EQ(s.slots.at(b).end->load(), 6 * MiB);  // first_piece for an unknown speed
  EXPECT_EQ(s.todo, set_of({{6 * MiB, 10 * MiB}}));
  s.todo = set_of({{6 * MiB, 10 * MiB + MiB / 2}});
  ASSERT_TRUE(s.extend_slot(b));  // a rest under min_piece goes along
  EXPECT_EQ(s.slots.at(b).end->load(), 10 * MiB + MiB / 2);
  EXPECT_TRUE(s.todo.empty());
  EXPECT_FALSE(s.extend_slot(b));
  EXPECT_FALSE(s.slots.at(b).counted);  // extension leaves speed and flags alone
}

// An answer already flowing goes on over the slot after it while that one's
// answer is still on its way (nothing delivered, nothing claimed): a server
// slow to answer would keep it waiting for seconds. Once the next slot has
// bytes of its own, or in one stream, the flowing answer stops there.
TEST(Scheduler, AFlowingAnswerGoesOnOverASlotStillWaitingForItsAnswer) {
  using namespace std::chrono_literals;
  struct Case {
    const char* what;
    bool delivered;
    std::uint64_t claimed;
    bool one_stream;
    bool taken;
  };
  const Case cases[] = {
      {"waiting", false, MiB, false, true},
      {"delivering", true, MiB, false, false},
      {"a batch on its way", false, MiB + 1, false, false},
      {"one stream", false, MiB, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scheduler s{RangeSet{}};
    if (c.one_stream) s.make_single_stream();
    const auto flowing = add_slot(s, 1'000'000, 0, MiB);
    const auto waiting = add_slot(s, 0, MiB, 3 * MiB, false, c.delivered);
    s.slots.at(waiting).claimed = std::make_shared<std::atomic<std::uint64_t>>(c.claimed);
    s.age_slots(250ms);
    EXPECT_FALSE(s.extend_slot(flowing)) << "its answer may be a tick away";
    s.age_slots(250ms);
    EXPECT_EQ(s.extend_slot(flowing), c.taken);
    // Where answers are slow to come, at once.
    Scheduler slow{RangeSet{}};
    slow.answer_secs = Scheduler::kSlowAnswerSecs;
    if (c.one_stream) slow.make_single_stream();
    const auto flows = add_slot(slow, 1'000'000, 0, MiB);
    const auto waits = add_slot(slow, 0, MiB, 3 * MiB, false, c.delivered);
    slow.slots.at(waits).claimed = std::make_shared<std::atomic<std::uint64_t>>(c.claimed);
    EXPECT_EQ(slow.extend_slot(flows), c.taken);
    EXPECT_EQ(s.slots.at(flowing).end->load(), c.taken ? 3 * MiB : MiB);
    EXPECT_EQ(s.slots.at(waiting).end->load(), c.taken ? MiB : 3 * MiB);
    EXPECT_EQ(s.steals, 0u);
  }
}

TEST(Scheduler, After429EveryPieceIsAWholeGap) {
  for (bool tail_first : {true, false}) {
    Scheduler s(set_of({{0, 100 * MiB}, {200 * MiB, 300 * MiB}}));
    s.tail_first = tail_first;
    s.after_too_many_requests();
    EXPECT_EQ(s.min_steal, 8 * MiB);
    EXPECT_EQ(s.steal_horizon, 10.0);
    const auto first = s.pick_range(5'000'000);
    const auto second = s.pick_range(0);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->end->load() - first->start, 100 * MiB);
    EXPECT_EQ(second->end->load() - second->start, 100 * MiB);
    EXPECT_TRUE(s.todo.empty());
  }
}

TEST(Scheduler, SingleStreamIsOnePiece) {
  Scheduler s(set_of({{0, kUnknownEnd}}));
  s.make_single_stream();
  const auto grant = s.pick_range(0);
  ASSERT_TRUE(grant.has_value());
  EXPECT_EQ(grant->start, 0u);
  EXPECT_EQ(grant->end->load(), kUnknownEnd);
  EXPECT_TRUE(s.todo.empty());
  // Not even a silent stream is split: no answer could continue it.
  for (int i = 0; i < 8; ++i) s.age_slots(std::chrono::milliseconds(250));
  EXPECT_FALSE(s.pick_range(1'000'000).has_value());
}

// A slot that has delivered nothing for about 2 s is silent, also one
// counted at its connection's earlier speed (a reused connection whose
// request goes unanswered): its whole rest goes to the next asker, however
// little is left. Once a batch came, its speed stays.
// A server slow to answer every request is not one that does not answer: a
// slot waiting for its answer is judged silent only after twice the longest
// wait for an answer the job has seen, and never before about 2 s.
TEST(Scheduler, SilenceIsJudgedAgainstTheLongestWaitForAnAnswer) {
  using namespace std::chrono_literals;
  struct Case {
    double answer_secs;
    int silent_at;  // ticks of 250 ms
  };
  const Case cases[] = {{0.0, 8}, {0.4, 8}, {1.0, 8}, {3.0, 24}, {5.0, 40}, {100.0, 200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer_secs);
    Scheduler s(set_of({{0, 300'000}}));
    s.answer_secs = c.answer_secs;
    const auto waiting = s.pick_range(0).value();
    for (int i = 1; i < c.silent_at; ++i) s.age_slots(250ms);
    EXPECT_FALSE(s.slots.at(waiting.slot_id).counted);
    EXPECT_FALSE(s.pick_range(1'000'000).has_value()) << "robbed while its answer may be on its way";
    s.age_slots(250ms);
    EXPECT_TRUE(s.slots.at(waiting.slot_id).counted);
    EXPECT_TRUE(s.pick_range(1'000'000).has_value());
  }
}

// The opening answer streams from byte 0: it is given the head, which the
// pieces cut from the far end leave contiguous for it to grow over.
TEST(Scheduler, TheOpeningAnswerKeepsTheHead) {
  Scheduler s(set_of({{0, 10 * MiB}}));
  const auto head = s.pick_front().value();
  EXPECT_EQ(head.start, 0u);
  EXPECT_EQ(head.end->load(), 4 * MiB);
  const auto tail = s.pick_range(0).value();
  EXPECT_EQ(tail.start, 6 * MiB);
  EXPECT_TRUE(s.extend_slot(head.slot_id));
  EXPECT_EQ(head.end->load(), 6 * MiB);
  EXPECT_FALSE(s.pick_front().has_value());

  Scheduler resumed(set_of({{MiB, 10 * MiB}}));
  EXPECT_EQ(resumed.pick_front().value().start, MiB);
}

TEST(Scheduler, ASilentSlotGivesItsWholeRestAway) {
  using namespace std::chrono_literals;
  for (const double speed : {0.0, 5'000'000.0}) {
    SCOPED_TRACE(speed);
    Scheduler s(set_of({{0, 300'000}}));
    const auto silent = s.pick_range(speed).value();
    EXPECT_TRUE(s.todo.empty());
    for (int i = 0; i < 8; ++i) s.age_slots(250ms);
    EXPECT_EQ(s.slots.at(silent.slot_id).speed, 0.0);
    const auto thief = s.pick_range(1'000'000).value();
    EXPECT_EQ(thief.start, 0u);
    EXPECT_EQ(thief.end->load(), 300'000u);
    EXPECT_EQ(silent.end->load(), 0u);
    EXPECT_FALSE(s.settled());
    // The silent task still waits for its answer; the file is in once the
    // thief's bytes are.
    thief.position->store(300'000);
    EXPECT_TRUE(s.settled());
  }
  Scheduler s(set_of({{0, 300'000}}));
  const auto slot = s.pick_range(5'000'000).value();
  s.refresh_slot(slot.slot_id, 5'000'000);
  for (int i = 0; i < 8; ++i) s.age_slots(250ms);
  EXPECT_EQ(s.slots.at(slot.slot_id).speed, 5'000'000.0);
}

// Each steal cuts its victim's connection loose, so a range being fetched
// moves only to a connection the server has answered, from the job's first
// moment: a connection not yet answered is only promised the range, which
// stays its victim's until the thief's answer comes, and once a slot has
// turned silent it is promised nothing. A task cut loose by a steal never
// steals (it would cut the next one loose, and so on down the tail). Bytes
// nobody holds go to anyone.
TEST(Scheduler, RangesBeingFetchedMoveOnlyToConnectionsThatCanBeTrusted) {
  using namespace std::chrono_literals;
  using Asker = Scheduler::Asker;
  struct Case {
    const char* what;
    bool silence;  // the second slot turned silent first
    Asker asker;
    bool steals;    // the victim's end moves at once
    bool promised;  // a promise of the victim's tail
  };
  const Case cases[] = {
      {"answered", false, Asker::Answered, true, false},
      {"new", false, Asker::New, false, true},
      {"cut loose", false, Asker::CutLoose, false, false},
      {"answered, after a silence", true, Asker::Answered, true, false},
      {"new, after a silence", true, Asker::New, false, false},
      {"cut loose, after a silence", true, Asker::CutLoose, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scheduler s(set_of({{0, 100 * MiB}}));
    s.tail_first = false;
    s.min_piece = 50 * MiB;
    s.max_piece = 50 * MiB;
    const auto delivering = s.pick_range(1'000'000).value();
    s.refresh_slot(delivering.slot_id, 1'000'000);
    const auto quiet = s.pick_range(1'000'000).value();
    ASSERT_TRUE(s.todo.empty());
    if (c.silence) {
      for (int i = 0; i < 8; ++i) s.age_slots(250ms);
    } else {
      s.refresh_slot(quiet.slot_id, 1'000'000);
    }
    EXPECT_EQ(s.splittable_slots() > 0, !c.silence);
    const std::uint64_t ends = delivering.end->load() + quiet.end->load();
    const auto grant = s.pick_range(1'000'000, c.asker);
    EXPECT_EQ(grant.has_value(), c.steals || c.promised);
    EXPECT_EQ(delivering.end->load() + quiet.end->load() != ends, c.steals);
    if (grant) EXPECT_EQ(grant->promised_end != 0, c.promised);
    if (c.promised) {
      EXPECT_EQ(grant->end->load(), grant->start) << "holds nothing before its answer";
      EXPECT_TRUE(s.pick_range(0, c.asker).has_value()) << "the other slot";
      EXPECT_FALSE(s.pick_range(0, c.asker).has_value()) << "each slot is promised to one thief at a time";
    }

    Scheduler unheld(set_of({{0, 10 * MiB}}));
    unheld.min_piece = MiB;
    unheld.max_piece = MiB;
    if (c.silence) {
      (void)unheld.pick_range(1'000'000);
      for (int i = 0; i < 8; ++i) unheld.age_slots(250ms);
    }
    EXPECT_TRUE(unheld.pick_range(1'000'000, c.asker).has_value()) << "bytes nobody holds";
  }
}

// A promised steal is kept when the thief's answer comes, unless the victim
// has meanwhile fetched, claimed or given away the bytes from the split on,
// or gone; a thief that gives up first frees its victim for another.
TEST(Scheduler, APromisedStealIsKeptOnlyWhileTheVictimStillHoldsTheBytes) {
  using Asker = Scheduler::Asker;
  struct Case {
    const char* what;
    std::function<void(Scheduler&, const SlotGrant& victim, const SlotGrant& thief)> meanwhile;
    bool kept;
  };
  const Case cases[] = {
      {"nothing", [](Scheduler&, const SlotGrant&, const SlotGrant&) {}, true},
      {"the victim wrote past the split",
       [](Scheduler&, const SlotGrant& v, const SlotGrant& t) { v.position->store(t.start + 1); }, false},
      {"the victim claimed past the split",
       [](Scheduler&, const SlotGrant& v, const SlotGrant& t) { v.claimed->store(t.start + 1); }, false},
      {"an answered thief split below it",
       [](Scheduler&, const SlotGrant& v, const SlotGrant& t) { v.end->store(t.start - 1); }, false},
      {"the victim retired", [](Scheduler& s, const SlotGrant& v, const SlotGrant&) { s.retire_slot(v.slot_id); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scheduler s{RangeSet{}};
    const std::uint64_t id = add_slot(s, 1'000'000, 0, 20'000'000);
    s.slots.at(id).claimed = std::make_shared<std::atomic<std::uint64_t>>(0);
    const SlotGrant victim{s.slots.at(id).position, s.slots.at(id).end, id, 0, s.slots.at(id).claimed};
    const auto thief = s.pick_range(0, Asker::New).value();
    EXPECT_EQ(thief.promised_end, 20'000'000u);
    EXPECT_EQ(victim.end->load(), 20'000'000u);
    c.meanwhile(s, victim, thief);
    const std::uint64_t victim_end = victim.end->load();
    EXPECT_EQ(s.take_promised(thief.slot_id), c.kept);
    if (c.kept) {
      EXPECT_EQ(victim.end->load(), thief.start);
      EXPECT_EQ(thief.end->load(), 20'000'000u);
      EXPECT_EQ(s.steals, 1u);
    } else {
      EXPECT_EQ(thief.end->load(), thief.start) << "the thief gets nothing";
      if (s.slots.count(id) != 0) EXPECT_EQ(victim.end->load(), victim_end);
      EXPECT_EQ(s.steals, 0u);
    }
    EXPECT_FALSE(s.take_promised(thief.slot_id)) << "a promise is kept once";
  }

  Scheduler s{RangeSet{}};
  add_slot(s, 1'000'000, 0, 20'000'000);
  const auto first = s.pick_range(0, Asker::New).value();
  EXPECT_FALSE(s.pick_range(0, Asker::New).has_value());
  s.retire_slot(first.slot_id);
  EXPECT_TRUE(s.pick_range(0, Asker::New).has_value()) << "a thief that gave up frees its victim";
}

TEST(Scheduler, SilentSlotsBecomeCountedAfterTwoSeconds) {
  using namespace std::chrono_literals;
  Scheduler s(set_of({{0, 100 * MiB}}));
  const auto grant = s.pick_range(0);
  for (int i = 0; i < 7; ++i) s.age_slots(250ms);
  EXPECT_FALSE(s.slots.at(grant->slot_id).counted);
  s.age_slots(250ms);
  EXPECT_TRUE(s.slots.at(grant->slot_id).counted);
  EXPECT_EQ(s.slots.at(grant->slot_id).speed, 0.0);
  s.refresh_slot(grant->slot_id, 123.0);
  EXPECT_EQ(s.slots.at(grant->slot_id).age, 0);
  for (int i = 0; i < 300; ++i) s.age_slots(250ms);
  EXPECT_EQ(s.slots.at(grant->slot_id).age, 255);
  EXPECT_EQ(s.slots.at(grant->slot_id).speed, 123.0);  // counted already: speed kept

  // Very long and very short ticks stay within 2 to 200 ticks.
  Scheduler fast(set_of({{0, 100 * MiB}}));
  const auto g = fast.pick_range(0);
  fast.age_slots(5s);
  EXPECT_FALSE(fast.slots.at(g->slot_id).counted);
  fast.age_slots(5s);
  EXPECT_TRUE(fast.slots.at(g->slot_id).counted);
}

}  // namespace
}  // namespace kelp::engine
