// Downloads onto a disk that hangs, through pwrite held back for one folder
// (write_gate.cpp), and the manager's run slots: a download whose disk takes
// no write fails and gives its slot to a queued one.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "../download/stall/write_gate.hpp"
#include "base/async/runtime.hpp"
#include "base/async/timeout.hpp"
#include "engine/download/job.hpp"
#include "engine/manager/manager.hpp"
#include "support/bytes.hpp"
#include "support/http_server.hpp"
#include "support/routes.hpp"
#include "support/temp_dir.hpp"

namespace kelp::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::random_bytes;

// As many downloads as may run at once, onto a disk that takes no write: each
// fails as a disk error once its write has made no progress for the limit,
// and its run slot goes to the next queued download, onto a healthy disk,
// which finishes.
TEST(HungDisk, DownloadsOnAHungDiskGiveTheirRunSlotsToQueuedOnes) {
  const std::string big = random_bytes(64 << 20, 6);
  const std::string small = random_bytes(8 << 20, 7);
  test::TestServer server(test::serve(std::make_shared<test::Resource>(big)));
  test::TestServer other(test::serve(std::make_shared<test::Resource>(small)));
  base::Runtime rt(4);
  test::TempDir dir("kelp-stall-slots");
  const fs::path bad = dir.path() / "bad";
  const fs::path good = dir.path() / "good";
  fs::create_directories(bad);
  fs::create_directories(good);
  test::gate_writes(bad);
  // The writes given up on go through at the end, so that their threads end.
  struct Opened {
    ~Opened() { test::open_gate(); }
  } opened_at_end;
  auto routes = test::default_routes();
  test::TempDir state("kelp-stall-state");
  ManagerOptions options;
  options.run_job = [](JobRequest request, JobConfig config, base::WatchReceiver<JobControl> control,
                       RoutesReceiver routes, ProgressSink& sink) {
    config.disk_stall_limit = 2s;
    return run_job(std::move(request), std::move(config), std::move(control), std::move(routes), sink);
  };
  options.key_dir = state / "key";
  options.route_watch = [&routes](const boost::asio::any_io_executor&, std::shared_ptr<LimiterRegistry>,
                                  NetworksReceiver) { return routes.second; };
  auto opened = Manager::open(rt.executor(), state / "state", good, std::move(options));
  ASSERT_TRUE(opened.has_value());
  std::shared_ptr<Manager> manager = std::move(*opened);
  Settings settings = manager->settings();
  settings.max_concurrent = 2;
  manager->set_settings(settings);
  auto events = manager->subscribe();
  std::vector<DownloadId> hung;
  for (const char* name : {"a", "b"}) {
    NewDownload onto_hung;
    onto_hung.urls = {server.url("/big.bin")};
    onto_hung.dir = bad / name;
    auto id = manager->add(onto_hung);
    ASSERT_TRUE(id.has_value()) << id.error();
    hung.push_back(*id);
  }
  NewDownload onto_healthy;
  onto_healthy.urls = {other.url("/small.bin")};
  auto healthy = manager->add(onto_healthy);
  ASSERT_TRUE(healthy.has_value()) << healthy.error();

  // The healthy one may end before the second hung one: that one's first
  // write can come later, and so its give-up.
  std::map<DownloadId, Record> ended;
  const auto all_ended = [&] {
    return ended.contains(*healthy) && std::ranges::all_of(hung, [&](DownloadId id) { return ended.contains(id); });
  };
  while (!all_ended()) {
    auto next = base::block_on(rt, base::with_timeout(120s, events.recv()));
    ASSERT_TRUE(next) << "the queued download or a hung one never ended";
    auto* event = std::get_if<Event>(&*next);
    ASSERT_NE(event, nullptr) << "the event channel closed or lagged";
    auto* item = std::get_if<Event::Item>(&event->value);
    if (item != nullptr &&
        (item->view.record.status == Status::Failed || item->view.record.status == Status::Completed)) {
      ended[item->view.record.id] = item->view.record;
    }
  }
  EXPECT_EQ(ended[*healthy].status, Status::Completed) << ended[*healthy].error.value_or("");
  EXPECT_TRUE(test::read_file(good / "small.bin") == small);
  for (const DownloadId id : hung) {
    EXPECT_EQ(ended[id].status, Status::Failed);
    EXPECT_EQ(ended[id].error, "disk: the disk made no progress for 2 s");
  }
  EXPECT_EQ(test::writes_waiting(), 2u) << "the writes given up on are still in the kernel";
  manager.reset();
}

}  // namespace
}  // namespace kelp::engine
