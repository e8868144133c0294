/*
 * Binds the loop of fill_random_with to the kernel, with getrandom as the first source and a
 * device read as the second.
 */
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.hpp"
#include "bridge/system_random.hpp"

namespace kelp::bridge {

namespace {

bool read_urandom(std::span<std::uint8_t> out) {
  base::UniqueFd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  auto filled = base::read_all(fd.get(), std::span(reinterpret_cast<char*>(out.data()), out.size()));
  // A short read counts as failure, so a partly filled span is never reported as success.
  return filled && *filled == out.size();
}

}  // namespace

Result<void, std::string> fill_random(std::span<std::uint8_t> out) {
  return detail::fill_random_with(
      out,
      [](std::uint8_t* data, std::size_t size, int& err) -> long {
        const ssize_t n = ::getrandom(data, size, 0);
        // The loop tells an interrupted call from a real error by this value.
        if (n < 0) err = errno;
        return static_cast<long>(n);
      },
      read_urandom);
}

}  // namespace kelp::bridge
