// Parses arbitrary bytes alone and against a base, and checks that every
// successful result is a fixed point: its href parses again to the same href.
// Journals compare links byte for byte, so a link that changes when it is
// read back would look like a different download.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "base/url/url.hpp"

namespace {

using kelp::base::Url;

void check_round_trip(const Url& url) {
  auto again = Url::parse(url.href());
  if (!again) {
    std::fprintf(stderr, "href %s no longer parses: %.*s\n", url.href().c_str(),
                 static_cast<int>(again.error().message.size()), again.error().message.data());
    std::abort();
  }
  if (again->href() != url.href()) {
    std::fprintf(stderr, "href %s parses again as %s\n", url.href().c_str(), again->href().c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  if (auto url = Url::parse(input)) check_round_trip(*url);

  // Bases of every flavour: special, file, non-special hierarchical, opaque.
  static const char* const bases[] = {
      "http://user:pass@example.com:8080/dir/file?query#frag",
      "file:///C:/dir/file",
      "sc://host/a/b",
      "mailto:someone@example.com",
  };
  static const auto parsed_bases = [] {
    std::vector<Url> v;
    for (const char* b : bases) v.push_back(Url::parse(b).value());
    return v;
  }();
  // The first byte picks the base so that each run stays a single parse pair.
  const Url& base = parsed_bases[size == 0 ? 0 : data[0] % parsed_bases.size()];
  if (auto url = Url::parse(input, &base)) check_round_trip(*url);
  return 0;
}
