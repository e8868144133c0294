// The download side of the single-stream switch's kill test: downloads LINK
// into DIR as a job does, and ends itself (SIGKILL) at the durable step
// STEP (a number of test::SyncStep) of its part file "DIR/big.bin.kelp".
//
//   kelp_switch_child LINK DIR STEP
//
// Exit status 0 when the download completed without reaching the step.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/job_results.hpp"
#include "switch_download.hpp"
#include "sync_watch.hpp"

int main(int argc, char** argv) {
  using namespace kelp;
  if (argc != 4) {
    std::fprintf(stderr, "usage: kelp_switch_child LINK DIR STEP\n");
    return 2;
  }
  const std::filesystem::path dir = argv[2];
  test::watch_syncs(dir / "big.bin.kelp", static_cast<test::SyncStep>(std::atoi(argv[3])));
  engine::ProgressSink sink([](engine::Snapshot) {});
  const engine::JobResult result = test::run_switch_download(argv[1], dir, sink);
  std::fprintf(stderr, "switch child: %s\n", test::describe(result).c_str());
  return test::completed(result) ? 0 : 3;
}
