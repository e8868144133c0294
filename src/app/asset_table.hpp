#pragma once
// The built page as the program carries it: every file brotli-compressed under
// its absolute path, with the CSP hashes of its scripts. The table is generated
// at build time from the page build (web/scripts/pack_assets.mjs); all of it is
// constant data, readable from any thread without a lock.

#include <cstddef>
#include <span>
#include <string_view>

namespace kelp::app {

struct Asset {
  std::string_view key;                   // "/index.html", "/assets/index-<hash>.js"
  std::span<const unsigned char> packed;  // brotli stream of the file
  std::size_t size;                       // the file's size unpacked
};

// An HTML entry's own inline script and style hashes (none in our page).
struct PageHashes {
  std::string_view page;
  std::span<const std::string_view> hashes;
};

struct AssetTable {
  std::span<const Asset> entries;                   // sorted by key, byte order
  std::span<const std::string_view> script_hashes;  // "'sha256-<base64>'" of every .js
  std::span<const PageHashes> page_hashes;
};

// The table of this build.
AssetTable embedded_assets();

}  // namespace kelp::app
