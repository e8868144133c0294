#include "bridge/token.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <system_error>

#include "base/files.hpp"
#include "base/text/utf8.hpp"
#include "base/text/white_space.hpp"
#include "bridge/system_random.hpp"

namespace kelp::bridge {

namespace {

using Digest = std::array<std::uint8_t, 32>;

Digest hmac_sha256(std::string_view key, std::string_view message) {
  Digest out{};
  unsigned int len = 0;
  // A key of any length is valid and the digest buffer is large enough, so
  // HMAC cannot fail here short of memory exhaustion.
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(), &len) == nullptr) {
    throw std::bad_alloc();
  }
  return out;
}

bool is_hex_text(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return base::hex_digit_value(c) >= 0; });
}

bool is_extension_id(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

std::optional<std::string> read_token(const engine::StateDir& state_dir) {
  // Another user's token would pair us with whoever chose it.
  auto text = engine::read_state_file(state_dir, kTokenFileName, kMaxTokenFileBytes);
  if (!text || !base::is_valid_utf8(*text)) return std::nullopt;
  std::string_view token = base::trim_white_space(*text);
  if (token.size() < kMinTokenDigits || !is_hex_text(token)) return std::nullopt;
  return std::string(token);
}

}  // namespace

Result<std::string, IoError> load_or_create_token(const engine::StateDir& state_dir) {
  const std::string name(kTokenFileName);
  if (auto token = read_token(state_dir)) {
    // The token is the pairing secret: a file left readable by others (an
    // older run, a copy) is narrowed before the token is used. One that
    // cannot be narrowed is replaced like a spoiled one.
    if (base::make_private_at(state_dir.fd(), name)) return std::move(*token);
  }

  std::array<std::uint8_t, kTokenBytes> bytes{};
  if (auto r = fill_random(bytes); !r) return IoError::other(r.error());
  std::string token = base::hex_encode(std::span<const std::uint8_t>(bytes));

  // The entry is replaced whole rather than written in place: what is under
  // the name may be a symbolic link (its target is never touched) or a file
  // that is not ours to write.
  if (auto r = engine::write_state_file(state_dir, name, token); !r) return r.error();
  return token;
}

std::string sign_hmac(std::string_view token, std::string_view message) {
  const Digest d = hmac_sha256(token, message);
  return base::hex_encode(std::span<const std::uint8_t>(d));
}

bool verify_hmac(std::string_view token, std::string_view message, std::string_view tag) {
  std::string_view text = base::trim_white_space(tag);
  if (text.size() % 2 != 0) return false;
  if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) > 0x7f; })) {
    return false;
  }
  auto decoded = decode_hex(text);
  if (!decoded) return false;
  const Digest expected = hmac_sha256(token, message);
  if (decoded->size() != expected.size()) return false;
  return CRYPTO_memcmp(decoded->data(), expected.data(), expected.size()) == 0;
}

bool origin_allowed(std::string_view origin) {
  for (std::string_view prefix : {std::string_view("chrome-extension://"), std::string_view("moz-extension://")}) {
    if (origin.starts_with(prefix) && is_extension_id(origin.substr(prefix.size()))) return true;
  }
  return false;
}

}  // namespace kelp::bridge
