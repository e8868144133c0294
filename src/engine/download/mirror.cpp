#include "engine/download/mirror.hpp"

#include <array>
#include <chrono>
#include <span>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/timeout.hpp"
#include "engine/http/connection.hpp"
#include "engine/http/request.hpp"

namespace kelp::engine {
namespace asio = boost::asio;

namespace {

using Sample = Result<std::vector<std::uint8_t>, EngineError>;

// Reads the body into `out` until it ends or holds `want` bytes; `want` is
// one more than the sample, so a body that is too long is noticed without
// reading all of it.
asio::awaitable<Result<void, EngineError>> read_up_to(Connection& connection, std::vector<std::uint8_t>& out,
                                                      std::size_t want) {
  out.resize(want);
  std::size_t have = 0;
  while (have < want) {
    auto got = co_await connection.read_body(std::span<std::uint8_t>(out.data() + have, want - have));
    if (!got) co_return got.error();
    if (*got == 0) break;
    have += *got;
  }
  out.resize(have);
  co_return Result<void, EngineError>{};
}

}  // namespace

asio::awaitable<Sample> sample_range(const std::optional<net::BindTarget>& bind, const base::Url& link,
                                     const RequestOptions& options, std::uint64_t offset, std::uint64_t length) {
  std::optional<Connection> slot;
  std::optional<RangeRequest> range(RangeRequest{offset, offset + length - 1, std::nullopt});
  auto sent = co_await send(slot, bind, link, options, range);
  if (!sent) co_return sent.error();
  const auto status = sent->response.status;
  if (status < 200 || status > 299) co_return status_error(status, sent->response.headers);
  if (status != 206) co_return EngineError::unexpected("no range support");

  std::vector<std::uint8_t> bytes;
  auto read =
      co_await base::with_timeout(options.head_timeout, read_up_to(*slot, bytes, static_cast<std::size_t>(length) + 1));
  if (!read) co_return EngineError::timeout("sample");
  if (!*read) co_return read->error();
  if (bytes.size() != length) co_return EngineError::unexpected("short sample");
  co_return bytes;
}

Samples samples_between(std::uint64_t start, std::uint64_t end) {
  const std::uint64_t span = end - start;
  const std::uint64_t length = std::min(span, kSampleLength);
  return Samples{length, {start, start + (span - length) / 2, end - length}};
}

asio::awaitable<Result<bool, EngineError>> same_file(const std::optional<net::BindTarget>& bind,
                                                     const RequestOptions& options, const ProbeInfo& primary,
                                                     const ProbeInfo& mirror) {
  using namespace asio::experimental::awaitable_operators;
  if (!primary.size || !mirror.size || *primary.size != *mirror.size) co_return false;
  if (!mirror.accepts_ranges) co_return false;
  if (primary.checksum && mirror.checksum) co_return *primary.checksum == *mirror.checksum;

  const Samples samples = samples_between(0, *primary.size);
  const std::uint64_t length = samples.length;
  // The two samples of a pair run on one strand. The branches of `&&` share
  // the group's cancellation state, and a branch that fails cancels the other:
  // on the runtime's plain executor the two would touch that state from two
  // threads at once (seen as a use after free under AddressSanitizer).
  const auto strand = asio::make_strand(co_await asio::this_coro::executor);
  for (const auto offset : samples.offsets) {
    auto a = sample_range(bind, primary.final_url, options, offset, length);
    auto b = sample_range(bind, mirror.final_url, options, offset, length);
    auto [ours, theirs] = co_await asio::co_spawn(strand, std::move(a) && std::move(b), asio::use_awaitable);
    if (!ours) co_return ours.error();
    if (!theirs) co_return theirs.error();
    if (*ours != *theirs) co_return false;
  }
  co_return true;
}

}  // namespace kelp::engine
