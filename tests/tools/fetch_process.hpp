#pragma once
// The built kelp-fetch binary as a child process: started with its output in
// files of a work folder, then waited for (or killed) by the test.

#include <sys/types.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/bytes.hpp"
#include "support/temp_dir.hpp"

namespace kelp::tools {

struct FetchRun {
  int status = -1;  // exit status; -1 when killed
  std::vector<nlohmann::json> lines;
  std::string err;
};

// Starts kelp-fetch with `args`; stdout and stderr go to files of `work`.
// With `netns`, inside that network namespace (`ip netns exec`).
pid_t start_fetch(const test::TempDir& work, std::vector<std::string> args, const std::string& netns = {});
// The same, the program run by the command `prefix`, which ends in an exec
// of the program and its arguments given after it.
pid_t start_fetch_under(std::vector<std::string> prefix, const test::TempDir& work, std::vector<std::string> args);
// Waits for the child and reads what it printed.
FetchRun wait_fetch(const test::TempDir& work, pid_t pid);
// Both: runs kelp-fetch to its end.
FetchRun fetch(const test::TempDir& work, std::vector<std::string> args);

using test::random_bytes;

}  // namespace kelp::tools
