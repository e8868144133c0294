/*
 * Reads a checksum typed as text into an algorithm and lower-case digits. The digest's length
 * alone picks the algorithm; a name can only confirm it or have the text refused.
 */
#include "engine/storage/checksum_spec.hpp"

#include "base/text/ascii.hpp"
#include "base/text/hex.hpp"
#include "base/text/white_space.hpp"

namespace kelp::engine {

std::optional<ChecksumSpec> parse_checksum(std::string_view text) {
  text = base::trim_white_space(text);
  std::optional<std::string> name;
  std::string_view digest = text;
  // Splits at the first separator; a second one stays in the digest and fails the digit test.
  if (auto sep = text.find_first_of(":="); sep != std::string_view::npos) {
    std::string folded;
    for (char c : base::trim_white_space(text.substr(0, sep))) {
      // "SHA-256" becomes "sha256", the form compared below.
      if (c != '-') folded.push_back(base::ascii_lower(c));
    }
    name = std::move(folded);
    digest = base::trim_white_space(text.substr(sep + 1));
  }
  if (digest.empty()) return std::nullopt;
  for (char c : digest) {
    if (base::hex_digit_value(c) < 0) return std::nullopt;
  }
  ChecksumAlgo algo;
  std::string_view expected_name;
  switch (digest.size()) {
    case 32:
      algo = ChecksumAlgo::Md5;
      expected_name = "md5";
      break;
    case 40:
      algo = ChecksumAlgo::Sha1;
      expected_name = "sha1";
      break;
    case 64:
      algo = ChecksumAlgo::Sha256;
      expected_name = "sha256";
      break;
    default:
      return std::nullopt;
  }
  // "sha1:" before 64 digits is refused, and so is a separator with no name before it.
  if (name && *name != expected_name) return std::nullopt;
  ChecksumSpec parsed;
  parsed.algo = algo;
  parsed.hex.reserve(digest.size());
  for (char c : digest) parsed.hex.push_back(base::ascii_lower(c));
  return parsed;
}

}  // namespace kelp::engine
