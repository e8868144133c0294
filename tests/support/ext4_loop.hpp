#pragma once
// ext4 made with 128-byte inodes on a loop device: it keeps no birth times,
// and hands a freed inode number to the next file made, so that an inode
// number tells one file from the next nothing. Mounted once per process, in
// a mount namespace of the process's own (unshare: call it before threads
// that must see the mount are started elsewhere), and gone with the process.
// Needs root, a free loop device and mkfs.ext4 (e2fsprogs).

#include <filesystem>
#include <string>

namespace kelp::test {

struct Ext4WithoutBirthTimes {
  std::filesystem::path path;  // the mounted file system's root; empty when not mounted
  std::string why_not;         // why it could not be mounted
};

const Ext4WithoutBirthTimes& ext4_without_birth_times();

// Whether files made in `dir` get a birth time.
bool keeps_birth_times(const std::filesystem::path& dir);

}  // namespace kelp::test
