#include "engine/storage/part_paths.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelp::engine {

std::optional<std::string> part_identity(int fd) {
  struct statx stx{};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_INO | STATX_BTIME, &stx) != 0) return std::nullopt;
  if ((stx.stx_mask & STATX_INO) == 0 || !S_ISREG(stx.stx_mode)) return std::nullopt;
  // An inode number alone comes back for the next file made after ours is
  // deleted; the birth time tells the two apart.
  if ((stx.stx_mask & STATX_BTIME) == 0) return fmt::format("{}", stx.stx_ino);
  return fmt::format("{}-{}.{:09}", stx.stx_ino, stx.stx_btime.tv_sec, stx.stx_btime.tv_nsec);
}

namespace {

constexpr std::uint64_t kWindow = 4096;
constexpr std::uint64_t kWindows = 8;

// The windows of `done` that its evidence hashes: kWindows of kWindow bytes
// at even steps through the done bytes, the first and the last done bytes
// among them, each inside one done range; windows that meet merge.
RangeSet sample_windows(const RangeSet& done) {
  RangeSet at;
  const std::uint64_t total = done.total();
  if (total == 0) return at;
  for (std::uint64_t k = 0; k < kWindows; ++k) {
    // The k-th step, counted in done bytes, then found in its range.
    std::uint64_t step = (total - 1) / (kWindows - 1) * k;
    if (k == kWindows - 1) step = total - 1;
    for (const auto& r : done) {
      if (step >= r.length()) {
        step -= r.length();
        continue;
      }
      const std::uint64_t at_byte = r.start + step;
      const std::uint64_t start = at_byte + kWindow <= r.end ? at_byte : std::max(r.start, r.end - kWindow);
      at.insert(start, std::min(start + kWindow, r.end));
      break;
    }
  }
  return at;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The SHA-256 of the bytes of `at` in the file open at `fd`, in order; none
// when any of them cannot be read.
std::optional<std::string> digest_of(int fd, const RangeSet& at) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  std::array<unsigned char, kWindow> buffer{};
  for (const auto& r : at) {
    for (std::uint64_t offset = r.start; offset < r.end;) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), r.end - offset));
      const ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;  // an error, or the file ends first
      EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
      offset += static_cast<std::uint64_t>(n);
    }
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return std::nullopt;
  std::string hex;
  hex.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) fmt::format_to(std::back_inserter(hex), "{:02x}", md[i]);
  return hex;
}

}  // namespace

void add_evidence(Journal& journal, int fd, const RangeSet& bytes) {
  journal.sampled.emplace();
  journal.sample_sha256.reset();
  const RangeSet at = sample_windows(bytes);
  if (at.empty() || fd < 0) return;
  std::optional<std::string> digest = digest_of(fd, at);
  // This runs on blocking-pool threads, which outlive OpenSSL's clean-up at
  // exit; their per-thread state is freed while it still can be.
  OPENSSL_thread_stop();
  if (!digest) return;
  journal.sampled = at;
  journal.sample_sha256 = std::move(digest);
}

bool detail::sampled_bytes_match(const Journal& journal, int fd) {
  if (!journal.sampled || journal.sampled->empty() || !journal.sample_sha256 || fd < 0) return false;
  const std::optional<std::string> digest = digest_of(fd, *journal.sampled);
  OPENSSL_thread_stop();
  return digest == journal.sample_sha256;
}

}  // namespace kelp::engine

namespace kelp::engine::detail {

namespace {

// flock, not fcntl locks: an fcntl lock of this process would be dropped by
// any close of the same file here (the disk writer's, say).
int try_flock(int fd) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

int create_locked(const std::filesystem::path& path, PartLock& lock) {
  // O_EXCL also refuses a symbolic link of that name, dangling or not.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errno;
  PartLock held{base::UniqueFd(fd)};
  const int err = try_flock(fd);
  // Between our creation and our lock, another process may have taken the
  // empty file over as a leftover: it is that process's now.
  if (err == EWOULDBLOCK) return EEXIST;
  if (err == 0) lock = std::move(held);
  return 0;
}

int lock_existing(const std::filesystem::path& path, PartLock& lock) {
  // O_NONBLOCK: opening a FIFO planted under the name must not hang.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return errno;
  PartLock held{base::UniqueFd(fd)};
  struct stat opened{};
  if (::fstat(fd, &opened) != 0) return errno;
  if (!S_ISREG(opened.st_mode)) return EINVAL;
  if (const int err = try_flock(fd); err != 0) return err;
  // The holder before us may have renamed or removed the file and let go.
  struct stat named{};
  if (::lstat(path.c_str(), &named) != 0 || !same_file(opened, named)) return EWOULDBLOCK;
  lock = std::move(held);
  return 0;
}

base::UniqueFd open_again(int fd) {
  // A new open file description, not a duplicate descriptor: a flock lives
  // as long as any descriptor of its description does, and the reader must
  // not keep the claim's lock past the claim.
  const std::string self = fmt::format("/proc/self/fd/{}", fd);
  base::UniqueFd again(::open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat a{};
  struct stat b{};
  if (!again || ::fstat(fd, &a) != 0 || ::fstat(again.get(), &b) != 0 || !same_file(a, b)) return {};
  return again;
}

base::UniqueFd open_locked(const PartLock& lock, const std::filesystem::path& path) {
  if (lock.holds()) return open_again(lock.handle());
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat st{};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return fd;
}

bool holds_no_data(int fd, std::optional<std::uint64_t> size) {
  struct stat st{};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (st.st_size == 0) return true;
  if (!size || static_cast<std::uint64_t>(st.st_size) != *size) return false;
  // A part file sized before its first journal is one hole. ENXIO: no data
  // from offset 0 on; a file system without holes reports all of it as data.
  return ::lseek(fd, 0, SEEK_DATA) < 0 && errno == ENXIO;
}

bool names_file(const std::filesystem::path& path, int fd) {
  struct stat opened{};
  struct stat named{};
  return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 && same_file(opened, named);
}

bool done_covers_hole(const std::filesystem::path& path, const RangeSet& done) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return false;
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const auto length = static_cast<std::uint64_t>(st.st_size);
  for (const auto& r : done) {
    if (r.end > length) return true;
    // The first hole at or after the range's start; without hole reporting
    // that is the end of the file.
    const off_t hole = ::lseek(fd.get(), static_cast<off_t>(r.start), SEEK_HOLE);
    // ENXIO: the file ended before the start after all. Any other failure:
    // the file system cannot tell.
    if (hole < 0) return errno == ENXIO;
    if (static_cast<std::uint64_t>(hole) < r.end) return true;
  }
  return false;
}

bool name_exists(const std::filesystem::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

std::optional<std::uint64_t> regular_file_length(const std::filesystem::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace kelp::engine::detail
