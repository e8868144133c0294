#include "engine/manager/manager.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <map>
#include <random>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "base/files.hpp"
#include "base/text/utf8.hpp"
#include "base/url/url.hpp"
#include "engine/download/job_journal.hpp"
#include "engine/manager/seal.hpp"
#include "engine/storage/checksum_spec.hpp"
#include "engine/storage/final_move.hpp"

namespace kelp::engine {

namespace {

constexpr std::size_t kEventCapacity = 256;

// What the batches of all running downloads may hold together, but for each
// download's floor (below), which it gets whatever the others hold: a
// download whose disk hangs keeps what it took until its write is given up
// on (DiskWriter::kStallLimit). A fast
// disk never comes near it (one download on tmpfs keeps a few MiB in
// flight); a slow one reaches it, and then the network waits for the disk
// instead of memory growing by a queue's worth (64 batches) per download.
// Since the budget goes first to the download that holds least, a few
// batches each keep 16 slow disks busy; this is a batch (256 KiB and a read's
// room) for each of the 64 connections one download may have, and a dozen to
// queue.
constexpr std::uint64_t kBatchBudget = std::uint64_t{24} << 20;
// What each download may hold of it whatever the others hold, however many
// hang on their disks and in whatever order they started: the budget divided
// among the most downloads that may run at once (max_concurrent's bound), so
// that while no more run they hold at most twice the budget. It is four
// batches, which keep a healthy disk busy while the others' give nothing back.
constexpr std::uint64_t kBatchFloor = kBatchBudget / 16;

// The waits of the saver before its retries: short, since every change made
// meanwhile is at risk, and bounded so that a disk given space again is
// written soon.
constexpr auto kFirstSaveRetry = std::chrono::milliseconds(200);
constexpr auto kLongestSaveRetry = std::chrono::seconds(5);

Item item_from_record(Record record, const std::optional<std::filesystem::path>& key_dir) {
  Item item;
  static_cast<Record&>(item) = std::move(record);
  for (const auto& text : item.urls) {
    auto url = base::Url::parse(text);
    if (!url) {
      item.link_notes.push_back(notes::link_left_out(url.error().message, text));
      continue;
    }
    item.links.push_back(std::move(*url));
  }
  // A checksum that does not parse checks nothing, as before it was carried.
  if (item.checksum) item.checksum_spec = parse_checksum(*item.checksum);
  // The job of a running item did not survive the previous run; its progress
  // lives on in the per-download journal.
  if (item.status == Status::Running) item.status = Status::Queued;
  if (item.sealed_headers) {
    auto secret = key_dir ? unseal_headers(*item.sealed_headers, *key_dir) : unseal_headers(*item.sealed_headers);
    // Text that does not open stays as read, so later saves keep it.
    if (secret) item.secret_headers = std::move(*secret);
  }
  return item;
}

}  // namespace

DownloadId take_id(ManagerState& state) {
  // Normally next_id is free at once; the search only runs after a wrap.
  std::unordered_set<std::uint64_t> taken;
  for (const Item& item : state.items) taken.insert(item.id.value);
  std::uint64_t id = state.next_id;
  while (id == 0 || taken.contains(id)) ++id;
  state.next_id = id == UINT64_MAX ? 1 : id + 1;
  return DownloadId(id);
}

namespace {

std::string set_aside_notice(const std::filesystem::path& state_path, std::string_view why,
                             const std::filesystem::path& aside) {
  return fmt::format("the download list {} could not be read ({}); it was moved to {} and the list starts empty",
                     base::decode_utf8_lossy(state_path.native()), why, base::decode_utf8_lossy(aside.native()));
}

// The key of a state folder whose list was written before the list kept
// one: its path (resolved, so that every spelling of one folder gives one
// key) hashed with 64-bit FNV-1a, which is what that folder's journals name.
std::string state_folder_key(const std::filesystem::path& state_dir) {
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::weakly_canonical(state_dir, ec);
  if (ec) resolved = std::filesystem::absolute(state_dir, ec);
  if (ec) resolved = state_dir;
  std::uint64_t hash = 0xcbf29ce484222325;
  for (const char c : resolved.native()) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3;
  }
  return fmt::format("{:016x}", hash);
}

// A key made now, for a list that starts empty. Drawn at random rather than
// from the path, so that a folder later made where another one was (moved
// away with its key) never shares its key.
std::string new_state_key() {
  std::random_device random;
  const std::uint64_t value = (std::uint64_t{random()} << 32) ^ random();
  return fmt::format("{:016x}", value);
}

// What the keys above look like; a list holding anything else (a hand edit)
// is read as holding none.
bool is_state_key(std::string_view key) {
  return key.size() == 16 && key.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Why open refuses a list it could not use and cannot set aside either: its
// bytes are kept only where they are, and the first save would replace them.
IoError cannot_set_aside(const StateDir& dir, std::string_view why, const IoError& aside) {
  return IoError::other(fmt::format("the download list {} could not be read ({}) and cannot be moved aside in {}: {}",
                                    base::decode_utf8_lossy((dir.path() / kStateFileName).native()), why,
                                    base::decode_utf8_lossy(dir.path().native()), aside.to_string()));
}

IoError not_utf8(const std::filesystem::path& download_dir) {
  return IoError::other(std::string(kFolderNotUtf8) + base::decode_utf8_lossy(download_dir.native()));
}

ManagerState defaults(const std::filesystem::path& download_dir) {
  ManagerState s;
  s.settings.download_dir = download_dir;
  s.next_id = 1;
  return s;
}

using RecordedByDir = std::map<std::filesystem::path, std::vector<RecordedFile>>;

RecordedByDir recorded_files(const std::vector<Item>& items) {
  RecordedByDir by_dir;
  for (const Item& item : items) {
    if (item.status != Status::Completed || !item.path || item.links.empty()) continue;
    by_dir[item.path->parent_path()].push_back(RecordedFile{item.links.front().href(), *item.path, item.owner});
  }
  return by_dir;
}

}  // namespace

std::string owner_key(std::string_view state_key, DownloadId id, std::uint64_t added_at) {
  return fmt::format("{}-{}-{}", state_key, id.value, added_at);
}

namespace {

// A finished download's journal goes only once its completion is saved; one
// a process ended in between left would make a later download of the same
// link into that folder take the old file for its own. Cleared on a thread
// of its own, never joined: each folder is listed, and one on a network
// mount that hangs must hold up neither the start nor anything else.
//
// Nothing else is taken at the start: a journal no item of this list names
// may be another copy's of this folder (a backup restored beside it shares
// its key), so a start never deletes a download because its list lacks it.
// None of this list's own can be there: a job starts only for an item its
// saved list holds.
void tidy_later(RecordedByDir by_dir) {
  std::thread tidy([by_dir = std::move(by_dir)] {
    for (const auto& [dir, recorded] : by_dir) JobJournal::remove_recorded_in(dir, recorded);
  });
  // Named before the start returns, so that it can be told apart for as long
  // as it runs.
  pthread_setname_np(tidy.native_handle(), "kelp-tidy");
  tidy.detach();
}

}  // namespace

ItemView Item::view() const { return ItemView{static_cast<const Record&>(*this), snapshot}; }

Result<std::shared_ptr<Manager>, IoError> Manager::open(const boost::asio::any_io_executor& executor,
                                                        const std::filesystem::path& state_dir,
                                                        const std::filesystem::path& default_download_dir,
                                                        ManagerOptions options) {
  // Checked before the state folder is made too, so that a refusal touches
  // nothing.
  if (!base::is_valid_utf8(default_download_dir.native())) return not_utf8(default_download_dir);
  auto dir = open_state_dir(state_dir);
  if (!dir) return dir.error();
  return open(executor, std::move(*dir), default_download_dir, std::move(options));
}

Result<std::shared_ptr<Manager>, IoError> Manager::open(const boost::asio::any_io_executor& executor,
                                                        std::shared_ptr<const StateDir> state_dir,
                                                        const std::filesystem::path& default_download_dir,
                                                        ManagerOptions options) {
  // Every later save would fail on it (the state file is UTF-8) and lose
  // each change at the next start.
  if (!base::is_valid_utf8(default_download_dir.native())) return not_utf8(default_download_dir);
  // Two processes on one state file would each rewrite it from their own
  // memory, losing the other's items and running its downloads twice.
  auto lock = lock_state_dir(*state_dir);
  if (!lock) return lock.error();
  std::filesystem::path state_path = state_dir->path() / kStateFileName;
  // Left by a run killed in the middle of a save; enough of them would make
  // every later save fail.
  remove_stale_temporaries(*state_dir);

  ManagerState state = defaults(default_download_dir);
  std::optional<std::string> notice;
  std::optional<std::string> stored_key;
  bool listed = false;  // a list was read
  StateRead read = read_state_text(*state_dir);
  if (auto* error = std::get_if<IoError>(&read)) {
    // A file we cannot read must never be overwritten by the first save: set
    // it aside, or refuse to open when even that fails.
    auto aside = set_aside(*state_dir);
    if (!aside) return cannot_set_aside(*state_dir, error->to_string(), aside.error());
    notice = set_aside_notice(state_path, error->to_string(), *aside);
  } else if (auto* text = std::get_if<std::string>(&read)) {
    auto saved = read_saved(*text);
    if (saved) {
      listed = true;
      if (saved->state_key && is_state_key(*saved->state_key)) stored_key = std::move(saved->state_key);
      Settings& s = saved->settings;
      s.max_concurrent = std::clamp<std::uint64_t>(s.max_concurrent, 1, 16);
      s.connections_per_network = std::clamp<std::uint64_t>(s.connections_per_network, 1, 64);
      state.settings = std::move(s);
      // Above every id read, so that add never hands out an id in use (a file
      // without "next_id" reads as 0); past 2^64 - 1 take_id looks for a free one.
      std::uint64_t next = std::max<std::uint64_t>(saved->next_id, 1);
      std::unordered_set<std::uint64_t> seen;
      std::vector<std::size_t> renumber;
      for (auto& record : saved->items) {
        // An id given twice (a file edited by hand, say) would mix the two
        // items' records up: the first keeps it, the others get new ones.
        const std::uint64_t id = record.id.value;
        if (id == 0 || !seen.insert(id).second) renumber.push_back(state.items.size());
        if (id >= next) next = id == UINT64_MAX ? 1 : id + 1;
        state.items.push_back(item_from_record(std::move(record), options.key_dir));
        state.items.back().on_disk = true;
      }
      state.next_id = next;
      for (std::size_t i : renumber) {
        Item& item = state.items[i];
        const std::uint64_t old_id = item.id.value;
        item.id = take_id(state);
        item.on_disk = false;  // not under this id
        fmt::print(stderr, "kelp: {}: the item id {} is {}; that item is now {}\n",
                   base::decode_utf8_lossy(state_path.native()), old_id,
                   old_id == 0 ? "not valid" : "used by an earlier item", item.id.value);
      }
    } else if (!text->empty()) {
      // Defaults follow, and the first save writes them over the name: only
      // once the list's bytes are kept under another.
      auto aside = set_aside(*state_dir);
      if (!aside) return cannot_set_aside(*state_dir, saved.error().message, aside.error());
      notice = set_aside_notice(state_path, saved.error().message, *aside);
    }
  }
  // Every item's part file is orphaned from here on: the user must hear of
  // it, and learn where the list went.
  if (notice) fmt::print(stderr, "kelp: {}\n", *notice);

  // The list's own key; a list written before it kept one has the key its
  // journals were written with, that of the folder's path. A list set aside
  // keeps its key to itself: its journals stay its own should it come back.
  std::string state_key = stored_key ? *stored_key : listed ? state_folder_key(state_dir->path()) : new_state_key();
  for (Item& item : state.items) item.owner = owner_key(state_key, item.id, item.added_at);
  // An item given a new id is on disk under its old one: its job waits for
  // a save, which nothing else may ask for soon.
  const bool renumbered = std::any_of(state.items.begin(), state.items.end(), [](const Item& i) { return !i.on_disk; });
  RecordedByDir recorded = recorded_files(state.items);
  auto manager =
      std::make_shared<Manager>(Private{}, executor, std::move(state_dir), std::move(state), std::move(options));
  manager->state_key_ = state_key;
  manager->state_lock_ = std::move(*lock);
  manager->open_notice_ = std::move(notice);
  boost::asio::co_spawn(executor, run_scheduler(manager), boost::asio::detached);
  boost::asio::co_spawn(boost::asio::make_strand(executor), run_trimmer(manager), boost::asio::detached);
  // Joined by ~Manager, which therefore never runs on it: the thread holds
  // no reference.
  manager->saver_ = std::thread([m = manager.get()] { m->run_saver(); });
  if (renumbered) manager->save();
  tidy_later(std::move(recorded));
  return manager;
}

Manager::Manager(Private, boost::asio::any_io_executor executor, std::shared_ptr<const StateDir> state_dir,
                 ManagerState state, ManagerOptions options)
    : executor_(std::move(executor)),
      state_dir_(std::move(state_dir)),
      state_path_(state_dir_->path() / kStateFileName),
      key_dir_(std::move(options.key_dir)),
      run_job_(std::move(options.run_job)),
      limiters_(std::make_shared<LimiterRegistry>()),
      global_limiter_(std::make_shared<RateLimiter>(state.settings.speed_limit)),
      batch_budget_(std::make_shared<base::ByteBudget>(kBatchBudget, kBatchFloor)),
      write_state_(options.write_state ? std::move(options.write_state) : StateWriter(write_state_text)) {
  for (const auto& [route, limit] : state.settings.network_limits) limiters_->get(route)->set_rate(limit);
  auto [networks_tx, networks_rx] = base::make_watch<Networks>(state.settings.networks);
  networks_tx_.emplace(std::move(networks_tx));
  if (options.route_watch) {
    routes_.emplace(options.route_watch(executor_, limiters_, std::move(networks_rx)));
  } else {
    // No route watch: an empty route list that never changes.
    auto [routes_tx, routes_rx] = base::make_watch<RouteList>(RouteList{});
    idle_routes_.emplace(std::move(routes_tx));
    routes_.emplace(std::move(routes_rx));
  }
  // The first receiver is dropped: events before the first subscribe are lost.
  auto [events_tx, events_rx] = base::make_broadcast<Event>(kEventCapacity);
  events_.emplace(std::move(events_tx));
  base::MutexLock lock(state_mu_);
  state_ = std::move(state);
}

Manager::~Manager() {
  // The pending removals use the manager to the end; the list written last
  // then holds none of their items.
  finish_removals();
  {
    base::MutexLock lock(wake_mu_);
    stopping_ = true;
  }
  wake_cv_.notify_one();
  if (saver_.joinable()) saver_.join();
  // Nothing writes after this: a change the saver has not written yet goes
  // to the file now.
  {
    base::MutexLock saving(save_lock_);
    if (unsaved_.load() || save_error_) (void)save_once();
  }
  // Lets the scheduler and the trimmer see that the manager is gone and end.
  wake_.notify_one();
  trim_wake_.notify_one();
}

void Manager::save() {
  unsaved_.store(true);
  {
    base::MutexLock lock(wake_mu_);
    woken_ = true;
  }
  wake_cv_.notify_one();
}

void Manager::finish_removals() {
  base::MutexLock lock(state_mu_);
  removals_cv_.wait(lock, [this]() KELP_REQUIRES(state_mu_) { return pending_removals_ == 0; });
}

std::optional<IoError> Manager::save_now() {
  finish_removals();
  base::MutexLock saving(save_lock_);
  if (unsaved_.load() || save_error_) (void)save_once();
  return save_error_;
}

bool Manager::save_pending() {
  base::MutexLock saving(save_lock_);
  if (!unsaved_.load() && !save_error_) return true;
  // A change made during a write is written by the next turn, together with
  // every other change made meanwhile.
  do {
    if (!save_once()) return false;
  } while (unsaved_.load());
  return true;
}

bool Manager::save_once() {
  Saved saved;
  std::vector<std::filesystem::path> journals;
  std::unordered_set<std::string> written_items;  // owner keys of items not on disk before
  {
    base::MutexLock lock(state_mu_);
    // Cleared with the copy: a change after it sets the flag again once its
    // edit is in the list.
    unsaved_.store(false);
    saved.settings = state_.settings;
    saved.next_id = state_.next_id;
    saved.state_key = state_key_;
    saved.items.reserve(state_.items.size());
    for (const Item& item : state_.items) {
      saved.items.push_back(static_cast<const Record&>(item));
      if (!item.on_disk) written_items.insert(item.owner);
    }
    journals = std::move(recorded_journals_);
    recorded_journals_.clear();
  }
  auto text = write_saved(saved);
  // A path that is not UTF-8 (add and open refuse them): the previous file
  // stays, and no retry could do better.
  if (!text) return true;
  auto written = write_state_(*state_dir_, *text);
  if (written) {
    // The file records these completions now; each removal is made durable
    // too, or a crash could bring back a journal whose file is recorded.
    for (const auto& journal : journals) JobJournal::remove_recorded(journal);
    if (!written_items.empty()) {
      {
        base::MutexLock lock(state_mu_);
        for (Item& item : state_.items) {
          if (written_items.contains(item.owner)) item.on_disk = true;
        }
      }
      // Their jobs may start now.
      wake_.notify_one();
    }
    if (save_error_) {
      save_error_.reset();
      emit(Event{Event::Saving{}});
    }
    return true;
  }
  {
    base::MutexLock lock(state_mu_);
    unsaved_.store(true);
    recorded_journals_.insert(recorded_journals_.begin(), std::make_move_iterator(journals.begin()),
                              std::make_move_iterator(journals.end()));
  }
  const bool first = !save_error_;
  save_error_ = written.error();
  if (first) emit(Event{Event::Saving{written.error()}});
  return false;
}

std::optional<IoError> Manager::save_error() const {
  base::MutexLock saving(save_lock_);
  return save_error_;
}

// Every write copies the list as it is then, so the newest list always wins
// and a burst of changes costs one or two writes.
void Manager::run_saver() {
  ::pthread_setname_np(::pthread_self(), "kelp-saver");
  auto wait = std::chrono::steady_clock::duration(kFirstSaveRetry);
  bool retrying = false;
  for (;;) {
    {
      base::MutexLock lock(wake_mu_);
      // A change made during the back-off waits for it: the retry writes it.
      auto stop_or_wake = [this, retrying]() KELP_REQUIRES(wake_mu_) { return stopping_ || (woken_ && !retrying); };
      if (retrying) {
        wake_cv_.wait_for(lock, wait, stop_or_wake);
      } else {
        wake_cv_.wait(lock, stop_or_wake);
      }
      if (stopping_) return;
      woken_ = false;
    }
    if (save_pending()) {
      retrying = false;
      wait = kFirstSaveRetry;
    } else if (retrying) {
      wait = std::min<std::chrono::steady_clock::duration>(wait * 2, kLongestSaveRetry);
    } else {
      retrying = true;
    }
  }
}

base::BroadcastReceiver<Event> Manager::subscribe() const { return events_->subscribe(); }

void Manager::emit(Event event) { events_->send(std::move(event)); }

Item* Manager::find(DownloadId id) {
  for (auto& item : state_.items) {
    if (item.id == id) return &item;
  }
  return nullptr;
}

RouteList Manager::routes() const { return routes_->borrow(); }

std::optional<DownloadId> Manager::edit_item(std::optional<DownloadId> id, const ItemEdit& edit) {
  Event event;
  AfterEdit after;
  {
    base::MutexLock lock(state_mu_);
    Item* item = nullptr;
    if (id) {
      item = find(*id);
      if (item == nullptr) return std::nullopt;
    } else {
      id = take_id(state_);
      item = &state_.items.emplace_back();
      item->id = *id;
    }
    after = edit(*item);
    if (after == AfterEdit::Drop) {
      event.value = Event::Removed{*id};
      state_.items.erase(state_.items.begin() + (item - state_.items.data()));
    } else {
      event.value = Event::Item{item->view()};
    }
  }
  if (after != AfterEdit::Show) save();
  emit(std::move(event));
  if (after != AfterEdit::Show) wake_.notify_one();
  return id;
}

void Manager::on_progress(DownloadId id, Snapshot snapshot) {
  edit_item(id, [&](Item& item) {
    // The item's bytes stay what its file holds until the job has read the
    // file: a probe that then fails must leave a failed item showing them,
    // and its removal asking before they go.
    if (snapshot.counted) item.done = snapshot.done;
    if (snapshot.size) item.size = snapshot.size;
    if (!snapshot.file_name.empty()) item.shown_name = snapshot.file_name;
    item.snapshot = std::make_shared<const Snapshot>(std::move(snapshot));
    return AfterEdit::Show;
  });
}

}  // namespace kelp::engine
