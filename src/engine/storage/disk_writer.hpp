#pragma once
// The disk side of one download: the part file, the pooled batch buffers that
// carry received bytes to it, and the disk writer, a dedicated thread
// ("kelp-disk") that performs every file operation of the download in queue
// order.
//
// Ownership: range tasks fill a Batch taken from the writer's pool (the one
// copy out of the socket buffer) and move it into DiskWriter::write; the
// writer thread writes it and the Batch's destructor gives the storage back
// to the pool, and the bytes it drew from a budget back to that budget. The
// thread alone holds the PartFile while the writer lives.
//
// Threading: DiskWriter handles are used from any runtime thread; the
// requester side only queues commands and awaits replies, it never blocks a
// runtime thread on the file. The writer thread blocks only on the queue and
// on file calls.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/byte_budget.hpp"
#include "base/async/reply.hpp"
#include "base/files.hpp"
#include "base/io_error.hpp"
#include "base/memory/slice_pool.hpp"
#include "base/result.hpp"
#include "engine/core/range_set.hpp"

namespace kelp::engine {

// An open part file. Platform code (disk_writer_linux.cpp). Move-only;
// closes on destruction.
class PartFile {
 public:
  PartFile() = default;

  // Opens `path` for reading and writing without following a symbolic link,
  // creating it (mode 0600) when missing, emptying it when `truncate` is set.
  static Result<PartFile, IoError> open(const std::filesystem::path& path, bool truncate);

  // All of `size` bytes at `offset`; short writes are continued.
  Result<void, IoError> write_at(std::uint64_t offset, const std::uint8_t* data, std::size_t size);
  // Starts writing out the cached bytes of [offset, offset + length) and
  // waits until they are on the device: one piece of a sync, so that a sync of
  // many bytes shows its progress piece by piece. A failure counts as a failed
  // sync(); where the system cannot do it for this file, nothing is done and
  // the next sync() writes the bytes out.
  Result<void, IoError> write_out(std::uint64_t offset, std::uint64_t length);
  // Data to stable storage. Once a sync has failed, every later one fails
  // too: the kernel may have dropped the dirty pages after reporting the
  // error once, and a later "success" would only mean nothing was left to
  // write.
  Result<void, IoError> sync();
  Result<std::uint64_t, IoError> length() const;
  // Sets the length; growing leaves a hole, so a sized part file stays sparse.
  Result<void, IoError> set_length(std::uint64_t length);
  void close() { fd_.reset(); }
  bool is_open() const { return static_cast<bool>(fd_); }
  int native_handle() const { return fd_.get(); }

 private:
  explicit PartFile(base::UniqueFd fd) : fd_(std::move(fd)) {}
  base::UniqueFd fd_;
  std::optional<IoError> sync_error_;
};

// Opens the part file and, when the size is known, gives it that length (a
// hole) unless it has it already. `truncate` for a fresh download.
Result<PartFile, IoError> open_part(const std::filesystem::path& path, std::optional<std::uint64_t> size,
                                    bool truncate);

class BatchPool;

// One batch of received bytes in pooled storage. Move-only; the storage goes
// back to its pool when the Batch is destroyed, and then its lease, if any.
class Batch {
 public:
  Batch() = default;
  Batch(Batch&& other) noexcept;
  Batch& operator=(Batch&& other) noexcept;
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;
  ~Batch();

  // Appends as much of [data, data + n) as fits; returns the bytes taken.
  std::size_t append(const void* data, std::size_t n);
  // The free room after the bytes held, for a reader to fill in place; the
  // bytes become part of the batch with commit().
  std::span<std::uint8_t> spare() { return {storage_.bytes.get() + size_, capacity_ - size_}; }
  // Takes `n` bytes (at most the spare room) written into spare().
  void commit(std::size_t n) { size_ += std::min(n, capacity_ - size_); }
  // Drops bytes from the end, keeping the first `size`.
  void shrink_to(std::size_t size);
  void clear() { size_ = 0; }
  const std::uint8_t* data() const { return storage_.bytes.get(); }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }

 private:
  friend class BatchPool;
  Batch(base::SlicePool::Slice storage, std::weak_ptr<BatchPool> pool, base::ByteBudget::Lease lease)
      : storage_(std::move(storage)), capacity_(storage_.capacity), pool_(std::move(pool)), lease_(std::move(lease)) {}
  void give_back();

  base::SlicePool::Slice storage_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
  std::weak_ptr<BatchPool> pool_;
  base::ByteBudget::Lease lease_;
};

// Free batch storage, shared by range tasks and writer threads: slices of
// huge-page regions (base::SlicePool), handed out last-returned first, so
// that a batch is filled in memory that is still mapped and most likely still
// cached. Keeps at most `max_free` buffers; the rest are let go.
class BatchPool : public std::enable_shared_from_this<BatchPool> {
 public:
  static std::shared_ptr<BatchPool> create(std::size_t max_free = 96);
  // The pool of every writer that is given none: one for the process, so that
  // what the downloads hold together, in use or free, is never more than the
  // most they held in use at once. Its free slices go when the process is
  // quiet.
  static std::shared_ptr<BatchPool> process();

  // An empty batch with room for at least `capacity` bytes; it carries
  // `lease` until its storage comes back.
  Batch take(std::size_t capacity, base::ByteBudget::Lease lease = {});
  std::size_t free_count() const;

 private:
  friend class Batch;
  explicit BatchPool(std::size_t max_free) : slices_(max_free) {}
  void put(base::SlicePool::Slice storage) { slices_.put(std::move(storage)); }

  base::SlicePool slices_;
};

// One queued request to the writer thread, carried out in queue order.
struct DiskCommand {
  struct Write {
    std::uint64_t offset;
    Batch bytes;
  };
  struct Flush {
    base::ReplySender<Result<RangeSet, IoError>> reply;
  };
  struct Truncate {
    base::ReplySender<Result<void, IoError>> reply;
  };
  struct Close {
    base::ReplySender<bool> reply;
  };
  std::variant<Write, Flush, Truncate, Close> command;
};

namespace detail {
struct DiskState;
struct DiskHandle;
}  // namespace detail

// A handle of one download's writer. Copies are cheap and share the writer;
// when the last copy goes, the thread finishes what is queued, closes the
// file and ends.
class DiskWriter {
 public:
  static constexpr std::size_t kQueueCapacity = 64;
  // How long a file call of the writer may go on without progress before the
  // disk is taken to hang. A slow disk always progresses: a write is one
  // batch and a sync goes in pieces (sync_pieces below), each of which a disk
  // that writes 50 KB/s finishes within a minute and a half. What a healthy
  // disk may go without finishing anything at all is a spin-up from standby
  // (seconds) or the error recovery of one command (a 30 s SCSI time-out, then
  // a reset); the kernel itself reports a task that stays blocked for 120 s
  // as hung (hung_task_timeout_secs), and so do we.
  static constexpr std::chrono::seconds kStallLimit{120};
  // The most bytes one piece of a sync writes out.
  static constexpr std::uint64_t kSyncPiece = std::uint64_t{4} << 20;

  // Queues a write of `bytes` at `offset`; waits only while 64 commands are
  // queued. Fails (with error()) when the writer has stopped. Cancelling a
  // write that waits for room throws operation_aborted and drops the batch;
  // a queued batch is written.
  boost::asio::awaitable<Result<void, IoError>> write(std::uint64_t offset, Batch bytes);
  // The ranges on disk once every command queued before has been carried out.
  //
  // flush, truncate and close: cancelled while the command waits for room in
  // the queue, they throw operation_aborted and nothing is queued; cancelled
  // while they wait for the thread's answer, the command is still carried out,
  // its answer is dropped and they throw operation_aborted at once.
  boost::asio::awaitable<Result<RangeSet, IoError>> flush();
  // Empties the part file and the written ranges.
  boost::asio::awaitable<Result<void, IoError>> truncate();
  // Returns when the thread has closed the file, or at once when it has ended.
  boost::asio::awaitable<void> close();
  // Every write queued from now on or still queued is given back unwritten,
  // its range left out of the written ones: for a stop, which must not wait
  // for a slow or hung disk to write a queue's worth of batches whose bytes
  // a resume fetches again. Only the write under way is waited for.
  void drop_queued_writes();
  // Whether the writer has given up on its disk. A file call that has made
  // no progress for the writer's stall limit is given up on here, whoever
  // asks first (the job's tick; every wait for the thread's answer asks as it
  // waits): the writer fails as on a failed write, with a time-out error, and
  // the commands queued behind the call are dropped at once, their batches
  // going back to their pool and budget. The thread is not waited for: the
  // call may never return. Its batch stays counted until it does, and
  // nothing that the call or a later one does is recorded or answered.
  bool stalled() const;

  std::uint64_t written_bytes() const;
  RangeSet written_ranges() const;
  // How many more commands the queue takes right now (0 to 64).
  std::uint64_t free_slots() const;
  // The error that stopped the writer, for every caller; "disk writer
  // stopped" (broken pipe) when it ended without one (closed, or every
  // handle gone).
  IoError error() const;
  // The part file the writer holds (device and inode, as it was opened);
  // nothing when the system could not tell.
  std::optional<base::FileId> file_id() const;
  // Storage for the next batch; it returns here after its write, and then
  // `lease` goes.
  Batch take_batch(std::size_t capacity, base::ByteBudget::Lease lease = {}) const;

 private:
  friend DiskWriter spawn_disk_writer(PartFile file, RangeSet initial, std::shared_ptr<BatchPool> pool,
                                      std::chrono::nanoseconds stall_limit);
  explicit DiskWriter(std::shared_ptr<detail::DiskHandle> handle) : handle_(std::move(handle)) {}
  // The thread's answer, or nothing once the writer has given up on its disk.
  template <class T>
  boost::asio::awaitable<std::optional<T>> answer(base::ReplyReceiver<T>& receiver) const;
  boost::asio::awaitable<void> until_stalled() const;
  std::shared_ptr<detail::DiskHandle> handle_;
};

// Starts the writer thread on `file` with `initial` as its written ranges (a
// resumed download's done ranges), its batches from `pool` (the process's
// when none), giving up on a file call that makes no progress for
// `stall_limit`. Ends the process when no thread can be made.
DiskWriter spawn_disk_writer(PartFile file, RangeSet initial, std::shared_ptr<BatchPool> pool = nullptr,
                             std::chrono::nanoseconds stall_limit = DiskWriter::kStallLimit);

}  // namespace kelp::engine
