#pragma once
// handle_request answers every request that reaches the bridge: the CORS
// preflight, GET "/v1/ping" and POST "/v1/offer". It checks, in this order and
// the first failing check answering: Host (the DNS-rebinding guard), Origin,
// authorization, and for an offer the content type, the body size, the
// signature and its age. Every answer is a compact JSON document; none ever
// holds the token, a signature tag or the request body.
//
// It is a function of the request head, a body reader, the shared state and
// the clock: the connection supplies the reader, tests a string.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/json/writer.hpp"
#include "bridge/bridge_state.hpp"

namespace kelp::bridge {

namespace http = boost::beast::http;

using RequestHead = http::request_header<>;
using Response = http::response<http::string_body>;

// Largest offer body accepted; exactly this many bytes pass.
inline constexpr std::size_t kMaxBody = 65536;
// Largest difference between a signed offer's "ts" and the clock, inclusive.
inline constexpr std::uint64_t kMaxOfferAgeMs = 120000;
inline constexpr std::size_t kMinNonce = 16;
inline constexpr std::size_t kMaxNonce = 128;
inline constexpr std::string_view kVersion = "0.1.0";

// Reads the whole body, at most `limit` bytes; nothing on any failure (the
// limit passed, a broken or stalled connection).
using BodyReader = std::function<boost::asio::awaitable<std::optional<std::string>>(std::size_t limit)>;
// Unix time in milliseconds.
using UnixClock = std::function<std::uint64_t()>;
// Told that the request has shown the token (a matching Bearer, or an offer
// whose signature checks out). False when the connection was given up for
// another before: the request then has no effect and its answer is never sent.
using ProofSeen = std::function<bool()>;

// The system clock; a time before 1970 reads as 0.
std::uint64_t unix_millis_now();

// The body reader is called at most once, and only for a POST "/v1/offer"
// whose head passed every check before the body. `proven`, when given, is
// called at most once, before any offer is handed on.
boost::asio::awaitable<Response> handle_request(const RequestHead& head, BodyReader read_body, BridgeState state,
                                                UnixClock clock, ProofSeen proven = {});

// Content-Type "application/json", Cache-Control "no-store", and when an
// origin is given that is a valid header value, Access-Control-Allow-Origin
// with it and Vary "Origin".
Response json_reply(std::uint16_t status, const base::json::Json& document, const std::optional<std::string>& origin);
// json_reply of {"error": message}.
Response error_reply(std::uint16_t status, std::string_view message, const std::optional<std::string>& origin);

// The first value of a header when every byte is visible ASCII or a tab.
std::optional<std::string_view> header_value_text(const http::fields& headers, http::field name);
// header_value_text of Content-Type.
std::optional<std::string_view> header_text(const http::fields& headers);
// Whether the text starts with "application/json", ASCII case aside.
bool is_json(std::optional<std::string_view> content_type);

}  // namespace kelp::bridge
