/*
 * Compresses whole strings in memory with zlib and brotli, and frames bodies in chunks. The three
 * zlib forms share one routine and differ only in the window bits they pass; coded() picks a coder
 * by name. An encoder that fails ends in an exception.
 */
#include "codings.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include <brotli/encode.h>
#include <zlib.h>

namespace kelp::test {
namespace {

std::string deflated(std::string_view bytes, int window_bits) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // With room for the worst case, one Z_FINISH call takes the whole input; any result but
  // Z_STREAM_END is a failure.
  std::string out(deflateBound(&z, static_cast<uLong>(bytes.size())) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

}  // namespace

// zlib reads the wrapping from the window bits: adding 16 asks for gzip, a negative value for no
// wrapping.
std::string gzip_coded(std::string_view bytes) { return deflated(bytes, 15 + 16); }
std::string zlib_coded(std::string_view bytes) { return deflated(bytes, 15); }
std::string raw_deflate_coded(std::string_view bytes) { return deflated(bytes, -15); }

std::string brotli_coded(std::string_view bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 1024, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli failed");
  }
  out.resize(size);
  return out;
}

std::string coded(std::string_view coding, std::string_view bytes) {
  if (coding == "gzip" || coding == "x-gzip") return gzip_coded(bytes);
  if (coding == "deflate") return zlib_coded(bytes);
  if (coding == "br") return brotli_coded(bytes);
  throw std::invalid_argument("no such coding");
}

// `piece` must be above 0, or the loop never advances. Ten bytes with a piece of 4 give chunks of
// 4, 4 and 2; an empty body gives just the last chunk.
std::string chunked(std::string_view body, std::size_t piece) {
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    const std::string_view part = body.substr(at, piece);
    out += fmt::format("{:x}\r\n", part.size());
    out += part;
    out += "\r\n";
  }
  out += "0\r\n\r\n";
  return out;
}

}  // namespace kelp::test
