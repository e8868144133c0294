// Drives the bridge's request handler and the offer reader with arbitrary
// requests and checks that every answer is one the bridge may give: a status
// and text of its answers table, a JSON body, and never the pairing token.
//
// Input: flags byte, then "method\ntarget\n", header lines "name: value\n"
// up to an empty line, and the body. Flag bit 0 signs the body with the token
// (so that signed offers get past the signature), bit 1 makes the body read
// fail, bit 2 makes the offer handler refuse.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/json/document.hpp"
#include "bridge/offer.hpp"
#include "bridge/request_handler.hpp"
#include "bridge/token.hpp"

namespace {

using namespace kelp::bridge;
namespace json = kelp::base::json;

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr std::uint64_t kNow = 1'700'000'000'000;
constexpr std::uint16_t kPort = 47610;

[[noreturn]] void fail(const char* what, const Response& res) {
  std::fprintf(stderr, "%s: %u %s\n", what, res.result_int(), res.body().c_str());
  std::abort();
}

std::string_view next_line(std::string_view& in) {
  const auto nl = in.find('\n');
  std::string_view line = in.substr(0, nl);
  in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);
  return line;
}

void check(const Response& res, bool refused_by_handler) {
  static const std::set<std::string> kTexts = {"wrong host",    "origin not allowed", "no such endpoint",
                                               "not paired",    "json only",          "request too large",
                                               "offer too old", "not a valid offer",  "only http and https links"};
  const unsigned status = res.result_int();
  if (status != 200 && status != 204 && status != 400 && status != 401 && status != 403 && status != 404 &&
      status != 413 && status != 415) {
    fail("status outside the answers table", res);
  }
  auto doc = json::parse(res.body());
  if (!doc || doc->kind() != json::Kind::Object) fail("body is not a JSON object", res);
  if (res.body().find(kToken) != std::string::npos) fail("answer holds the token", res);
  for (const auto& field : res) {
    if (std::string_view(field.value().data(), field.value().size()).find(kToken) != std::string_view::npos) {
      fail("header holds the token", res);
    }
  }
  if (const auto* error = doc->find("error")) {
    if (error->kind() != json::Kind::String) fail("error is not a text", res);
    const bool handler_text = refused_by_handler && status == 400 && error->as_string() == "refused";
    if (!handler_text && !kTexts.contains(error->as_string())) fail("error text outside the table", res);
  } else if (status == 200) {
    if (doc->find("id") == nullptr && doc->find("app") == nullptr) fail("200 without id or ping document", res);
  } else if (status != 204) {
    fail("refusal without an error text", res);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  // The offer reader alone, on the whole input.
  (void)read_offer(in);
  (void)read_offer_ts(in);

  if (in.empty()) return 0;
  const auto flags = static_cast<unsigned char>(in.front());
  in.remove_prefix(1);

  RequestHead head;
  const std::string_view method = next_line(in);
  const std::string_view target = next_line(in);
  if (method.empty()) return 0;
  head.method_string(method);
  head.target(target);
  for (;;) {
    std::string_view line = next_line(in);
    if (line.empty()) break;
    const auto colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) continue;
    head.insert(line.substr(0, colon), line.substr(colon + 1));
  }
  const std::string body(in);
  if (flags & 1) head.set(http::field::authorization, "Kelp-HMAC " + sign_hmac(kToken, body));
  const bool body_fails = (flags & 2) != 0;
  const bool handler_refuses = (flags & 4) != 0;

  BridgeState state{std::make_shared<const std::string>(kToken),
                    OfferHandler([handler_refuses](Offer) -> kelp::Result<kelp::engine::DownloadId, std::string> {
                      if (handler_refuses) return std::string("refused");
                      return kelp::engine::DownloadId(1);
                    }),
                    kPort};
  BodyReader reader = [&](std::size_t) -> boost::asio::awaitable<std::optional<std::string>> {
    if (body_fails) co_return std::nullopt;
    co_return body;
  };
  boost::asio::io_context ctx;
  auto answer =
      boost::asio::co_spawn(ctx, handle_request(head, reader, state, [] { return kNow; }), boost::asio::use_future);
  ctx.run();
  check(answer.get(), handler_refuses);
  return 0;
}
