// The operations the rest of the program calls on the manager. Each runs on
// the caller's thread to its end (but for the deletion of an idle item's
// files, which goes to the blocking pool): edit under the state lock, build the event,
// release, then save (which only wakes the saver), send and wake, in that
// order. An edit of one item keeps it through edit_item (manager.cpp).

#include <algorithm>

#include <fmt/format.h>

#include <boost/asio/post.hpp>

#include "base/async/blocking.hpp"
#include "base/same_folder.hpp"
#include "base/text/utf8.hpp"
#include "base/text/white_space.hpp"
#include "base/url/url.hpp"
#include "engine/download/job_journal.hpp"
#include "engine/manager/manager.hpp"
#include "engine/storage/checksum_spec.hpp"
#include "engine/storage/file_name.hpp"

namespace kelp::engine {

namespace {

bool is_blank(std::string_view s) { return base::trim_white_space(s).empty(); }

}  // namespace

Result<DownloadId, std::string> Manager::add(const NewDownload& request) {
  if (request.urls.empty()) return std::string("no link given");
  std::vector<std::string> trimmed;
  std::vector<base::Url> links;
  for (const auto& link : request.urls) {
    std::string_view text = base::trim_white_space(link);
    auto url = base::Url::parse(text);
    if (!url) return fmt::format("{}: {}", link, url.error().message);
    if ((url->scheme() != "http" && url->scheme() != "https") || !url->host()) {
      return fmt::format("{}: only http and https links are supported", link);
    }
    links.push_back(std::move(*url));
    trimmed.emplace_back(text);
  }
  std::optional<std::string> checksum;
  std::optional<ChecksumSpec> checksum_spec;
  if (request.checksum && !is_blank(*request.checksum)) {
    checksum_spec = parse_checksum(*request.checksum);
    if (!checksum_spec) return std::string("the checksum is not a valid sha256, sha1 or md5 value");
    checksum = request.checksum;
  }
  // The state file is UTF-8: such a folder would make every later save fail.
  if (request.dir && !base::is_valid_utf8(request.dir->native())) {
    return std::string(kFolderNotUtf8) + base::decode_utf8_lossy(request.dir->native());
  }

  auto split = split_headers(request.headers);
  std::optional<std::string> sealed;
  if (!split.secret.empty()) sealed = key_dir_ ? seal_headers(split.secret, *key_dir_) : seal_headers(split.secret);

  // The name the job's file-name rules make of it, so that the list never
  // shows a name with control or bidirectional-override characters (a blank
  // one stays as given: the job names that download from the server).
  std::string shown;
  if (request.file_name) {
    shown = is_blank(*request.file_name) ? *request.file_name : clean_name(*request.file_name);
  } else if (auto name = name_from_url(links.front())) {
    shown = clean_name(*name);
  } else {
    shown = trimmed.front();
  }

  return *edit_item(std::nullopt, [&](Item& item) KELP_REQUIRES(state_mu_) {
    item.urls = std::move(trimmed);
    item.links = std::move(links);
    item.dir = request.dir ? *request.dir : state_.settings.download_dir;
    if (request.file_name && !is_blank(*request.file_name)) item.file_name = request.file_name;
    item.headers = std::move(split.plain);
    item.sealed_headers = std::move(sealed);
    item.checksum = std::move(checksum);
    item.checksum_spec = std::move(checksum_spec);
    item.status = request.paused ? Status::Paused : Status::Queued;
    item.done = 0;
    item.added_at = unix_now();
    item.owner = owner_key(state_key_, item.id, item.added_at);
    item.shown_name = std::move(shown);
    // Serve while the program runs even when sealing failed; never saved in clear.
    item.secret_headers = std::move(split.secret);
    return AfterEdit::Save;
  });
}

std::vector<ItemView> Manager::list() {
  base::MutexLock lock(state_mu_);
  std::vector<ItemView> out;
  out.reserve(state_.items.size());
  for (const auto& item : state_.items) out.push_back(item.view());
  return out;
}

void Manager::pause(DownloadId id) {
  edit_item(id, [](Item& item) {
    if (item.status == Status::Running) {
      // A removal already asked for wins: Pause must not overwrite Remove.
      if (item.control && !item.removing && item.control->receiver_count() > 0) {
        item.control->send(JobControl::Pause);
      }
    } else if (item.status == Status::Queued) {
      item.status = Status::Paused;
    }
    return AfterEdit::Save;
  });
}

void Manager::resume(DownloadId id) {
  edit_item(id, [](Item& item) {
    if (item.status == Status::Paused || item.status == Status::Failed) {
      item.status = Status::Queued;
      item.error.reset();
    }
    return AfterEdit::Save;
  });
}

void Manager::remove(DownloadId id, bool delete_file) {
  std::optional<std::filesystem::path> path;
  std::filesystem::path dir;
  std::string owner;
  {
    base::MutexLock lock(state_mu_);
    Item* item = find(id);
    if (item == nullptr || item->removing) return;
    item->removing = true;
    if (item->control) {
      // The job deletes its own part file and journal; the job runner takes
      // the item out when it returns.
      if (item->control->receiver_count() > 0) item->control->send(JobControl::Remove);
      return;
    }
    // The item stays in the list, saved as it was and started by nothing,
    // until its files are gone: a process ended meanwhile finds it again
    // with its files, never files that no list names.
    path = item->path;
    dir = item->dir;
    owner = item->owner;
    ++pending_removals_;
  }
  boost::asio::post(base::blocking_pool(),
                    [this, id, delete_file, path = std::move(path), dir = std::move(dir), owner = std::move(owner)] {
                      // A part file and journal go by the item's key in the journal, whatever
                      // name they took; what another item or another state folder made under
                      // the same names is never the item's.
                      if (delete_file && path && base::same_folder(path->parent_path(), dir)) {
                        std::error_code ec;
                        std::filesystem::remove(*path, ec);
                      }
                      JobJournal::remove_owned(dir, [&](const std::string& o) { return o == owner; });
                      {
                        base::MutexLock lock(state_mu_);
                        std::erase_if(state_.items, [id](const Item& i) { return i.id == id; });
                      }
                      save();
                      emit(Event{Event::Removed{id}});
                      // The last touch of the manager: its destructor waits for this.
                      base::MutexLock lock(state_mu_);
                      --pending_removals_;
                      removals_cv_.notify_all();
                    });
}

void Manager::move_to(DownloadId id, std::size_t position) {
  {
    base::MutexLock lock(state_mu_);
    auto it = std::find_if(state_.items.begin(), state_.items.end(), [&](const Item& i) { return i.id == id; });
    if (it == state_.items.end()) return;
    Item item = std::move(*it);
    state_.items.erase(it);
    position = std::min(position, state_.items.size());
    state_.items.insert(state_.items.begin() + static_cast<std::ptrdiff_t>(position), std::move(item));
  }
  save();
  wake_.notify_one();
}

void Manager::clear_completed() {
  std::vector<DownloadId> removed;
  {
    base::MutexLock lock(state_mu_);
    for (const auto& item : state_.items) {
      if (item.status == Status::Completed && !item.removing) removed.push_back(item.id);
    }
    // An item already leaving is taken out by its removal.
    std::erase_if(state_.items, [](const Item& i) { return i.status == Status::Completed && !i.removing; });
  }
  save();
  for (DownloadId id : removed) emit(Event{Event::Removed{id}});
}

Settings Manager::settings() {
  base::MutexLock lock(state_mu_);
  return state_.settings;
}

void Manager::set_settings(Settings settings) {
  settings.max_concurrent = std::clamp<std::uint64_t>(settings.max_concurrent, 1, 16);
  settings.connections_per_network = std::clamp<std::uint64_t>(settings.connections_per_network, 1, 64);
  global_limiter_->set_rate(settings.speed_limit);
  Networks networks;
  {
    base::MutexLock lock(state_mu_);
    for (const auto& [route, limit] : state_.settings.network_limits) {
      if (!settings.network_limits.contains(route)) limiters_->get(route)->set_rate(0);
    }
    for (const auto& [route, limit] : settings.network_limits) limiters_->get(route)->set_rate(limit);
    state_.settings = settings;
    networks = settings.networks;
  }
  if (networks_tx_->receiver_count() > 0) networks_tx_->send(std::move(networks));
  save();
  emit(Event{Event::Settings{std::move(settings)}});
  wake_.notify_one();
}

}  // namespace kelp::engine
