#include "app/asset_provider.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <brotli/decode.h>

namespace kelp::app {

AssetProvider::AssetProvider(AssetTable table, std::string base_policy)
    : table_(table), base_policy_(std::move(base_policy)) {}

const Asset* AssetProvider::find(std::string_view key) const {
  auto it = std::lower_bound(table_.entries.begin(), table_.entries.end(), key,
                             [](const Asset& a, std::string_view k) { return a.key < k; });
  if (it == table_.entries.end() || it->key != key) return nullptr;
  return &*it;
}

std::optional<std::string> AssetProvider::get(std::string_view key) const {
  const Asset* asset = find(key);
  if (asset == nullptr) return std::nullopt;
  return unpack_brotli(asset->packed, asset->size);
}

std::vector<std::string_view> AssetProvider::hashes_for(std::string_view page) const {
  std::vector<std::string_view> out(table_.script_hashes.begin(), table_.script_hashes.end());
  for (const PageHashes& p : table_.page_hashes) {
    if (p.page == page) out.insert(out.end(), p.hashes.begin(), p.hashes.end());
  }
  return out;
}

std::string AssetProvider::policy_for(std::string_view page) const {
  std::string policy = base_policy_;
  policy += "; script-src 'self'";
  for (std::string_view h : hashes_for(page)) {
    policy += ' ';
    policy += h;
  }
  return policy;
}

std::optional<AssetResponse> AssetProvider::serve(std::string_view path) const {
  std::string key(path);
  if (key.empty() || key == "/") key = "/index.html";
  if (key.front() != '/') key.insert(key.begin(), '/');
  const Asset* asset = find(key);
  if (asset == nullptr) {
    std::string trimmed = key;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    for (std::string candidate : {trimmed + ".html", trimmed + "/index.html", std::string("/index.html")}) {
      if ((asset = find(candidate)) != nullptr) break;
    }
  }
  if (asset == nullptr) return std::nullopt;
  std::optional<std::string> body = unpack_brotli(asset->packed, asset->size);
  if (!body) return std::nullopt;
  AssetResponse response{std::string(asset->key), std::string(content_type_for(asset->key)), std::move(*body),
                         std::nullopt};
  if (response.content_type == "text/html") response.csp = policy_for(asset->key);
  return response;
}

std::string_view content_type_for(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> types{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".css", "text/css"},
      {".woff2", "font/woff2"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".txt", "text/plain"},
  }};
  for (const auto& [ext, type] : types) {
    if (key.ends_with(ext)) return type;
  }
  return "application/octet-stream";
}

std::optional<std::string> unpack_brotli(std::span<const unsigned char> packed, std::size_t size) {
  std::string out(size, '\0');
  size_t out_size = size;
  // Exactly `size` bytes of room: a stream that unpacks to more fails.
  BrotliDecoderResult r =
      BrotliDecoderDecompress(packed.size(), packed.data(), &out_size, reinterpret_cast<uint8_t*>(out.data()));
  if (r != BROTLI_DECODER_RESULT_SUCCESS || out_size != size) return std::nullopt;
  return out;
}

}  // namespace kelp::app
