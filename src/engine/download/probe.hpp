#pragma once
// What a server says about a link before any data moves: size, range support,
// validators, offered file name and published checksum; read from the
// answer's head with the readers of engine/http/response_headers.hpp.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "base/url/url.hpp"
#include "engine/core/error.hpp"
#include "engine/http/connection.hpp"
#include "engine/http/options.hpp"
#include "engine/http/request.hpp"
#include "engine/http/response_headers.hpp"
#include "net/interfaces.hpp"

namespace kelp::engine {

// What the server said about one link.
struct ProbeInfo {
  // Total size in bytes; none when the server did not tell.
  std::optional<std::uint64_t> size;
  // Where the answer finally came from, after the redirects send followed.
  base::Url final_url;
  // The strong entity tag as written, quotes included.
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
  // Offered by the server or taken from a link; not yet made safe.
  std::optional<std::string> file_name;
  // Published SHA-256, 64 lower-case hex digits.
  std::optional<std::string> checksum;
  // The ranged request got a usable 206.
  bool accepts_ranges = false;
  // A second ranged request returned the same strong entity tag.
  bool etag_confirmed = false;
};

// The head of an answer as read_probe reads it: a view that borrows from the
// answer of send (or from a test), so nothing is copied.
struct AnswerHead {
  std::uint16_t status;
  const HeaderFields& fields;
  const base::Url& final_url;
};

// Turns the head of an answer into a ProbeInfo. `asked_end` is the last byte
// the request asked for (none: to the end of the file); a 206 must start at 0
// and may end anywhere up to where that request could end. Statuses outside
// 2xx (but a 416 that reports an empty file) give EngineError::Status with
// the Retry-After wait. A whole answer in content codings that stand between
// it and the file (body_codings) has no size and no published checksum: both
// would be the coded body's; one that cannot be decoded, and a 206 in any
// such coding, is Unexpected. The body is not touched.
Result<ProbeInfo, EngineError> read_probe(const base::Url& asked, const AnswerHead& answer,
                                          std::optional<std::uint64_t> asked_end);

// The same for the answer of send.
Result<ProbeInfo, EngineError> read_probe(const base::Url& asked, const SendResult& answer,
                                          std::optional<std::uint64_t> asked_end);

// The first data stream of a download: the connection and the answer whose
// body (the file from byte 0) has not been read yet.
struct FirstStream {
  Connection connection;
  SendResult answer;
  // The body's first bytes, already read off the connection (to judge a
  // lone gzip label); the body goes on after them.
  std::vector<std::uint8_t> read_ahead{};
};

// What open_first gives: the probe, and the stream when it can go on as data.
struct FirstProbe {
  ProbeInfo info;
  std::optional<FirstStream> stream;
};

// The asynchronous operations below run in the caller's task; their
// arguments are taken by reference and must outlive the awaited call.
// Errors of send pass through unchanged.

// A GET from byte 0 to `asked_end` (none: to the end of the file) on `slot`.
// A 400, 403, 405 or 501 to the ranged request is asked again without Range,
// on a new connection; that second outcome is the result.
boost::asio::awaitable<Result<SendResult, EngineError>> probe_get(const base::Url& link, const RequestOptions& options,
                                                                  const std::optional<net::BindTarget>& bind,
                                                                  std::optional<Connection>& slot,
                                                                  std::optional<std::uint64_t> asked_end);

// The full probe of a link: byte 0, and when the server serves ranges and the
// file has a strong tag and at least 2 bytes, byte 1 to confirm that tag. Its
// connections are closed before it returns.
boost::asio::awaitable<Result<ProbeInfo, EngineError>> probe_link(const base::Url& link, const RequestOptions& options,
                                                                  const std::optional<net::BindTarget>& bind);

// The first request of a download without a journal: everything from byte 0,
// read as a probe. A 200 or 206 of a file that is not empty comes back with
// its open connection as the first stream; a 206 may carry only the file's
// first part. Under a lone gzip label on a gzip file (gzip_label_alone) the
// body's first bytes are read to tell what the label stands for: a stored
// file coded again on the way has its size, its ranges and its digest only
// after decoding, so the probe tells none of them.
boost::asio::awaitable<Result<FirstProbe, EngineError>> open_first(const base::Url& link, const RequestOptions& options,
                                                                   const std::optional<net::BindTarget>& bind);

}  // namespace kelp::engine
