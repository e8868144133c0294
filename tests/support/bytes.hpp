#pragma once
// Content for tests to serve, write and compare: pseudo-random bytes fixed by
// a seed (the same seed gives the same bytes), and their SHA-256.

#include <cstdint>
#include <string>
#include <string_view>

namespace kelp::test {

// `n` bytes of the pseudo-random sequence of `seed` (mt19937_64), the same on
// every run, so that bytes at a wrong offset show.
std::string random_bytes(std::size_t n, std::uint64_t seed = 7);

// The SHA-256 of `bytes` in lower-case hex, as checksums are written.
std::string sha256_hex(std::string_view bytes);

}  // namespace kelp::test
