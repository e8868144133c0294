/*
 * Wraps posix_spawn for the test helpers. A ChildIo collects descriptor changes, spawn_program
 * applies them while starting the child, and wait_program reaps it; run_program joins these steps,
 * while spawn_piped leaves the waiting to its caller.
 */
#include "process.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kelp::test {

ChildIo::ChildIo() { posix_spawn_file_actions_init(&actions_); }
ChildIo::~ChildIo() { posix_spawn_file_actions_destroy(&actions_); }

ChildIo& ChildIo::no_input() {
  posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  return *this;
}

ChildIo& ChildIo::to_file(int fd, const std::filesystem::path& path, bool append) {
  posix_spawn_file_actions_addopen(&actions_, fd, path.c_str(), O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC),
                                   0644);
  return *this;
}

// Actions run in the child in the order they were added, so a source must be set up before it is
// copied: stdout to the log first, then stderr from stdout.
ChildIo& ChildIo::copy(int fd, int source) {
  posix_spawn_file_actions_adddup2(&actions_, source, fd);
  return *this;
}

// argv must hold at least the program's name. The pointer arrays borrow the callers' strings and
// end in the null that exec expects.
pid_t spawn_program(const std::vector<std::string>& argv, const ChildIo& io, const std::vector<std::string>& env) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], io.actions(), nullptr, args.data(), env.empty() ? environ : envp.data());
  // posix_spawnp returns its error code, so errno is not consulted.
  if (rc != 0) throw std::system_error(rc, std::system_category(), "posix_spawn " + argv.at(0));
  return pid;
}

PipedChild spawn_piped(const std::vector<std::string>& argv, ChildIo& io, bool errors_too) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::system_category(), "pipe2");
  // dup2 clears close-on-exec on the copy, so the child keeps its stdout while both original pipe
  // ends vanish at exec. The parent closes its write end below, or a reader would never see end of
  // file.
  io.copy(STDOUT_FILENO, fds[1]);
  if (errors_too) io.copy(STDERR_FILENO, fds[1]);
  PipedChild child;
  try {
    child.pid = spawn_program(argv, io);
  } catch (...) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw;
  }
  ::close(fds[1]);
  child.out = fds[0];
  return child;
}

int wait_program(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::system_error(errno, std::system_category(), "waitpid");
  }
  // Exit code 3 gives 3; death by SIGTERM gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int run_program(const std::vector<std::string>& argv, const std::filesystem::path& log) {
  ChildIo io;
  io.no_input().to_file(STDOUT_FILENO, log, true).copy(STDERR_FILENO, STDOUT_FILENO);
  return wait_program(spawn_program(argv, io));
}

}  // namespace kelp::test
