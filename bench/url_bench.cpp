// Parse time against link length: with a linear parser, time per byte stays
// flat from 1 KiB to 1 MiB. Each shape stresses a different state: long path
// segments with ".." (shortening), a long query, a long userinfo with many
// '@', a long non-ASCII path (percent-encoding) and a long non-ASCII host
// of short labels (domain to ASCII).

#include <string>

#include <benchmark/benchmark.h>

#include "base/url/url.hpp"

namespace {

std::string make_link(int shape, std::size_t size) {
  std::string s;
  switch (shape) {
    case 0:
      s = "https://example.com";
      while (s.size() < size) s += "/segment/../dir";
      break;
    case 1:
      s = "https://example.com/file?";
      while (s.size() < size) s += "key=value&";
      break;
    case 2:
      s = "https://";
      while (s.size() < size) s += "us:er@";
      s += "example.com/";
      break;
    case 3:
      s = "https://example.com/";
      while (s.size() < size) s += "\xC3\xA9t\xC3\xA9/";
      break;
    default:
      // One long internationalised host: UTS #46 mapping and Punycode.
      s = "https://";
      while (s.size() < size)
        s += "b\xC3\xBC"
             "cher.";
      s += "example/";
      break;
  }
  return s;
}

void BM_UrlParse(benchmark::State& state) {
  const std::string link = make_link(static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  for (auto _ : state) {
    auto url = kelp::base::Url::parse(link);
    if (!url) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(url);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(link.size()));
}

}  // namespace

BENCHMARK(BM_UrlParse)
    ->ArgNames({"shape", "bytes"})
    ->ArgsProduct({{0, 1, 2, 3, 4}, {1 << 10, 64 << 10, 1 << 20}})
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
