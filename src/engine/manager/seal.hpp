#pragma once
// Secret request headers (cookies, credentials) are never written to the
// state file in clear. They are sealed for the current user: compact JSON of
// the (name, value) pairs, encrypted by `protect_bytes`, in Base64.
//
// On Linux `protect_bytes` is AES-256-GCM under a random per-user key kept in
// a file of mode 0600 in a 0700 folder under the XDG config home, outside the
// state folder, so a copied state file alone does not reveal the secrets.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/http/headers.hpp"

namespace kelp::engine {

// The credential headers (is_credential_header) are the secret ones.
struct SplitHeaders {
  Headers plain;
  Headers secret;
};
// Both lists keep the request's order; names and values are unchanged.
SplitHeaders split_headers(const Headers& headers);

enum class SealDirection { Seal, Unseal };

// The folder that holds the per-user sealing key: $XDG_CONFIG_HOME (when
// absolute) or ~/.config, joined with "dev.kelp.app". None when neither
// can be found.
std::optional<std::filesystem::path> default_key_dir();

// Seals or unseals bytes under the key in `key_dir`. Sealing creates the key
// (and its folder) when missing; unsealing never does. Fails (nothing) when
// the folder or key file is not the user's own or is open to others, when the
// input is damaged or sealed under another key, or on any system failure.
std::optional<std::string> protect_bytes(std::string_view input, SealDirection direction,
                                         const std::filesystem::path& key_dir);
// The same under the key in `default_key_dir()`.
std::optional<std::string> protect_bytes(std::string_view input, SealDirection direction);

// The sealed text of a non-empty list of secret headers, or nothing when
// sealing fails.
std::optional<std::string> seal_headers(const Headers& secret);
std::optional<std::string> seal_headers(const Headers& secret, const std::filesystem::path& key_dir);

// The pairs of a sealed text, or nothing when any layer fails.
std::optional<Headers> unseal_headers(std::string_view sealed);
std::optional<Headers> unseal_headers(std::string_view sealed, const std::filesystem::path& key_dir);

}  // namespace kelp::engine
