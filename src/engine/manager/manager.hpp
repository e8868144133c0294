#pragma once
// Manager: the one object through which the rest of the program reaches the
// download engine. It owns the download list and the settings behind the
// state lock, has "downloads.json" written after every change to the list, a
// status or the settings, and runs downloads through its scheduler task.
//
// Shared as std::shared_ptr. Operations are synchronous and thread-safe and
// never wait on the disk for the state file: a change only wakes the saver,
// a thread of the manager's own (kelp-saver), which writes the newest list
// (changes made during a write go out together in the next one). Only open() and the tasks
// it spawns need the runtime. Lock order: save_lock_ before state_mu_ (only a
// save holds both). Under the state lock an operation may take the limiter
// registry's lock or a JobControl channel's, nothing else; events are sent
// and the networks channel written after the state lock is released. A save
// sends Event::Saving while it holds save_lock_ (and not the state lock), so
// that the page sees failure and recovery in the order they happened.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/async/broadcast.hpp"
#include "base/async/notify.hpp"
#include "base/async/watch.hpp"
#include "base/io_error.hpp"
#include "base/mutex.hpp"
#include "base/result.hpp"
#include "engine/core/error.hpp"
#include "engine/core/rate_limiter.hpp"
#include "engine/core/routes.hpp"
#include "engine/download/job_contract.hpp"
#include "engine/download/snapshot.hpp"
#include "engine/manager/state_file.hpp"
#include "engine/manager/state_store.hpp"
#include "engine/manager/views.hpp"

namespace kelp::engine {

// One download in memory: the saved record and the run-time fields.
struct Item : Record {
  // The record's links and checksum as parsed once, when the item was added
  // or read back; every job of the item starts from them.
  std::vector<base::Url> links;
  std::optional<ChecksumSpec> checksum_spec;
  // A note for each saved link that does not parse (a file edited by hand,
  // say): such a link is left out of `links`, and its note shows in every
  // report of the item's jobs.
  std::vector<std::string> link_notes;
  // The running job's latest report; shared, never changed, with the views
  // and events made of it.
  std::shared_ptr<const Snapshot> snapshot;
  Headers secret_headers;  // unsealed; never saved in clear
  // The key that marks this item's journals as its own (owner_key).
  std::string owner;
  // Present from the start of a job until its outcome is recorded.
  std::optional<base::WatchSender<JobControl>> control;
  bool removing = false;  // leave the list when the job returns, or once its files are gone
  // A saved list holds the item under its id, with the list's key: only
  // then may a job make its files, which a start would otherwise find
  // named by no list.
  bool on_disk = false;

  ItemView view() const;
};

// A change for the page.
struct Event {
  struct Item {
    ItemView view;
  };
  struct Removed {
    DownloadId id;
  };
  struct Settings {
    engine::Settings settings;
  };
  // Saving the list started to fail (`error`: the first failure) or, after
  // failures, worked again (none). Sent once per change, not per retry.
  struct Saving {
    std::optional<IoError> error;
  };
  std::variant<Item, Removed, Settings, Saving> value;
};

// The add request; every field may be absent.
struct NewDownload {
  std::vector<std::string> urls;
  std::optional<std::filesystem::path> dir;
  std::optional<std::string> file_name;
  Headers headers;
  std::optional<std::string> checksum;
  bool paused = false;
};

// Writes the state file's text: write_state_text unless a test stands in.
using StateWriter = std::function<Result<void, IoError>(const StateDir&, std::string_view)>;

using RouteWatch = std::function<RoutesReceiver(const boost::asio::any_io_executor&, std::shared_ptr<LimiterRegistry>,
                                                NetworksReceiver)>;

// What the manager runs on; default_manager_options() (manager/default_options.hpp)
// plugs in the real job and the route watch over the machine's adapters.
struct ManagerOptions {
  RunJob run_job;          // the download job
  RouteWatch route_watch;  // starts the route watch; none: no routes
  // Folder of the sealing key; none: the per-user default.
  std::optional<std::filesystem::path> key_dir;
  StateWriter write_state;  // none: write_state_text
};

struct ManagerState {
  Settings settings;
  std::vector<Item> items;  // queue order
  std::uint64_t next_id = 1;
};

// The id for a new item: next_id when no item has it, else the next free
// one (past 2^64 - 1 from 1 again); never 0. next_id moves past it.
DownloadId take_id(ManagerState& state);

// The key an item's jobs write into its journals (Journal::owner): the state
// folder's `state_key`, the item's id and when it was added. So neither an
// item of another state folder on the same download folder, nor a later item
// given the same id after its predecessor's record was lost with a failed
// save, takes that item's part file or finished file for its own.
std::string owner_key(std::string_view state_key, DownloadId id, std::uint64_t added_at);

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  // Creates the state folder, locks it for this manager's life (which is the
  // process's) and reads the state file. Fails when the default download
  // folder is not valid UTF-8, when the folder cannot be created, when
  // another process holds it, or when a state file exists that can neither
  // be read nor set aside (it is never overwritten).
  static Result<std::shared_ptr<Manager>, IoError> open(const boost::asio::any_io_executor& executor,
                                                        const std::filesystem::path& state_dir,
                                                        const std::filesystem::path& default_download_dir,
                                                        ManagerOptions options);
  // The same on a state folder opened already (open_state_dir), which the
  // manager then shares with the caller.
  static Result<std::shared_ptr<Manager>, IoError> open(const boost::asio::any_io_executor& executor,
                                                        std::shared_ptr<const StateDir> state_dir,
                                                        const std::filesystem::path& default_download_dir,
                                                        ManagerOptions options);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Has the list as it is now written: wakes the saver task and returns at
  // once. A failed write is sent once as Event::Saving and retried with the
  // newest list on a back-off until one succeeds.
  void save();
  // Writes the list now unless the file already holds it; blocks the calling
  // thread (and waits for the removals asked for so far and for a write
  // under way). The failure of that write;
  // none when the file holds the list as it was at the call.
  std::optional<IoError> save_now();
  // Blocks until every removal asked for so far has its files gone and its
  // item out of the list.
  void finish_removals();
  // The failure of the last save; none when it succeeded. Waits for a write
  // under way.
  std::optional<IoError> save_error() const;
  base::BroadcastReceiver<Event> subscribe() const;
  void emit(Event event);

  // Queue operations.
  Result<DownloadId, std::string> add(const NewDownload& request);
  std::vector<ItemView> list();
  void pause(DownloadId id);
  void resume(DownloadId id);
  void remove(DownloadId id, bool delete_file);
  void move_to(DownloadId id, std::size_t position);
  void clear_completed();
  Settings settings();
  void set_settings(Settings settings);
  RouteList routes() const;

  // Progress of a running job.
  void on_progress(DownloadId id, Snapshot snapshot);

  const std::filesystem::path& state_path() const { return state_path_; }
  // What open had to tell the user besides its stderr line: a state file that
  // could not be used and where it was moved ("the download list {} could not
  // be read ({}); it was moved to {} and the list starts empty"). Fixed once
  // open returns.
  const std::optional<std::string>& open_notice() const { return open_notice_; }

 private:
  struct Private {};

 public:
  Manager(Private, boost::asio::any_io_executor executor, std::shared_ptr<const StateDir> state_dir, ManagerState state,
          ManagerOptions options);

 private:
  static boost::asio::awaitable<void> run_scheduler(std::weak_ptr<Manager> weak);
  // Gives the process's free memory back once no job has run for a quiet
  // spell; woken by trim_wake_ when a job ends. Runs on a strand of its own.
  static boost::asio::awaitable<void> run_trimmer(std::weak_ptr<Manager> weak);
  bool any_running();
  // The saver thread: the one writer of the state file while the manager
  // lives. Wakes on save(), writes until the file holds the newest list, and
  // retries a failed write on a back-off. Its own thread rather than the
  // blocking pool: a write may outlast the runtime it would answer to, and a
  // FIFO in the state folder may never answer.
  void run_saver();
  // Writes until no change is left unwritten: whether the file holds the list.
  bool save_pending();
  // One write of the list as it is now: whether it succeeded.
  bool save_once() KELP_REQUIRES(save_lock_);
  static boost::asio::awaitable<void> run_item(std::shared_ptr<Manager> self, DownloadId id,
                                               Result<JobRequest, EngineError> request, JobConfig config,
                                               RoutesReceiver routes, base::WatchReceiver<JobControl> control);
  // Starts the first queued item whose record is on disk when fewer than
  // max_concurrent run; false when nothing was started.
  bool start_next();
  void record_outcome(DownloadId id, JobResult result);
  Item* find(DownloadId id) KELP_REQUIRES(state_mu_);

  // What follows an item's edit once the state lock is released.
  enum class AfterEdit : std::uint8_t {
    Show,  // send the item's view; nothing is saved or woken (progress)
    Save,  // save, send the item's view, wake the scheduler
    Drop,  // the item leaves the list: save, send Event::Removed, wake the scheduler
  };
  // Runs under the state lock.
  using ItemEdit = std::function<AfterEdit(Item&)>;
  // The one way an item changes, so that every change keeps one order: take
  // the state lock, find the item by `id` (none: append a new item under a new
  // id), apply `edit` and build the event from the item, release the lock,
  // then save, send and wake as the edit asks. The item's id; none, with
  // nothing done, when no item has `id`.
  std::optional<DownloadId> edit_item(std::optional<DownloadId> id, const ItemEdit& edit);

  boost::asio::any_io_executor executor_;
  std::shared_ptr<const StateDir> state_dir_;
  std::filesystem::path state_path_;
  // The state folder's part of every owner_key: the list's own, made once
  // and saved with it, so that it moves with the folder.
  std::string state_key_;
  std::optional<std::filesystem::path> key_dir_;
  RunJob run_job_;
  std::shared_ptr<LimiterRegistry> limiters_;
  SharedLimiter global_limiter_;
  std::shared_ptr<base::ByteBudget> batch_budget_;
  std::optional<base::WatchSender<Networks>> networks_tx_;
  std::optional<RoutesReceiver> routes_;
  std::optional<RoutesSender> idle_routes_;  // holds the list open when no route watch runs
  std::optional<base::BroadcastSender<Event>> events_;
  mutable base::Mutex state_mu_;
  ManagerState state_ KELP_GUARDED_BY(state_mu_);
  base::Notify trim_wake_;  // a job ended
  base::Notify wake_;
  StateWriter write_state_;
  mutable base::Mutex save_lock_;
  std::optional<IoError> save_error_ KELP_GUARDED_BY(save_lock_);
  // Journals of finished downloads whose completion is in the list but not
  // yet in a saved file; a save takes them with the list it copies and
  // removes them once that list is written.
  std::vector<std::filesystem::path> recorded_journals_ KELP_GUARDED_BY(state_mu_);
  // Removals of idle items whose files are still being deleted on the
  // blocking pool; the destructor waits for them.
  std::size_t pending_removals_ KELP_GUARDED_BY(state_mu_) = 0;
  std::condition_variable_any removals_cv_;
  // A change since the list was last copied for a write.
  std::atomic<bool> unsaved_{false};
  // The saver's wake-ups; wake_mu_ is taken alone, never with another lock.
  base::Mutex wake_mu_;
  std::condition_variable_any wake_cv_;
  bool woken_ KELP_GUARDED_BY(wake_mu_) = false;
  bool stopping_ KELP_GUARDED_BY(wake_mu_) = false;
  std::thread saver_;
  StateLock state_lock_;  // held until the manager goes
  std::optional<std::string> open_notice_;
};

// How a failed save is shown, the error following; and its recovery.
inline constexpr std::string_view kCannotSave = "cannot save the download list: ";
inline constexpr std::string_view kSavedAgain = "the download list is saved again";

// How add and open refuse a download folder that is not valid UTF-8; the
// folder follows, its bad bytes shown as U+FFFD.
inline constexpr std::string_view kFolderNotUtf8 = "the download folder is not valid UTF-8: ";

}  // namespace kelp::engine
