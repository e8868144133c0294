/*
 * Hashes a file through OpenSSL's EVP interface and returns the digest as hexadecimal text. A
 * failure to open, read, or start or finish the digest comes back as an IoError.
 */
#include "engine/storage/checksum.hpp"

#include <memory>
#include <vector>

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include "base/files.hpp"
#include "base/text/hex.hpp"

namespace kelp::engine {

namespace {

const EVP_MD* digest_of(ChecksumAlgo algo) {
  switch (algo) {
    case ChecksumAlgo::Sha256:
      return EVP_sha256();
    case ChecksumAlgo::Sha1:
      return EVP_sha1();
    case ChecksumAlgo::Md5:
      return EVP_md5();
  }
  return EVP_sha256();
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

Result<std::string, IoError> verify_file(const std::filesystem::path& path, ChecksumAlgo algo) {
  base::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return IoError::last_os_error();

  // Owned from here on, so the early returns below free the context too.
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), digest_of(algo), nullptr) != 1) {
    return IoError::other("cannot start the digest");
  }
  // One buffer for the whole file: hashing a large file never grows memory.
  constexpr std::size_t kBuffer = 1 << 20;
  std::vector<char> buffer(kBuffer);
  for (;;) {
    auto n = base::read_all(file.get(), buffer);
    if (!n) return n.error();
    EVP_DigestUpdate(ctx.get(), buffer.data(), *n);
    // A short read ends the loop. A file of exactly 1 MiB fills the buffer once, then a second
    // pass reads 0 bytes and stops.
    if (*n < buffer.size()) break;  // the end of the file
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return IoError::other("cannot finish the digest");
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: the byte 0x3f becomes "3" and then "f".
    hex.push_back(kDigits[md[i] >> 4]);
    hex.push_back(kDigits[md[i] & 0xF]);
  }
  return hex;
}

}  // namespace kelp::engine
