/*
 * Fills strings from a seeded 64-bit generator and hashes byte strings with OpenSSL's one-shot
 * digest call.
 */
#include "bytes.hpp"

#include <algorithm>
#include <cstring>
#include <random>

#include <openssl/evp.h>

#include "base/text/hex.hpp"

namespace kelp::test {

std::string random_bytes(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    const auto v = gen();
    // The last word is cut to what is left: for n = 10 the second copy takes 2 bytes.
    std::memcpy(s.data() + i, &v, std::min<std::size_t>(8, n - i));
  }
  return s;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  return base::hex_encode(std::span<const std::uint8_t>(digest, len));
}

}  // namespace kelp::test
