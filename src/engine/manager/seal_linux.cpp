// Linux data protection: AES-256-GCM under a per-user key file.
//
// Sealed bytes: version (1) | nonce (12) | ciphertext | tag (16). The key file
// holds 32 random bytes. It is created once, atomically: written to a
// temporary of its own and moved to its final name only while that name is
// free, so two processes racing to create it agree on one key and a crash
// never leaves a short key behind.

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <span>
#include <string_view>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "base/files.hpp"
#include "engine/manager/seal.hpp"

namespace kelp::engine {

namespace {

constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
constexpr unsigned char kVersion = 1;
// Binds the ciphertext to its purpose: a key reused elsewhere cannot be fed
// our sealed texts.
constexpr std::string_view kContext = "kelp sealed headers v1";
constexpr const char* kKeyFile = "seal.key";

using Key = std::array<unsigned char, kKeyBytes>;

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

// Our own, and closed to group and others.
bool private_to_user(const struct stat& st) { return st.st_uid == ::geteuid() && (st.st_mode & 077) == 0; }

// Makes the key folder (0700, parents too) or checks the existing one; our
// own folder open to others is narrowed to 0700.
bool ensure_key_dir(const std::filesystem::path& dir, bool create) {
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT || !create) return false;
    std::error_code ec;
    if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) return false;
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (::lstat(dir.c_str(), &st) != 0) return false;
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  if (private_to_user(st)) return true;
  // Our own folder that group or others may enter (made by hand, or by an
  // older program): made private again, through the folder itself so that a
  // link swapped in meanwhile is not followed. Refusing it would make every
  // seal fail without a word, and secrets would be lost at the next start.
  base::UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!d || ::fstat(d.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  return ::fchmod(d.get(), 0700) == 0;
}

// Reads an existing key: a regular file of exactly 32 bytes, the user's own,
// closed to others. Symbolic links are refused.
bool read_key(const std::filesystem::path& path, Key& key) {
  base::UniqueFd f(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!f) return false;
  struct stat st{};
  if (::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode) || !private_to_user(st) ||
      st.st_size != static_cast<off_t>(kKeyBytes)) {
    return false;
  }
  auto got = base::read_all(f.get(), std::span(reinterpret_cast<char*>(key.data()), key.size()));
  return got && *got == kKeyBytes;
}

// Puts a fresh key in place unless a key is there already: when another
// process won the race, its key stands. Whether the write went through or not,
// the key to use is then whichever one read_key finds.
void create_key(const std::filesystem::path& path) {
  Key key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) == 1) {
    (void)base::write_private_file_atomically(
        path, std::string_view(reinterpret_cast<const char*>(key.data()), key.size()),
        {.temporary = base::Temporary::FirstFree, .existing = base::Existing::Keep});
  }
  OPENSSL_cleanse(key.data(), key.size());
}

std::optional<Key> load_key(const std::filesystem::path& dir, bool create) {
  if (!ensure_key_dir(dir, create)) return std::nullopt;
  std::filesystem::path path = dir / kKeyFile;
  Key key{};
  if (read_key(path, key)) return key;
  struct stat st{};
  if (!create || ::lstat(path.c_str(), &st) == 0 || errno != ENOENT) return std::nullopt;
  create_key(path);
  if (!read_key(path, key)) return std::nullopt;
  return key;
}

std::optional<std::string> seal(std::string_view input, const Key& key) {
  std::string out(1 + kNonceBytes + input.size() + kTagBytes, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  bytes[0] = kVersion;
  unsigned char* nonce = bytes + 1;
  unsigned char* body = nonce + kNonceBytes;
  if (RAND_bytes(nonce, static_cast<int>(kNonceBytes)) != 1) return std::nullopt;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kContext.data()),
                        static_cast<int>(kContext.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), body, &len, reinterpret_cast<const unsigned char*>(input.data()),
                        static_cast<int>(input.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), body + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), body + input.size()) != 1) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> unseal(std::string_view input, const Key& key) {
  if (input.size() < 1 + kNonceBytes + kTagBytes || static_cast<unsigned char>(input[0]) != kVersion) {
    return std::nullopt;
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(input.data());
  const unsigned char* nonce = bytes + 1;
  const unsigned char* body = nonce + kNonceBytes;
  std::size_t body_len = input.size() - 1 - kNonceBytes - kTagBytes;
  std::array<unsigned char, kTagBytes> tag{};
  std::copy_n(body + body_len, kTagBytes, tag.begin());
  std::string out(body_len, '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kContext.data()),
                        static_cast<int>(kContext.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, body,
                        static_cast<int>(body_len)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &len) != 1) {
    return std::nullopt;
  }
  return out;
}

}  // namespace

std::optional<std::filesystem::path> default_key_dir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::filesystem::path(xdg) / "dev.kelp.app";
  const char* home = std::getenv("HOME");
  std::string home_dir;
  if (home != nullptr && home[0] == '/') {
    home_dir = home;
  } else if (const passwd* pw = ::getpwuid(::geteuid());
             pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] == '/') {
    home_dir = pw->pw_dir;
  } else {
    return std::nullopt;
  }
  return std::filesystem::path(home_dir) / ".config" / "dev.kelp.app";
}

std::optional<std::string> protect_bytes(std::string_view input, SealDirection direction,
                                         const std::filesystem::path& key_dir) {
  // The sealed form of the original platform carries a 32-bit length; keep
  // the same bound, and OpenSSL's int lengths stay in range.
  if (input.size() > 0x7FFFFFFFu - 64) return std::nullopt;
  auto key = load_key(key_dir, direction == SealDirection::Seal);
  if (!key) return std::nullopt;
  auto out = direction == SealDirection::Seal ? seal(input, *key) : unseal(input, *key);
  OPENSSL_cleanse(key->data(), key->size());
  return out;
}

std::optional<std::string> protect_bytes(std::string_view input, SealDirection direction) {
  auto dir = default_key_dir();
  if (!dir) return std::nullopt;
  return protect_bytes(input, direction, *dir);
}

}  // namespace kelp::engine
