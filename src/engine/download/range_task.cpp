#include "engine/download/range_task.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <memory>
#include <span>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "base/async/blocking.hpp"
#include "base/async/sleep.hpp"
#include "base/async/stall_watch.hpp"
#include "base/async/timeout.hpp"
#include "base/files.hpp"
#include "engine/download/mirror.hpp"
#include "engine/download/rate_meter.hpp"
#include "engine/download/read_limits.hpp"
#include "engine/http/body_decoder.hpp"
#include "engine/http/connect.hpp"
#include "engine/http/request.hpp"
#include "engine/http/response_headers.hpp"

namespace kelp::engine {
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Polling while no range is left: often enough to pick up a split soon, and
// a task that keeps its connection gives up after 4 s of that.
constexpr auto kIdlePoll = 50ms;
constexpr auto kIdleLimit = 4s;
// A batch goes to the disk writer at this age even when it is small, so that
// slot speeds (and so stealing) are at most this old.
constexpr auto kBatchAge = 500ms;
// A range's first batch goes at this age even when small: until a batch
// reaches the disk writer the slot counts for nothing in stealing, and a
// connection that crawls would keep its whole first piece while the others,
// done with theirs, split each other's instead.
constexpr auto kFirstBatchAge = 100ms;
// How long a task waits for the end of a body it has read to the answer's end
// before it gives the connection up rather than reuse it.
constexpr auto kTailWait = 200ms;
constexpr auto kMeterWindow = 500ms;
constexpr std::uint64_t kMinBatch = 16384;
// Room above the threshold, so that one more chunk always fits: a read under
// a speed limit never returns more than this.
constexpr std::size_t kChunk = 65536;

// Gives back the route's and the source's count of this task.
class CountGuard {
 public:
  CountGuard(std::shared_ptr<JobShared> job, std::shared_ptr<RouteCounters> route, std::uint64_t source)
      : job_(std::move(job)), route_(std::move(route)), source_(source) {}
  CountGuard(CountGuard&& other) noexcept
      : job_(std::move(other.job_)), route_(std::move(other.route_)), source_(other.source_) {}
  CountGuard& operator=(CountGuard&&) = delete;
  ~CountGuard() {
    if (!job_) return;
    route_->active.fetch_sub(1, std::memory_order_acq_rel);
    job_->sources[source_]->active.fetch_sub(1, std::memory_order_acq_rel);
  }

 private:
  std::shared_ptr<JobShared> job_;
  std::shared_ptr<RouteCounters> route_;
  std::uint64_t source_;
};

// Retires the task's slot (its unwritten rest goes back to the to-do set)
// when the range ends, and also when the task unwinds from a wait.
class SlotHold {
 public:
  SlotHold(JobShared& job, const SlotGrant& grant)
      : job_(job), id_(grant.slot_id), position_(grant.position), start_(grant.start) {}
  SlotHold(const SlotHold&) = delete;
  SlotHold& operator=(const SlotHold&) = delete;
  ~SlotHold() {
    // Dropped in the middle of one stream: no answer can continue those
    // bytes, so the whole range goes back.
    if (id_ && job_.single_stream.load(std::memory_order_acquire)) {
      position_->store(start_, std::memory_order_release);
    }
    retire();
  }
  void retire() {
    if (!id_) return;
    bool settled = false;
    {
      base::MutexLock lock(job_.job_lock);
      job_.scheduler.retire_slot(*id_);
      settled = job_.scheduler.settled();
    }
    id_.reset();
    if (settled) {
      job_.settled_hint.store(true, std::memory_order_release);
      job_.settled.notify_one();
    }
  }

 private:
  JobShared& job_;
  std::optional<std::uint64_t> id_;
  SlotCell position_;
  std::uint64_t start_;
};

// Counts a task in `counter` while it lives, also when it unwinds.
class CountedIn {
 public:
  explicit CountedIn(std::atomic<std::uint64_t>& counter) : counter_(counter) {
    counter_.fetch_add(1, std::memory_order_acq_rel);
  }
  CountedIn(const CountedIn&) = delete;
  CountedIn& operator=(const CountedIn&) = delete;
  ~CountedIn() { counter_.fetch_sub(1, std::memory_order_acq_rel); }

 private:
  std::atomic<std::uint64_t>& counter_;
};

// Where bytes on disk are compared with the server's: samples of the longest
// written range.
std::optional<Samples> samples_of(const RangeSet& written) {
  std::optional<ByteRange> longest;
  for (const ByteRange& r : written) {
    if (!longest || r.end - r.start > longest->end - longest->start) longest = r;
  }
  if (!longest || longest->end == longest->start) return std::nullopt;
  return samples_between(longest->start, longest->end);
}

Result<std::vector<std::uint8_t>, IoError> read_back(const std::filesystem::path& path, std::uint64_t offset,
                                                     std::uint64_t length) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length));
  auto got = base::read_at(path, offset, std::span<char>(reinterpret_cast<char*>(bytes.data()), bytes.size()));
  if (!got || *got != length) return IoError::other("cannot read back the part file " + path.string());
  return bytes;
}

std::uint64_t elapsed_micros(Clock::time_point from, Clock::time_point to) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(to - from).count();
  if (us < 0) return 0;
  return std::min<std::uint64_t>(static_cast<std::uint64_t>(us), (std::uint64_t{1} << 63) - 1);
}

class RangeTask {
 public:
  RangeTask(std::shared_ptr<JobShared> job, std::shared_ptr<RouteCounters> route, std::uint64_t source)
      : job_(std::move(job)),
        route_(std::move(route)),
        j_(*job_),
        src_(*j_.sources[source]),
        source_(source),
        meter_(kMeterWindow, Clock::now()),
        threshold_(std::max<std::uint64_t>(j_.config.batch_bytes, kMinBatch)),
        limits_(j_.limits, route_->route) {}

  asio::awaitable<RangeResult> run(std::optional<HandedStart> handed) {
    if (!handed) {
      const auto here = co_await asio::this_coro::executor;
      conn_ = j_.take_idle(route_->route.bind, here);
    }
    generation_ = src_.generation.load(std::memory_order_acquire);
    std::optional<Clock::time_point> idle_since;
    for (;;) {
      std::optional<SlotGrant> grant;
      std::optional<Response> answer;
      std::vector<std::uint8_t> read_ahead;
      if (handed) {
        grant = std::move(handed->grant);
        answer = std::move(handed->answer);
        conn_ = std::move(handed->connection);
        read_ahead = std::move(handed->read_ahead);
        handed.reset();
      } else {
        if (route_->active.load(std::memory_order_acquire) > route_->allowed.load(std::memory_order_acquire)) {
          co_return end(RangeOutcome::surplus());
        }
        if (src_.dead.load(std::memory_order_acquire)) co_return end(RangeOutcome::idle());
        bool may_turn_silent = false;
        {
          const double speed = meter_.rate(Clock::now());
          base::MutexLock lock(j_.job_lock);
          using Asker = Scheduler::Asker;
          const Asker asker = conn_ && conn_->answered() > 0 ? Asker::Answered
                              : cut_loose_ && !conn_         ? Asker::CutLoose
                                                             : Asker::New;
          grant = j_.scheduler.pick_range(speed, asker);
          if (!grant) may_turn_silent = j_.scheduler.may_turn_silent();
        }
        if (!grant) {
          auto now = Clock::now();
          if (!idle_since) idle_since = now;
          if (!conn_) co_return end(RangeOutcome::idle());
          // Slots are judged silent by the job's ticks, which run late on a
          // loaded machine: a connection that answers is kept until then, or
          // the silent slot's rest would go to a new connection that may not
          // be answered either.
          if (now - *idle_since > kIdleLimit && !may_turn_silent) co_return end(RangeOutcome::idle());
          co_await base::sleep_for(kIdlePoll);
          continue;
        }
        idle_since.reset();
      }
      const bool was_handed = answer.has_value();
      SlotHold hold(j_, *grant);
      auto failure = co_await fetch(*grant, std::move(answer), was_handed, std::move(read_ahead));
      if (failure && j_.single_stream.load(std::memory_order_acquire)) {
        // One stream cannot resume in the middle: start the file again.
        auto cut = co_await j_.disk.truncate();
        (void)cut;
        grant->position->store(grant->start, std::memory_order_release);
      }
      hold.retire();
      if (failure) {
        if (ranges_ignored_) co_return end(RangeOutcome::ranges_ignored());
        co_return end(RangeOutcome::failed(std::move(*failure)));
      }
      if (!retain_) {
        cut_loose_ = conn_.has_value();
        conn_.reset();
      }
    }
  }

 private:
  RangeResult end(RangeOutcome outcome) { return RangeResult{std::move(outcome), source_, generation_}; }

  // Steps of one range from the request to the last batch; the failure, if any.
  asio::awaitable<std::optional<EngineError>> fetch(const SlotGrant& grant, std::optional<Response> answer, bool handed,
                                                    std::vector<std::uint8_t> read_ahead) {
    retain_ = false;
    ranges_ignored_ = false;
    generation_ = src_.generation.load(std::memory_order_acquire);
    const base::Url link = src_.link();
    const std::uint64_t asked = grant.start;
    const bool single = j_.single_stream.load(std::memory_order_acquire);
    if (!answer) {
      if (single) {
        // The answer starts at byte 0 whatever an earlier stream of this job
        // wrote before it was cut off; those bytes go first.
        auto cut = co_await j_.disk.truncate();
        if (!cut) co_return EngineError::disk(cut.error());
      }
      std::optional<RangeRequest> range;
      if (!single) {
        range.emplace();
        range->start = asked;
        range->end = (grant.promised_end != 0 ? grant.promised_end : grant.end->load(std::memory_order_acquire)) - 1;
        if (src_.etag && src_.etag_state() == EtagState::Stable) {
          range->if_range = src_.etag;
        } else if (src_.last_modified) {
          range->if_range = src_.last_modified;
        }
      }
      const bool held = conn_.has_value();
      const auto sent_at = Clock::now();
      auto sent = co_await send(conn_, route_->route.bind, link, j_.request_options, range);
      if (!sent) co_return sent.error();
      const std::uint64_t waited = elapsed_micros(sent_at, Clock::now());
      if (held) j_.note_latency(waited);
      j_.note_answer_wait(waited);
      meter_.restart(Clock::now());
      answer = std::move(sent->response);
    }
    auto checked = check_answer(*answer, asked, j_.size, single, src_, handed);
    while (checked && checked->tag == TagCheck::Pending) {
      co_await base::sleep_until(Clock::now() + kIdlePoll);
      checked = check_answer(*answer, asked, j_.size, single, src_, handed);
    }
    if (!checked) {
      const auto status = answer->status;
      ranges_ignored_ = !single && status >= 200 && status <= 299 && status != 206 &&
                        !checked.error().is(EngineError::Kind::FileChanged);
      co_return checked.error();
    }
    if (checked->tag == TagCheck::Due) {
      if (auto moved = co_await judge_moved_tag(link)) co_return moved;
    }
    if (grant.promised_end != 0) {
      base::MutexLock lock(j_.job_lock);
      // Nothing of the promise left to take: the answer is not wanted.
      if (!j_.scheduler.take_promised(grant.slot_id)) co_return std::nullopt;
    }
    const std::uint64_t answer_end = checked->end;
    limits_.leave_by(conn_->local());
    if (!route_->route.bind) route_->left_by(limits_.adapter());

    const std::size_t capacity = static_cast<std::size_t>(threshold_) + kChunk;
    Body body{grant, answer_end, capacity, Batch(), asked, asked};
    body.last_handoff = Clock::now();
    body.read_ahead = read_ahead;
    if (!checked->codings.empty()) {
      auto decoder = BodyDecoder::make(checked->codings);
      if (!decoder) co_return decoder.error();
      body.decoder.emplace(std::move(*decoder));
    } else if (checked->gzip_label) {
      body.label.emplace();
    }
    // One watch for every read of the body: no single read may wait longer
    // than the read time-out.
    base::StallWatch watch(j_.config.read_timeout);
    std::optional<CountedIn> reading(std::in_place, j_.reading);
    std::optional<std::optional<EngineError>> run = co_await watch.run(read_body(body, watch));
    reading.reset();
    std::optional<EngineError> failure = run ? *run : EngineError::timeout("data");
    const std::uint64_t received = body.received;

    auto last = co_await write_batch(grant, body.batch, body.batch_offset, meter_.rate(Clock::now()));
    if (failure) co_return failure;
    if (last) co_return last;

    if (single && !j_.size) {
      // The stream ended where the file ends: that is its size.
      j_.learned_size.store(received, std::memory_order_release);
      grant.end->store(received, std::memory_order_release);
      co_return std::nullopt;
    }
    if (received < body.limit()) {
      co_return EngineError::network(IoError::other("connection closed before the range was complete"));
    }
    if (received >= answer_end) {
      if (body.ended) {
        retain_ = true;
      } else {
        auto tail = co_await base::with_timeout(kTailWait, conn_->read_body(tail_probe_));
        retain_ = tail && *tail && **tail == 0;
      }
    }
    co_return std::nullopt;
  }

  // The source's tag moved before any answer had shown it stable: a server
  // that tags each answer anew, or a file that changed on it. Bytes already on
  // disk tell which, against the server's at the same places. Meanwhile the
  // other tasks with a moved tag wait, so that what is on disk is of the
  // version the download started with. The failure, if the file changed or
  // the comparison could not be made.
  asio::awaitable<std::optional<EngineError>> judge_moved_tag(const base::Url& link) {
    // Undecided, also when this task is dropped meanwhile: the next answer
    // with a moved tag asks again.
    struct Settle {
      Source& source;
      EtagState state = EtagState::Unknown;
      ~Settle() { source.set_etag_state(state); }
    } settle{src_};

    auto written = co_await written_to_compare();
    if (!written) co_return EngineError::disk(written.error());
    const std::optional<Samples> samples = samples_of(*written);
    if (samples) {
      const std::filesystem::path& path = j_.part_path;
      const std::uint64_t length = samples->length;
      for (const std::uint64_t offset : samples->offsets) {
        auto ours = co_await base::run_blocking([&path, offset, length] { return read_back(path, offset, length); });
        if (!ours) co_return EngineError::disk(ours.error());
        auto theirs = co_await sample_range(route_->route.bind, link, j_.request_options, offset, length);
        if (!theirs) co_return theirs.error();
        if (*theirs != *ours) {
          // From now on the first tag is the file's: every other one is a change.
          settle.state = EtagState::Stable;
          co_return EngineError::file_changed();
        }
      }
    }
    settle.state = EtagState::Unstable;
    co_return std::nullopt;
  }

  // The ranges on disk once answers accepted before are in: the opening
  // answer is often the only one of the first version, and it may have handed
  // nothing over yet.
  asio::awaitable<Result<RangeSet, IoError>> written_to_compare() {
    const auto give_up = Clock::now() + j_.config.read_timeout;
    while (j_.disk.written_ranges().empty() && j_.reading.load(std::memory_order_acquire) > 0 &&
           Clock::now() < give_up) {
      co_await base::sleep_until(Clock::now() + kIdlePoll);
    }
    co_return co_await j_.disk.flush();
  }

  // The body of one answer on its way to the disk, and how its bytes become
  // the file's: as they are (read straight into the batch), through the
  // decoder of its codings, or, under a lone gzip label, held in the scratch
  // buffer until its first bytes tell which of the two.
  struct Body {
    const SlotGrant& grant;
    std::uint64_t answer_end;
    std::size_t capacity;
    Batch batch;
    std::uint64_t received;      // the next byte of the file the body brings
    std::uint64_t batch_offset;  // where the batch starts in the file
    bool ended = false;          // the server ended the body
    // Bytes the connection brought past the limit were dropped: its stream
    // is ahead of `received`, so the range may not be extended any more.
    bool cut = false;
    Clock::time_point last_handoff{};
    // The body's first bytes, read before the task had the answer.
    std::span<const std::uint8_t> read_ahead{};
    std::optional<BodyDecoder> decoder{};
    std::optional<GzipLabelCheck> label{};
    std::size_t held = 0;     // bytes in the scratch buffer while the label is judged
    std::uint64_t coded = 0;  // coded bytes the decoder was given

    // Where this body's bytes stop counting now: the answer's end, or the
    // slot's, which another task's steal may move down.
    std::uint64_t limit() const { return std::min(answer_end, grant.end->load(std::memory_order_acquire)); }
    // The body's bytes are the file's as they come.
    bool as_they_are() const { return !decoder && !label; }
    std::size_t take_read_ahead(std::span<std::uint8_t> room) {
      const std::size_t n = std::min(room.size(), read_ahead.size());
      std::copy_n(read_ahead.begin(), n, room.begin());
      read_ahead = read_ahead.subspan(n);
      return n;
    }
  };

  // The batches of every download draw on one budget: a disk that falls
  // behind holds the reads back here, as a limiter does, instead of filling
  // memory. While the budget is short, its bytes go to the download that
  // holds the fewest: a writer that has just written its queue out is
  // refilled before one that has a queue's worth waiting, so every disk is
  // kept busy on little memory.
  asio::awaitable<Batch> next_batch(std::size_t capacity) {
    auto lease = co_await limits_.lease(capacity);
    co_return j_.disk.take_batch(capacity, std::move(lease));
  }

  // Reads the body into batches and hands them to the disk writer until the
  // slot's range (extended while it may be) is in or the body ends; the
  // failure, if any. The batch not yet handed over stays in `b`. Every body
  // is read here, whatever its bytes are: the limiters and the route count
  // the bytes on the wire, the file's position the file's bytes.
  asio::awaitable<std::optional<EngineError>> read_body(Body& b, base::StallWatch& watch) {
    if (!b.as_they_are() && !coded_) coded_ = std::make_unique_for_overwrite<std::array<std::uint8_t, kChunk>>();
    for (;;) {
      std::span<std::uint8_t> room;
      if (b.as_they_are()) {
        if (b.received >= b.limit()) {
          // Once a chunk's tail was dropped the stream is ahead of `received`:
          // the connection can never go on at this offset, so the range ends
          // here (and the connection goes, the answer being unfinished).
          if (!b.cut && b.received < b.answer_end && b.received == b.grant.end->load(std::memory_order_acquire) &&
              extend(b)) {
            continue;
          }
          co_return std::nullopt;
        }
        // Read straight into the batch: the bytes are copied once, from the
        // socket, on their way to the disk.
        if (b.batch.capacity() == 0) b.batch = co_await next_batch(b.capacity);
        room = b.batch.spare().first(std::min(b.batch.spare().size(), read_size()));
      } else {
        room = std::span(*coded_).subspan(b.held);
      }
      std::size_t got = 0;
      if (!b.read_ahead.empty()) {
        got = b.take_read_ahead(room);
      } else {
        watch.begin();
        auto read = co_await conn_->read_body(room);
        watch.end();
        if (!read) co_return read.error();
        got = *read;
      }
      if (got == 0) {
        b.ended = true;
        co_return co_await body_ended(b);
      }
      if (b.as_they_are()) {
        const std::uint64_t n = clip(b, got);
        if (n == 0) continue;
        // As RateLimiter::acquire, without a coroutine per read when no wait is due.
        if (auto until = limits_.reserve(n, Clock::now())) co_await base::sleep_until(*until);
        count(n);
        if (take(b, n)) {
          if (auto failed = co_await hand_off(b)) co_return failed;
        }
        continue;
      }
      if (auto until = limits_.reserve(got, Clock::now())) co_await base::sleep_until(*until);
      count(got);
      if (b.label) {
        b.held += got;
        if (auto failed = co_await settle_label(b, b.label->feed(room.first(got)))) co_return failed;
        continue;
      }
      b.coded += got;
      if (auto failed = co_await decode(b, room.first(got))) co_return failed;
    }
  }

  bool extend(const Body& b) {
    base::MutexLock lock(j_.job_lock);
    return j_.scheduler.extend_slot(b.grant.slot_id);
  }

  // How many of `got` bytes of the file, just read in after the batch's
  // bytes, count: those up to the limit, which may be extended over them.
  std::uint64_t clip(Body& b, std::size_t got) {
    std::uint64_t limit = b.limit();
    while (b.received + got > limit && limit < b.answer_end && limit == b.grant.end->load(std::memory_order_acquire)) {
      if (!extend(b)) break;
      limit = b.limit();
    }
    const std::uint64_t n = limit > b.received ? std::min<std::uint64_t>(got, limit - b.received) : 0;
    if (n < got) b.cut = true;  // the bytes past the limit are dropped
    return n;
  }

  void count(std::uint64_t n) {
    route_->bytes.fetch_add(n, std::memory_order_relaxed);
    meter_.add(n);
  }

  // `n` bytes of the file are in the batch after its own: they count. True
  // when the batch is full enough or old enough to go to the disk writer.
  bool take(Body& b, std::uint64_t n) {
    b.received += n;
    b.batch.commit(static_cast<std::size_t>(n));
    const auto now = Clock::now();
    const auto age = b.batch_offset == b.grant.start ? kFirstBatchAge : kBatchAge;
    if (b.batch.size() < threshold_ && now - b.last_handoff < age) return false;
    b.last_handoff = now;
    return true;
  }

  asio::awaitable<std::optional<EngineError>> hand_off(Body& b) {
    return write_batch(b.grant, b.batch, b.batch_offset, meter_.rate(b.last_handoff));
  }

  asio::awaitable<std::optional<EngineError>> decode(Body& b, std::span<const std::uint8_t> coded) {
    b.decoder->feed(coded);
    for (;;) {
      if (b.batch.capacity() == 0) b.batch = co_await next_batch(b.capacity);
      auto made = b.decoder->decode(b.batch.spare());
      if (!made) co_return made.error();
      if (*made == 0) co_return std::nullopt;
      // A file of known size that decodes longer is another file.
      if (b.received + *made > b.limit()) co_return EngineError::file_changed();
      if (take(b, *made)) {
        if (auto failed = co_await hand_off(b)) co_return failed;
      }
    }
  }

  // Once the held bytes tell what the gzip label stands for, they go on as
  // the file's or through one gzip layer, and so does the rest of the body.
  asio::awaitable<std::optional<EngineError>> settle_label(Body& b, GzipLabel label) {
    if (label == GzipLabel::Undecided) {
      if (b.held < coded_->size()) co_return std::nullopt;
      label = GzipLabel::Stored;  // as the probe judges a body this long
    }
    b.label.reset();
    std::span<const std::uint8_t> held = std::span(*coded_).first(b.held);
    b.held = 0;
    if (label == GzipLabel::CodedAgain) {
      static const std::string kGzip = "gzip";
      auto layer = BodyDecoder::make(std::span(&kGzip, 1));
      b.decoder.emplace(std::move(*layer));
      b.coded += held.size();
      co_return co_await decode(b, held);
    }
    while (!held.empty() && b.received < b.limit()) {
      if (b.batch.capacity() == 0) b.batch = co_await next_batch(b.capacity);
      const std::size_t copied = std::min(held.size(), b.batch.spare().size());
      std::copy_n(held.begin(), copied, b.batch.spare().begin());
      held = held.subspan(copied);
      const std::uint64_t n = clip(b, copied);
      if (n == 0) break;
      if (take(b, n)) {
        if (auto failed = co_await hand_off(b)) co_return failed;
      }
    }
    co_return std::nullopt;
  }

  asio::awaitable<std::optional<EngineError>> body_ended(Body& b) {
    if (b.label) {
      if (auto failed = co_await settle_label(b, b.label->ended())) co_return failed;
    }
    // No coded byte at all is an empty file, whatever its label: an empty
    // object stored with a coding's metadata.
    if (b.decoder && !b.decoder->finished() && b.coded > 0) {
      co_return EngineError::network(IoError::other("connection closed before the coded body was complete"));
    }
    co_return std::nullopt;
  }

  // The most one read may take. Unlimited, a read takes what the socket holds
  // up to the batch's free room, so a fast stream costs one system call and
  // one completion per batch or so instead of one per 64 KiB. Under a limit a
  // read stays small: each one is paced as a whole, and a big one would turn
  // the limit's even flow into bursts.
  std::size_t read_size() const { return limits_.rate() != 0 ? kChunk : std::numeric_limits<std::size_t>::max(); }

  // Hands the batch (cut at the slot's current end) to the disk writer and
  // refreshes the slot's speed; the failure when the writer has stopped.
  asio::awaitable<std::optional<EngineError>> write_batch(const SlotGrant& grant, Batch& batch,
                                                          std::uint64_t& batch_offset, double rate) {
    std::uint64_t room = 0;
    {
      // The end is read and the batch claimed in one step against steals,
      // which split above the claim: a steal while the batch waits for room
      // in the writer's queue would otherwise split inside it, and the thief
      // would fetch those bytes again.
      base::MutexLock lock(j_.job_lock);
      const std::uint64_t end = grant.end->load(std::memory_order_acquire);
      room = end > batch_offset ? end - batch_offset : 0;
      grant.claimed->store(batch_offset + std::min<std::uint64_t>(batch.size(), room), std::memory_order_release);
    }
    if (j_.before_handoff) j_.before_handoff(grant.slot_id);
    if (batch.size() > room) {
      // A steal took these bytes while they waited here: the thief fetches
      // and counts them again, so they leave the route's count and the
      // limiters' debt.
      const std::uint64_t dropped = batch.size() - room;
      batch.shrink_to(static_cast<std::size_t>(room));
      route_->bytes.fetch_sub(dropped, std::memory_order_relaxed);
      limits_.refund(dropped, Clock::now());
    }
    if (!batch.empty()) {
      const std::uint64_t sent = batch.size();
      auto queued = co_await j_.disk.write(batch_offset, std::move(batch));
      batch = Batch();
      if (!queued) co_return EngineError::disk(j_.disk.error());
      batch_offset += sent;
      grant.position->store(batch_offset, std::memory_order_release);
    }
    base::MutexLock lock(j_.job_lock);
    j_.scheduler.refresh_slot(grant.slot_id, rate);
    co_return std::nullopt;
  }

  std::shared_ptr<JobShared> job_;
  std::shared_ptr<RouteCounters> route_;
  JobShared& j_;
  Source& src_;
  std::uint64_t source_;
  RateMeter meter_;
  std::uint64_t threshold_;
  // The route's limits after the download's, for every read of the task.
  ReadLimits limits_;
  std::optional<Connection> conn_;
  std::uint64_t generation_ = 0;
  bool retain_ = false;
  // The last range ended before its answer did, so its connection went.
  bool cut_loose_ = false;
  // The last failure was a whole file sent for a ranged request.
  bool ranges_ignored_ = false;
  // Where the end of a body is looked for once the range is complete: any
  // byte there means the answer runs on, and the connection is not kept.
  std::array<std::uint8_t, 64> tail_probe_;
  // Where coded bytes wait to be decoded (plain body bytes are read straight
  // into the pooled batch), made by the first coded body: hundreds of tasks
  // of plain downloads would otherwise hold 64 KiB each that they never use.
  std::unique_ptr<std::array<std::uint8_t, kChunk>> coded_;
};

// The guard is a parameter, so it is part of the coroutine frame from its
// creation: a task destroyed before it first ran still gives its counts back.
asio::awaitable<RangeResult> run_task(CountGuard guard, std::optional<HandedStart> handed,
                                      std::shared_ptr<JobShared> job, std::shared_ptr<RouteCounters> route,
                                      std::uint64_t source) {
  (void)guard;
  auto task = std::make_unique<RangeTask>(std::move(job), std::move(route), source);
  co_return co_await task->run(std::move(handed));
}

}  // namespace

namespace {

// A 206 of every byte of its entity: as whole an answer as a 200. A server
// that codes what it sends may answer so, its range over the coded bytes.
bool whole_from_zero(const HeaderFields& fields) {
  const auto range = content_range(fields);
  return range && range->start == 0 && range->total && range->end + 1 == *range->total;
}

// Whether a whole file sent for a ranged request still carries the validator
// that the request's If-Range named: the server ignored the range, the file is
// the same.
bool range_ignored(const Response& answer, const Source& source) {
  if (source.etag && source.etag_state() == EtagState::Stable) {
    auto tag = entity_tag(answer.headers);
    return tag && *tag == *source.etag;
  }
  if (source.last_modified) {
    auto modified = header_text(answer.headers, "last-modified");
    return modified && *modified == *source.last_modified;
  }
  return true;
}

}  // namespace

Result<AnswerCheck, EngineError> check_answer(const Response& answer, std::uint64_t asked,
                                              std::optional<std::uint64_t> size, bool single_stream, Source& source,
                                              bool handed) {
  const auto status = answer.status;
  const auto& fields = answer.headers;
  if (status < 200 || status > 299) return status_error(status, fields);
  if (single_stream) {
    if (status != 200 && !whole_from_zero(fields)) {
      return EngineError::unexpected(fmt::format("expected 200, got {}", status));
    }
    auto codings = codings_to_undo(fields, source.origin_link, source.link());
    if (!codings) return codings.error();
    if (!codings->empty()) {
      // The length is the coded body's, not the file's.
      return AnswerCheck{.end = kUnknownEnd, .tag = TagCheck::None, .codings = std::move(*codings)};
    }
    auto length = content_length(fields);
    if (length && size && *length != *size) return EngineError::file_changed();
    return AnswerCheck{.end = kUnknownEnd,
                       .tag = TagCheck::None,
                       .gzip_label = gzip_label_alone(fields, source.origin_link, source.link())};
  }
  if (status == 206) {
    auto range = content_range(fields);
    if (!range) return EngineError::unexpected("206 without Content-Range");
    if (range->end < range->start || range->start != asked) {
      return EngineError::unexpected(
          fmt::format("asked for byte {}, server sent {}-{}", asked, range->start, range->end));
    }
    if (auto fault = range_answer_fault(fields, *range, source.origin_link, source.link())) {
      return EngineError::unexpected(std::move(*fault));
    }
    if (range->total && size && *range->total != *size) return EngineError::file_changed();
    // Before the tag, which may leave the source's state to this task.
    if (auto modified = header_text(fields, "last-modified")) {
      if (source.last_modified && *modified != *source.last_modified) return EngineError::file_changed();
    }
    TagCheck tag_check = TagCheck::None;
    if (source.etag && !handed) {
      if (auto tag = entity_tag(fields)) {
        const bool same = *tag == *source.etag;
        switch (source.etag_state()) {
          case EtagState::Unknown:
            if (same) {
              source.set_etag_state(EtagState::Stable);
            } else if (source.move_etag_state(EtagState::Unknown, EtagState::Checking)) {
              tag_check = TagCheck::Due;
            } else {
              tag_check = TagCheck::Pending;  // another task moved it first
            }
            break;
          case EtagState::Checking:
            if (!same) tag_check = TagCheck::Pending;
            break;
          case EtagState::Stable:
            if (!same) return EngineError::file_changed();
            break;
          case EtagState::Unstable:
            break;
        }
      }
    }
    return AnswerCheck{range->end + 1, tag_check};
  }
  // The whole file came back: either the If-Range validator no longer
  // matched, or the server ignored the range.
  if (!range_ignored(answer, source)) return EngineError::file_changed();
  return EngineError::unexpected("server ignored the range request");
}

asio::awaitable<RangeResult> fetch_range(std::optional<HandedStart> handed, std::shared_ptr<JobShared> job,
                                         std::shared_ptr<RouteCounters> route, std::uint64_t source) {
  CountGuard guard(job, route, source);
  return run_task(std::move(guard), std::move(handed), std::move(job), std::move(route), source);
}

asio::awaitable<Result<Connection, EngineError>> open_connection(std::optional<net::BindTarget> bind, Endpoint endpoint,
                                                                 RequestOptions options) {
  co_return co_await connect(endpoint, bind, options);
}

}  // namespace kelp::engine
