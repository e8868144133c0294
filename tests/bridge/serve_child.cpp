// Serves the bridge on a free loopback port, prints the port, then lowers its
// own descriptor limit to what it holds plus `spare` (argv[1]), so that
// accepting soon fails with EMFILE while connections wait in the backlog.
// Runs until killed.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/async/runtime.hpp"
#include "bridge/listener.hpp"

int main(int argc, char** argv) {
  using namespace kelp;
  const int spare = argc > 1 ? std::atoi(argv[1]) : 2;
  base::Runtime runtime(2);
  const std::vector<std::uint16_t> ports{0};
  auto handle = base::block_on(
      runtime, bridge::serve("00112233445566778899aabbccddeeff0011223344556677", ports,
                             bridge::OfferHandler([](bridge::Offer) -> Result<engine::DownloadId, std::string> {
                               return engine::DownloadId(1);
                             })));
  if (!handle) return 1;
  std::size_t open = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++open;
  // The iterator's own descriptor is closed again.
  const rlim_t limit = static_cast<rlim_t>(open - 1 + static_cast<std::size_t>(spare));
  struct rlimit rl{limit, limit};
  if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) return 1;
  std::printf("%u\n", handle->port);
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
