#include "engine/storage/disk_writer.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>

#include <pthread.h>

#include <fmt/format.h>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "base/async/bounded_queue.hpp"
#include "base/async/sleep.hpp"
#include "base/memory/free_memory.hpp"

namespace kelp::engine {

// ---- part file -------------------------------------------------------------

Result<PartFile, IoError> open_part(const std::filesystem::path& path, std::optional<std::uint64_t> size,
                                    bool truncate) {
  auto file = PartFile::open(path, truncate);
  if (!file || !size) return file;
  auto length = file->length();
  if (!length) return length.error();
  // A resumed part file of the right length is left exactly as it is.
  if (*length != *size) {
    if (auto r = file->set_length(*size); !r) return r.error();
  }
  return file;
}

// ---- pooled batches ---------------------------------------------------------

Batch::Batch(Batch&& other) noexcept
    : storage_(std::exchange(other.storage_, {})),
      capacity_(std::exchange(other.capacity_, 0)),
      size_(std::exchange(other.size_, 0)),
      pool_(std::move(other.pool_)),
      lease_(std::move(other.lease_)) {}

Batch& Batch::operator=(Batch&& other) noexcept {
  if (this != &other) {
    give_back();
    storage_ = std::exchange(other.storage_, {});
    capacity_ = std::exchange(other.capacity_, 0);
    size_ = std::exchange(other.size_, 0);
    pool_ = std::move(other.pool_);
    lease_ = std::move(other.lease_);
  }
  return *this;
}

Batch::~Batch() { give_back(); }

void Batch::give_back() {
  if (!storage_.bytes) return;
  if (auto pool = pool_.lock()) pool->put(std::exchange(storage_, {}));
  storage_ = {};
  capacity_ = 0;
  size_ = 0;
  // After the storage: the task this wakes takes the slice just put back.
  lease_.release();
}

std::size_t Batch::append(const void* data, std::size_t n) {
  const std::size_t take = std::min(n, capacity_ - size_);
  if (take > 0) std::memcpy(storage_.bytes.get() + size_, data, take);
  size_ += take;
  return take;
}

void Batch::shrink_to(std::size_t size) { size_ = std::min(size, size_); }

std::shared_ptr<BatchPool> BatchPool::create(std::size_t max_free) {
  return std::shared_ptr<BatchPool>(new BatchPool(max_free));
}

std::shared_ptr<BatchPool> BatchPool::process() {
  // Never freed: a batch may come back while the process exits. It keeps
  // every free slice: a slice let go while others of its region are held
  // leaves the region mapped, and the next take would map another. Kept, they
  // are never more than the downloads held at once, since a region is mapped
  // only when none is free.
  static auto* pool = [] {
    auto* p = new std::shared_ptr<BatchPool>(create(std::numeric_limits<std::size_t>::max()));
    base::trim_when_quiet((*p)->slices_);
    return p;
  }();
  return *pool;
}

Batch BatchPool::take(std::size_t capacity, base::ByteBudget::Lease lease) {
  return Batch(slices_.take(capacity), weak_from_this(), std::move(lease));
}

std::size_t BatchPool::free_count() const { return slices_.free_count(); }

// ---- the writer -------------------------------------------------------------

namespace detail {

// What the thread and the handles share. The thread keeps it alive after the
// last handle is gone.
struct DiskState {
  base::BoundedQueue<DiskCommand> queue{DiskWriter::kQueueCapacity};
  std::shared_ptr<BatchPool> pool;

  mutable std::mutex written_mutex;
  RangeSet written;  // guarded by written_mutex

  mutable std::mutex error_mutex;
  std::optional<IoError> error;  // guarded by error_mutex; set once, by the thread

  std::optional<base::FileId> file;                               // set before the thread starts
  std::chrono::nanoseconds stall_limit{DiskWriter::kStallLimit};  // set before the thread starts

  std::atomic<bool> dropping{false};
  // While the thread is in a file call: when the call began or last made
  // progress (steady clock, in its ticks); 0 between calls.
  std::atomic<std::int64_t> busy_since{0};
  // Set once, by whoever finds the call under way stalled; the thread then
  // records and answers nothing more.
  std::atomic<bool> given_up{false};
};

// Shared by all copies of one DiskWriter: dropping the last copy closes the
// queue, and the thread ends once it has carried out what is queued.
struct DiskHandle {
  explicit DiskHandle(std::shared_ptr<DiskState> s) : state(std::move(s)) {}
  DiskHandle(const DiskHandle&) = delete;
  DiskHandle& operator=(const DiskHandle&) = delete;
  ~DiskHandle() { state->queue.close(); }
  std::shared_ptr<DiskState> state;
};

}  // namespace detail

namespace {

using detail::DiskState;

// Ends the writer: the queue refuses new commands and everything still in it
// is dropped unanswered (its requesters see their reply closed).
void stop_queue(DiskState& s) {
  s.queue.close();
  while (s.queue.pop()) {
  }
}

std::int64_t steady_ticks() {
  // Never 0, which stands for no call under way.
  return std::max<std::int64_t>(std::chrono::steady_clock::now().time_since_epoch().count(), 1);
}

// Marks the thread's file calls, for DiskWriter::stalled to judge.
class Busy {
 public:
  explicit Busy(DiskState& s) : s_(s) { progressed(); }
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;
  ~Busy() { s_.busy_since.store(0, std::memory_order_release); }
  void progressed() { s_.busy_since.store(steady_ticks(), std::memory_order_release); }

 private:
  DiskState& s_;
};

// The bytes written since the last sync, to stable storage: written out in
// pieces of at most kSyncPiece, each of which counts as progress, then the
// sync itself (what is left, and the file's own records). A sync of a slow
// disk's whole cache as one call could take minutes with nothing to show
// meanwhile, like a disk that hangs.
Result<void, IoError> sync_pieces(PartFile& file, const RangeSet& unsynced, Busy& busy) {
  for (const ByteRange& r : unsynced) {
    for (std::uint64_t at = r.start; at < r.end; at += std::min(r.end - at, DiskWriter::kSyncPiece)) {
      if (auto put = file.write_out(at, std::min(r.end - at, DiskWriter::kSyncPiece)); !put) return put.error();
      busy.progressed();
    }
  }
  return file.sync();
}

void disk_writer_loop(std::shared_ptr<DiskState> s, PartFile file) {
  // What was written since the last sync that succeeded.
  RangeSet unsynced;
  auto given_up = [&s] { return s->given_up.load(std::memory_order_acquire); };
  while (auto cmd = s->queue.pop()) {
    if (auto* w = std::get_if<DiskCommand::Write>(&cmd->command)) {
      if (s->dropping.load(std::memory_order_acquire)) continue;  // the batch goes with the command
      Result<void, IoError> r;
      {
        Busy busy(*s);
        r = file.write_at(w->offset, w->bytes.data(), w->bytes.size());
      }
      const std::uint64_t length = w->bytes.size();
      w->bytes = Batch();  // storage back to the pool before anything else
      if (given_up()) break;
      if (!r) {
        {
          std::lock_guard lock(s->error_mutex);
          s->error = r.error();
        }
        stop_queue(*s);
        file.close();
        return;
      }
      unsynced.insert(w->offset, w->offset + length);
      std::lock_guard lock(s->written_mutex);
      s->written.insert(w->offset, w->offset + length);
    } else if (auto* f = std::get_if<DiskCommand::Flush>(&cmd->command)) {
      // Copied before the sync: exactly what every earlier Write put there.
      RangeSet copy;
      {
        std::lock_guard lock(s->written_mutex);
        copy = s->written;
      }
      Result<void, IoError> r;
      {
        Busy busy(*s);
        r = sync_pieces(file, unsynced, busy);
      }
      if (given_up()) break;
      if (r) {
        unsynced = RangeSet();
        f->reply.send(std::move(copy));
      } else {
        f->reply.send(r.error());
      }
    } else if (auto* t = std::get_if<DiskCommand::Truncate>(&cmd->command)) {
      {
        std::lock_guard lock(s->written_mutex);
        s->written = RangeSet();
      }
      unsynced = RangeSet();
      Result<void, IoError> r;
      {
        // Synced: the journal written after says nothing is done, and must
        // not reach the disk before the emptying does.
        Busy busy(*s);
        r = file.set_length(0);
        if (r) r = file.sync();
      }
      if (given_up()) break;
      t->reply.send(std::move(r));
    } else if (auto* c = std::get_if<DiskCommand::Close>(&cmd->command)) {
      {
        Busy busy(*s);
        file.close();
      }
      if (given_up()) break;
      c->reply.send(true);
      stop_queue(*s);
      return;
    }
  }
  // Every handle is gone and the queue is drained, or the writer gave up on
  // the call that has just returned: what it did is no one's now.
  file.close();
}

void name_this_thread() { ::pthread_setname_np(::pthread_self(), "kelp-disk"); }

}  // namespace

DiskWriter spawn_disk_writer(PartFile file, RangeSet initial, std::shared_ptr<BatchPool> pool,
                             std::chrono::nanoseconds stall_limit) {
  auto state = std::make_shared<DiskState>();
  state->written = std::move(initial);
  state->stall_limit = stall_limit;
  state->pool = pool ? std::move(pool) : BatchPool::process();
  if (file.is_open()) state->file = base::file_id(file.native_handle());
  try {
    std::thread([state, file = std::move(file)]() mutable {
      name_this_thread();
      disk_writer_loop(std::move(state), std::move(file));
    }).detach();
  } catch (const std::system_error&) {
    std::fputs("spawn disk thread\n", stderr);
    std::abort();
  }
  return DiskWriter(std::make_shared<detail::DiskHandle>(state));
}

boost::asio::awaitable<Result<void, IoError>> DiskWriter::write(std::uint64_t offset, Batch bytes) {
  DiskState& s = *handle_->state;
  DiskCommand cmd{DiskCommand::Write{offset, std::move(bytes)}};
  if (!co_await s.queue.push(std::move(cmd))) co_return error();
  co_return Result<void, IoError>();
}

namespace {

// A reply receiver gives nothing when it is cancelled, as when the thread
// has ended: the cancellation must still end the command as it ends every
// other wait.
boost::asio::awaitable<void> throw_if_cancelled() {
  auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
}

}  // namespace

boost::asio::awaitable<void> DiskWriter::until_stalled() const {
  using namespace std::chrono_literals;
  const auto period = std::clamp<std::chrono::nanoseconds>(handle_->state->stall_limit / 4, 10ms, 1s);
  while (!stalled()) co_await base::sleep_for(period);
}

// A wait for the thread is a wait on the disk: it looks at the call under
// way as it waits, so that a disk that hangs fails the wait (no tick looks
// while the job waits here).
template <class T>
boost::asio::awaitable<std::optional<T>> DiskWriter::answer(base::ReplyReceiver<T>& receiver) const {
  using namespace boost::asio::experimental::awaitable_operators;
  auto got = co_await (receiver.receive() || until_stalled());
  if (got.index() != 0) co_return std::nullopt;
  co_return std::move(std::get<0>(got));
}

boost::asio::awaitable<Result<RangeSet, IoError>> DiskWriter::flush() {
  DiskState& s = *handle_->state;
  auto [sender, receiver] = base::make_reply<Result<RangeSet, IoError>>();
  DiskCommand cmd{DiskCommand::Flush{std::move(sender)}};
  if (!co_await s.queue.push(std::move(cmd))) co_return error();
  auto reply = co_await answer(receiver);
  if (!reply) {
    co_await throw_if_cancelled();
    co_return error();
  }
  co_return std::move(*reply);
}

boost::asio::awaitable<Result<void, IoError>> DiskWriter::truncate() {
  DiskState& s = *handle_->state;
  auto [sender, receiver] = base::make_reply<Result<void, IoError>>();
  DiskCommand cmd{DiskCommand::Truncate{std::move(sender)}};
  if (!co_await s.queue.push(std::move(cmd))) co_return error();
  auto reply = co_await answer(receiver);
  if (!reply) {
    co_await throw_if_cancelled();
    co_return error();
  }
  co_return std::move(*reply);
}

boost::asio::awaitable<void> DiskWriter::close() {
  DiskState& s = *handle_->state;
  auto [sender, receiver] = base::make_reply<bool>();
  DiskCommand cmd{DiskCommand::Close{std::move(sender)}};
  if (!co_await s.queue.push(std::move(cmd))) co_return;
  if (!co_await answer(receiver)) co_await throw_if_cancelled();
}

bool DiskWriter::stalled() const {
  DiskState& s = *handle_->state;
  if (s.given_up.load(std::memory_order_acquire)) return true;
  const std::int64_t since = s.busy_since.load(std::memory_order_acquire);
  if (since == 0) return false;
  const std::chrono::steady_clock::duration idle(steady_ticks() - since);
  if (idle < s.stall_limit) return false;
  if (s.given_up.exchange(true, std::memory_order_acq_rel)) return true;
  {
    std::lock_guard lock(s.error_mutex);
    if (!s.error) {
      const auto secs = std::chrono::duration_cast<std::chrono::duration<double>>(s.stall_limit).count();
      s.error = IoError::other(fmt::format("the disk made no progress for {:g} s", secs), IoError::Kind::TimedOut);
    }
  }
  // The batches queued behind the call go now, not when it returns.
  stop_queue(s);
  return true;
}

void DiskWriter::drop_queued_writes() { handle_->state->dropping.store(true, std::memory_order_release); }

std::uint64_t DiskWriter::written_bytes() const {
  std::lock_guard lock(handle_->state->written_mutex);
  return handle_->state->written.total();
}

RangeSet DiskWriter::written_ranges() const {
  std::lock_guard lock(handle_->state->written_mutex);
  return handle_->state->written;
}

std::uint64_t DiskWriter::free_slots() const {
  const std::uint64_t queued = handle_->state->queue.size();
  return queued >= kQueueCapacity ? 0 : kQueueCapacity - queued;
}

IoError DiskWriter::error() const {
  // The failure stays for every requester: the job reports whichever of its
  // range tasks or checkpoints met the stopped writer first, and each must
  // carry the disk's own error (a full disk, say), not that the writer ended.
  std::lock_guard lock(handle_->state->error_mutex);
  if (handle_->state->error) return *handle_->state->error;
  return IoError::other("disk writer stopped", IoError::Kind::BrokenPipe);
}

std::optional<base::FileId> DiskWriter::file_id() const { return handle_->state->file; }

Batch DiskWriter::take_batch(std::size_t capacity, base::ByteBudget::Lease lease) const {
  return handle_->state->pool->take(capacity, std::move(lease));
}

}  // namespace kelp::engine
