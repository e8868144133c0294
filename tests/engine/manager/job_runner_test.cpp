// The scheduler and the job runner on a real runtime, with test jobs that the
// test drives: each reports when it starts and then waits for a command
// (progress, complete, fail, stop) while it follows its JobControl channel.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/async/runtime.hpp"
#include "engine/download/job.hpp"
#include "engine/manager/manager.hpp"
#include "engine/manager/state_store.hpp"
#include "support/bytes.hpp"
#include "support/http_server.hpp"
#include "support/silent_mount.hpp"
#include "support/temp_dir.hpp"

// NewDownload requests name only the fields they set; the others default.
#pragma clang diagnostic ignored "-Wmissing-designated-field-initializers"

namespace kelp::engine {
namespace {

enum class Cmd { None, Progress, Probe, Complete, CompleteWithJournal, Fail, Stop };

// The journal that a CompleteWithJournal job leaves beside its file.
std::filesystem::path journal_in(const std::filesystem::path& dir) { return dir / "final.bin.kelp-journal"; }

// The test jobs, keyed by their main link.
class Jobs {
 public:
  RunJob runner() {
    return [this](JobRequest request, JobConfig, base::WatchReceiver<JobControl> control, RoutesReceiver,
                  ProgressSink& sink) { return run(std::move(request), std::move(control), sink); };
  }

  // Waits until `n` jobs have started in all.
  void wait_started(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return started_.size() >= n; });
  }
  std::vector<std::string> started() {
    std::lock_guard lock(mu_);
    return started_;
  }
  // Waits until the job has seen `value` on its control channel.
  void wait_control(const std::string& url, JobControl value) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return seen_.count(url) && seen_[url] == value; });
  }
  void command(const std::string& url, Cmd cmd) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return commands_.count(url) > 0; });
    commands_.at(url).send(cmd);
  }
  // Stops every job still running and waits until all have returned, so
  // that no job outlives the runtime.
  void finish_all() {
    std::unique_lock lock(mu_);
    for (auto& [url, tx] : commands_) tx.send(Cmd::Stop);
    cv_.wait(lock, [&] { return returned_ == started_.size(); });
  }
  std::map<std::string, JobRequest> requests;  // guarded by mu_

 private:
  boost::asio::awaitable<JobResult> run(JobRequest request, base::WatchReceiver<JobControl> control,
                                        ProgressSink& sink) {
    using namespace boost::asio::experimental::awaitable_operators;
    const std::string url = request.urls.at(0).href();
    auto [tx, rx] = base::make_watch<Cmd>(Cmd::None);
    {
      std::lock_guard lock(mu_);
      started_.push_back(url);
      requests.insert_or_assign(url, request);
      commands_.insert_or_assign(url, std::move(tx));
    }
    cv_.notify_all();
    JobControl last = JobControl::Run;
    std::optional<JobResult> result;
    while (!result) {
      auto woke = co_await (control.changed() || rx.changed());
      if (woke.index() == 0) {
        last = control.borrow();
        {
          std::lock_guard lock(mu_);
          seen_[url] = last;
        }
        cv_.notify_all();
        continue;
      }
      switch (rx.borrow_and_update()) {
        case Cmd::Progress: {
          Snapshot s;
          s.phase = Phase::Downloading;
          s.file_name = "reported.bin";
          s.size = 100;
          s.done = 40;
          sink.publish(s);
          break;
        }
        case Cmd::Probe:  // what a start reports before it has read its file
          sink.publish(new_snapshot(std::nullopt, request.urls.at(0), Phase::Probing, {}));
          break;
        case Cmd::Complete:
          result = JobOutcome{job_outcomes::Completed{request.dir / "final (1).bin", 100, std::nullopt}};
          break;
        case Cmd::CompleteWithJournal:
          result = JobOutcome{job_outcomes::Completed{request.dir / "final (1).bin", 100, journal_in(request.dir)}};
          break;
        case Cmd::Fail:
          result = EngineError::status(404);
          break;
        case Cmd::Stop:
          if (last == JobControl::Remove) {
            result = JobOutcome{job_outcomes::Removed{}};
          } else {
            result = JobOutcome{job_outcomes::Paused{}};
          }
          break;
        case Cmd::None:
          break;
      }
    }
    {
      std::lock_guard lock(mu_);
      ++returned_;
    }
    cv_.notify_all();
    co_return std::move(*result);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> started_;
  std::map<std::string, base::WatchSender<Cmd>> commands_;
  std::map<std::string, JobControl> seen_;
  std::size_t returned_ = 0;
};

class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(root_ / "dl"); }
  void TearDown() override {
    jobs_.finish_all();
    manager_.reset();
    rt_.reset();
  }

  // `items`: the saved list's records, as JSON text.
  Manager& open(std::uint64_t max_concurrent, StateWriter write_state = {}, std::string_view items = "") {
    std::filesystem::create_directories(root_ / "state");
    std::ofstream(root_ / "state" / kStateFileName)
        << R"({"settings": {"max_concurrent": )" << max_concurrent << R"(}, "items": [)" << items << "]}";
    ManagerOptions o;
    o.key_dir = root_ / "key";
    o.run_job = jobs_.runner();
    o.write_state = std::move(write_state);
    manager_ = *Manager::open(rt_->executor(), root_ / "state", root_ / "dl", std::move(o));
    return *manager_;
  }

  static std::string link(int n) { return "https://example.com/f" + std::to_string(n) + ".bin"; }

  Event next(base::BroadcastReceiver<Event>& rx) {
    auto r = base::block_on(*rt_, rx.recv());
    return std::get<Event>(r);
  }

  Status status_of(DownloadId id) {
    for (const auto& v : manager_->list()) {
      if (v.record.id == id) return v.record.status;
    }
    ADD_FAILURE() << "no item " << id;
    return Status::Queued;
  }

  // The state file once every change made so far is written (or its write
  // failed).
  std::string state_text() {
    (void)manager_->save_now();
    return test::read_file(root_ / "state" / kStateFileName);
  }

  test::TempDir tmp_{"kelp-sched"};
  const std::filesystem::path root_ = tmp_.path();
  Jobs jobs_;
  std::optional<base::Runtime> rt_{std::in_place, 2};
  std::shared_ptr<Manager> manager_;
};

TEST_F(SchedulerTest, StartsUpToMaxConcurrentInQueueOrder) {
  Manager& m = open(3);
  auto rx = m.subscribe();
  for (int i = 1; i <= 5; ++i) m.add({.urls = {link(i)}});
  for (int i = 1; i <= 5; ++i) (void)next(rx);  // the adds' events
  jobs_.wait_started(3);
  EXPECT_EQ(jobs_.started(), (std::vector<std::string>{link(1), link(2), link(3)}));
  EXPECT_EQ(status_of(DownloadId(4)), Status::Queued);

  // Moving the last to the top makes it the next to start; a completion starts it.
  m.move_to(DownloadId(5), 0);
  jobs_.command(link(2), Cmd::Complete);
  auto done = std::get<Event::Item>(next(rx).value).view;
  EXPECT_EQ(done.record.id, DownloadId(2));
  EXPECT_EQ(done.record.status, Status::Completed);
  EXPECT_EQ(done.record.shown_name, "final (1).bin");
  EXPECT_EQ(done.record.done, 100u);
  EXPECT_EQ(done.record.size, 100u);
  EXPECT_TRUE(done.record.finished_at.has_value());
  EXPECT_EQ(done.snapshot, nullptr);
  jobs_.wait_started(4);
  EXPECT_EQ(jobs_.started().at(3), link(5));

  // Raising the limit starts more at once.
  Settings s = m.settings();
  s.max_concurrent = 5;
  m.set_settings(s);
  jobs_.wait_started(5);
  EXPECT_EQ(jobs_.started().at(4), link(4));
  for (std::uint64_t id : {1, 3, 4, 5}) EXPECT_EQ(status_of(DownloadId(id)), Status::Running);
  for (int i : {1, 3, 4, 5}) jobs_.command(link(i), Cmd::Fail);
  for (int i = 0; i < 5; ++i) (void)next(rx);  // settings, four failures
  for (std::uint64_t id : {1, 3, 4, 5}) EXPECT_EQ(status_of(DownloadId(id)), Status::Failed);
  EXPECT_EQ(m.list().at(1).record.error, "server answered 404");
}

TEST_F(SchedulerTest, StartSavesRunningWithoutAnEventAndProgressDoesNotSave) {
  Manager& m = open(3);
  auto rx = m.subscribe();
  auto id = *m.add({.urls = {link(1)}, .headers = {{"A", "1"}, {"Cookie", "c"}, {"B", "2"}}});
  (void)next(rx);
  jobs_.wait_started(1);
  // The start is saved as running before the job runs.
  EXPECT_NE(state_text().find("\"status\": \"running\""), std::string::npos);
  {
    auto request = jobs_.requests.at(link(1));  // the job has started: no more writes
    EXPECT_EQ(request.headers, (Headers{{"A", "1"}, {"B", "2"}, {"Cookie", "c"}}));
  }
  std::string before = state_text();
  jobs_.command(link(1), Cmd::Progress);
  auto ev = next(rx);  // the first event after the add is the report
  auto view = std::get<Event::Item>(ev.value).view;
  EXPECT_EQ(view.record.id, id);
  EXPECT_EQ(view.record.status, Status::Running);
  EXPECT_EQ(view.record.done, 40u);
  EXPECT_EQ(view.record.shown_name, "reported.bin");
  ASSERT_NE(view.snapshot, nullptr);
  EXPECT_EQ(view.snapshot->done, 40u);
  EXPECT_EQ(state_text(), before);  // not saved

  // A pause reaches the job; the item stays running until the job returns.
  m.pause(id);
  EXPECT_EQ(std::get<Event::Item>(next(rx).value).view.record.status, Status::Running);
  jobs_.wait_control(link(1), JobControl::Pause);
  jobs_.command(link(1), Cmd::Stop);
  auto paused = std::get<Event::Item>(next(rx).value).view;
  EXPECT_EQ(paused.record.status, Status::Paused);
  EXPECT_EQ(paused.record.done, 40u);
  EXPECT_EQ(paused.snapshot, nullptr);
  EXPECT_NE(state_text().find("\"status\": \"paused\""), std::string::npos);
}

TEST_F(SchedulerTest, AnItemKeepsItsBytesThroughAStartThatFailsBeforeReadingItsFile) {
  Manager& m = open(1);
  auto rx = m.subscribe();
  auto id = *m.add({.urls = {link(1)}});
  (void)next(rx);
  jobs_.wait_started(1);
  jobs_.command(link(1), Cmd::Progress);
  EXPECT_EQ(std::get<Event::Item>(next(rx).value).view.record.done, 40u);
  jobs_.command(link(1), Cmd::Fail);
  EXPECT_EQ(std::get<Event::Item>(next(rx).value).view.record.done, 40u);

  // Tried again: the probe's report knows nothing of the file yet, and the
  // 404 it ends in leaves the item failed with what its file still holds.
  m.resume(id);
  (void)next(rx);
  jobs_.wait_started(2);
  jobs_.command(link(1), Cmd::Probe);
  auto probing = std::get<Event::Item>(next(rx).value).view;
  ASSERT_NE(probing.snapshot, nullptr);
  EXPECT_EQ(probing.snapshot->phase, Phase::Probing);
  EXPECT_EQ(probing.record.done, 40u);
  EXPECT_EQ(probing.record.size, 100u);
  jobs_.command(link(1), Cmd::Fail);
  auto failed = std::get<Event::Item>(next(rx).value).view;
  EXPECT_EQ(failed.record.status, Status::Failed);
  EXPECT_EQ(failed.record.done, 40u);
  EXPECT_EQ(read_saved(state_text())->items.at(0).done, 40u);
}

TEST_F(SchedulerTest, AFinishedJobsJournalGoesOnlyOnceTheCompletionIsSaved) {
  std::atomic<bool> full{false};
  Manager& m = open(1, [&](const StateDir& folder, std::string_view text) -> Result<void, IoError> {
    if (full) return IoError::from_errno(ENOSPC);
    return write_state_text(folder, text);
  });
  auto rx = m.subscribe();
  m.add({.urls = {link(1)}, .dir = root_ / "dl"});
  (void)next(rx);
  const auto journal = journal_in(root_ / "dl");
  test::write_file(journal, "{}");
  jobs_.wait_started(1);
  full = true;
  jobs_.command(link(1), Cmd::CompleteWithJournal);
  for (;;) {  // the failed save's notice, then the item
    auto event = next(rx);
    if (auto* item = std::get_if<Event::Item>(&event.value); item && item->view.record.status == Status::Completed)
      break;
  }
  // Not in the file yet: a restart would run the job again, and that job
  // finds its finished file through this journal.
  EXPECT_TRUE(std::filesystem::exists(journal));
  EXPECT_EQ(state_text().find("\"completed\""), std::string::npos);
  full = false;
  for (int i = 0; i < 1000 && m.save_error(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_FALSE(m.save_error());
  EXPECT_NE(state_text().find("\"status\": \"completed\""), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(journal));
}

TEST_F(SchedulerTest, RemovingARunningItemWaitsForItsJob) {
  Manager& m = open(1);
  auto rx = m.subscribe();
  auto id = *m.add({.urls = {link(1)}});
  auto other = *m.add({.urls = {link(2)}});
  (void)next(rx);
  (void)next(rx);
  jobs_.wait_started(1);

  m.remove(id, true);
  jobs_.wait_control(link(1), JobControl::Remove);
  m.pause(id);                                // a pause after the removal does not overwrite Remove
  EXPECT_EQ(status_of(id), Status::Running);  // still listed until the job returns
  m.pause(other);
  // The pauses' events come first: the removal sent nothing yet.
  EXPECT_EQ(std::get<Event::Item>(next(rx).value).view.record.id, id);
  EXPECT_EQ(std::get<Event::Item>(next(rx).value).view.record.id, other);

  jobs_.command(link(1), Cmd::Stop);
  auto removed = next(rx);
  ASSERT_TRUE(std::holds_alternative<Event::Removed>(removed.value));
  EXPECT_EQ(std::get<Event::Removed>(removed.value).id, id);
  EXPECT_EQ(m.list().size(), 1u);
  EXPECT_EQ(read_saved(state_text())->items.size(), 1u);
  // The slot it held is free again; the paused item does not start.
  m.resume(other);
  (void)next(rx);
  jobs_.wait_started(2);
}

// An idle item whose files are still being deleted starts for nothing: a
// resume meanwhile queues it, and the scheduler passes over it.
TEST_F(SchedulerTest, AnItemBeingRemovedNeverStarts) {
  const auto hung = root_ / "hung";
  std::filesystem::create_directories(hung);
  Manager& m = open(1);
  auto rx = m.subscribe();
  const auto leaving = *m.add({.urls = {link(1)}, .dir = hung, .paused = true});
  const auto other = *m.add({.urls = {link(2)}, .paused = true});
  ASSERT_FALSE(m.save_now());
  test::SilentMount mount(hung);
  if (!mount.mounted()) GTEST_SKIP() << "needs root and /dev/fuse";
  auto removing = std::async(std::launch::async, [&] { m.remove(leaving, true); });
  const bool answered = removing.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (!answered) mount.end();
  ASSERT_TRUE(answered);

  m.resume(leaving);
  m.resume(other);
  jobs_.wait_started(1);
  EXPECT_EQ(jobs_.started(), std::vector<std::string>{link(2)});

  mount.end();
  for (;;) {
    auto e = next(rx);
    if (auto* gone = std::get_if<Event::Removed>(&e.value); gone && gone->id == leaving) break;
  }
  ASSERT_EQ(m.list().size(), 1u);
  EXPECT_EQ(m.list()[0].record.id, other);
}

TEST_F(SchedulerTest, OutcomeAfterRemovalStillLeavesTheList) {
  Manager& m = open(2);
  auto rx = m.subscribe();
  auto a = *m.add({.urls = {link(1)}});
  auto b = *m.add({.urls = {link(2)}});
  (void)next(rx);
  (void)next(rx);
  jobs_.wait_started(2);
  m.remove(a, false);
  m.remove(b, false);
  jobs_.wait_control(link(1), JobControl::Remove);
  jobs_.wait_control(link(2), JobControl::Remove);
  jobs_.command(link(1), Cmd::Complete);
  jobs_.command(link(2), Cmd::Fail);
  std::set<DownloadId> gone;
  for (int i = 0; i < 2; ++i) gone.insert(std::get<Event::Removed>(next(rx).value).id);
  EXPECT_EQ(gone, (std::set<DownloadId>{a, b}));
  EXPECT_TRUE(m.list().empty());
}

TEST_F(SchedulerTest, AJobLooksFirstForTheNameItsItemLastShowed) {
  std::filesystem::create_directories(root_ / "state");
  std::ofstream(root_ / "state" / kStateFileName)
      << R"({"items": [{"id": 1, "urls": ["https://example.com/big.bin"], "dir": "/tmp", "file_name": "big.bin", )"
      << R"("shown_name": "big (1).bin", "status": "queued", "added_at": 1}]})";
  ManagerOptions o;
  o.key_dir = root_ / "key";
  o.run_job = jobs_.runner();
  manager_ = *Manager::open(rt_->executor(), root_ / "state", root_ / "dl", std::move(o));
  jobs_.wait_started(1);
  auto request = jobs_.requests.at("https://example.com/big.bin");
  EXPECT_EQ(request.file_name, "big.bin");  // the name asked for stays the one asked for
  EXPECT_EQ(request.resume_name, "big (1).bin");
}

// The saved links and checksum are parsed once, when the list is read. A
// link that does not parse is left out of every start of its item, with a
// note naming it; an item left with no link fails with "no url". A checksum
// that does not parse checks nothing.
TEST_F(SchedulerTest, SavedLinksThatDoNotParseAreLeftOutWithANote) {
  const std::string sum = "sha1:" + std::string(40, 'a');
  auto saved = [&](int id, std::string_view first, std::string_view second, std::string_view checksum) {
    return fmt::format(R"({{"id": {}, "urls": ["{}", "{}"], "dir": "/tmp", "checksum": "{}", "status": "queued", )"
                       R"("added_at": 1}})",
                       id, first, second, checksum);
  };
  Manager& m = open(4, {},
                    saved(1, "plain words", link(1), sum) + ", " + saved(2, link(12), link(2), "nonsense") + ", " +
                        saved(3, link(13), "more words", sum) + ", " + saved(4, "plain words", "more words", sum));
  jobs_.wait_started(3);
  for (int i = 0; i < 1000 && status_of(DownloadId(4)) != Status::Failed; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(status_of(DownloadId(4)), Status::Failed);
  EXPECT_EQ(m.list().at(3).record.error, "invalid url: no url");
  EXPECT_EQ(jobs_.started(), (std::vector<std::string>{link(1), link(12), link(13)}));
  const auto note = [](std::string_view text) {
    return notes::link_left_out(base::Url::parse(text).error().message, text);
  };
  auto first_left_out = jobs_.requests.at(link(1));
  ASSERT_EQ(first_left_out.urls.size(), 1u);
  EXPECT_EQ(first_left_out.notes, std::vector<std::string>{note("plain words")});
  EXPECT_EQ(first_left_out.checksum, parse_checksum(sum));
  auto unchecked = jobs_.requests.at(link(12));
  ASSERT_EQ(unchecked.urls.size(), 2u);
  EXPECT_EQ(unchecked.urls[1].href(), link(2));
  EXPECT_TRUE(unchecked.notes.empty());
  EXPECT_FALSE(unchecked.checksum.has_value());
  auto mirror_left_out = jobs_.requests.at(link(13));
  ASSERT_EQ(mirror_left_out.urls.size(), 1u);
  EXPECT_EQ(mirror_left_out.notes, std::vector<std::string>{note("more words")});
  // The file keeps the text as it was read.
  EXPECT_NE(state_text().find("plain words"), std::string::npos);
}

// Two items with one link, one after the other, with the real job: the
// second starts while the first one's finished journal still waits for a
// save that keeps failing. It fetches the file for itself under the next
// free name rather than ending on the first one's file.
TEST(ItemsWithOneLink, EachFetchesAFileOfItsOwn) {
  const std::string data = test::random_bytes(300'000);
  auto resource = std::make_shared<test::Resource>(data);
  test::TestServer server(test::serve(resource));
  test::TempDir tmp{"kelp-same-link"};
  const auto state = tmp.path() / "state";
  const auto dl = tmp.path() / "dl";
  std::filesystem::create_directories(state);
  std::ofstream(state / kStateFileName) << R"({"settings": {"max_concurrent": 1}, "items": []})";
  std::optional<base::Runtime> rt{std::in_place, 2};
  ManagerOptions o;
  o.key_dir = tmp.path() / "key";
  o.run_job = run_job;
  // Both items reach the list; the first one's completion does not, so its
  // finished journal stays beside "a.bin" while the second runs.
  o.write_state = [](const StateDir& folder, std::string_view text) -> Result<void, IoError> {
    if (text.find("\"completed\"") != std::string_view::npos) return IoError::from_errno(ENOSPC);
    return write_state_text(folder, text);
  };
  auto manager = *Manager::open(rt->executor(), state, dl, std::move(o));
  const auto first = *manager->add({.urls = {server.url("/a.bin")}, .dir = dl, .paused = true});
  const auto second = *manager->add({.urls = {server.url("/a.bin")}, .dir = dl, .paused = true});
  ASSERT_FALSE(manager->save_now());
  manager->resume(first);
  manager->resume(second);
  std::map<DownloadId, ItemView> ended;
  for (int i = 0; i < 3000 && ended.size() < 2; ++i) {
    ended.clear();
    for (const ItemView& v : manager->list()) {
      if (v.record.status == Status::Completed || v.record.status == Status::Failed) ended.emplace(v.record.id, v);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(ended.size(), 2u);
  ASSERT_EQ(ended.at(first).record.status, Status::Completed) << ended.at(first).record.error.value_or("");
  ASSERT_EQ(ended.at(second).record.status, Status::Completed) << ended.at(second).record.error.value_or("");
  EXPECT_EQ(ended.at(first).record.path, dl / "a.bin");
  EXPECT_EQ(ended.at(second).record.path, dl / "a (1).bin");
  EXPECT_EQ(ended.at(second).record.shown_name, "a (1).bin");
  EXPECT_TRUE(test::read_file(dl / "a.bin") == data);
  EXPECT_TRUE(test::read_file(dl / "a (1).bin") == data);
  manager.reset();
  rt.reset();
}

}  // namespace
}  // namespace kelp::engine
