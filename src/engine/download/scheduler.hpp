#pragma once
// Scheduler: decides which bytes each connection of one download fetches next.
// It owns the to-do set (bytes no connection has been given) and the slots
// (ranges in flight). A connection asks for a piece sized to a few seconds of
// its own speed; when nothing is left to hand out, the slot that would take
// longest to finish is split and its tail goes to the asker.
//
// Threading: one Scheduler per job, kept behind the job lock; every member
// function and every field access happens with that lock held by the caller.
// The scheduler never locks or waits itself. The only state touched without
// the lock are a slot's two cells: `position` is written by the owning range
// task alone, `end` is read by it (and written by it only in single-stream
// mode); both are atomics for that reason.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "engine/core/range_set.hpp"

namespace kelp::engine {

// The end of bytes whose length nobody told (2^62 - 1): the to-do range of a
// download of unknown size is [0, kUnknownEnd), and an answer of unknown
// length is read until its slot's end.
inline constexpr std::uint64_t kUnknownEnd = (std::uint64_t{1} << 62) - 1;

// A byte offset shared between the scheduler and one range task.
using SlotCell = std::shared_ptr<std::atomic<std::uint64_t>>;

struct Slot {
  double speed = 0.0;  // the owning connection's bytes per second; 0 = unknown
  SlotCell position;   // handed to the disk writer up to here (exclusive)
  SlotCell end;        // exclusive end; a split lowers it, an extension raises it
  // Cut for the disk writer up to here (exclusive), the last batch perhaps
  // still waiting for room in its queue: a split never falls below it. Null
  // counts as `position`.
  SlotCell claimed;
  std::uint8_t age = 0;  // ticks since the speed was last refreshed, saturating
  bool counted = false;  // takes part in speed sums and stealing
  // A batch of the slot has reached the disk writer. A slot that goes without
  // one for about 2 s is silent: its request went unanswered, or its answer
  // brings nothing, and nothing of its range is on its way.
  bool delivered = false;
  // A steal for an asker not yet answered is only promised: the victim keeps
  // the bytes (and its connection) until the thief's answer comes. On the
  // thief's slot, which holds nothing until then: the victim and the end
  // asked for; on the victim: the thief.
  std::optional<std::uint64_t> victim;
  std::uint64_t promised_end = 0;
  std::optional<std::uint64_t> promised_to;
  // Asked for over a connection the server has answered: its answer is as
  // good as on its way, and a slot that took its range over would cost that
  // connection (the answer would come unwanted).
  bool answered = false;

  std::uint64_t remaining() const;
  // Seconds until the slot is done at its speed (at least 1 B/s).
  double time_left() const;
};

// What a range task holds for the range it was given.
struct SlotGrant {
  SlotCell position;
  SlotCell end;
  std::uint64_t slot_id;
  std::uint64_t start;
  SlotCell claimed;  // set under the job lock, in one step with reading `end`
  // A promised steal: the range to ask for ends here (exclusive), and the
  // slot holds nothing until `take_promised` hands it the bytes. 0: none.
  std::uint64_t promised_end = 0;
};

class Scheduler {
 public:
  static constexpr std::uint64_t kUnbounded = ~std::uint64_t{0};
  // An answer this long in coming costs more than an answer already flowing
  // is worth stopping for.
  static constexpr double kSlowAnswerSecs = 1.0;

  // The settings start at the job configuration's defaults; the job overwrites
  // them from its JobConfig before the first pick.
  explicit Scheduler(RangeSet todo) : todo(std::move(todo)) {}

  // Bytes a piece for a connection of `speed` should have; `extending` when the
  // piece grows a running slot (its own speed is then already in the sum).
  std::uint64_t piece_size(double speed, bool extending) const;
  // Who asks for a range. Each steal cuts its victim's connection loose (the
  // rest of its answer is no longer wanted), so a steal on a connection not
  // yet answered would trade one that answers for one that may not: a server
  // at its connection limit never answers it, and once every answered
  // connection is traded so, the download never ends.
  enum class Asker {
    Answered,  // on a connection the server has answered
    New,       // on a connection yet to be answered, or yet to be opened
    CutLoose,  // given up its connection to a steal: a steal of its own would
               // cut the next one loose, and so on down the tail
  };
  // A new range for a connection of `speed` (0 = unknown), cut from the to-do
  // set or stolen from the slowest-to-finish slot; nothing when neither
  // works. For a new asker a steal is only promised (the grant's
  // `promised_end`), and none is made once a slot has turned silent: the
  // server is then taken to answer no more connections than it has. A
  // cut-loose asker takes only bytes nobody holds.
  std::optional<SlotGrant> pick_range(double speed, Asker asker = Asker::Answered);
  // The promised thief's answer came: the victim's bytes from the split on
  // move to it, unless the victim has gone, or has fetched or given away
  // those bytes meanwhile. False when the thief gets nothing.
  bool take_promised(std::uint64_t id);
  // The piece at the start of the to-do set's first gap, for an answer that
  // streams from there (the opening answer, from byte 0); nothing when the
  // to-do set is empty.
  std::optional<SlotGrant> pick_front();
  // Slots a thief of unknown speed on a connection not yet answered (a new
  // one) could split now: none once a slot has turned silent.
  std::uint64_t splittable_slots() const;
  // Grows the slot over the unassigned bytes right after its end, or else
  // over the whole range of the slot that starts there when that one has
  // delivered nothing, claimed nothing and waits on a connection not yet
  // answered (for two ticks or more, unless the job's answers are slow,
  // kSlowAnswerSecs): an answer already flowing goes on
  // rather than stop for one still on its way, which a server slow to answer
  // keeps waiting for seconds. The emptied slot's task finds its answer
  // unwanted.
  bool extend_slot(std::uint64_t id);
  // Removes the slot and gives its unwritten rest back to the to-do set.
  void retire_slot(std::uint64_t id);
  // A batch of the slot's task reached the disk writer at `speed`.
  void refresh_slot(std::uint64_t id, double speed);
  // One job tick: ages every slot; a slot that has delivered nothing for
  // silent_after() (at least 2, at most 200 ticks) is counted with speed 0,
  // and a split then gives its whole rest to the asker, as a slow tail's is
  // taken.
  void age_slots(std::chrono::steady_clock::duration tick);
  // How long a slot may go without a batch before it counts as silent:
  // about 2 s, or twice the longest wait for an answer the job has seen, so
  // that a server slow to answer every request is not taken for one that
  // does not answer.
  double silent_after() const;
  // Every byte of the file has been handed to the disk writer: nothing to do
  // and no slot with bytes left. A slot emptied by a split may still belong
  // to a task that waits for an answer it no longer needs.
  bool settled() const;
  // Some slot with bytes left has delivered nothing and is not yet judged
  // silent: a connection without work waits for that judgement before it
  // goes, since the slot may soon be its to take.
  bool may_turn_silent() const;
  // The server answered 429: ask for fewer, longer ranges from now on.
  void after_too_many_requests();
  // One stream that cannot resume: one piece for everything, never split.
  void make_single_stream();

  RangeSet todo;
  std::uint64_t min_piece = 1 << 20;
  std::uint64_t max_piece = 1 << 30;
  std::uint64_t first_piece = 4 << 20;
  double piece_secs = 8.0;
  std::uint64_t min_steal = 128 << 10;
  double steal_horizon = 0.4;
  // The horizon for a thief of known speed where a request's set-up is
  // measured and small: a split then costs little more than one request, so
  // even short tails are halved and the last pieces end together.
  double quick_horizon = 0.1;
  bool tail_first = true;
  std::map<std::uint64_t, Slot> slots;
  std::uint64_t next_id = 1;
  std::uint64_t steals = 0;
  double setup_secs = 0.0;  // measured request latency, at most 5
  // The longest a request of the job has waited for its answer (connection
  // set-up included), in seconds; 0 until measured.
  double answer_secs = 0.0;
  bool halves = false;
  bool seen_silent = false;  // a slot of this job has turned silent

 private:
  // Time-left threshold for a steal by a thief of `speed`.
  double steal_threshold(double speed) const;
  struct Candidate {
    std::uint64_t position = 0;
    std::uint64_t remaining = 0;
    std::uint64_t floor = 0;
    double time_left = 0.0;
    bool eligible = false;
  };
  // How `slot` stands as a steal victim against `threshold`.
  Candidate candidate(const Slot& slot, double threshold) const;
  SlotGrant add_slot(double speed, std::uint64_t start, std::uint64_t end);
  SlotGrant cut_front(double speed, std::uint64_t piece);
  bool take_over_waiting(Slot& slot);
  std::optional<SlotGrant> pick_for(double speed, Asker asker);
  bool one_stream_ = false;
};

}  // namespace kelp::engine
