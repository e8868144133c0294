// Test helper: a manager that changes its list in a loop until it is killed,
// each change saving the state file, and writes one byte to stdout as each
// change begins. The crash-safety test kills it with SIGKILL at random
// moments and checks what is left on disk. The list it keeps is always a
// consecutive run of ids ending just below "next_id" (it adds one at the end
// and drops the oldest beyond 20), so a reader can tell a whole state from a
// torn one.

#include <unistd.h>

#include <cstdio>
#include <string>

#include <boost/asio/io_context.hpp>

#include "engine/manager/manager.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s STATE_DIR\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  // Never run: the scheduler stays idle. Each change is written here at
  // once, so that every kill lands near a write.
  boost::asio::io_context idle;
  kelp::engine::ManagerOptions options;
  options.key_dir = dir / "key";
  auto opened = kelp::engine::Manager::open(idle.get_executor(), dir, dir / "downloads", std::move(options));
  if (!opened) {
    // Said, so that a test that finds this child gone early can tell why.
    std::fprintf(stderr, "state saver: %s\n", opened.error().to_string().c_str());
    return 1;
  }
  auto& manager = **opened;
  for (std::uint64_t n = 0;; ++n) {
    auto items = manager.list();
    if (items.size() >= 20) {
      if (::write(1, "s", 1) != 1) return 1;
      manager.remove(items.front().record.id, false);
      (void)manager.save_now();
    }
    if (::write(1, "s", 1) != 1) return 1;
    kelp::engine::NewDownload request;
    request.urls = {"https://example.com/file-" + std::to_string(n) + ".bin"};
    request.paused = true;
    if (auto added = manager.add(request); !added) {
      std::fprintf(stderr, "state saver: %s\n", added.error().c_str());
      return 1;
    }
    (void)manager.save_now();
  }
}
