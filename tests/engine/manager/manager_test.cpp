// Manager::open, save and the queue operations, on a runtime that never runs:
// the scheduler stays idle, so every status is the one the operations leave.

// NewDownload requests name only the fields they set; the others default.
#pragma clang diagnostic ignored "-Wmissing-designated-field-initializers"

#include "engine/manager/manager.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/async/runtime.hpp"
#include "engine/manager/state_store.hpp"
#include "engine/storage/file_name.hpp"
#include "engine/storage/journal.hpp"
#include "support/routes.hpp"
#include "support/silent_mount.hpp"
#include "support/temp_dir.hpp"

namespace kelp::engine {
namespace {

using namespace std::chrono_literals;
using test::read_file;
using test::write_file;

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(dl_); }
  void TearDown() override { manager_.reset(); }

  ManagerOptions options() {
    ManagerOptions o;
    o.key_dir = root_ / "config" / "dev.kelp.app";
    o.route_watch = [this](const boost::asio::any_io_executor&, std::shared_ptr<LimiterRegistry> registry,
                           NetworksReceiver networks) {
      registry_ = registry;
      networks_.emplace(std::move(networks));
      auto [tx, rx] = test::default_routes();
      routes_tx_.emplace(std::move(tx));
      return rx;
    };
    return o;
  }

  Manager& open() {
    manager_.reset();
    auto r = Manager::open(idle_.get_executor(), state_dir_, dl_, options());
    EXPECT_TRUE(r.has_value());
    manager_ = *r;
    return *manager_;
  }

  // Drops the open manager first: its last writes land before this one.
  void write_state(std::string_view text) {
    manager_.reset();
    std::filesystem::create_directories(state_dir_);
    write_file(state_dir_ / kStateFileName, text);
  }

  // The state file once the manager has written every change made so far
  // (its saver may not have got to the last one yet).
  std::string state_text() {
    if (manager_) EXPECT_FALSE(manager_->save_now());
    return read_file(state_dir_ / kStateFileName);
  }
  Saved saved() { return *read_saved(state_text()); }
  // Whether a state file is there once every change made so far is written.
  bool written() {
    if (manager_) (void)manager_->save_now();
    return std::filesystem::exists(state_dir_ / kStateFileName);
  }

  // Removes the item and waits until the manager says it is gone, its files
  // with it.
  static void remove(Manager& m, DownloadId id, bool delete_file) {
    auto rx = m.subscribe();
    m.remove(id, delete_file);
    wait_removed(rx, id);
  }
  static void wait_removed(base::BroadcastReceiver<Event>& rx, DownloadId id) { (void)events_until(rx, id); }

  // Events up to a marker sent now: everything sent before this call.
  std::vector<Event> events(base::BroadcastReceiver<Event>& rx) {
    constexpr DownloadId kMarker{~std::uint64_t{0}};
    manager_->emit(Event{Event::Removed{kMarker}});
    return events_until(rx, kMarker);
  }

  // The events before the one that says `removed` is gone.
  static std::vector<Event> events_until(base::BroadcastReceiver<Event>& rx, DownloadId removed) {
    std::vector<Event> out;
    boost::asio::io_context ctx;
    boost::asio::co_spawn(
        ctx,
        [&]() -> boost::asio::awaitable<void> {
          for (;;) {
            auto r = co_await rx.recv();
            auto* e = std::get_if<Event>(&r);
            if (e == nullptr) co_return;
            if (auto* gone = std::get_if<Event::Removed>(&e->value); gone && gone->id == removed) co_return;
            out.push_back(std::move(*e));
          }
        },
        boost::asio::detached);
    ctx.run();
    return out;
  }

  boost::asio::io_context idle_;  // never run
  test::TempDir tmp_{"kelp-mgr"};
  const std::filesystem::path root_ = tmp_.path();
  const std::filesystem::path state_dir_ = root_ / "state";
  const std::filesystem::path dl_ = root_ / "dl";
  std::shared_ptr<Manager> manager_;
  std::shared_ptr<LimiterRegistry> registry_;
  std::optional<NetworksReceiver> networks_;
  std::optional<RoutesSender> routes_tx_;
};

constexpr std::string_view kRecord =
    R"({"id": %ID%, "urls": ["https://example.com/f%ID%.bin"], "dir": "%DIR%", "status": "%STATUS%", )"
    R"("added_at": 1%EXTRA%})";

std::string record(std::uint64_t id, std::string_view status, const std::filesystem::path& dir,
                   std::string_view extra = "") {
  std::string s(kRecord);
  auto put = [&](std::string_view key, std::string_view value) {
    for (std::size_t p; (p = s.find(key)) != std::string::npos;) s.replace(p, key.size(), value);
  };
  put("%ID%", std::to_string(id));
  put("%STATUS%", status);
  put("%DIR%", dir.string());
  if (extra.find("shown_name") == std::string_view::npos) {
    put("%EXTRA%", ", \"shown_name\": \"f%ID%.bin\"" + std::string(extra.empty() ? "" : ", ") + std::string(extra));
    put("%ID%", std::to_string(id));
  } else {
    put("%EXTRA%", ", " + std::string(extra));
  }
  return s;
}

TEST_F(ManagerTest, OpenWithoutFileOrEmptyFile) {
  Manager& m = open();
  EXPECT_TRUE(m.list().empty());
  Settings want;
  want.download_dir = dl_;
  EXPECT_EQ(m.settings(), want);
  EXPECT_FALSE(written());  // nothing written yet
  EXPECT_EQ(std::filesystem::status(state_dir_).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  write_state("");
  open();
  EXPECT_FALSE(std::filesystem::exists(state_dir_ / "downloads.json.unreadable"));
  EXPECT_EQ(*manager_->add({.urls = {"https://example.com/a"}}), DownloadId(1));
}

// The set-aside is said on stderr and kept for the page, naming the file it
// made.
void expect_set_aside_said(const Manager& m, const std::string& err, const std::filesystem::path& aside) {
  const std::filesystem::path state_dir = aside.parent_path();
  ASSERT_TRUE(m.open_notice().has_value());
  EXPECT_TRUE(m.open_notice()->starts_with("the download list " + (state_dir / kStateFileName).string() +
                                           " could not be read ("))
      << *m.open_notice();
  EXPECT_TRUE(m.open_notice()->ends_with("; it was moved to " + aside.string() + " and the list starts empty"))
      << *m.open_notice();
  EXPECT_EQ(err, "kelp: " + *m.open_notice() + "\n");
}

// Each list set aside keeps its own file: an earlier one may be the only copy
// of the list the user had.
TEST_F(ManagerTest, UnusableFilesAreSetAsideEachUnderANameOfItsOwn) {
  std::filesystem::create_directories(state_dir_);
  write_file(state_dir_ / "downloads.json.unreadable", "older");
  const std::string bads[] = {"not json", "[1, 2", R"({"items": 5})", "{} x", "\xEF\xBB\xBF{}"};
  for (std::size_t n = 0; n < std::size(bads); ++n) {
    const auto aside = state_dir_ / ("downloads.json.unreadable." + std::to_string(n + 1));
    write_state(bads[n]);
    ::testing::internal::CaptureStderr();
    open();
    expect_set_aside_said(*manager_, ::testing::internal::GetCapturedStderr(), aside);
    EXPECT_TRUE(manager_->list().empty());
    EXPECT_EQ(read_file(aside), bads[n]);
    EXPECT_FALSE(written());
  }
  EXPECT_EQ(read_file(state_dir_ / "downloads.json.unreadable"), "older");
  for (std::size_t n = 0; n < std::size(bads); ++n) {
    EXPECT_EQ(read_file(state_dir_ / ("downloads.json.unreadable." + std::to_string(n + 1))), bads[n]);
  }
  // A file that is used, or none, says nothing.
  for (std::string good : {"", R"({"settings": {"download_dir": "/d"}, "items": [], "next_id": 1})"}) {
    write_state(good);
    ::testing::internal::CaptureStderr();
    open();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(manager_->open_notice().has_value());
  }
}

// Nothing but a regular file of the user's own is read: a FIFO, a socket or a
// device never holds the start up, another user's list is never obeyed, nor
// a link (to a file of the user's that holds another user's text, say), and
// each is set aside like a file that cannot be read.
TEST_F(ManagerTest, WhatIsNotTheUsersOwnListIsSetAsideWithoutWaiting) {
  const auto path = state_dir_ / kStateFileName;
  const auto aside = state_dir_ / "downloads.json.unreadable";
  const std::string foreign = "{\"items\": [" + record(1, "queued", dl_) + "]}";
  struct Case {
    std::string what;
    std::function<void()> make;
    std::filesystem::file_type left;  // what is set aside
  };
  const Case cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, std::filesystem::file_type::fifo},
      {"a socket",
       [&] {
         int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
         ::close(fd);
       },
       std::filesystem::file_type::socket},
      {"a device", [&] { ASSERT_EQ(::mknod(path.c_str(), S_IFCHR | 0600, ::makedev(1, 3)), 0); },
       std::filesystem::file_type::character},
      {"another user's list",
       [&] {
         write_file(path, foreign);
         ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
       },
       std::filesystem::file_type::regular},
      {"a link to a file of the user's",
       [&] {
         write_file(root_ / "downloaded.json", foreign);
         std::filesystem::create_symlink(root_ / "downloaded.json", path);
         ASSERT_EQ(::lchown(path.c_str(), 65534, 65534), 0);
       },
       std::filesystem::file_type::symlink},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    manager_.reset();
    std::filesystem::remove_all(state_dir_);
    std::filesystem::create_directories(state_dir_);
    c.make();
    ::testing::internal::CaptureStderr();
    open();
    expect_set_aside_said(*manager_, ::testing::internal::GetCapturedStderr(), aside);
    EXPECT_TRUE(manager_->list().empty());
    EXPECT_EQ(std::filesystem::symlink_status(aside).type(), c.left);
    EXPECT_FALSE(std::filesystem::exists(path));
    ASSERT_TRUE(manager_->add({.urls = {"https://example.com/a"}}));
    EXPECT_EQ(saved().items.size(), 1u) << "the first save writes a list of the user's own";
  }
  EXPECT_EQ(read_file(root_ / "downloaded.json"), foreign) << "what the link led to is left alone";
}

TEST_F(ManagerTest, FileThatCannotBeReadIsNeverOverwritten) {
  std::filesystem::create_directories(state_dir_ / kStateFileName);  // a folder: not a file to read
  write_file(state_dir_ / kStateFileName / "inside", "keep");
  open();
  EXPECT_FALSE(manager_->save_now());
  EXPECT_EQ(read_file(state_dir_ / "downloads.json.unreadable" / "inside"), "keep");

  // When it cannot be set aside either (every name taken by an earlier
  // one), open fails rather than have the first save overwrite it: a list
  // that cannot be read, and one that does not parse.
  manager_.reset();
  for (int n = 1; n < 1000; ++n) write_file(state_dir_ / fmt::format("downloads.json.unreadable.{}", n), "");
  const std::string taken = "every name from downloads.json.unreadable to downloads.json.unreadable.999 is taken";
  std::filesystem::create_directories(state_dir_ / kStateFileName);
  write_file(state_dir_ / kStateFileName / "inside", "keep");
  auto r = Manager::open(idle_.get_executor(), state_dir_, dl_, options());
  ASSERT_TRUE(r.has_error());
  EXPECT_TRUE(r.error().to_string().ends_with("cannot be moved aside in " + state_dir_.string() + ": " + taken))
      << r.error().to_string();
  EXPECT_EQ(read_file(state_dir_ / kStateFileName / "inside"), "keep");

  std::filesystem::remove_all(state_dir_ / kStateFileName);
  write_file(state_dir_ / kStateFileName, "{\"items\": [");
  r = Manager::open(idle_.get_executor(), state_dir_, dl_, options());
  ASSERT_TRUE(r.has_error());
  EXPECT_TRUE(r.error().to_string().starts_with("the download list " + (state_dir_ / kStateFileName).string() +
                                                " could not be read ("))
      << r.error().to_string();
  EXPECT_TRUE(r.error().to_string().ends_with("cannot be moved aside in " + state_dir_.string() + ": " + taken));
  EXPECT_EQ(read_file(state_dir_ / kStateFileName), "{\"items\": [");
}

TEST_F(ManagerTest, StateFolderThatCannotBeCreated) {
  write_file(root_ / "file", "x");
  EXPECT_TRUE(Manager::open(idle_.get_executor(), root_ / "file" / "state", dl_, options()).has_error());
}

TEST_F(ManagerTest, OneStateFolderServesOneManagerAtATime) {
  Manager& m = open();
  ASSERT_TRUE(m.add({.urls = {"https://example.com/a"}}));
  auto second = Manager::open(idle_.get_executor(), state_dir_, dl_, options());
  ASSERT_TRUE(second.has_error());
  EXPECT_EQ(second.error().to_string(),
            "the state folder " + state_dir_.string() + " is in use by another Kelp process");
  EXPECT_EQ(saved().items.size(), 1u);  // the first one's state stands

  // Another process holds it the same way.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto there = Manager::open(idle_.get_executor(), state_dir_, dl_, options());
    ::_exit(there.has_error() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // Gone with its manager: the next open takes the folder.
  manager_.reset();
  EXPECT_EQ(open().list().size(), 1u);
}

TEST_F(ManagerTest, FoldersThatAreNotUtf8AreRefused) {
  const std::filesystem::path bad = root_ / "caf\xE9";
  auto refused = Manager::open(idle_.get_executor(), state_dir_, bad, options());
  ASSERT_TRUE(refused.has_error());
  EXPECT_EQ(refused.error().to_string(), "the download folder is not valid UTF-8: " + (root_ / "caf\uFFFD").string());

  Manager& m = open();
  auto added = m.add({.urls = {"https://example.com/a"}, .dir = bad});
  ASSERT_TRUE(added.has_error());
  EXPECT_EQ(added.error(), "the download folder is not valid UTF-8: " + (root_ / "caf\uFFFD").string());
  EXPECT_TRUE(m.list().empty());
  // Saves go on working.
  ASSERT_TRUE(m.add({.urls = {"https://example.com/b"}, .dir = root_ / "caf\u00E9"}));
  EXPECT_EQ(saved().items.size(), 1u);
}

TEST_F(ManagerTest, FixUpsAfterReading) {
  write_state(R"({"settings": {"max_concurrent": 0, "connections_per_network": 1000}, "items": [)" +
              record(7, "running", dl_) + ", " + record(3, "paused", dl_) + "]}");
  open();
  EXPECT_EQ(manager_->settings().max_concurrent, 1u);
  EXPECT_EQ(manager_->settings().connections_per_network, 64u);
  auto items = manager_->list();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].record.status, Status::Queued);  // "running" did not survive the last run
  EXPECT_EQ(items[1].record.status, Status::Paused);
  // No "next_id" in the file: the next id still lies above every id read.
  EXPECT_EQ(*manager_->add({.urls = {"https://example.com/x"}}), DownloadId(8));

  write_state(R"({"settings": {"max_concurrent": 100, "connections_per_network": 0}, "next_id": 0})");
  open();
  EXPECT_EQ(manager_->settings().max_concurrent, 16u);
  EXPECT_EQ(manager_->settings().connections_per_network, 1u);
  EXPECT_EQ(*manager_->add({.urls = {"https://example.com/x"}}), DownloadId(1));
}

TEST_F(ManagerTest, IdsGivenTwiceAreRenumberedAndNoTakenIdIsHandedOut) {
  // The first of an id keeps it; each later one gets a free id, so that
  // every operation reaches one item.
  write_state(R"({"settings": {}, "items": [)" + record(5, "paused", dl_) + ", " + record(2, "paused", dl_) + ", " +
              record(5, "completed", dl_, R"("shown_name": "other.bin")") + ", " + record(0, "paused", dl_) +
              R"(], "next_id": 3})");
  open();
  auto items = manager_->list();
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].record.id, DownloadId(5));
  EXPECT_EQ(items[0].record.shown_name, "f5.bin");
  EXPECT_EQ(items[1].record.id, DownloadId(2));
  EXPECT_EQ(items[2].record.id, DownloadId(6));
  EXPECT_EQ(items[2].record.shown_name, "other.bin");
  EXPECT_EQ(items[3].record.id, DownloadId(7));
  remove(*manager_, DownloadId(6), false);
  items = manager_->list();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].record.id, DownloadId(5));
  EXPECT_EQ(*manager_->add({.urls = {"https://example.com/x"}}), DownloadId(8));

  // Past 2^64 - 1 the ids go on from 1, skipping those in use.
  constexpr std::uint64_t kLast = UINT64_MAX;
  write_state(R"({"settings": {}, "items": [)" + record(kLast, "paused", dl_) + ", " + record(1, "paused", dl_) +
              R"(], "next_id": )" + std::to_string(kLast) + "}");
  open();
  EXPECT_EQ(*manager_->add({.urls = {"https://example.com/x"}, .paused = true}), DownloadId(2));
  EXPECT_EQ(*manager_->add({.urls = {"https://example.com/y"}, .paused = true}), DownloadId(3));
  EXPECT_EQ(saved().next_id, 4u);

  ManagerState full;
  full.next_id = kLast;
  Item last;
  last.id = DownloadId(kLast);
  full.items.push_back(std::move(last));
  EXPECT_EQ(take_id(full), DownloadId(1));
  EXPECT_EQ(full.next_id, 2u);
}

TEST_F(ManagerTest, SecretHeadersAreSealedAndDamagedOnesKept) {
  Manager& m = open();
  auto id = m.add(
      {.urls = {"https://example.com/a"}, .headers = {{"A", "1"}, {"Cookie", "c=1"}, {"B", "2"}, {"cookie", "d=2"}}});
  ASSERT_TRUE(id.has_value());
  std::string text = state_text();
  EXPECT_EQ(text.find("c=1"), std::string::npos);
  EXPECT_EQ(text.find("d=2"), std::string::npos);
  Saved s = saved();
  EXPECT_EQ(s.items[0].headers, (Headers{{"A", "1"}, {"B", "2"}}));
  ASSERT_TRUE(s.items[0].sealed_headers.has_value());
  EXPECT_EQ(unseal_headers(*s.items[0].sealed_headers, root_ / "config" / "dev.kelp.app"),
            (Headers{{"Cookie", "c=1"}, {"cookie", "d=2"}}));

  // An item without secrets has none; a damaged sealed text opens without
  // secrets and is written back unchanged.
  write_state(R"({"items": [)" + record(1, "paused", dl_, R"("sealed_headers": "not*base64")") + ", " +
              record(2, "paused", dl_) + "]}");
  open();
  manager_->save();
  EXPECT_EQ(saved().items[0].sealed_headers, "not*base64");
  EXPECT_EQ(saved().items[1].sealed_headers, std::nullopt);
  EXPECT_NE(state_text().find("\"sealed_headers\": null"), std::string::npos);
}

TEST_F(ManagerTest, AddChecks) {
  Manager& m = open();
  auto rx = m.subscribe();
  struct Case {
    NewDownload request;
    std::string error;
  };
  const Case cases[] = {
      {{}, "no link given"},
      {{.urls = {"just words"}}, "just words: relative URL without a base"},
      {{.urls = {"  https://exa mple.com/  "}}, "  https://exa mple.com/  : invalid domain character"},
      {{.urls = {"https://example.com/a", "ftp://example.com/a"}},
       "ftp://example.com/a: only http and https links are supported"},
      {{.urls = {"https://example.com:99999/"}}, "https://example.com:99999/: invalid port number"},
      {{.urls = {"mailto:x@example.com"}}, "mailto:x@example.com: only http and https links are supported"},
      {{.urls = {"https://example.com/a"}, .checksum = "md5:123"},
       "the checksum is not a valid sha256, sha1 or md5 value"},
  };
  for (const auto& c : cases) {
    auto r = m.add(c.request);
    ASSERT_TRUE(r.has_error()) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_TRUE(m.list().empty());
  EXPECT_TRUE(events(rx).empty());
  EXPECT_FALSE(written());

  // A failed add consumed no id.
  auto id = m.add({.urls = {" \u00a0https://example.com/files/r%C3%A9sum%C3%A9.pdf\t"}, .checksum = "   "});
  EXPECT_EQ(*id, DownloadId(1));
  auto v = m.list().at(0);
  EXPECT_EQ(v.record.urls, std::vector<std::string>{"https://example.com/files/r%C3%A9sum%C3%A9.pdf"});
  EXPECT_EQ(v.record.shown_name, "r\u00e9sum\u00e9.pdf");
  EXPECT_EQ(v.record.dir, dl_);
  EXPECT_EQ(v.record.status, Status::Queued);
  Saved s = saved();
  EXPECT_EQ(s.items[0].checksum, std::nullopt);
  EXPECT_EQ(s.next_id, 2u);
  auto evs = events(rx);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(std::get<Event::Item>(evs[0].value).view, v);

  // An offered or typed name is shown as the file will be named: without its
  // control and bidirectional-override characters.
  struct Named {
    NewDownload request;
    std::string shown;
  };
  const Named names[] = {
      {{.urls = {"https://example.com/x"}, .file_name = "invoice\u202Efdp.exe"}, "invoicefdp.exe"},
      {{.urls = {"https://example.com/x"}, .file_name = "a\x01b\tc.txt"}, clean_name("a\x01b\tc.txt")},
      {{.urls = {"https://example.com/invoice%E2%80%AEfdp.exe"}}, "invoicefdp.exe"},
  };
  for (const auto& [request, shown] : names) {
    auto added = m.add(request);
    ASSERT_TRUE(added);
    EXPECT_EQ(m.list().back().record.shown_name, shown);
    EXPECT_EQ(saved().items.back().shown_name, shown);
    remove(m, *added, false);
  }
  EXPECT_EQ(clean_name("a\x01b\tc.txt").find_first_of("\x01\t"), std::string::npos);
  (void)events(rx);

  // Blank file name: not stored, but shown until the job reports.
  m.add({.urls = {"https://example.com/"}, .file_name = "  ", .paused = true});
  EXPECT_EQ(m.list().at(1).record.shown_name, "  ");
  EXPECT_EQ(m.list().at(1).record.status, Status::Paused);
  EXPECT_EQ(saved().items[1].file_name, std::nullopt);
  // No name in the link: the link itself.
  m.add({.urls = {"https://example.com/"}, .dir = root_, .checksum = "SHA-1 = " + std::string(40, 'A')});
  EXPECT_EQ(m.list().at(2).record.shown_name, "https://example.com/");
  EXPECT_EQ(m.list().at(2).record.dir, root_);
  EXPECT_EQ(saved().items[2].checksum, "SHA-1 = " + std::string(40, 'A'));  // as given

  // The download folder at the moment of the add; a later change moves nothing.
  Settings changed = m.settings();
  changed.download_dir = root_ / "other";
  m.set_settings(changed);
  EXPECT_EQ(m.list().at(0).record.dir, dl_);
}

Status status_of(Manager& m, DownloadId id) {
  for (const auto& v : m.list()) {
    if (v.record.id == id) return v.record.status;
  }
  ADD_FAILURE() << "no item " << id;
  return Status::Queued;
}

TEST_F(ManagerTest, PauseAndResumeByStatus) {
  struct Case {
    std::string status;
    bool pause;  // else resume
    Status want;
  };
  const Case cases[] = {
      {"queued", true, Status::Paused},        {"paused", true, Status::Paused},
      {"completed", true, Status::Completed},  {"failed", true, Status::Failed},
      {"queued", false, Status::Queued},       {"paused", false, Status::Queued},
      {"completed", false, Status::Completed}, {"failed", false, Status::Queued},
  };
  for (const auto& c : cases) {
    write_state(R"({"items": [)" + record(1, c.status, dl_, R"("error": "boom")") + "]}");
    open();
    auto rx = manager_->subscribe();
    std::filesystem::remove(state_dir_ / kStateFileName);
    c.pause ? manager_->pause(DownloadId(1)) : manager_->resume(DownloadId(1));
    EXPECT_EQ(status_of(*manager_, DownloadId(1)), c.want) << c.status << (c.pause ? " pause" : " resume");
    EXPECT_TRUE(written()) << "saved in every case";
    auto evs = events(rx);
    ASSERT_EQ(evs.size(), 1u);
    const auto& view = std::get<Event::Item>(evs[0].value).view;
    EXPECT_EQ(view.record.status, c.want);
    bool cleared = !c.pause && (c.status == "paused" || c.status == "failed");  // resume clears it
    EXPECT_EQ(view.record.error.has_value(), !cleared);
    // Unknown ids change, save and send nothing.
    std::filesystem::remove(state_dir_ / kStateFileName);
    manager_->pause(DownloadId(99));
    manager_->resume(DownloadId(99));
    manager_->remove(DownloadId(99), true);
    manager_->move_to(DownloadId(99), 0);
    EXPECT_FALSE(written());
    EXPECT_TRUE(events(rx).empty());
  }
}

TEST_F(ManagerTest, MoveToAndClearCompleted) {
  write_state(R"({"items": [)" + record(1, "completed", dl_) + ", " + record(2, "queued", dl_) + ", " +
              record(3, "completed", dl_) + ", " + record(4, "paused", dl_) + "]}");
  Manager& m = open();
  auto ids = [&] {
    std::vector<std::uint64_t> out;
    for (const auto& v : m.list()) out.push_back(v.record.id.value);
    return out;
  };
  auto rx = m.subscribe();
  m.move_to(DownloadId(1), 100);
  EXPECT_EQ(ids(), (std::vector<std::uint64_t>{2, 3, 4, 1}));
  m.move_to(DownloadId(4), 0);
  EXPECT_EQ(ids(), (std::vector<std::uint64_t>{4, 2, 3, 1}));
  std::filesystem::remove(state_dir_ / kStateFileName);
  m.move_to(DownloadId(2), 1);  // its own place: saves, order unchanged
  EXPECT_EQ(ids(), (std::vector<std::uint64_t>{4, 2, 3, 1}));
  EXPECT_TRUE(written());
  EXPECT_TRUE(events(rx).empty());
  EXPECT_EQ(saved().items.at(0).id, DownloadId(4));

  write_file(dl_ / "f3.bin", "done");
  m.clear_completed();
  EXPECT_EQ(ids(), (std::vector<std::uint64_t>{4, 2}));
  EXPECT_TRUE(std::filesystem::exists(dl_ / "f3.bin"));  // finished files stay
  auto evs = events(rx);
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(std::get<Event::Removed>(evs[0].value).id, DownloadId(3));
  EXPECT_EQ(std::get<Event::Removed>(evs[1].value).id, DownloadId(1));
  std::filesystem::remove(state_dir_ / kStateFileName);
  m.clear_completed();
  EXPECT_TRUE(written());
  EXPECT_TRUE(events(rx).empty());
}

// The key a list's items give their journals: the list's state key, the
// item's id and when it was added (1 in these records).
constexpr std::string_view kKeyA = "00000000000000aa";
constexpr std::string_view kKeyB = "00000000000000bb";
std::string owner_of(std::string_view key, std::uint64_t id, std::uint64_t added_at = 1) {
  return fmt::format("{}-{}-{}", key, id, added_at);
}

// A paused download's part file and journal, as a job of `owner` leaves them.
void leave_download(const std::filesystem::path& dir, const std::string& name, std::optional<std::string> owner) {
  write_file(dir / (name + ".kelp"), "partial");
  Journal j;
  j.urls = {"https://example.com/" + name};
  j.size = 7;
  j.file_name = name;
  j.done.insert(0, 3);
  j.owner = std::move(owner);
  ASSERT_TRUE(write_journal(dir / (name + ".kelp-journal"), j));
}

bool has_download(const std::filesystem::path& dir, const std::string& name) {
  return std::filesystem::exists(dir / (name + ".kelp")) && std::filesystem::exists(dir / (name + ".kelp-journal"));
}

TEST_F(ManagerTest, RemoveDeletesOnlyItsOwnFiles) {
  auto outside = root_ / "elsewhere";
  std::filesystem::create_directories(outside);
  write_state(R"({"state_key": "00000000000000aa", "items": [)" + record(1, "paused", dl_) + ", " +  // f1.bin
              record(2, "completed", dl_, R"("path": ")" + (dl_ / "f2.bin").string() + "\"") + ", " +
              record(3, "completed", dl_, R"("path": ")" + (outside / "f3.bin").string() + "\"") + ", " +
              record(4, "queued", dl_, R"("shown_name": "same:name")") + ", " +
              record(5, "paused", dl_, R"("shown_name": "same:name")") + ", " +
              record(6, "completed", dl_, R"("path": ")" + (dl_ / "f6.bin").string() + "\"") + "]}");
  leave_download(dl_, "f1.bin", owner_of(kKeyA, 1));
  // Item 5 made same_name; item 1's second try had to take a numbered name.
  leave_download(dl_, "same_name", owner_of(kKeyA, 5));
  leave_download(dl_, "f1 (1).bin", owner_of(kKeyA, 1));
  for (auto name : {"f2.bin", "f6.bin"}) write_file(dl_ / name, "x");
  write_file(outside / "f3.bin", "x");
  Manager& m = open();
  auto rx = m.subscribe();

  remove(m, DownloadId(1), false);  // unfinished: part file and journal go whatever the flag says
  EXPECT_FALSE(has_download(dl_, "f1.bin") || std::filesystem::exists(dl_ / "f1.bin.kelp"));
  EXPECT_FALSE(std::filesystem::exists(dl_ / "f1 (1).bin.kelp") ||
               std::filesystem::exists(dl_ / "f1 (1).bin.kelp-journal"));
  remove(m, DownloadId(2), true);
  EXPECT_FALSE(std::filesystem::exists(dl_ / "f2.bin"));
  remove(m, DownloadId(3), true);  // not directly in the item's folder: kept
  EXPECT_TRUE(std::filesystem::exists(outside / "f3.bin"));
  remove(m, DownloadId(6), false);
  EXPECT_TRUE(std::filesystem::exists(dl_ / "f6.bin"));
  // Item 4 would use the same part file name, but the files are item 5's.
  remove(m, DownloadId(4), true);
  EXPECT_TRUE(has_download(dl_, "same_name"));
  remove(m, DownloadId(5), false);
  EXPECT_FALSE(std::filesystem::exists(dl_ / "same_name.kelp"));

  EXPECT_TRUE(m.list().empty());
  EXPECT_TRUE(saved().items.empty());
  auto evs = events(rx);
  std::vector<std::uint64_t> removed;
  for (const auto& e : evs) removed.push_back(std::get<Event::Removed>(e.value).id.value);
  EXPECT_EQ(removed, (std::vector<std::uint64_t>{1, 2, 3, 6, 4, 5}));
}

// Two state folders on one download folder, each with an item of the same
// link: A's paused with progress, B's never started, or with progress under a
// numbered name. A removal in either, in either order, deletes only what its
// own item made; the other's download stays whole.
TEST_F(ManagerTest, ARemovalInOneStateFolderNeverDeletesAnothersDownload) {
  const auto state_a = root_ / "a";
  const auto state_b = root_ / "b";
  struct Case {
    const char* what;
    bool b_started;
    bool a_first;
  };
  const Case cases[] = {
      {"B never started, B removes first", false, false},
      {"B never started, A removes first", false, true},
      {"both with progress, B removes first", true, false},
      {"both with progress, A removes first", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    manager_.reset();
    for (const auto& d : {state_a, state_b, dl_}) {
      std::filesystem::remove_all(d);
      std::filesystem::create_directories(d);
    }
    write_file(state_a / kStateFileName,
               R"({"state_key": "00000000000000aa", "items": [)" + record(1, "paused", dl_) + "]}");
    write_file(state_b / kStateFileName, R"({"state_key": "00000000000000bb", "items": [)" +
                                             record(1, c.b_started ? "paused" : "queued", dl_) + "]}");
    leave_download(dl_, "f1.bin", owner_of(kKeyA, 1));
    if (c.b_started) leave_download(dl_, "f1 (1).bin", owner_of(kKeyB, 1));
    auto remove_in = [&](const std::filesystem::path& state) {
      auto m = Manager::open(idle_.get_executor(), state, dl_, options());
      ASSERT_TRUE(m);
      (*m)->remove(DownloadId(1), true);
    };
    if (c.a_first) {
      remove_in(state_a);
      EXPECT_FALSE(std::filesystem::exists(dl_ / "f1.bin.kelp"));
      EXPECT_EQ(has_download(dl_, "f1 (1).bin"), c.b_started);
      remove_in(state_b);
    } else {
      remove_in(state_b);
      EXPECT_TRUE(has_download(dl_, "f1.bin"));
      EXPECT_FALSE(std::filesystem::exists(dl_ / "f1 (1).bin.kelp"));
      remove_in(state_a);
    }
    EXPECT_TRUE(std::filesystem::is_empty(dl_));
  }
}

// The key of a state folder's journals lives in its list: it survives a move
// or rename of the folder (a new home, a changed KELP_STATE_DIR, a restored
// backup) and differs between folders. A list written before it kept one
// goes on with the key its journals were written with: that of its path.
TEST_F(ManagerTest, TheStateKeyMovesWithTheListAndTellsFoldersApart) {
  const auto key_at = [&](const std::filesystem::path& state) {
    auto m = Manager::open(idle_.get_executor(), state, dl_, options());
    EXPECT_TRUE(m);
    if (!m) return std::string();
    (*m)->set_settings((*m)->settings());  // a change, so that the list is written
    EXPECT_FALSE((*m)->save_now());
    auto saved = read_saved(read_file(state / kStateFileName));
    EXPECT_TRUE(saved);
    return saved && saved->state_key ? *saved->state_key : std::string();
  };
  const std::string first = key_at(root_ / "first");
  EXPECT_EQ(first.size(), 16u);
  EXPECT_EQ(key_at(root_ / "first"), first);
  std::filesystem::rename(root_ / "first", root_ / "moved");
  EXPECT_EQ(key_at(root_ / "moved"), first);
  std::filesystem::create_directories(root_ / "new home");
  std::filesystem::rename(root_ / "moved", root_ / "new home" / "state");
  EXPECT_EQ(key_at(root_ / "new home" / "state"), first);
  // A new folder where the first one was: a key of its own.
  const std::string second = key_at(root_ / "first");
  EXPECT_EQ(second.size(), 16u);
  EXPECT_NE(second, first);

  // Written before the list kept a key: the hash of the folder's path, as
  // its journals name it, from then on wherever the folder goes.
  const auto older = root_ / "older";
  std::filesystem::create_directories(older);
  write_file(older / kStateFileName, R"({"items": [)" + record(1, "paused", dl_) + "]}");
  std::uint64_t hash = 0xcbf29ce484222325;
  const std::string resolved = std::filesystem::weakly_canonical(older).native();
  for (const char ch : resolved) {
    hash ^= static_cast<unsigned char>(ch);
    hash *= 0x100000001b3;
  }
  const std::string path_key = fmt::format("{:016x}", hash);
  EXPECT_EQ(key_at(older), path_key);
  std::filesystem::rename(older, root_ / "older, moved");
  EXPECT_EQ(key_at(root_ / "older, moved"), path_key);

  // A key that is not one of ours (a hand edit) counts as none.
  std::filesystem::create_directories(root_ / "edited");
  write_file(root_ / "edited" / kStateFileName, R"({"state_key": 7, "items": []})");
  EXPECT_EQ(key_at(root_ / "edited").size(), 16u);
}

// Waits until no start's tidy thread runs, so that whatever one would take
// is gone.
void wait_for_tidying() {
  auto tidying = [] {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      if (std::getline(comm, name) && name == "kelp-tidy") return true;
    }
    return false;
  };
  for (int i = 0; i < 6000 && tidying(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(tidying());
}

// A copy of the state folder (a backup restored beside it, a second profile
// made by copying) has the same key, and the other copy's downloads are
// named by journals of that key that this list lacks: the start deletes no
// download its list lacks, in the download folder or in an item's.
TEST_F(ManagerTest, AStartNeverDeletesADownloadItsListLacks) {
  const auto other = root_ / "z-folder";  // an item's
  std::filesystem::create_directories(other);
  write_state(fmt::format(R"({{"state_key": "{}", "settings": {{"download_dir": "{}"}}, "items": [{}]}})", kKeyA,
                          dl_.string(), record(1, "paused", other)));
  leave_download(dl_, "copy's.bin", owner_of(kKeyA, 2, 5));  // added in the other copy
  leave_download(other, "copy's too.bin", owner_of(kKeyA, 3, 6));
  leave_download(other, "f1.bin", owner_of(kKeyA, 1));
  open();
  wait_for_tidying();
  EXPECT_TRUE(has_download(dl_, "copy's.bin"));
  EXPECT_TRUE(has_download(other, "copy's too.bin"));
  EXPECT_TRUE(has_download(other, "f1.bin"));
}

// A job makes files only for an item a saved list holds under its id with
// the folder's key: a kill at any moment leaves no file that no list names.
// While the list cannot be written the item waits, queued; an item read
// from the disk starts at once, and one given a new id there waits too.
TEST_F(ManagerTest, AJobStartsOnlyOnceItsItemAndTheKeyAreOnDisk) {
  std::atomic<bool> full{true};
  std::filesystem::path folder = state_dir_;
  std::mutex mu;
  std::vector<std::string> starts;  // each job's item, and whether the file named it then
  auto options_here = [&] {
    ManagerOptions o = options();
    o.write_state = [&](const StateDir& dir, std::string_view text) -> Result<void, IoError> {
      if (full) return IoError::from_errno(ENOSPC);
      return write_state_text(dir, text);
    };
    o.run_job = [&](JobRequest request, JobConfig, base::WatchReceiver<JobControl>, RoutesReceiver,
                    ProgressSink&) -> boost::asio::awaitable<JobResult> {
      const std::string owner = request.owner.value_or("none");
      std::string verdict = owner + ": not on disk";
      std::ifstream in(folder / kStateFileName);
      const std::string text((std::istreambuf_iterator<char>(in)), {});
      if (auto saved = read_saved(text); saved && saved->state_key) {
        for (const auto& r : saved->items) {
          if (owner_key(*saved->state_key, r.id, r.added_at) == owner) verdict = owner + ": on disk";
        }
      }
      {
        std::lock_guard lock(mu);
        starts.push_back(verdict);
      }
      co_return JobOutcome{job_outcomes::Paused{}};
    };
    return o;
  };
  auto jobs = [&] {
    std::lock_guard lock(mu);
    return starts;
  };
  auto wait_for_jobs = [&](std::size_t n) {
    for (int i = 0; i < 3000 && jobs().size() < n; ++i) std::this_thread::sleep_for(10ms);
  };
  base::Runtime rt(2);
  auto opened = Manager::open(rt.executor(), state_dir_, dl_, options_here());
  ASSERT_TRUE(opened);
  manager_ = *opened;
  ASSERT_TRUE(manager_->add({.urls = {"https://example.com/new.bin"}}));
  EXPECT_TRUE(manager_->save_now());
  EXPECT_TRUE(jobs().empty());
  EXPECT_EQ(manager_->list().front().record.status, Status::Queued);
  full = false;
  wait_for_jobs(1);
  ASSERT_EQ(jobs().size(), 1u);
  EXPECT_TRUE(jobs()[0].ends_with(": on disk")) << jobs()[0];
  manager_.reset();

  folder = root_ / "read back";
  std::filesystem::create_directories(folder);
  write_file(folder / kStateFileName, R"({"state_key": "00000000000000aa", "items": [)" + record(1, "queued", dl_) +
                                          ", " + record(1, "queued", dl_, R"("shown_name": "twin.bin")") + "]}");
  full = true;
  opened = Manager::open(rt.executor(), folder, dl_, options_here());
  ASSERT_TRUE(opened);
  manager_ = *opened;
  wait_for_jobs(2);
  ASSERT_EQ(jobs().size(), 2u);
  EXPECT_EQ(jobs()[1], owner_of(kKeyA, 1) + ": on disk");
  EXPECT_EQ(manager_->list().at(1).record.status, Status::Queued);  // now id 2
  full = false;
  wait_for_jobs(3);
  ASSERT_EQ(jobs().size(), 3u);
  EXPECT_EQ(jobs()[2], owner_of(kKeyA, 2) + ": on disk");
  manager_.reset();
}

TEST_F(ManagerTest, RemoveComparesFoldersByTheirParts) {
  // The same folder written three ways: with a trailing "/", with a "." part
  // and plainly.
  const std::string slash = dl_.string() + "/";
  const std::string dot = (dl_ / "." / "").string();
  write_state(R"({"items": [)" + record(1, "queued", slash, R"("shown_name": "dup.bin")") + ", " +
              record(2, "paused", dl_, R"("shown_name": "dup.bin")") + ", " +
              record(3, "completed", dot, R"("path": ")" + (dl_ / "done.bin").string() + "\"") + ", " +
              record(4, "completed", dl_, R"("path": ")" + (dl_ / "." / "kept.bin").string() + "\"") + ", " +
              record(5, "completed", dl_ / "sub" / "..", R"("path": ")" + (dl_ / "up.bin").string() + "\"") + "]}");
  for (auto name : {"dup.bin.kelp", "dup.bin.kelp-journal", "done.bin", "kept.bin", "up.bin"})
    write_file(dl_ / name, "x");
  Manager& m = open();

  // The paused duplicate keeps its progress.
  remove(m, DownloadId(1), true);
  EXPECT_TRUE(std::filesystem::exists(dl_ / "dup.bin.kelp"));
  EXPECT_TRUE(std::filesystem::exists(dl_ / "dup.bin.kelp-journal"));
  // The finished file lies in the item's folder however the folder is written.
  remove(m, DownloadId(3), true);
  EXPECT_FALSE(std::filesystem::exists(dl_ / "done.bin"));
  remove(m, DownloadId(4), true);
  EXPECT_FALSE(std::filesystem::exists(dl_ / "kept.bin"));
  // ".." is never resolved: "sub/.." is another folder as far as removal goes.
  remove(m, DownloadId(5), true);
  EXPECT_TRUE(std::filesystem::exists(dl_ / "up.bin"));
}

TEST_F(ManagerTest, SetSettingsClampsAndLiftsLimits) {
  Settings first;
  first.download_dir = dl_;
  first.network_limits = {{"eth0", 100}, {"wlan0", 200}};
  write_state(R"({"settings": {"network_limits": {"eth0": 100, "wlan0": 200}}})");
  Manager& m = open();
  ASSERT_TRUE(registry_);
  EXPECT_EQ(registry_->get("eth0")->rate(), 100u);
  EXPECT_EQ(registry_->get("wlan0")->rate(), 200u);
  auto rx = m.subscribe();

  Settings next;
  next.download_dir = dl_;
  next.max_concurrent = 0;
  next.connections_per_network = 100;
  next.speed_limit = 5000;
  next.network_limits = {{"wlan0", 300}, {"usb0", 50}};  // usb0 has no route yet
  next.networks = Networks(Networks::Only{{"wlan0"}});
  m.set_settings(next);
  EXPECT_EQ(registry_->get("eth0")->rate(), 0u);  // dropped: limit lifted
  EXPECT_EQ(registry_->get("wlan0")->rate(), 300u);
  EXPECT_EQ(registry_->get("usb0")->rate(), 50u);
  EXPECT_EQ(networks_->borrow(), next.networks);

  Settings stored = next;
  stored.max_concurrent = 1;
  stored.connections_per_network = 64;
  EXPECT_EQ(m.settings(), stored);
  EXPECT_EQ(saved().settings, stored);
  auto evs = events(rx);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(std::get<Event::Settings>(evs[0].value).settings, stored);

  next.max_concurrent = 20;
  next.connections_per_network = 0;
  m.set_settings(next);
  EXPECT_EQ(m.settings().max_concurrent, 16u);
  EXPECT_EQ(m.settings().connections_per_network, 1u);
  EXPECT_EQ(m.routes().size(), 1u);
  EXPECT_EQ(m.routes()[0].id, "default");
}

TEST_F(ManagerTest, EventsBeforeSubscribeAreLost) {
  Manager& m = open();
  m.add({.urls = {"https://example.com/a"}});
  auto rx = m.subscribe();
  EXPECT_TRUE(events(rx).empty());
  m.add({.urls = {"https://example.com/b"}});
  EXPECT_EQ(events(rx).size(), 1u);
}

TEST_F(ManagerTest, ConcurrentSavesEndWithTheLatestState) {
  Manager& m = open();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&m, t] {
      for (int i = 0; i < 10; ++i) m.add({.urls = {"https://example.com/" + std::to_string(t * 100 + i)}});
    });
  }
  for (auto& t : threads) t.join();
  Saved s = saved();
  EXPECT_EQ(s.items.size(), 80u);
  EXPECT_EQ(s.next_id, 81u);
}

// A process that ended after saving a completion and before removing the
// finished file's journal left that journal: the next open removes it, so that
// a later download of the link into that folder does not take the old file
// for its own. Journals of anything not recorded stay.
TEST_F(ManagerTest, AJournalLeftBesideARecordedFinishedFileGoesAtOpen) {
  const std::string link = "https://example.com/big.bin";
  auto finished_journal = [&](const std::string& journal_name, const std::string& url, const std::string& final_name) {
    Journal j;
    j.urls = {url};
    j.size = 6;
    j.file_name = "big.bin";
    j.done.insert(0, 6);
    j.final_name = final_name;
    ASSERT_TRUE(write_journal(dl_ / journal_name, j));
    write_file(dl_ / final_name, "abcdef");
  };
  finished_journal("big.bin.kelp-journal", link, "big (1).bin");
  // Moved by another download, whose completion was never recorded: kept for its next start.
  finished_journal("other.bin.kelp-journal", "https://example.com/other.bin", "other.bin");
  write_state(fmt::format(R"({{"next_id": 2, "items": [{{"id": 1, "urls": ["{}"], "dir": "{}", "status": "completed",
      "path": "{}", "size": 6, "done": 6, "added_at": 1, "shown_name": "big (1).bin"}}]}})",
                          link, dl_.string(), (dl_ / "big (1).bin").string()));
  open();
  // After the start, beside it.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::filesystem::exists(dl_ / "big.bin.kelp-journal") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(std::filesystem::exists(dl_ / "big.bin.kelp-journal"));
  EXPECT_TRUE(std::filesystem::exists(dl_ / "other.bin.kelp-journal"));
  EXPECT_TRUE(std::filesystem::exists(dl_ / "big (1).bin"));
  EXPECT_TRUE(std::filesystem::exists(dl_ / "other.bin"));
}

TEST_F(ManagerTest, AFolderThatHangsHoldsUpNoStart) {
  const auto hung = root_ / "hung";
  std::filesystem::create_directories(hung);
  write_state(fmt::format(R"({{"next_id": 2, "items": [{{"id": 1, "urls": ["https://example.com/f.bin"],
      "dir": "{0}", "status": "completed", "path": "{0}/f.bin", "size": 6, "done": 6, "added_at": 1,
      "shown_name": "f.bin"}}]}})",
                          hung.string()));
  test::SilentMount mount(hung);
  if (!mount.mounted()) GTEST_SKIP() << "needs root and /dev/fuse";
  auto opening =
      std::async(std::launch::async, [&] { return Manager::open(idle_.get_executor(), state_dir_, dl_, options()); });
  const bool opened = opening.wait_for(60s) == std::future_status::ready;
  mount.end();
  EXPECT_TRUE(opened);
  auto r = opening.get();
  ASSERT_TRUE(r.has_value());
  manager_ = *r;
  EXPECT_EQ(manager_->list().size(), 1u);
}

// A removal answers at once whatever the disk does; the item leaves the
// saved list and is said to be gone only once its files are, and a removal
// in a healthy folder is not held behind one in a hung folder.
TEST_F(ManagerTest, ARemovalAnswersAtOnceAndTheItemGoesWithItsFiles) {
  const auto hung = root_ / "hung";
  std::filesystem::create_directories(hung);
  write_state(R"({"state_key": "00000000000000aa", "items": [)" + record(1, "paused", hung) + ", " +
              record(2, "paused", dl_) + ", " + record(3, "paused", hung) + "]}");
  leave_download(dl_, "f2.bin", owner_of(kKeyA, 2));
  Manager& m = open();
  auto rx = m.subscribe();
  test::SilentMount mount(hung);
  if (!mount.mounted()) GTEST_SKIP() << "needs root and /dev/fuse";
  auto removing = std::async(std::launch::async, [&] { m.remove(DownloadId(1), true); });
  const bool answered = removing.wait_for(60s) == std::future_status::ready;
  if (!answered) mount.end();
  ASSERT_TRUE(answered);

  remove(m, DownloadId(2), false);
  EXPECT_FALSE(has_download(dl_, "f2.bin") || std::filesystem::exists(dl_ / "f2.bin.kelp"));
  // Item 1's files may still be there: it stays listed and saved, and a
  // second removal changes nothing.
  m.remove(DownloadId(1), true);
  ASSERT_EQ(m.list().size(), 2u);
  EXPECT_EQ(m.list()[0].record.id, DownloadId(1));
  const auto listed = read_saved(read_file(state_dir_ / kStateFileName));
  ASSERT_TRUE(listed);
  ASSERT_FALSE(listed->items.empty());
  EXPECT_EQ(listed->items[0].id, DownloadId(1));
  for (const auto& e : events(rx)) {
    if (auto* gone = std::get_if<Event::Removed>(&e.value)) EXPECT_NE(gone->id, DownloadId(1));
  }

  mount.end();
  wait_removed(rx, DownloadId(1));
  EXPECT_EQ(m.list().size(), 1u);
  EXPECT_EQ(saved().items.size(), 1u);

  // A close waits for a removal under way: the list it leaves lacks the item.
  test::SilentMount again(hung);
  ASSERT_TRUE(again.mounted());
  m.remove(DownloadId(3), true);
  auto closing = std::async(std::launch::async, [&] { manager_.reset(); });
  // A close that ends while the folder hangs has not waited (a slow machine
  // only makes this look less long).
  EXPECT_NE(closing.wait_for(500ms), std::future_status::ready);
  again.end();
  closing.get();
  EXPECT_TRUE(read_saved(read_file(state_dir_ / kStateFileName))->items.empty());
}

TEST_F(ManagerTest, LeftoverTemporariesOfCutOffSavesAreRemovedAtOpen) {
  // A hundred saves killed between the link and the rename: every later
  // save would find no free temporary name.
  std::filesystem::create_directories(state_dir_);
  const std::string text = R"({"settings": {"download_dir": "/d"}, "items": [], "next_id": 1})";
  for (int n = 0; n < 100; ++n) {
    auto tmp = temp_path_of(state_dir_ / kStateFileName);
    if (n > 0) tmp += "." + std::to_string(n);
    write_file(tmp, text);
    ::chmod(tmp.c_str(), 0600);
  }
  // Not ours: another text, another mode.
  write_file(state_dir_ / "downloads.json.tmp.100", "a finished download");
  ::chmod((state_dir_ / "downloads.json.tmp.100").c_str(), 0600);
  write_file(state_dir_ / "downloads.json.tmp.101", text);
  ::chmod((state_dir_ / "downloads.json.tmp.101").c_str(), 0644);
  Manager& m = open();
  ASSERT_TRUE(m.add({.urls = {"https://example.com/a"}}));
  EXPECT_EQ(saved().items.size(), 1u);
  EXPECT_FALSE(m.save_error());
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(state_dir_)) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"downloads.json", "downloads.json.tmp.100", "downloads.json.tmp.101",
                                            "kelp.lock"}));
}

TEST_F(ManagerTest, AFailedSaveIsShownOnceAndRetriedWithTheNewestList) {
  std::atomic<bool> full{true};
  std::atomic<int> writes{0};
  ManagerOptions o = options();
  o.write_state = [&](const StateDir& folder, std::string_view text) -> Result<void, IoError> {
    ++writes;
    if (full) return IoError::from_errno(ENOSPC);
    return write_state_text(folder, text);
  };
  base::Runtime rt(2);
  auto opened = Manager::open(rt.executor(), state_dir_, dl_, std::move(o));
  ASSERT_TRUE(opened);
  manager_ = *opened;
  Manager& m = *manager_;
  auto rx = m.subscribe();

  // Paused: no job is installed, and the scheduler runs.
  ASSERT_TRUE(m.add({.urls = {"https://example.com/a"}, .paused = true}));
  ASSERT_TRUE(m.add({.urls = {"https://example.com/b"}, .paused = true}));
  for (int i = 0; i < 1000 && !m.save_error(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(m.save_error());
  EXPECT_EQ(m.save_error()->os_code(), ENOSPC);
  EXPECT_FALSE(std::filesystem::exists(state_dir_ / kStateFileName));
  // The saver retries on its own while the disk stays full.
  for (int i = 0; i < 1000 && writes < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GE(writes, 5);
  m.remove(DownloadId(1), false);  // a change made while saves fail

  full = false;
  for (int i = 0; i < 1000 && m.save_error(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_FALSE(m.save_error());
  Saved s = saved();
  ASSERT_EQ(s.items.size(), 1u);
  EXPECT_EQ(s.items[0].id, DownloadId(2));

  // One notice when saving began to fail and one when it worked again,
  // whatever the number of attempts between.
  std::vector<std::optional<IoError>> notices;
  for (const Event& e : events(rx)) {
    if (auto* saving = std::get_if<Event::Saving>(&e.value)) notices.push_back(saving->error);
  }
  ASSERT_EQ(notices.size(), 2u);
  ASSERT_TRUE(notices[0]);
  EXPECT_EQ(notices[0]->os_code(), ENOSPC);
  EXPECT_FALSE(notices[1]);
  manager_.reset();  // before its runtime goes
}

}  // namespace
}  // namespace kelp::engine
