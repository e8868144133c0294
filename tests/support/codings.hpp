#pragma once
// Content codings as servers apply them, for tests that serve coded bodies:
// gzip, deflate in its zlib wrapping and raw, and brotli, each at the
// encoder's default level.

#include <cstddef>
#include <string>
#include <string_view>

namespace kelp::test {

std::string gzip_coded(std::string_view bytes);
std::string zlib_coded(std::string_view bytes);
std::string raw_deflate_coded(std::string_view bytes);
std::string brotli_coded(std::string_view bytes);
// The coding named as Content-Encoding names it ("gzip", "x-gzip", "deflate",
// "br"); throws for any other.
std::string coded(std::string_view coding, std::string_view bytes);
// `body` framed as Transfer-Encoding: chunked sends it, in chunks of at most
// `piece` bytes, with the last chunk after them.
std::string chunked(std::string_view body, std::size_t piece);

}  // namespace kelp::test
