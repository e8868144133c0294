#pragma once
// The mirror same-file check: before a mirror link becomes a source of a
// download, the job makes sure it serves the same file as the primary link,
// from the two probes when they can decide, else by comparing three samples
// of bytes (start, middle, end) fetched from both at once.
//
// Every sample goes over a connection of its own that is closed afterwards,
// so a check never disturbs the job's connections. Nothing is retried here.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "base/url/url.hpp"
#include "engine/core/error.hpp"
#include "engine/download/probe.hpp"
#include "engine/http/options.hpp"
#include "net/interfaces.hpp"

namespace kelp::engine {

inline constexpr std::uint64_t kSampleLength = 4096;

// Where the bytes of [start, end) are compared: at its start, middle and end,
// each `length` bytes long (kSampleLength, or the whole span when shorter).
struct Samples {
  std::uint64_t length = 0;
  std::array<std::uint64_t, 3> offsets{};
};
Samples samples_between(std::uint64_t start, std::uint64_t end);

// Exactly `length` bytes (at least 1) of `link` from `offset`, asked for with
// a Range and no If-Range. Errors: those of send; Status for a non-2xx answer;
// Unexpected "no range support" for a 2xx other than 206; Timeout "sample"
// when the body is not read within the head time-out counted from the head;
// Http for a broken body; Unexpected "short sample" for fewer or more bytes.
// Arguments must outlive the awaited call.
boost::asio::awaitable<Result<std::vector<std::uint8_t>, EngineError>> sample_range(
    const std::optional<net::BindTarget>& bind, const base::Url& link, const RequestOptions& options,
    std::uint64_t offset, std::uint64_t length);

// Whether `mirror` serves the same file as `primary`: false without a request
// when the sizes are not both known and equal or the mirror takes no ranges;
// the equality of both published checksums when there are two; else the
// comparison of three sample pairs, stopping at the first pair that differs.
// A failed sample fails the check (the primary's failure first).
boost::asio::awaitable<Result<bool, EngineError>> same_file(const std::optional<net::BindTarget>& bind,
                                                            const RequestOptions& options, const ProbeInfo& primary,
                                                            const ProbeInfo& mirror);

}  // namespace kelp::engine
