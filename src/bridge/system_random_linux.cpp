#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

#include "bridge/system_random.hpp"

namespace kelp::bridge {

namespace {

bool read_urandom(std::span<std::uint8_t> out) {
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t n = ::read(fd, out.data() + filled, out.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return filled == out.size();
}

}  // namespace

Result<void, std::string> fill_random(std::span<std::uint8_t> out) {
  return detail::fill_random_with(
      out,
      [](std::uint8_t* data, std::size_t size, int& err) -> long {
        const ssize_t n = ::getrandom(data, size, 0);
        if (n < 0) err = errno;
        return static_cast<long>(n);
      },
      read_urandom);
}

}  // namespace kelp::bridge
