// The request handler as a table: every route, every refusal and the order in
// which the checks run, which decides the text a request with several faults
// sees.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bridge/token.hpp"
#include "handler_support.hpp"

namespace kelp::bridge {
namespace {

using test::kNow;
using test::kPort;
using test::kToken;

const std::string kHost = fmt::format("127.0.0.1:{}", kPort);
const std::string kBearer = fmt::format("Bearer {}", kToken);
constexpr std::string_view kExt = "chrome-extension://abcdefghijklmnopabcdefghijklmnop";
constexpr std::string_view kPingDoc = R"({"app":"kelp","paired":false,"proof":null,"version":"0.1.0"})";
constexpr std::string_view kPairedDoc = R"({"app":"kelp","paired":true,"proof":null,"version":"0.1.0"})";

std::string signed_with(std::string_view body) { return "Kelp-HMAC " + sign_hmac(kToken, body); }
std::string offer_at(std::uint64_t ts) { return fmt::format(R"({{"url":"https://example.com/f","ts":{}}})", ts); }
std::string error_doc(std::string_view text) { return fmt::format(R"({{"error":"{}"}})", text); }
std::string proof_doc(std::string_view nonce) {
  return fmt::format(R"({{"app":"kelp","paired":false,"proof":"{}","version":"0.1.0"}})", sign_hmac(kToken, nonce));
}

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Row {
  std::string name;
  std::string method;
  std::string target;
  Headers headers;
  std::optional<std::string> body;  // nullopt: the read fails
  unsigned status;
  std::string answer;  // the exact body
  bool cors = false;   // Access-Control-Allow-Origin echoed
  bool reads_body = false;
  bool reaches_handler = false;
};

Headers with(Headers extra) {
  Headers h{{"Host", kHost}};
  for (auto& e : extra) h.push_back(std::move(e));
  return h;
}

RequestHead make_head(const Row& row) {
  RequestHead head;
  head.method_string(row.method);
  head.target(row.target);
  head.version(11);
  for (const auto& [n, v] : row.headers) head.insert(n, v);
  return head;
}

std::vector<Row> rows() {
  const std::string nonce16 = "0123456789abcdef";
  const std::string good = R"({"url":"https://example.com/f"})";
  const std::string max_body = [] {
    std::string head = R"({"url":"https://example.com/f","pad":")";
    return head + std::string(kMaxBody - head.size() - 2, 'x') + "\"}";
  }();
  const Headers json_bearer = {{"Authorization", kBearer}, {"Content-Type", "application/json"}};
  auto bearer_offer = [&](std::string name, std::optional<std::string> body, unsigned status, std::string answer,
                          bool handler) {
    return Row{std::move(name), "POST", "/v1/offer", with(json_bearer), std::move(body), status, std::move(answer),
               false,           true,   handler};
  };
  auto signed_offer = [&](std::string name, std::string body, std::string tag, unsigned status, std::string answer,
                          bool handler) {
    return Row{std::move(name),
               "POST",
               "/v1/offer",
               with({{"Authorization", std::move(tag)}, {"Content-Type", "application/json"}}),
               std::move(body),
               status,
               std::move(answer),
               false,
               true,
               handler};
  };
  const std::string id7 = R"({"id":7})";
  const std::string stale = offer_at(kNow - 120001);

  return {
      // Host, byte for byte, before anything else.
      {"host_loopback", "GET", "/v1/ping", with({}), "", 200, std::string(kPingDoc)},
      {"host_localhost",
       "GET",
       "/v1/ping",
       {{"Host", fmt::format("localhost:{}", kPort)}},
       "",
       200,
       std::string(kPingDoc)},
      {"host_without_port", "GET", "/v1/ping", {{"Host", "127.0.0.1"}}, "", 403, error_doc("wrong host")},
      {"host_other_port", "GET", "/v1/ping", {{"Host", "127.0.0.1:47610"}}, "", 403, error_doc("wrong host")},
      {"host_leading_zero",
       "GET",
       "/v1/ping",
       {{"Host", fmt::format("127.0.0.1:0{}", kPort)}},
       "",
       403,
       error_doc("wrong host")},
      {"host_capitals",
       "GET",
       "/v1/ping",
       {{"Host", fmt::format("LOCALHOST:{}", kPort)}},
       "",
       403,
       error_doc("wrong host")},
      {"host_ipv6", "GET", "/v1/ping", {{"Host", fmt::format("[::1]:{}", kPort)}}, "", 403, error_doc("wrong host")},
      {"host_missing", "GET", "/v1/ping", {}, "", 403, error_doc("wrong host")},
      {"host_rebound_name",
       "GET",
       "/v1/ping",
       {{"Host", fmt::format("evil.example:{}", kPort)}},
       "",
       403,
       error_doc("wrong host")},
      {"host_high_byte", "GET", "/v1/ping", {{"Host", kHost + "\xe9"}}, "", 403, error_doc("wrong host")},
      {"host_second_occurrence_ignored",
       "GET",
       "/v1/ping",
       {{"Host", "x:1"}, {"Host", kHost}},
       "",
       403,
       error_doc("wrong host")},
      {"host_refuses_preflight",
       "OPTIONS",
       "/v1/offer",
       {{"Host", "127.0.0.1"}, {"Origin", std::string(kExt)}},
       "",
       403,
       error_doc("wrong host")},
      {"host_before_auth_and_origin",
       "POST",
       "/v1/offer",
       {{"Host", "localhost"}, {"Origin", std::string(kExt)}},
       good,
       403,
       error_doc("wrong host")},

      // Origin.
      {"origin_empty", "GET", "/v1/ping", with({{"Origin", ""}}), "", 403, error_doc("origin not allowed")},
      {"origin_extension_echoed", "GET", "/v1/ping", with({{"Origin", "chrome-extension://abc"}}), "", 200,
       std::string(kPingDoc), true},
      {"origin_firefox_echoed", "GET", "/v1/ping", with({{"Origin", "moz-extension://1a2b-3c4d"}}), "", 200,
       std::string(kPingDoc), true},
      {"origin_trailing_slash", "GET", "/v1/ping", with({{"Origin", "chrome-extension://abc/"}}), "", 403,
       error_doc("origin not allowed")},
      {"origin_web_page", "GET", "/v1/ping", with({{"Origin", "https://example.com"}}), "", 403,
       error_doc("origin not allowed")},
      {"origin_null", "GET", "/v1/ping", with({{"Origin", "null"}}), "", 403, error_doc("origin not allowed")},
      {"origin_not_text_is_absent", "GET", "/v1/ping", with({{"Origin", "chrome-extension://ab\xe9"}}), "", 200,
       std::string(kPingDoc)},
      {"origin_refused_preflight", "OPTIONS", "/v1/offer", with({{"Origin", "https://example.com"}}), "", 403,
       error_doc("origin not allowed")},
      {"origin_before_auth", "POST", "/v1/offer", with({{"Origin", "https://example.com"}}), good, 403,
       error_doc("origin not allowed")},

      // Preflight: any path, no authorization.
      {"preflight_any_path", "OPTIONS", "/nowhere", with({{"Origin", std::string(kExt)}}), "", 204, "{}", true},
      {"preflight_without_origin", "OPTIONS", "/v1/offer", with({}), "", 204, "{}"},

      // Ping.
      {"ping_bearer", "GET", "/v1/ping", with({{"Authorization", kBearer}}), "", 200, std::string(kPairedDoc)},
      {"ping_bearer_blanks", "GET", "/v1/ping", with({{"Authorization", fmt::format("Bearer \t {} \t", kToken)}}), "",
       200, std::string(kPairedDoc)},
      {"ping_wrong_token", "GET", "/v1/ping", with({{"Authorization", "Bearer 00112233445566778899aabbccddeeff"}}), "",
       200, std::string(kPingDoc)},
      {"ping_token_one_byte_off", "GET", "/v1/ping",
       with({{"Authorization", kBearer.substr(0, kBearer.size() - 1) + "8"}}), "", 200, std::string(kPingDoc)},
      {"ping_lower_case_scheme", "GET", "/v1/ping", with({{"Authorization", fmt::format("bearer {}", kToken)}}), "",
       200, std::string(kPingDoc)},
      {"ping_signature_not_paired", "GET", "/v1/ping", with({{"Authorization", signed_with("")}}), "", 200,
       std::string(kPingDoc)},
      {"nonce_16", "GET", "/v1/ping?nonce=" + nonce16, with({}), "", 200, proof_doc(nonce16)},
      {"nonce_128", "GET", "/v1/ping?nonce=" + std::string(128, 'A'), with({}), "", 200,
       proof_doc(std::string(128, 'A'))},
      {"nonce_15", "GET", "/v1/ping?nonce=" + nonce16.substr(1), with({}), "", 200, std::string(kPingDoc)},
      {"nonce_129", "GET", "/v1/ping?nonce=" + std::string(129, 'a'), with({}), "", 200, std::string(kPingDoc)},
      {"nonce_not_hex", "GET", "/v1/ping?nonce=0123456789abcdeg", with({}), "", 200, std::string(kPingDoc)},
      {"nonce_percent_encoded", "GET", "/v1/ping?nonce=%30123456789abcdef", with({}), "", 200, std::string(kPingDoc)},
      {"nonce_after_other", "GET", "/v1/ping?a=1&nonce=" + nonce16, with({}), "", 200, proof_doc(nonce16)},
      {"nonce_first_piece_counts", "GET", "/v1/ping?nonce=zz&nonce=" + nonce16, with({}), "", 200,
       std::string(kPingDoc)},
      {"nonce_prefixed_key", "GET", "/v1/ping?xnonce=" + nonce16, with({}), "", 200, std::string(kPingDoc)},
      {"nonce_shaped_like_offer", "GET",
       "/v1/ping?nonce=%7B%22url%22%3A%22http%3A%2F%2Fexample.com%2Ff%22%2C%22ts%22%3A1700000000000%7D", with({}), "",
       200, std::string(kPingDoc)},
      {"nonce_raw_json", "GET", R"(/v1/ping?nonce={"url":"http://example.com/f","ts":1700000000000})", with({}), "",
       200, std::string(kPingDoc)},

      // Routes outside the table.
      {"ping_trailing_slash", "GET", "/v1/ping/", with({}), "", 404, error_doc("no such endpoint")},
      {"ping_capitals", "GET", "/V1/PING", with({}), "", 404, error_doc("no such endpoint")},
      {"ping_head", "HEAD", "/v1/ping", with({}), "", 404, error_doc("no such endpoint")},
      {"ping_post", "POST", "/v1/ping", with({{"Authorization", kBearer}}), "", 404, error_doc("no such endpoint")},
      {"offer_get", "GET", "/v1/offer", with({}), "", 404, error_doc("no such endpoint")},
      {"offer_lower_case_method", "post", "/v1/offer", with(json_bearer), good, 404, error_doc("no such endpoint")},
      {"unknown_with_origin", "DELETE", "/v1/offer", with({{"Origin", std::string(kExt)}}), "", 404,
       error_doc("no such endpoint"), true},

      // Offer: authorization before the content type, both before the body.
      {"offer_unpaired_before_type", "POST", "/v1/offer", with({{"Content-Type", "text/plain"}}), good, 401,
       error_doc("not paired")},
      {"offer_wrong_bearer", "POST", "/v1/offer",
       with({{"Authorization", "Bearer 00112233445566778899aabbccddeeff"}, {"Content-Type", "application/json"}}), good,
       401, error_doc("not paired")},
      {"offer_text_plain", "POST", "/v1/offer", with({{"Authorization", kBearer}, {"Content-Type", "text/plain"}}),
       good, 415, error_doc("json only")},
      {"offer_no_type", "POST", "/v1/offer", with({{"Authorization", kBearer}}), good, 415, error_doc("json only")},
      {"offer_short_type", "POST", "/v1/offer", with({{"Authorization", kBearer}, {"Content-Type", "application/jso"}}),
       good, 415, error_doc("json only")},
      {"offer_cors_on_refusal", "POST", "/v1/offer", with({{"Origin", std::string(kExt)}}), good, 401,
       error_doc("not paired"), true},
      {"offer_type_with_charset", "POST", "/v1/offer",
       with({{"Authorization", kBearer}, {"Content-Type", "application/json;charset=utf-8"}}), good, 200, id7, false,
       true, true},
      {"offer_type_capitals", "POST", "/v1/offer",
       with({{"Authorization", kBearer}, {"Content-Type", "APPLICATION/JSON"}}), good, 200, id7, false, true, true},
      {"offer_accepted_with_cors", "POST", "/v1/offer",
       with({{"Authorization", kBearer}, {"Content-Type", "application/json"}, {"Origin", std::string(kExt)}}), good,
       200, id7, true, true, true},

      // Body.
      bearer_offer("body_read_fails", std::nullopt, 413, error_doc("request too large"), false),
      bearer_offer("body_at_limit", max_body, 200, id7, true),
      bearer_offer("body_over_limit", max_body + " ", 413, error_doc("request too large"), false),

      // Signatures and age.
      signed_offer("signed_fresh", offer_at(kNow), signed_with(offer_at(kNow)), 200, id7, true),
      signed_offer(
          "signed_tag_upper_case", offer_at(kNow),
          "Kelp-HMAC " +
              [] {
                std::string t = sign_hmac(kToken, offer_at(kNow));
                for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                return t;
              }(),
          200, id7, true),
      signed_offer("signed_other_bytes", offer_at(kNow), signed_with(offer_at(kNow + 1)), 401, error_doc("not paired"),
                   false),
      signed_offer("signed_odd_tag", offer_at(kNow), signed_with(offer_at(kNow)).substr(0, 73), 401,
                   error_doc("not paired"), false),
      signed_offer("signed_tag_not_hex", offer_at(kNow), signed_with(offer_at(kNow)).substr(0, 72) + "zz", 401,
                   error_doc("not paired"), false),
      // The header parser trims the blank: "Kelp-HMAC" alone is no signature.
      {"signed_empty_tag", "POST", "/v1/offer",
       with({{"Authorization", "Kelp-HMAC "}, {"Content-Type", "application/json"}}), offer_at(kNow), 401,
       error_doc("not paired")},
      signed_offer("signature_before_age", stale, signed_with(offer_at(kNow)), 401, error_doc("not paired"), false),
      signed_offer("age_120000_past", offer_at(kNow - 120000), signed_with(offer_at(kNow - 120000)), 200, id7, true),
      signed_offer("age_120000_future", offer_at(kNow + 120000), signed_with(offer_at(kNow + 120000)), 200, id7, true),
      signed_offer("age_120001_past", stale, signed_with(stale), 401, error_doc("offer too old"), false),
      signed_offer("age_120001_future", offer_at(kNow + 120001), signed_with(offer_at(kNow + 120001)), 401,
                   error_doc("offer too old"), false),
      signed_offer("ts_zero", offer_at(0), signed_with(offer_at(0)), 401, error_doc("offer too old"), false),
      signed_offer("ts_string", R"({"url":"https://e/f","ts":"1700000000000"})",
                   signed_with(R"({"url":"https://e/f","ts":"1700000000000"})"), 401, error_doc("offer too old"),
                   false),
      signed_offer("ts_negative", R"({"url":"https://e/f","ts":-1})", signed_with(R"({"url":"https://e/f","ts":-1})"),
                   401, error_doc("offer too old"), false),
      signed_offer("ts_fraction", R"({"url":"https://e/f","ts":1700000000000.5})",
                   signed_with(R"({"url":"https://e/f","ts":1700000000000.5})"), 401, error_doc("offer too old"),
                   false),
      signed_offer("ts_missing", R"({"url":"https://e/f"})", signed_with(R"({"url":"https://e/f"})"), 401,
                   error_doc("offer too old"), false),
      signed_offer("signed_not_json", "not json", signed_with("not json"), 401, error_doc("offer too old"), false),
      signed_offer("signed_array_has_no_ts", R"(["https://e/f"])", signed_with(R"(["https://e/f"])"), 401,
                   error_doc("offer too old"), false),
      signed_offer("signed_fresh_ftp", R"({"url":"ftp://e/f","ts":1700000000000})",
                   signed_with(R"({"url":"ftp://e/f","ts":1700000000000})"), 400,
                   error_doc("only http and https links"), false),
      bearer_offer("bearer_old_ts", stale, 200, id7, true),

      // The offer itself.
      bearer_offer("offer_not_json", "url=https://e/f", 400, error_doc("not a valid offer"), false),
      bearer_offer("offer_url_null", R"({"url":null})", 400, error_doc("not a valid offer"), false),
      bearer_offer("offer_capital_scheme", R"({"url":"HTTPS://host/x"})", 200, id7, true),
      bearer_offer("offer_ftp", R"({"url":"ftp://host/x"})", 400, error_doc("only http and https links"), false),
      bearer_offer("offer_empty_url", R"({"url":""})", 400, error_doc("only http and https links"), false),
      bearer_offer("offer_without_url", "{}", 400, error_doc("only http and https links"), false),
      bearer_offer("offer_handler_refuses", R"({"url":"http://"})", 400, error_doc("http://: empty host"), true),
  };
}

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class RequestTable : public ::testing::TestWithParam<Row> {};

TEST_P(RequestTable, Answers) {
  const Row& row = GetParam();
  auto ran = test::run_handler(make_head(row), row.body);
  const Response& res = ran.response;
  EXPECT_EQ(res.result_int(), row.status);
  EXPECT_EQ(res.body(), row.answer);
  EXPECT_EQ(res[http::field::content_type], "application/json");
  EXPECT_EQ(res[http::field::cache_control], "no-store");
  if (row.cors) {
    const RequestHead head = make_head(row);
    auto origin = head[http::field::origin];
    EXPECT_EQ(res[http::field::access_control_allow_origin], origin);
    EXPECT_EQ(res[http::field::vary], "Origin");
  } else {
    EXPECT_EQ(res.count(http::field::access_control_allow_origin), 0u);
    EXPECT_EQ(res.count(http::field::vary), 0u);
  }
  const bool preflight = row.status == 204;
  EXPECT_EQ(res.count(http::field::access_control_allow_methods), preflight ? 1u : 0u);
  if (preflight) {
    EXPECT_EQ(res[http::field::access_control_allow_methods], "GET, POST");
    EXPECT_EQ(res[http::field::access_control_allow_headers], "authorization, content-type");
    EXPECT_EQ(res[http::field::access_control_max_age], "600");
  }
  EXPECT_EQ(ran.body_reads, row.reads_body ? 1 : 0);
  EXPECT_EQ(ran.offers.size(), row.reaches_handler ? 1u : 0u);

  // No answer ever holds the token, a signature tag or the body.
  std::string everything = res.body();
  for (const auto& f : res) everything.append(f.value().data(), f.value().size());
  EXPECT_EQ(everything.find(kToken), std::string::npos);
  for (const auto& [name, value] : row.headers) {
    if (value.starts_with("Kelp-HMAC ") && value.size() > 20) {
      EXPECT_EQ(everything.find(value.substr(10)), std::string::npos);
    }
  }
  if (row.body && row.body->size() >= 8) EXPECT_EQ(everything.find(*row.body), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Bridge, RequestTable, ::testing::ValuesIn(rows()),
                         [](const auto& info) { return info.param.name; });

TEST(RequestHandler, AcceptedOfferReachesTheHandlerAsSent) {
  RequestHead head;
  head.method(http::verb::post);
  head.target("/v1/offer");
  head.set(http::field::host, kHost);
  head.set(http::field::authorization, kBearer);
  head.set(http::field::content_type, "application/json");
  auto ran = test::run_handler(head, R"({"url":"HTTPS://host/x ","file_name":"","cookie":null,"ts":1})");
  ASSERT_EQ(ran.offers.size(), 1u);
  EXPECT_EQ(ran.offers[0], (Offer{"HTTPS://host/x ", "", std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(ran.response.result_int(), 200u);

  // A leading blank fails the link check: the link is not trimmed here.
  EXPECT_EQ(test::run_handler(head, R"({"url":" https://host/x"})").response.result_int(), 400u);
}

TEST(RequestHandler, ReplyHeadersInOrderAndOriginThatIsNoHeaderValueLeftOut) {
  auto res = json_reply(200, base::json::Json::object(), std::string("chrome-extension://abc"));
  std::vector<std::string> names;
  for (const auto& f : res) names.emplace_back(f.name_string());
  EXPECT_EQ(names, (std::vector<std::string>{"content-type", "cache-control", "access-control-allow-origin", "vary"}));

  auto bad = error_reply(400, "x", std::string("chrome-extension://a\x01"));
  EXPECT_EQ(bad.count(http::field::access_control_allow_origin), 0u);
  EXPECT_EQ(bad.count(http::field::vary), 0u);
  EXPECT_EQ(bad.body(), R"({"error":"x"})");
}

TEST(RequestHandler, IsJsonAndHeaderText) {
  EXPECT_FALSE(is_json(std::nullopt));
  EXPECT_TRUE(is_json("application/json"));
  EXPECT_TRUE(is_json("Application/JSON; charset=utf-8"));
  EXPECT_TRUE(is_json("application/jsonx"));
  EXPECT_FALSE(is_json(" application/json"));
  http::fields f;
  f.insert(http::field::content_type, "application/json\x7f");
  EXPECT_EQ(header_text(f), std::nullopt);
}

}  // namespace
}  // namespace kelp::bridge
