/*
 * Runs the kelp-fetch binary as a child whose stdout and stderr land in two fixed files of the
 * work folder, and reads those files back once the child has ended. Two runs must not overlap in
 * one work folder, as both would use the same files.
 */
#include "tools/fetch_process.hpp"

#include <unistd.h>

#include <sstream>

#include "support/process.hpp"

namespace kelp::tools {

pid_t start_fetch(const test::TempDir& work, std::vector<std::string> args, const std::string& netns) {
  if (netns.empty()) return start_fetch_under({}, work, std::move(args));
  return start_fetch_under({"ip", "netns", "exec", netns}, work, std::move(args));
}

pid_t start_fetch_under(std::vector<std::string> prefix, const test::TempDir& work, std::vector<std::string> args) {
  args.insert(args.begin(), KELP_FETCH_BINARY);
  // Inserted second so that it ends up in front: a prefix of "ip netns exec ns" gives ip netns
  // exec ns BINARY --help.
  args.insert(args.begin(), prefix.begin(), prefix.end());
  test::ChildIo io;
  io.no_input().to_file(STDOUT_FILENO, work / "stdout", false).to_file(STDERR_FILENO, work / "stderr", false);
  return test::spawn_program(args, io);
}

FetchRun wait_fetch(const test::TempDir& work, pid_t pid) {
  FetchRun run;
  run.status = test::wait_program(pid);
  std::istringstream out(test::read_file(work / "stdout"));
  for (std::string line; std::getline(out, line);) run.lines.push_back(nlohmann::json::parse(line));
  run.err = test::read_file(work / "stderr");
  return run;
}

FetchRun fetch(const test::TempDir& work, std::vector<std::string> args) {
  return wait_fetch(work, start_fetch(work, std::move(args)));
}

}  // namespace kelp::tools
