#pragma once
// Runs the request handler on a local io_context, with a body given as a
// string (or a failing read) and a fixed clock, and records what it asked of
// the body reader and the offer handler.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "bridge/request_handler.hpp"

namespace kelp::test {

using bridge::BodyReader;
using bridge::BridgeState;
using bridge::Offer;
using bridge::OfferHandler;
using bridge::RequestHead;
using bridge::Response;

inline constexpr std::string_view kToken = "00112233445566778899aabbccddeeff0011223344556677";
inline constexpr std::uint16_t kPort = 47999;
inline constexpr std::uint64_t kNow = 1'700'000'000'000;

struct Ran {
  Response response;
  int body_reads = 0;
  std::vector<Offer> offers;  // what reached the offer handler
};

// `body` nullopt: the read fails. The handler answers id 7, or refuses a url
// of exactly "http://" with the manager's kind of text.
inline Ran run_handler(const RequestHead& head, std::optional<std::string> body, std::uint64_t now = kNow) {
  auto ran = std::make_shared<Ran>();
  BridgeState state{std::make_shared<const std::string>(kToken),
                    OfferHandler([ran](Offer offer) -> Result<engine::DownloadId, std::string> {
                      ran->offers.push_back(offer);
                      if (offer.url == "http://") return std::string("http://: empty host");
                      return engine::DownloadId(7);
                    }),
                    kPort};
  BodyReader reader = [ran, body](std::size_t) -> boost::asio::awaitable<std::optional<std::string>> {
    ++ran->body_reads;
    co_return body;
  };
  boost::asio::io_context ctx;
  auto fut = boost::asio::co_spawn(ctx, bridge::handle_request(head, reader, state, [now] { return now; }),
                                   boost::asio::use_future);
  ctx.run();
  ran->response = fut.get();
  return std::move(*ran);
}

}  // namespace kelp::test
