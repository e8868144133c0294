/*
 * Builds a 32 MB ext4 image in a temporary folder and mounts it in a private mount namespace for
 * the rest of the process. When the rights, the namespace, the folder or the mount cannot be had,
 * the path stays empty and a reason is kept. A separate probe tells whether a folder's file system
 * records birth times.
 */
#include "support/ext4_loop.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelp::test {

namespace fs = std::filesystem;

namespace {

class Mounted {
 public:
  Mounted() {
    if (::geteuid() != 0) {
      state_.why_not = "not root";
      return;
    }
    // A new namespace can inherit shared mounts; making them private keeps the loop mount from
    // spreading to the rest of the system.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      state_.why_not = std::string("no mount namespace: ") + std::strerror(errno);
      return;
    }
    char tmpl[] = "/tmp/kelp-ext4-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      state_.why_not = "no temporary folder";
      return;
    }
    base_ = tmpl;
    const fs::path image = base_ / "image";
    const fs::path mnt = base_ / "mnt";
    fs::create_directory(mnt);
    const std::string make = "truncate -s 32M '" + image.string() + "' && mkfs.ext4 -q -F -I 128 '" + image.string() +
                             "' >/dev/null 2>&1 && mount -o loop '" + image.string() + "' '" + mnt.string() +
                             "' 2>/dev/null";
    if (std::system(make.c_str()) != 0) {
      state_.why_not = "cannot make and mount ext4 on a loop device (mkfs.ext4 from e2fsprogs, a free loop device)";
      return;
    }
    state_.path = mnt;
  }
  ~Mounted() {
    // The detach comes first, so that remove_all finds a plain empty folder at the mount point.
    if (!state_.path.empty()) ::umount2(state_.path.c_str(), MNT_DETACH);
    std::error_code ec;
    if (!base_.empty()) fs::remove_all(base_, ec);
  }
  Mounted(const Mounted&) = delete;
  Mounted& operator=(const Mounted&) = delete;

  const Ext4WithoutBirthTimes& state() const { return state_; }

 private:
  fs::path base_;
  Ext4WithoutBirthTimes state_;
};

}  // namespace

const Ext4WithoutBirthTimes& ext4_without_birth_times() {
  // The first call does the work; later calls get the same result, a failure included.
  static const Mounted mounted;
  return mounted.state();
}

bool keeps_birth_times(const fs::path& dir) {
  const fs::path probe = dir / ".birth-probe";
  std::ofstream(probe) << "x";
  struct statx stx{};
  // statx can succeed without a birth time, so the returned mask is checked too.
  const bool kept = ::statx(AT_FDCWD, probe.c_str(), 0, STATX_BTIME, &stx) == 0 && (stx.stx_mask & STATX_BTIME) != 0;
  std::error_code ec;
  fs::remove(probe, ec);
  return kept;
}

}  // namespace kelp::test
