// A process killed at any moment of a save leaves a state file that reads
// whole, the old content or the new, and a manager that opens on it.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "engine/manager/manager.hpp"
#include "engine/manager/state_store.hpp"
#include "support/process.hpp"

namespace kelp::engine {
namespace {

// A child starts with a copy of this process's descriptors, held until its
// exec closes them: a start in one worker while another's manager holds its
// folder's lock would hold that lock too, and the next saver there would find
// the folder in use. Starts and managers take turns.
std::mutex lock_turns;

// Starts the saver with its stdout on a pipe; `out` receives the read end.
pid_t start_saver(const std::filesystem::path& dir, int& out) {
  const std::lock_guard turn(lock_turns);
  test::ChildIo io;
  const test::PipedChild child = test::spawn_piped({KELP_STATE_SAVER, dir.string()}, io);
  out = child.out;
  return child.pid;
}

// The generation of a whole state: "next_id" n + 1 and the ids up to n in a
// consecutive run. Fails the test for anything else.
std::uint64_t generation_of(const std::string& text) {
  auto saved = read_saved(text);
  EXPECT_TRUE(saved.has_value()) << text.substr(0, 200);
  if (!saved) return 0;
  EXPECT_FALSE(saved->items.empty());
  std::uint64_t expected = saved->next_id - saved->items.size();
  for (const auto& item : saved->items) EXPECT_EQ(item.id.value, expected++);
  EXPECT_EQ(expected, saved->next_id);
  return saved->next_id - 1;
}

// One saver after another in `dir`, each killed at a random moment; checks
// the file after every kill.
void kill_savers(const std::filesystem::path& dir, int kills, unsigned seed) {
  std::filesystem::remove_all(dir);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> saves(1, 3);
  // A save takes a few milliseconds here (fsync of file and folder); the kill
  // lands at a random point within one.
  std::uniform_int_distribution<int> delay_us(0, 8'000);
  std::uint64_t last = 0;
  for (int i = 0; i < kills; ++i) {
    int out = -1;
    pid_t pid = start_saver(dir, out);
    ASSERT_GT(pid, 0);
    // Wait for the k-th save to begin, then let it run for a random time.
    char byte;
    for (int k = saves(rng); k > 0; --k) ASSERT_EQ(::read(out, &byte, 1), 1);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ::close(out);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "saver exited on its own with " << status;

    auto folder = open_state_dir(dir);
    ASSERT_TRUE(folder) << folder.error().to_string();
    auto read = read_state_text(**folder);
    if (std::holds_alternative<StateMissing>(read)) {
      ASSERT_EQ(last, 0u) << "the state file vanished after kill " << i;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<std::string>(read));
    std::uint64_t gen = generation_of(std::get<std::string>(read));
    ASSERT_FALSE(::testing::Test::HasFailure()) << "torn state after kill " << i;
    EXPECT_GE(gen, last) << "a saved state was lost";
    last = gen;
    const std::lock_guard turn(lock_turns);
    boost::asio::io_context idle;
    ManagerOptions options;
    options.key_dir = dir / "key";
    auto opened = Manager::open(idle.get_executor(), dir, dir / "downloads", std::move(options));
    ASSERT_TRUE(opened.has_value());
    auto opened_ids = (*opened)->list();
    auto file = read_saved(std::get<std::string>(read));
    ASSERT_EQ(opened_ids.size(), file->items.size());
    for (std::size_t k = 0; k < opened_ids.size(); ++k) EXPECT_EQ(opened_ids[k].record.id, file->items[k].id);
  }
  EXPECT_GT(last, 0u);
  std::filesystem::remove_all(dir);
}

TEST(StateCrash, KilledSaverLeavesAWholeState) {
  // 8 x 25 kills, in parallel: a saver needs a moment to start.
  auto base = std::filesystem::temp_directory_path() / ("kelp-crash-" + std::to_string(::getpid()));
  std::vector<std::thread> workers;
  for (unsigned w = 0; w < 8; ++w) {
    workers.emplace_back([&, w] { kill_savers(base / std::to_string(w), 25, 1234 + w); });
  }
  for (auto& t : workers) t.join();
  std::filesystem::remove_all(base);
}

}  // namespace
}  // namespace kelp::engine
