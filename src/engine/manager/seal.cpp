/*
 * Turns secret header pairs into one line of text and back. Sealing goes from JSON through
 * protect_bytes to Base64; unsealing undoes these layers in reverse order and then checks the
 * shape of the JSON. The first layer that fails ends the chain with nothing, so a caller gets the
 * whole list or none.
 */
#include "engine/manager/seal.hpp"

#include <nlohmann/json.hpp>

#include "base/text/base64.hpp"

namespace kelp::engine {

namespace {

std::optional<std::string> pairs_json(const Headers& pairs) {
  // Starts as an array so that an empty list gives [], which read_pairs accepts, not null. One
  // pair Accept, a/b gives [["Accept","a/b"]].
  nlohmann::json array = nlohmann::json::array();
  for (const auto& [name, value] : pairs) array.push_back({name, value});
  try {
    return array.dump();
  } catch (const nlohmann::json::type_error&) {  // a text that is not UTF-8
    return std::nullopt;
  }
}

std::optional<Headers> read_pairs(std::string_view text) {
  // Malformed text gives a discarded value instead of throwing; it is not an array, so the next
  // check refuses it.
  auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_array()) return std::nullopt;
  Headers out;
  out.reserve(doc.size());
  for (const auto& pair : doc) {
    // The size is tested before pair[1] is read, since indexing a const array past its end is
    // undefined.
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
      return std::nullopt;
    }
    out.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  }
  return out;
}

}  // namespace

SplitHeaders split_headers(const Headers& headers) {
  SplitHeaders out;
  for (const auto& h : headers) (is_credential_header(h.first) ? out.secret : out.plain).push_back(h);
  return out;
}

std::optional<std::string> seal_headers(const Headers& secret, const std::filesystem::path& key_dir) {
  auto text = pairs_json(secret);
  if (!text) return std::nullopt;
  auto sealed = protect_bytes(*text, SealDirection::Seal, key_dir);
  if (!sealed) return std::nullopt;
  return base::base64_encode(*sealed);
}

std::optional<std::string> seal_headers(const Headers& secret) {
  auto dir = default_key_dir();
  if (!dir) return std::nullopt;
  return seal_headers(secret, *dir);
}

std::optional<Headers> unseal_headers(std::string_view sealed, const std::filesystem::path& key_dir) {
  auto bytes = base::base64_decode(sealed);
  if (!bytes) return std::nullopt;
  // Only a view: bytes must outlive the protect_bytes call.
  std::string_view raw(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto text = protect_bytes(raw, SealDirection::Unseal, key_dir);
  if (!text) return std::nullopt;
  return read_pairs(*text);
}

std::optional<Headers> unseal_headers(std::string_view sealed) {
  auto dir = default_key_dir();
  if (!dir) return std::nullopt;
  return unseal_headers(sealed, *dir);
}

}  // namespace kelp::engine
