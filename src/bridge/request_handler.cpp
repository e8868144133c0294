/*
 * Decides the answer to one bridge request from its head and, for an offer, its body.
 * handle_request checks Host, then Origin, then reads the Authorization header, and only then
 * picks a preflight, ping or offer answer by method and path. An offer shows the token either by
 * Bearer in the head or by a signature over the body, and proven is called as soon as one of them
 * holds. Answers are built by json_reply, except given_up.
 */
#include "bridge/request_handler.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include <openssl/crypto.h>
#include <boost/asio/awaitable.hpp>

#include "base/text/ascii.hpp"
#include "base/text/hex.hpp"
#include "bridge/offer.hpp"
#include "bridge/token.hpp"

namespace kelp::bridge {

namespace json = base::json;

namespace {

constexpr std::string_view kOfferPath = "/v1/offer";
constexpr std::string_view kPingPath = "/v1/ping";

// Tab and printable ASCII only; an empty text passes.
bool is_text(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7e);
  });
}

// What may stand in a response header: no control byte but tab, no DEL.
bool is_header_value(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char ch) {
    // Where char is signed, bytes from 0x80 up would be negative without the cast and fail the
    // range test, though they are allowed here.
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7f);
  });
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// At most one of the two is set: paired is already proven, while a tag is only a claim until offer
// checks it against the body.
struct Authorization {
  bool paired = false;
  std::optional<std::string_view> tag;  // after "Kelp-HMAC ", untrimmed
};

Authorization read_authorization(std::optional<std::string_view> text, std::string_view token) {
  Authorization out;
  if (!text) return out;
  if (text->starts_with("Bearer ")) {
    std::string_view given = trim_blanks(text->substr(7));
    // Once the lengths agree every byte is compared: no early exit.
    out.paired = given.size() == token.size() && CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
  } else if (text->starts_with("Kelp-HMAC ")) {
    out.tag = text->substr(10);
  }
  return out;
}

// Only the first "nonce=" piece counts, taken byte for byte: a nonce is never
// percent-decoded, so it can never hold the "{" or "[" an offer body starts
// with, and a proof can never double as an offer's signature.
std::optional<std::string_view> find_nonce(std::string_view target) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  for (;;) {
    const auto amp = query.find('&');
    // Without a further "&", amp is npos and substr takes the whole rest.
    std::string_view piece = query.substr(0, amp);
    if (piece.starts_with("nonce=")) {
      std::string_view value = piece.substr(6);
      const bool hex = std::all_of(value.begin(), value.end(), [](char c) { return base::hex_digit_value(c) >= 0; });
      // A bad first nonce ends the search: "nonce=zz&nonce=..." gives nothing, whatever the second
      // one holds.
      if (value.size() < kMinNonce || value.size() > kMaxNonce || !hex) return std::nullopt;
      return value;
    }
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

bool host_matches(std::string_view host, std::uint16_t port) {
  const std::string p = std::to_string(port);
  for (std::string_view name : {std::string_view("127.0.0.1:"), std::string_view("localhost:")}) {
    // The lengths must agree, so nothing may follow the port: for 47610, "localhost:47610" (10 + 5
    // characters) passes and "localhost:476100" does not.
    if (host.size() == name.size() + p.size() && host.starts_with(name) && host.substr(name.size()) == p) return true;
  }
  return false;
}

bool is_web_link(std::string_view url) {
  return base::ascii_istarts_with(url, "http://") || base::ascii_istarts_with(url, "https://");
}

bool is_fresh(std::uint64_t ts, std::uint64_t now) {
  // The smaller is taken from the larger, as an unsigned difference would wrap: ts 5000 and now
  // 2000 give 3000. A sender's clock may thus run ahead as far as behind.
  const std::uint64_t diff = ts > now ? ts - now : now - ts;
  return diff <= kMaxOfferAgeMs;
}

// The browser sends a preflight without credentials, so it is answered without the token. The 204
// keeps the "{}" that json_reply sets as its body, which serialize_response leaves out.
Response preflight(const std::optional<std::string>& origin) {
  Response res = json_reply(204, json::Json::object(), origin);
  res.insert("access-control-allow-methods", "GET, POST");
  res.insert("access-control-allow-headers", "authorization, content-type");
  res.insert("access-control-max-age", "600");
  return res;
}

Response ping(const BridgeState& state, bool paired, std::optional<std::string_view> nonce,
              const std::optional<std::string>& origin) {
  // Members in ascending byte order of their keys.
  json::Json doc = json::Json::object();
  doc["app"] = "kelp";
  doc["paired"] = paired;
  // The proof shows the caller that this server knows the token without sending it, so it is given
  // to unpaired callers too.
  doc["proof"] = nonce ? json::Json(sign_hmac(*state.token, *nonce)) : json::Json(nullptr);
  doc["version"] = kVersion;
  return json_reply(200, doc, origin);
}

// The request's connection was given up for a newer one: the socket is closed
// already, so this is never written.
Response given_up() { return Response{http::status::service_unavailable, 11}; }

// The offer steps; the checks before the body run without pause.
boost::asio::awaitable<Response> offer(const RequestHead& head, const BodyReader& read_body, const BridgeState& state,
                                       const UnixClock& clock, const Authorization& auth, const ProofSeen& proven,
                                       const std::optional<std::string>& origin) {
  // Refused before read_body is called, so a client waiting for a 100 never sends its body.
  if (!auth.paired && !auth.tag) co_return error_reply(401, "not paired", origin);
  if (!is_json(header_text(head))) co_return error_reply(415, "json only", origin);

  std::optional<std::string> body = co_await read_body(kMaxBody);
  if (!body || body->size() > kMaxBody) co_return error_reply(413, "request too large", origin);

  if (!auth.paired) {
    // The signature covers the raw bytes of the body, so it is checked before anything is parsed
    // from them.
    if (!verify_hmac(*state.token, *body, *auth.tag)) co_return error_reply(401, "not paired", origin);
    // Only a matching signature may claim the connection's place. If the place was taken back
    // while the body arrived, the request ends here and no download is added.
    if (!proven()) co_return given_up();
    // The clock is read after the body is in, so the time the upload took counts towards the
    // offer's age.
    const std::uint64_t now = clock();
    auto ts = read_offer_ts(*body);
    if (!ts || !is_fresh(*ts, now)) co_return error_reply(401, "offer too old", origin);
  }

  auto read = read_offer(*body);
  if (!read) co_return error_reply(400, "not a valid offer", origin);
  // An offer without a url has an empty one and is refused here.
  if (!is_web_link(read->url)) co_return error_reply(400, "only http and https links", origin);

  auto added = state.on_offer(std::move(*read));
  if (!added) co_return error_reply(400, added.error(), origin);
  json::Json doc = json::Json::object();
  doc["id"] = added->value;
  co_return json_reply(200, doc, origin);
}

}  // namespace

std::uint64_t unix_millis_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A system clock set before 1970 gives a negative count, which would turn into a huge unsigned
  // time.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The view points into the headers and is valid only as long as they are. A missing header and one
// with a byte that is_text refuses both give nothing.
std::optional<std::string_view> header_value_text(const http::fields& headers, http::field name) {
  auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  std::string_view v(it->value().data(), it->value().size());
  if (!is_text(v)) return std::nullopt;
  return v;
}

// Reads Content-Type and no other header.
std::optional<std::string_view> header_text(const http::fields& headers) {
  return header_value_text(headers, http::field::content_type);
}

// Compares only the start, so parameters may follow, as in "application/json; charset=utf-8".
bool is_json(std::optional<std::string_view> content_type) {
  return content_type && base::ascii_istarts_with(*content_type, "application/json");
}

Response json_reply(std::uint16_t status, const json::Json& document, const std::optional<std::string>& origin) {
  Response res{static_cast<http::status>(status), 11};
  res.insert("content-type", "application/json");
  res.insert("cache-control", "no-store");
  if (origin && is_header_value(*origin)) {
    res.insert("access-control-allow-origin", *origin);
    // The answer names the one origin that asked, so a cache must not reuse it for another.
    res.insert("vary", "Origin");
  }
  res.body() = json::compact(document);
  return res;
}

Response error_reply(std::uint16_t status, std::string_view message, const std::optional<std::string>& origin) {
  json::Json doc = json::Json::object();
  doc["error"] = json::text(message);
  return json_reply(status, doc, origin);
}

boost::asio::awaitable<Response> handle_request(const RequestHead& head, BodyReader read_body, BridgeState state,
                                                UnixClock clock, ProofSeen proven) {
  // A caller without a place to keep may pass no callback; this one agrees, so later calls need no
  // check.
  if (!proven) proven = [] { return true; };
  // Host first, byte for byte: the guard against DNS rebinding, so a page of
  // any site whose name resolves to 127.0.0.1 is refused before anything else.
  const std::string_view host = header_value_text(head, http::field::host).value_or("");
  // Refusals of host or origin carry no allow-origin header, so a page in a browser cannot read
  // them.
  if (!host_matches(host, state.port)) co_return error_reply(403, "wrong host", std::nullopt);

  std::optional<std::string> origin;
  // A request without an Origin goes on and gets an answer without the cross-origin headers.
  if (auto text = header_value_text(head, http::field::origin)) {
    if (!origin_allowed(*text)) co_return error_reply(403, "origin not allowed", std::nullopt);
    origin.emplace(*text);
  }

  const Authorization auth = read_authorization(header_value_text(head, http::field::authorization), *state.token);
  // Bearer is proven from the head alone, so the connection keeps its place while the body is
  // still arriving; a signed offer gets that only once its body is checked.
  if (auth.paired && !proven()) co_return given_up();
  const std::string_view target(head.target().data(), head.target().size());
  const std::optional<std::string_view> nonce = find_nonce(target);
  const std::string_view path = target.substr(0, target.find('?'));

  const http::verb method = head.method();
  // Comes before the path is looked at, so a preflight for an unknown path gets a 204 as well.
  if (method == http::verb::options) co_return preflight(origin);
  if (method == http::verb::get && path == kPingPath) co_return ping(state, auth.paired, nonce, origin);
  if (method == http::verb::post && path == kOfferPath) {
    // offer takes references to this coroutine's locals, so it must be awaited here and not
    // started on its own.
    co_return co_await offer(head, read_body, state, clock, auth, proven, origin);
  }
  // A known path with the wrong method ends here too, such as GET on the offer path.
  co_return error_reply(404, "no such endpoint", origin);
}

}  // namespace kelp::bridge
