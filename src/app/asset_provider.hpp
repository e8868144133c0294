#pragma once
// Serves the embedded page: lookup by exact key with the document as the
// fallback, one brotli unpack per request into a buffer of its own, the
// content type by extension and the content security policy of HTML answers.
// Thread-safe: it only reads the constant table.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/asset_table.hpp"

namespace kelp::app {

struct AssetResponse {
  std::string key;                 // the entry that answered (after fallbacks)
  std::string content_type;        // "text/html", "text/javascript", ...
  std::string body;                // the unpacked file
  std::optional<std::string> csp;  // only on HTML answers
};

class AssetProvider {
 public:
  // `base_policy` is the policy without its script-src directive.
  AssetProvider(AssetTable table, std::string base_policy);

  // The entry with exactly this key, or nothing.
  const Asset* find(std::string_view key) const;

  // The unpacked bytes of the entry with exactly this key, or nothing.
  std::optional<std::string> get(std::string_view key) const;

  // The script hashes plus the page's own inline hashes.
  std::vector<std::string_view> hashes_for(std::string_view page) const;

  // The policy sent with an HTML entry: the base policy and
  // "script-src 'self'" with the page's hashes.
  std::string policy_for(std::string_view page) const;

  // Answers a request path of our origin ("" and "/" give the document; a
  // path that is no key falls back to path + ".html", path + "/index.html",
  // then "/index.html"). Nothing only if the table has no document.
  std::optional<AssetResponse> serve(std::string_view path) const;

  std::span<const Asset> entries() const { return table_.entries; }

 private:
  AssetTable table_;
  std::string base_policy_;
};

// The type a key's extension gives ("application/octet-stream" when unknown).
std::string_view content_type_for(std::string_view key);

// Unpacks a brotli stream whose unpacked size is known; nothing when the
// stream is damaged or its size differs.
std::optional<std::string> unpack_brotli(std::span<const unsigned char> packed, std::size_t size);

}  // namespace kelp::app
