#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

namespace kelp::test {

// A file system whose server never answers, as a network mount that hangs:
// FUSE with no daemon behind it. Every call on the folder waits until the
// connection goes, and then fails.
class SilentMount {
 public:
  explicit SilentMount(const std::filesystem::path& dir) : dir_(dir) {
    fd_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd_ < 0) return;
    const std::string options = fmt::format("fd={},rootmode=40000,user_id=0,group_id=0", fd_);
    if (::mount("kelp-silent", dir.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~SilentMount() { end(); }
  bool mounted() const { return fd_ >= 0; }
  // Aborts the connection, so every waiting call fails, and unmounts.
  void end() {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    ::umount2(dir_.c_str(), MNT_DETACH);
  }

 private:
  std::filesystem::path dir_;
  int fd_ = -1;
};

}  // namespace kelp::test
