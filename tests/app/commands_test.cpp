// The page's commands driven by JSON text against the real manager and
// bridge, and the event forwarder over a real broadcast channel.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/event_forwarder.hpp"
#include "app/exit_save.hpp"
#include "app/reveal.hpp"
#include "app_fixture.hpp"
#include "base/async/broadcast.hpp"
#include "bridge/offer_handler.hpp"
#include "engine/manager/state_store.hpp"
#include "support/silent_mount.hpp"

namespace kelp::app::test {
namespace {

using Commands = AppFixture;

TEST_F(Commands, QueueSettingsAndBridgeThroughTheirCommands) {
  EXPECT_EQ(call("list"), "[]");
  EXPECT_EQ(call("add", R"({"new":{}})"), "error: no link given");
  // Keys the record does not know are ignored.
  EXPECT_EQ(call("add", fmt::format(R"({{"new":{{"urls":["{}"],"paused":true,"colour":"red"}}}})", link())), "1");
  EXPECT_EQ(call("add", fmt::format(R"({{"new":{{"urls":["{}"],"file_name":"two.bin","paused":true}}}})", link())),
            "2");
  std::string listed = call("list");
  EXPECT_TRUE(listed.starts_with(R"([{"id":1,)")) << listed;
  EXPECT_NE(listed.find(R"("status":"paused")"), std::string::npos);
  EXPECT_EQ(listed.find(' '), std::string::npos) << "compact";

  EXPECT_EQ(call("move_to", R"({"id":2,"index":0})"), "null");
  EXPECT_TRUE(call("list").starts_with(R"([{"id":2,)"));
  // Past the end and unknown ids change nothing and fail nothing.
  EXPECT_EQ(call("move_to", R"({"id":2,"index":99})"), "null");
  EXPECT_TRUE(call("list").starts_with(R"([{"id":1,)"));
  EXPECT_EQ(call("pause", R"({"id":77})"), "null");

  EXPECT_EQ(call("resume", R"({"id":1})"), "null");
  ASSERT_TRUE(wait_status(engine::DownloadId(1), "completed"));
  EXPECT_EQ(kelp::test::read_file(root_ / "dl" / "file.bin"), root_.content());
  EXPECT_EQ(call("pause", R"({"id":2})"), "null");

  // The download folder: full paths only, created with its parents.
  const std::string before = call("get_settings");
  EXPECT_EQ(call("set_settings", R"({"settings":{"download_dir":"dl"}})"),
            "error: the download folder must be a full path");
  EXPECT_EQ(call("set_settings", R"({"settings":{}})"), "error: the download folder must be a full path");
  kelp::test::write_file(root_ / "a-file", "x");
  auto refused = call("set_settings",
                      fmt::format(R"({{"settings":{{"download_dir":"{}"}}}})", (root_ / "a-file" / "sub").string()));
  EXPECT_TRUE(refused.starts_with("error: cannot use that folder: ")) << refused;
  EXPECT_EQ(call("get_settings"), before);
  const auto fresh = root_ / "new" / "deep";
  EXPECT_EQ(
      call("set_settings", fmt::format(R"({{"settings":{{"download_dir":"{}","max_concurrent":0}}}})", fresh.string())),
      "null");
  EXPECT_TRUE(std::filesystem::is_directory(fresh));
  // Absent keys took the defaults; the manager clamped the count.
  EXPECT_EQ(call("get_settings"),
            fmt::format(R"({{"download_dir":"{}","max_concurrent":1,"connections_per_network":32,"speed_limit":0,)"
                        R"("network_limits":{{}},"networks":{{"mode":"auto"}}}})",
                        fresh.string()));

  EXPECT_EQ(call("remove", R"({"id":2,"deleteFile":false})"), "null");
  // The item leaves the list once its files are gone.
  for (int i = 0; i < 3000 && call("list").find(R"("id":2,)") != std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(call("list").starts_with(R"([{"id":1,)"));
  EXPECT_EQ(call("clear_completed"), "null");
  EXPECT_EQ(call("list"), "[]");
  EXPECT_TRUE(std::filesystem::exists(root_ / "dl" / "file.bin")) << "clearing keeps the files";

  std::string routes = call("routes");
  EXPECT_TRUE(routes.starts_with('[') && routes.ends_with(']')) << routes;
  std::string interfaces = call("interfaces");
  EXPECT_EQ(interfaces.find(R"("name":"lo")"), std::string::npos) << interfaces;

  // The bridge: its port, the token, and the autostart switch shared with
  // the offer handler.
  std::uint16_t port = 0;
  {
    base::MutexLock lock(state_->bridge_mu);
    ASSERT_TRUE(state_->bridge_port.has_value());
    port = state_->bridge_port->port;
  }
  EXPECT_EQ(call("bridge"), fmt::format(R"({{"port":{},"token":"{}","autostart":false}})", port, state_->token));
  EXPECT_EQ(call("set_bridge_autostart", R"({"autostart":true})"), "null");
  EXPECT_EQ(kelp::test::read_file(root_ / "state" / "bridge-autostart"), "1");
  EXPECT_EQ(call("bridge"), fmt::format(R"({{"port":{},"token":"{}","autostart":true}})", port, state_->token));
  bridge::Offer offer;
  offer.url = link();
  offer.file_name = "offered.bin";
  auto id = bridge::on_offer(*state_->manager, *state_->autostart, offer);
  ASSERT_TRUE(id.has_value());
  EXPECT_TRUE(wait_status(*id, "completed")) << "an offer after the switch starts at once";
  EXPECT_EQ(call("set_bridge_autostart", R"({"autostart":false})"), "null");
  EXPECT_EQ(kelp::test::read_file(root_ / "state" / "bridge-autostart"), "0");
}

// The argument rules: each case fails with the invalid-argument text that
// names the key and the command, and leaves everything as it was.
TEST_F(Commands, ArgumentRules) {
  ASSERT_EQ(call("add", fmt::format(R"({{"new":{{"urls":["{}"],"paused":true}}}})", link())), "1");
  const std::string list_before = call("list");
  struct Case {
    std::string_view command;
    std::string_view args;
    std::string_view key;
    std::string_view reader_text;  // what follows the prefix
  };
  const Case cases[] = {
      {"pause", R"({"id":"1"})", "id", R"(invalid type: string "1", expected u64)"},
      {"pause", R"({"id":1.0})", "id", ""},
      {"pause", R"({"id":1e3})", "id", ""},
      {"pause", R"({"id":-1})", "id", "invalid value: integer `-1`, expected u64"},
      {"pause", R"({"id":null})", "id", "invalid type: null, expected u64"},
      {"pause", R"({"id":18446744073709551616})", "id", ""},
      {"pause", R"({})", "id", "missing field `id`"},
      {"pause", R"(null)", "id", "missing field `id`"},
      {"pause", R"([1])", "id", "missing field `id`"},
      {"remove", R"({"id":1})", "deleteFile", "missing field `deleteFile`"},
      {"remove", R"({"id":1,"deleteFile":0})", "deleteFile", "invalid type: integer `0`, expected a boolean"},
      {"remove", R"({"id":1,"deletefile":true})", "deleteFile", "missing field `deleteFile`"},
      {"move_to", R"({"id":1,"index":1.5})", "index", ""},
      {"set_bridge_autostart", R"({"autostart":1})", "autostart", ""},
      {"set_bridge_autostart", R"({"autostart":"true"})", "autostart", ""},
      {"set_bridge_autostart", R"({"autostart":null})", "autostart", ""},
      {"add", R"({"new":{"urls":"http://example.com/"}})", "new", ""},
      {"add", R"({"new":{"urls":["http://example.com/"],"paused":null}})", "new", ""},
      {"add", R"({"new":{"urls":["http://example.com/"],"dir":7}})", "new", ""},
      {"add", R"({"new":{"urls":["http://example.com/"],"headers":[["a"]]}})", "new", ""},
      {"add", R"({"new":null})", "new", ""},
      {"add", R"({"new":[["http://example.com/"]]})", "new", ""},
      {"set_settings", R"({"settings":{"download_dir":"/tmp","max_concurrent":2.0}})", "settings", ""},
      {"set_settings", R"({"settings":{"download_dir":"/tmp","networks":{"mode":"some"}}})", "settings", ""},
      {"set_settings", R"({"settings":[]})", "settings", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.command, c.args));
    const std::string prefix = fmt::format("error: invalid args `{}` for command `{}`: ", c.key, c.command);
    const std::string answer = call(c.command, c.args);
    EXPECT_TRUE(answer.starts_with(prefix)) << answer;
    EXPECT_GT(answer.size(), prefix.size()) << "the reader's text follows";
    if (!c.reader_text.empty()) EXPECT_EQ(answer.substr(prefix.size()), c.reader_text);
  }
  EXPECT_EQ(call("list"), list_before);
  EXPECT_FALSE(std::filesystem::exists(root_ / "state" / "bridge-autostart"));
  EXPECT_FALSE(state_->autostart->load());

  // Names are whole and case-sensitive; extra keys are fine; the largest id passes.
  EXPECT_EQ(call("Pause", R"({"id":1})"), "unknown");
  EXPECT_EQ(call("pause ", R"({"id":1})"), "unknown");
  EXPECT_EQ(call("plugin:dialog|open"), "unknown");
  EXPECT_EQ(call("pause", R"({"id":18446744073709551615,"extra":[1,2]})"), "null");
  EXPECT_EQ(call("list"), list_before);
}

TEST_F(Commands, RevealRefusesWhatIsNotThere) {
  ASSERT_EQ(call("add", fmt::format(R"({{"new":{{"urls":["{}"],"paused":true}}}})", link())), "1");
  EXPECT_EQ(call("reveal", R"({"id":1})"), "error: the file is not there any more") << "no file yet";
  EXPECT_EQ(call("reveal", R"({"id":9})"), "error: the file is not there any more") << "no such item";
  EXPECT_EQ(call("resume", R"({"id":1})"), "null");
  ASSERT_TRUE(wait_status(engine::DownloadId(1), "completed"));
  std::filesystem::remove(root_ / "dl" / "file.bin");
  EXPECT_EQ(call("reveal", R"({"id":1})"), "error: the file is not there any more") << "deleted by the user";
}

// Every write of the list takes 500 ms (a slow or network disk): the page's
// commands answer while a write is held, take effect in the order sent, and
// the file ends with every change.
TEST(CommandsBesideASlowSave, AnswerWhileAWriteIsHeldAndLoseNothing) {
  using namespace std::chrono_literals;
  kelp::test::TempDir dir("kelp-slow-save");
  std::atomic<bool> writing{false};
  std::atomic<int> writes{0};
  bridge::BackendOptions options;
  options.manager.key_dir = dir / "key";
  options.ports = {0};
  // The first write is held until the burst below has its answers, so an
  // answer that waited for the disk would never come; later writes take
  // 500 ms each.
  std::atomic<bool> release{false};
  std::atomic<bool> held{false};
  options.manager.write_state = [&](const engine::StateDir& folder, std::string_view text) -> Result<void, IoError> {
    writing = true;
    if (!held.exchange(true)) {
      for (int i = 0; i < 30'000 && !release; ++i) std::this_thread::sleep_for(1ms);
    } else {
      std::this_thread::sleep_for(500ms);
    }
    auto written = engine::write_state_text(folder, text);
    ++writes;
    writing = false;
    return written;
  };
  RecordingEmitter emitter;
  base::Runtime rt(2);
  auto state = start_app_state(rt, emitter, dir / "state", dir / "dl", options);
  ASSERT_TRUE(state.has_value()) << state.error();
  ProgramCommands commands;
  commands.manage(*state);

  struct Answered {
    std::string envelope;
    std::chrono::steady_clock::duration after{};
    bool during_write = false;
  };
  // Hands the command over as the shell does; the answer comes on the worker.
  auto send = [&](std::string_view name, std::string_view args_json) {
    auto promise = std::make_shared<std::promise<Answered>>();
    auto future = promise->get_future();
    const auto start = std::chrono::steady_clock::now();
    Reply reply([promise, start, &writing](std::string envelope) {
      promise->set_value({std::move(envelope), std::chrono::steady_clock::now() - start, writing.load()});
    });
    auto args = base::json::parse(args_json);
    EXPECT_TRUE(args.has_value()) << args_json;
    EXPECT_TRUE(commands.handle(Invocation{name, *args}, reply));
    return future;
  };
  auto add = [&](int n) {
    return send("add", fmt::format(R"({{"new":{{"urls":["http://127.0.0.1:9/f{}.bin"],"paused":true}}}})", n));
  };

  ASSERT_EQ(add(1).get().envelope, R"({"ok":true,"value":1})");
  for (int i = 0; i < 1000 && !writing; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(writing) << "the first add's write began";
  const int writes_before = writes;

  // While that write is held, one command at a time answers at once...
  std::vector<std::chrono::steady_clock::duration> took;
  auto answered = [&](std::future<Answered> f) {
    EXPECT_EQ(f.wait_for(20s), std::future_status::ready) << "a command waited for the held write";
    Answered a = f.get();
    EXPECT_TRUE(a.envelope.starts_with(R"({"ok":true)")) << a.envelope;
    EXPECT_TRUE(a.during_write) << "answered only after the write";
    return a;
  };
  for (int n = 2; n <= 4; ++n) took.push_back(answered(add(n)).after);
  // The median, so that one answer delayed by a loaded machine's scheduler
  // does not count as a wait on the disk.
  std::sort(took.begin(), took.end());
  EXPECT_LT(took[took.size() / 2], 50ms);
  // ...and so does a burst, in the order sent.
  std::vector<std::future<Answered>> burst;
  burst.push_back(add(5));
  burst.push_back(send("remove", R"({"id":2,"deleteFile":false})"));
  burst.push_back(send("move_to", R"({"id":5,"index":0})"));
  for (auto& f : burst) answered(std::move(f));
  release = true;

  // Order kept: the removal saw item 2 and the move saw item 5. The file
  // ends with all of it, the burst in one write.
  const std::vector<std::uint64_t> want = {5, 1, 3, 4};
  auto saved_ids = [&] {
    std::vector<std::uint64_t> ids;
    auto saved = engine::read_saved(kelp::test::read_file(dir / "state" / std::string(engine::kStateFileName)));
    if (saved) {
      for (const auto& item : saved->items) ids.push_back(item.id.value);
    }
    return ids;
  };
  for (int i = 0; i < 1000 && (writing || saved_ids() != want); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(saved_ids(), want);
  EXPECT_LE(writes - writes_before, 2) << "the burst's changes were written together";
  EXPECT_EQ((*state)->manager->list().size(), 4u);
}

// The end of the program writes the newest list: after a slow write under
// way, with the change made during it; and a write that hangs does not keep
// the program from ending.
TEST(SaveBeforeExit, WritesTheNewestListAndGivesUpOnAHungDisk) {
  using namespace std::chrono_literals;
  kelp::test::TempDir dir("kelp-exit-save");
  std::atomic<bool> hang{false};
  std::atomic<bool> hanging{false};
  std::atomic<bool> release{false};
  bridge::BackendOptions options;
  options.manager.key_dir = dir / "key";
  options.ports = {0};
  options.manager.write_state = [&](const engine::StateDir& folder, std::string_view text) -> Result<void, IoError> {
    if (hang) {
      hanging = true;
      for (int i = 0; i < 60'000 && !release; ++i) std::this_thread::sleep_for(1ms);
    } else {
      std::this_thread::sleep_for(1s);  // a slow disk's fsync
    }
    return engine::write_state_text(folder, text);
  };
  RecordingEmitter emitter;
  base::Runtime rt(2);
  auto state = start_app_state(rt, emitter, dir / "state", dir / "dl", options);
  ASSERT_TRUE(state.has_value()) << state.error();
  auto& manager = (*state)->manager;
  const auto paused = [](int n) {
    engine::NewDownload d;
    d.urls = {fmt::format("http://127.0.0.1:9/f{}.bin", n)};
    d.paused = true;
    return d;
  };
  const auto state_file = dir / "state" / std::string(engine::kStateFileName);
  const auto saved_count = [&]() -> std::size_t {
    if (!std::filesystem::exists(state_file)) return 0;
    auto saved = engine::read_saved(kelp::test::read_file(state_file));
    return saved ? saved->items.size() : 0;
  };

  ASSERT_TRUE(manager->add(paused(1)));
  ASSERT_TRUE(manager->add(paused(2)));  // while the saver writes the first, most likely
  EXPECT_TRUE(save_before_exit(manager, 60s));
  EXPECT_EQ(saved_count(), 2u);

  hang = true;
  ASSERT_TRUE(manager->add(paused(3)));
  for (int i = 0; i < 20'000 && !hanging; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(hanging) << "the saver's write began";
  const long holders = manager.use_count();
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(save_before_exit(manager, 100ms));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "kelp: the download list was not written within 0.1 s; its last changes may be lost\n");
  EXPECT_FALSE(release) << "given up while the write still hung";
  release = true;
  for (int i = 0; i < 1000 && saved_count() != 3u; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(saved_count(), 3u);
  // The write left behind lets the manager go before the runtime does.
  for (int i = 0; i < 3000 && manager.use_count() > holders; ++i) std::this_thread::sleep_for(20ms);
}

// The end of the program lets a removal under way finish: the list it
// writes leaves the item out.
TEST(SaveBeforeExit, WaitsForARemovalUnderWay) {
  using namespace std::chrono_literals;
  kelp::test::TempDir dir("kelp-exit-remove");
  const auto hung = dir / "hung";
  std::filesystem::create_directories(hung);
  bridge::BackendOptions options;
  options.manager.key_dir = dir / "key";
  options.ports = {0};
  RecordingEmitter emitter;
  base::Runtime rt(2);
  auto state = start_app_state(rt, emitter, dir / "state", dir / "dl", options);
  ASSERT_TRUE(state.has_value()) << state.error();
  auto& manager = (*state)->manager;
  engine::NewDownload d;
  d.urls = {"http://127.0.0.1:9/f.bin"};
  d.dir = hung;
  d.paused = true;
  auto id = manager->add(d);
  ASSERT_TRUE(id);
  ASSERT_FALSE(manager->save_now());
  kelp::test::SilentMount mount(hung);
  if (!mount.mounted()) GTEST_SKIP() << "needs root and /dev/fuse";
  manager->remove(*id, true);
  auto exiting = std::async(std::launch::async, [&] { return save_before_exit(manager, 60s); });
  // One that ends while the folder hangs has not waited (a slow machine only
  // makes this look less long).
  EXPECT_NE(exiting.wait_for(500ms), std::future_status::ready);
  mount.end();
  EXPECT_TRUE(exiting.get());
  auto saved = engine::read_saved(kelp::test::read_file(dir / "state" / std::string(engine::kStateFileName)));
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->items.empty());
}

TEST(RevealTarget, TheFileMustLieInTheItemsFolder) {
  kelp::test::TempDir dir("kelp-reveal");
  std::filesystem::create_directories(dir / "dl" / "sub");
  kelp::test::write_file(dir / "dl" / "f.bin", "x");
  kelp::test::write_file(dir / "dl" / "sub" / "g.bin", "x");
  const auto dl = dir / "dl";
  auto item = [](std::filesystem::path folder, std::optional<std::filesystem::path> path) {
    engine::ItemView v;
    v.record.id = engine::DownloadId(4);
    v.record.dir = std::move(folder);
    v.record.path = std::move(path);
    return std::vector<engine::ItemView>{v};
  };
  struct Case {
    std::string_view what;
    std::vector<engine::ItemView> items;
    bool found;
  };
  const Case cases[] = {
      {"the file in its folder", item(dl, dl / "f.bin"), true},
      {"a trailing separator", item(dl.string() + "/", dl / "f.bin"), true},
      {"a dot part", item(dir / "." / "dl", dl / "." / "f.bin"), true},
      {"a doubled separator", item(dir.path().string() + "//dl", dl / "f.bin"), true},
      {"a sub-folder", item(dl, dl / "sub" / "g.bin"), false},
      {"a parent part is not resolved", item(dl, dl / "sub" / ".." / "f.bin"), false},
      {"another case", item(dir / "DL", dl / "f.bin"), false},
      {"no path", item(dl, std::nullopt), false},
      {"gone", item(dl, dl / "nothing.bin"), false},
      {"no parent", item(dl, std::filesystem::path("f.bin")), false},
  };
  for (const auto& c : cases) {
    auto r = reveal_target(c.items, engine::DownloadId(4));
    EXPECT_EQ(r.has_value(), c.found) << c.what;
    if (!r) EXPECT_EQ(r.error(), kFileGone) << c.what;
  }
  EXPECT_FALSE(reveal_target(item(dl, dl / "f.bin"), engine::DownloadId(5)).has_value()) << "another id";
}

// ---- the event forwarder ----

engine::Event removed(std::uint64_t id) { return engine::Event{engine::Event::Removed{engine::DownloadId(id)}}; }

// What the page gets for everything sent on `tx` before it closes.
std::vector<std::pair<std::string, std::string>> forwarded(base::BroadcastSender<engine::Event> tx,
                                                           base::BroadcastReceiver<engine::Event> rx) {
  {
    auto dropped = std::move(tx);
  }
  RecordingEmitter emitter;
  base::Runtime rt(2);
  base::block_on(rt, forward_events(emitter, std::move(rx)));
  return emitter.events();
}

TEST(ForwardEvents, ALaggedReceiverGetsOneResyncThenTheHeldMessagesInOrder) {
  auto [tx, rx] = base::make_broadcast<engine::Event>(256);
  for (std::uint64_t id = 1; id <= 300; ++id) tx.send(removed(id));
  auto events = forwarded(std::move(tx), std::move(rx));
  ASSERT_EQ(events.size(), 257u);
  EXPECT_EQ(events[0], (std::pair<std::string, std::string>("kelp://resync", "null")));
  for (std::size_t i = 1; i < events.size(); ++i) {
    EXPECT_EQ(events[i].first, "kelp://removed");
    EXPECT_EQ(events[i].second, std::to_string(44 + i));
  }
}

TEST(ForwardEvents, EachKindBecomesItsPageEventAndAClosedChannelEndsQuietly) {
  auto [tx, rx] = base::make_broadcast<engine::Event>(256);
  engine::ItemView view;
  view.record.id = engine::DownloadId(7);
  view.record.dir = "/downloads";
  view.record.shown_name = "a.bin";
  tx.send(engine::Event{engine::Event::Item{view}});
  // A path that JSON cannot hold: that one event is lost, the next is not.
  view.record.dir = std::string("/bad\xff");
  tx.send(engine::Event{engine::Event::Item{view}});
  tx.send(removed(7));
  engine::Settings settings;
  settings.download_dir = "/downloads";
  tx.send(engine::Event{engine::Event::Settings{settings}});
  tx.send(engine::Event{engine::Event::Saving{IoError::from_errno(ENOSPC)}});
  tx.send(engine::Event{engine::Event::Saving{}});
  auto events = forwarded(std::move(tx), std::move(rx));
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0].first, "kelp://item");
  EXPECT_EQ(events[0].second,
            R"({"id":7,"urls":[],"dir":"/downloads","file_name":"a.bin","status":"queued","error":null,)"
            R"("path":null,"size":null,"done":0,"added_at":0,"finished_at":null,"snapshot":null})");
  EXPECT_EQ(events[1], (std::pair<std::string, std::string>("kelp://removed", "7")));
  EXPECT_EQ(events[2].first, "kelp://settings");
  EXPECT_TRUE(events[2].second.starts_with(R"({"download_dir":"/downloads","max_concurrent":3,)"));
  EXPECT_EQ(events[3],
            (std::pair<std::string, std::string>(
                "kelp://notice",
                R"x({"text":"cannot save the download list: No space left on device (os error 28)","bad":true})x")));
  EXPECT_EQ(events[4], (std::pair<std::string, std::string>(
                           "kelp://notice", R"({"text":"the download list is saved again","bad":false})")));
}

// ---- setup's choices ----

TEST(Setup, FoldersAndTheAutostartSwitch) {
  EXPECT_EQ(choose_state_dir(nullptr, "/home/u/.local/share"), "/home/u/.local/share/dev.kelp.app");
  EXPECT_EQ(choose_state_dir("", "/data"), "/data/dev.kelp.app");
  EXPECT_EQ(choose_state_dir("relative/state", "/data"), "/data/dev.kelp.app");
  EXPECT_EQ(choose_state_dir("/abs//state/./", "/data").native(), "/abs//state/./") << "taken unchanged";
  EXPECT_EQ(choose_download_dir("/home/u/Downloads", "/s"), "/home/u/Downloads");
  EXPECT_EQ(choose_download_dir(nullptr, "/s"), "/s/downloads");
  EXPECT_EQ(choose_download_dir("/home/u/Bad\xff", "/s"), "/s/downloads");

  kelp::test::TempDir dir("kelp-setup");
  const auto folder = *engine::open_state_dir(dir.path());
  EXPECT_FALSE(read_autostart(*folder)) << "missing";
  const std::pair<std::string_view, bool> contents[] = {
      {"1", true},
      {"1\n", true},
      {" 1 ", true},
      {"\xc2\xa0"
       "1\r\n",
       true},
      {"0", false},
      {"11", false},
      {"true", false},
      {"", false},
      {"\xef\xbb\xbf"
       "1",
       false},
      {"1\xff", false},
  };
  for (const auto& [text, on] : contents) {
    kelp::test::write_file(dir / "bridge-autostart", text);
    EXPECT_EQ(read_autostart(*folder), on) << text;
  }
}

// The switch lets offers start unasked: only the user's own file, never one
// reached through a link, turns it on; and it is replaced whole when set, so
// that a power loss leaves the old switch or the new one.
TEST(Setup, TheAutostartSwitchIsAStateFileLikeTheOthers) {
  kelp::test::TempDir dir("kelp-setup");
  const auto path = dir / "bridge-autostart";
  const auto folder = *engine::open_state_dir(dir.path());
  kelp::test::write_file(path, "1");
  ASSERT_TRUE(read_autostart(*folder));
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(read_autostart(*folder)) << "another user's";
  std::filesystem::remove(path);
  kelp::test::write_file(dir / "says-1", "1");
  std::filesystem::create_symlink(dir / "says-1", path);
  EXPECT_FALSE(read_autostart(*folder)) << "through a link";

  AppState state;
  state.state_dir = folder;
  state.autostart = std::make_shared<std::atomic<bool>>(false);
  set_bridge_autostart(state, false);
  EXPECT_EQ(kelp::test::read_file(dir / "says-1"), "1") << "the link's target is never written";
  EXPECT_FALSE(std::filesystem::is_symlink(path));
  EXPECT_EQ(kelp::test::mode_of(path), 0600u);
  // A second name for the file written: the switch is a new file renamed
  // into place, never the old one rewritten.
  std::filesystem::create_hard_link(path, dir / "before");
  set_bridge_autostart(state, true);
  EXPECT_EQ(kelp::test::read_file(path), "1");
  EXPECT_EQ(kelp::test::read_file(dir / "before"), "0");
  EXPECT_TRUE(read_autostart(*folder));
}

TEST(Setup, AStateFolderThatCannotBeUsedIsAnError) {
  kelp::test::TempDir dir("kelp-setup");
  RecordingEmitter emitter;
  base::Runtime rt(2);
  kelp::test::write_file(dir / "file", "x");
  auto on_file = start_app_state(rt, emitter, dir / "file", dir / "dl");
  EXPECT_FALSE(on_file.has_value());
  auto not_utf8 = start_app_state(rt, emitter, dir / "bad\xff", dir / "dl");
  ASSERT_FALSE(not_utf8.has_value());
  EXPECT_TRUE(not_utf8.error().starts_with("the state folder is not valid UTF-8: ")) << not_utf8.error();
  EXPECT_FALSE(std::filesystem::exists(dir / "bad\xff"));
}

// Another user's state folder is refused before anything in it is read or
// made: the list there would download what that user chooses.
TEST(Setup, AnotherUsersStateFolderIsRefused) {
  kelp::test::TempDir dir("kelp-setup");
  RecordingEmitter emitter;
  base::Runtime rt(2);
  const auto state_dir = dir / "state";
  std::filesystem::create_directories(state_dir);
  const std::string planted = "{\"items\": [{\"id\": 1, \"urls\": [\"http://127.0.0.1:9/x\"], \"dir\": \"" +
                              (dir / "autostart").string() + "\", \"status\": \"queued\", \"added_at\": 1}]}";
  kelp::test::write_file(state_dir / "downloads.json", planted);
  kelp::test::write_file(state_dir / "bridge-token", std::string(48, 'a'));
  for (const auto& p : {state_dir, state_dir / "downloads.json", state_dir / "bridge-token"}) {
    ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(::chmod(state_dir.c_str(), 01777), 0);
  bridge::BackendOptions options;
  options.manager.key_dir = dir / "key";
  options.ports = {0};
  auto refused = start_app_state(rt, emitter, state_dir, dir / "dl", options);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "the state folder " + state_dir.string() + " belongs to another user");
  EXPECT_EQ(kelp::test::read_file(state_dir / "downloads.json"), planted);
  EXPECT_EQ(kelp::test::read_file(state_dir / "bridge-token"), std::string(48, 'a'));
  EXPECT_FALSE(std::filesystem::exists(state_dir / "kelp.lock"));

  // The folder made the user's own again: what the other user left in it is
  // never used. Their token is replaced and their list set aside, and said.
  ASSERT_EQ(::chown(state_dir.c_str(), ::geteuid(), ::getegid()), 0);
  auto state = start_app_state(rt, emitter, state_dir, dir / "dl", options);
  ASSERT_TRUE(state.has_value()) << state.error();
  EXPECT_EQ(kelp::test::mode_of(state_dir), 0700u);
  EXPECT_NE((*state)->token, std::string(48, 'a'));
  EXPECT_TRUE((*state)->manager->list().empty());
  EXPECT_EQ(kelp::test::read_file(state_dir / "downloads.json.unreadable"), planted);
}

// A list set aside at the start is told on the page once, with the answer to
// its first "list": the page listens for events before it asks.
TEST(Setup, ASetAsideListIsToldOnThePageOnce) {
  kelp::test::TempDir dir("kelp-setup");
  RecordingEmitter emitter;
  base::Runtime rt(2);
  std::filesystem::create_directories(dir / "state");
  kelp::test::write_file(dir / "state" / "downloads.json", "not json");
  bridge::BackendOptions options;
  options.manager.key_dir = dir / "key";
  options.ports = {0};
  auto state = start_app_state(rt, emitter, dir / "state", dir / "dl", options);
  ASSERT_TRUE(state.has_value()) << state.error();
  ProgramCommands commands;
  commands.manage(*state);
  const auto notices = [&] {
    std::vector<std::string> out;
    for (const auto& [name, payload] : emitter.events()) {
      if (name == kNoticeEvent) out.push_back(payload);
    }
    return out;
  };
  EXPECT_TRUE(notices().empty()) << "nothing before the page asks";
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(commands.run("list", base::json::Value()).has_value());
  ASSERT_EQ(notices().size(), 1u);
  auto notice = nlohmann::json::parse(notices()[0]);
  EXPECT_EQ(notice["bad"], true);
  EXPECT_EQ(notice["text"], *(*state)->manager->open_notice());
  EXPECT_NE(notice["text"].get<std::string>().find((dir / "state" / "downloads.json.unreadable").string()),
            std::string::npos);
}

// Whether `fn` returns within a generous bound; one that hangs (on a FIFO,
// say) is left blocked on its own thread.
bool returns_in_time(std::function<void()> fn) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  std::thread([fn = std::move(fn), done] {
    fn();
    done->set_value();
  }).detach();
  return finished.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
}

TEST(Setup, AnAutostartEntryThatIsNoFileSaysOffAndIsNeverWrittenThrough) {
  // Each entry is left at "bridge-autostart" by something else: the program
  // starts with the switch off, and switching it fails quietly without
  // waiting and without touching what a link points to.
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
  };
  const Case cases[] = {
      {"folder", [](const auto& p) { std::filesystem::create_directory(p); }},
      {"fifo", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"link to a file saying 1",
       [](const auto& p) {
         kelp::test::write_file(p.parent_path().parent_path() / "elsewhere", "1");
         std::filesystem::create_symlink(p.parent_path().parent_path() / "elsewhere", p);
       }},
      {"dangling link",
       [](const auto& p) { std::filesystem::create_symlink(p.parent_path().parent_path() / "nowhere", p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kelp::test::TempDir dir("kelp-setup");
    std::filesystem::create_directories(dir / "state");
    const auto entry = dir / "state" / std::string(kAutostartFileName);
    c.make(entry);
    RecordingEmitter emitter;
    auto rt = std::make_shared<base::Runtime>(2);
    auto state = std::make_shared<Result<std::shared_ptr<AppState>, std::string>>(std::string());
    ASSERT_TRUE(returns_in_time([rt, state, &emitter, root = dir.path()] {
      *state = start_app_state(*rt, emitter, root / "state", root / "dl");
    })) << "start-up hangs";
    ASSERT_TRUE(state->has_value()) << state->error();
    AppState& app = ***state;
    EXPECT_FALSE(app.autostart->load());
    ASSERT_TRUE(returns_in_time([&app] { set_bridge_autostart(app, true); })) << "the switch hangs";
    EXPECT_TRUE(app.autostart->load());
    EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
    if (std::filesystem::exists(dir / "elsewhere")) EXPECT_EQ(kelp::test::read_file(dir / "elsewhere"), "1");
  }
}

TEST(Setup, TheAutostartSwitchIsWrittenPrivate) {
  kelp::test::TempDir dir("kelp-setup");
  RecordingEmitter emitter;
  base::Runtime rt(2);
  std::filesystem::create_directories(dir / "state");
  const auto file = dir / "state" / std::string(kAutostartFileName);
  kelp::test::write_file(file, "0");
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  auto state = start_app_state(rt, emitter, dir / "state", dir / "dl");
  ASSERT_TRUE(state.has_value()) << state.error();
  set_bridge_autostart(**state, true);
  EXPECT_EQ(kelp::test::read_file(file), "1");
  EXPECT_EQ(kelp::test::mode_of(file), 0600u) << "an older, wider file is narrowed";
  std::filesystem::remove(file);
  set_bridge_autostart(**state, false);
  EXPECT_EQ(kelp::test::read_file(file), "0");
  EXPECT_EQ(kelp::test::mode_of(file), 0600u);
}

}  // namespace
}  // namespace kelp::app::test
