#include "tools/fetch_process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <sstream>
#include <system_error>

extern char** environ;

namespace kelp::tools {

pid_t start_fetch(const test::TempDir& work, std::vector<std::string> args) {
  args.insert(args.begin(), KELP_FETCH_BINARY);
  const auto out_path = work / "stdout";
  const auto err_path = work / "stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::system_error(rc, std::system_category(), "posix_spawn kelp-fetch");
  return pid;
}

FetchRun wait_fetch(const test::TempDir& work, pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::system_error(errno, std::system_category(), "waitpid");
  }
  FetchRun run;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::istringstream out(test::read_file(work / "stdout"));
  for (std::string line; std::getline(out, line);) run.lines.push_back(nlohmann::json::parse(line));
  run.err = test::read_file(work / "stderr");
  return run;
}

FetchRun fetch(const test::TempDir& work, std::vector<std::string> args) {
  return wait_fetch(work, start_fetch(work, std::move(args)));
}

}  // namespace kelp::tools
