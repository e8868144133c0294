#include "engine/storage/final_move.hpp"

#include <cerrno>

#include "base/files.hpp"
#include "engine/storage/file_name.hpp"

namespace kelp::engine {

std::optional<ChecksumSpec> expected_checksum(const std::optional<ChecksumSpec>& requested,
                                              const std::optional<std::string>& published_sha256) {
  if (requested) return requested;
  if (published_sha256) return ChecksumSpec{*published_sha256, ChecksumAlgo::Sha256};
  return std::nullopt;
}

Result<std::filesystem::path, IoError> move_to_final(const std::filesystem::path& part,
                                                     const std::filesystem::path& dir, std::string_view file_name) {
  // Each lost race means another file now holds that name, so unique_name
  // moves on; the bound only stops a folder that keeps filling up under us.
  constexpr int kAttempts = 64;
  // The part file was private while it held a download in progress (its
  // journal names the links); the finished file is the user's like any other.
  // A mode that cannot be set leaves it private, which loses nothing.
  (void)base::give_new_file_mode(part);
  IoError last = IoError::from_errno(EEXIST);
  for (int i = 0; i < kAttempts; ++i) {
    std::filesystem::path target = dir / unique_name(dir, file_name);
    auto moved = base::rename_noreplace(part, target);
    if (moved) {
      // The file is in place either way; a folder that cannot be synced only
      // loses crash safety for this one rename.
      (void)base::fsync_dir(dir);
      return target;
    }
    last = moved.error();
    if (last.os_code() != EEXIST) return last;
  }
  return last;
}

}  // namespace kelp::engine
