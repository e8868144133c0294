#pragma once
// Programs the tests start: posix_spawn, no shell (and no copy of this
// sanitizer-sized process, which fork would make); argv[0] is looked up on
// PATH when it names no folder.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include <spawn.h>

namespace kelp::test {

// A child's standard descriptors: each is left as this process has it unless
// set here.
class ChildIo {
 public:
  ChildIo();
  ~ChildIo();
  ChildIo(const ChildIo&) = delete;
  ChildIo& operator=(const ChildIo&) = delete;

  // Standard input from /dev/null.
  ChildIo& no_input();
  // `fd` writes to `path` (created 0644; appended to, or truncated first).
  ChildIo& to_file(int fd, const std::filesystem::path& path, bool append);
  // `fd` becomes a copy of `source`: a pipe's write end, say, or 1 for 2.
  ChildIo& copy(int fd, int source);

  const posix_spawn_file_actions_t* actions() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// Starts `argv`, with `env` in place of this process's environment when it is
// not empty. Throws std::system_error when the program cannot start.
pid_t spawn_program(const std::vector<std::string>& argv, const ChildIo& io, const std::vector<std::string>& env = {});

// A started child and the read end of a pipe its standard output goes to
// (close-on-exec; the caller closes it).
struct PipedChild {
  pid_t pid = -1;
  int out = -1;
};
// Starts `argv` with its standard output (and its errors, with `errors_too`)
// on a new pipe, besides what `io` sets.
PipedChild spawn_piped(const std::vector<std::string>& argv, ChildIo& io, bool errors_too = false);

// Waits for `pid`: its exit status, or -1 when it did not exit normally.
int wait_program(pid_t pid);

// Runs a program with stdin from /dev/null and stdout and stderr appended to
// `log`, and waits for it: its exit status, or -1.
int run_program(const std::vector<std::string>& argv, const std::filesystem::path& log);

}  // namespace kelp::test
