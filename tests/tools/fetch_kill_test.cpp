// kelp-fetch killed with SIGKILL at random moments, again and again, then run
// to its end with --resume: whatever the journal and the state file held at
// each kill, the finished file is the source, byte for byte.

#include <chrono>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "engine/storage/checksum.hpp"
#include "support/nginx.hpp"
#include "support/temp_dir.hpp"
#include "tools/fetch_process.hpp"

namespace kelp::tools {
namespace {

TEST(FetchKill, EveryKilledRunResumesToTheSameFile) {
  ASSERT_TRUE(test::NginxServer::available());
  test::TempDir www("kelp-www");
  test::TempDir work("kelp-fetch-kill");
  const auto state = work / "state";
  const auto downloads = work / "downloads";
  std::filesystem::create_directories(downloads);
  // 64 MiB at 3 MB/s: twenty runs of at most 0.9 s each cannot finish it, so
  // every kill cuts a running download.
  const std::string data = random_bytes(64 << 20);
  test::write_file(www / "file.bin", data);
  const auto digest = engine::verify_file(www / "file.bin", engine::ChecksumAlgo::Sha256);
  ASSERT_TRUE(digest.has_value());
  test::NginxServer nginx(www.path());

  std::vector<std::string> args = {"--state", state.string(), "--dir",     downloads.string(),
                                   "--limit", "3000000",      "--timeout", "300"};
  std::vector<std::string> first = args;
  first.push_back(nginx.url("/file.bin"));
  std::vector<std::string> again = args;
  again.push_back("--resume");

  // A run killed before its state file held the new item leaves nothing to
  // resume (on a loaded machine every run can be killed that early): add it
  // again then.
  const auto holds_item = [&] {
    const auto saved = state / "downloads.json";
    return std::filesystem::exists(saved) && test::read_file(saved).find("file.bin") != std::string::npos;
  };

  std::mt19937 gen(std::random_device{}());
  std::uniform_int_distribution<int> pause_ms(20, 900);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const bool added = holds_item();
    // A kill between the new part file and its first journal leaves a part
    // file without journal or data, which the next start takes over.
    const pid_t pid = start_fetch(work, added ? again : first);
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(gen)));
    ::kill(pid, SIGKILL);
    const FetchRun run = wait_fetch(work, pid);
    ASSERT_EQ(run.status, -1) << "round " << round << " ended by itself: " << run.err;
  }

  const FetchRun last = fetch(work, holds_item() ? again : first);
  ASSERT_EQ(last.status, 0) << last.err << nginx.error_log();
  ASSERT_EQ(last.lines.size(), 1u) << last.err;
  EXPECT_EQ(last.lines[0]["status"], nlohmann::json("completed"));
  const auto got = engine::verify_file(downloads / "file.bin", engine::ChecksumAlgo::Sha256);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, *digest);
  // Nothing but the file is left: no part file, journal or second copy.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(downloads)) ++entries;
  EXPECT_EQ(entries, 1u);
}

// Killed the moment the finished file appears, between its move and the
// state file's record of the completion (or just after): the next run ends
// the item completed on that same file, with no second copy fetched.
TEST(FetchKill, AKillAtTheFinishEndsCompletedOnTheFileItMade) {
  ASSERT_TRUE(test::NginxServer::available());
  test::TempDir www("kelp-www");
  const std::string data = random_bytes(2 << 20);
  test::write_file(www / "big.bin", data);
  test::NginxServer nginx(www.path());

  int unrecorded = 0;  // kills that came before the completion was saved
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    test::TempDir work("kelp-fetch-finish");
    const auto state = work / "state";
    const auto downloads = work / "downloads";
    std::filesystem::create_directories(downloads);
    const std::vector<std::string> args = {"--state", state.string(), "--dir",     downloads.string(),
                                           "--limit", "4000000",      "--timeout", "120"};
    std::vector<std::string> first = args;
    first.push_back(nginx.url("/big.bin"));
    const pid_t pid = start_fetch(work, first);
    const auto final_file = downloads / "big.bin";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    struct stat st{};
    while (::lstat(final_file.c_str(), &st) != 0 && std::chrono::steady_clock::now() < deadline) {
    }
    ::kill(pid, SIGKILL);
    (void)wait_fetch(work, pid);
    ASSERT_TRUE(std::filesystem::exists(final_file));
    if (test::read_file(state / "downloads.json").find("\"completed\"") == std::string::npos) ++unrecorded;

    std::vector<std::string> again = args;
    again.push_back("--resume");
    const FetchRun last = fetch(work, again);
    ASSERT_EQ(last.status, 0) << last.err;
    ASSERT_EQ(last.lines.size(), 1u) << last.err;
    EXPECT_EQ(last.lines[0]["status"], nlohmann::json("completed"));
    EXPECT_EQ(last.lines[0]["path"], nlohmann::json(final_file.string()));
    EXPECT_EQ(test::read_file(final_file), data);
    // Nothing but the file: no numbered copy, part file or journal.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(downloads)) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"big.bin"});
  }
  RecordProperty("kills_before_the_record", unrecorded);
}

}  // namespace
}  // namespace kelp::tools
