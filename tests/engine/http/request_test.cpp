#include "engine/http/request.hpp"

#include <gtest/gtest.h>

#include "base/text/base64.hpp"
#include "support/run.hpp"
#include "support/url.hpp"

namespace kelp::engine {
namespace {

using test::url;

RequestOptions plain_options() {
  RequestOptions o;
  o.user_agent = "Kelp/0.1.0";
  return o;
}

std::string bytes_of(std::string_view link, const RequestOptions& options, bool credentials = true,
                     std::optional<RangeRequest> range = std::nullopt) {
  const auto parsed = url(link);
  auto endpoint = Endpoint::from_url(parsed);
  if (!endpoint) return endpoint.error().to_string();
  auto r = build_request(parsed, *endpoint, options, range, {credentials, credentials});
  return r ? r->serialize() : r.error().to_string();
}

constexpr std::string_view kTail = "accept: */*\r\naccept-encoding: identity\r\nuser-agent: Kelp/0.1.0\r\n\r\n";

TEST(BuildRequest, TargetAndHost) {
  struct Case {
    std::string_view link;
    std::string_view head;  // request line and host line
  };
  const Case cases[] = {
      {"http://example.com:8080/a?b", "GET /a?b HTTP/1.1\r\nhost: example.com:8080\r\n"},
      {"https://example.com/x", "GET /x HTTP/1.1\r\nhost: example.com\r\n"},
      {"https://example.com:80/x", "GET /x HTTP/1.1\r\nhost: example.com:80\r\n"},
      {"http://example.com:443/x", "GET /x HTTP/1.1\r\nhost: example.com:443\r\n"},
      {"http://example.com:80/x", "GET /x HTTP/1.1\r\nhost: example.com\r\n"},
      {"http://example.com/a?", "GET /a? HTTP/1.1\r\nhost: example.com\r\n"},
      {"http://example.com/a?#frag", "GET /a? HTTP/1.1\r\nhost: example.com\r\n"},
      {"http://example.com/a#frag?x", "GET /a HTTP/1.1\r\nhost: example.com\r\n"},
      {"http://EXAMPLE.com", "GET / HTTP/1.1\r\nhost: example.com\r\n"},
      {"http://[::1]:8080/p q", "GET /p%20q HTTP/1.1\r\nhost: [::1]:8080\r\n"},
      {"https://10.0.0.1/", "GET / HTTP/1.1\r\nhost: 10.0.0.1\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bytes_of(c.link, plain_options()), std::string(c.head) + std::string(kTail)) << c.link;
  }
  EXPECT_EQ(bytes_of("ftp://example.com/", plain_options()), "invalid url: unsupported scheme ftp");
}

TEST(BuildRequest, UserInfoBecomesBasicAuthorizationDecoded) {
  struct Case {
    std::string_view link;
    bool credentials;
    std::optional<std::string_view> pair;  // what goes into Base64, or no Authorization
  };
  const Case cases[] = {
      {"http://us%40er:p%3Ass%25@example.com/", true, "us@er:p:ss%"},
      {"http://user@example.com/", true, "user:"},
      {"http://:secret@example.com/", true, std::nullopt},
      {"http://user:pw@example.com/", false, std::nullopt},
      {"http://%C3%A9:%C3%A9@example.com/", true, "\xC3\xA9:\xC3\xA9"},
  };
  for (const auto& c : cases) {
    const auto link = url(c.link);
    auto r = build_request(link, test::must(Endpoint::from_url(link)), plain_options(), std::nullopt,
                           {c.credentials, c.credentials});
    ASSERT_TRUE(r.has_value()) << c.link;
    auto auth = r->get("authorization");
    if (!c.pair) {
      EXPECT_FALSE(auth.has_value()) << c.link;
      continue;
    }
    EXPECT_EQ(auth, "Basic " + base::base64_encode(*c.pair)) << c.link;
    // After the User-Agent, before the download's own headers.
    EXPECT_EQ(r->headers[4].first, "authorization");
  }
}

TEST(BuildRequest, DownloadHeadersReplaceInPlaceAndBadOnesAreSkipped) {
  RequestOptions o = plain_options();
  o.headers = {
      {"X-First", "1"},
      {"User-Agent", "X"},
      {"Accept-Encoding", "gzip"},
      {"Host", "evil.example"},
      {"Range", "bytes=5-"},
      {"Cookie", "c=1"},
      {"Authorization", "Bearer t"},
      {"Proxy-Authorization", "Basic cHJveHk="},
      {"bad name", "v"},
      {"", "v"},
      {"X-Split", "a\r\nx-injected: 1"},
      {"X-Nul", std::string("a\0b", 3)},
      {"X-Tab", "a\tb"},
      {"ACCEPT", "text/html"},
      {"x-first", "2"},
  };
  EXPECT_EQ(bytes_of("http://user:pw@example.com/f", o, true),
            "GET /f HTTP/1.1\r\n"
            "host: example.com\r\n"
            "accept: text/html\r\n"
            "accept-encoding: identity\r\n"
            "user-agent: X\r\n"
            "authorization: Bearer t\r\n"
            "x-first: 2\r\n"
            "cookie: c=1\r\n"
            "proxy-authorization: Basic cHJveHk=\r\n"
            "x-tab: a\tb\r\n"
            "\r\n");
  EXPECT_EQ(bytes_of("http://user:pw@example.com/f", o, false),
            "GET /f HTTP/1.1\r\n"
            "host: example.com\r\n"
            "accept: text/html\r\n"
            "accept-encoding: identity\r\n"
            "user-agent: X\r\n"
            "x-first: 2\r\n"
            "x-tab: a\tb\r\n"
            "\r\n");
  RequestOptions bad_agent = plain_options();
  bad_agent.user_agent = "Kelp\n";
  EXPECT_EQ(bytes_of("http://example.com/", bad_agent),
            "GET / HTTP/1.1\r\nhost: example.com\r\naccept: */*\r\naccept-encoding: identity\r\n\r\n");
}

TEST(BuildRequest, Ranges) {
  const std::string head =
      "GET / HTTP/1.1\r\nhost: example.com\r\naccept: */*\r\naccept-encoding: identity\r\nuser-agent: Kelp/0.1.0\r\n";
  RequestOptions o = plain_options();
  EXPECT_EQ(bytes_of("http://example.com/", o, true, RangeRequest{0, std::nullopt, std::nullopt}),
            head + "range: bytes=0-\r\n\r\n");
  EXPECT_EQ(bytes_of("http://example.com/", o, true, RangeRequest{100, 199, "\"v1\""}),
            head + "range: bytes=100-199\r\nif-range: \"v1\"\r\n\r\n");
  EXPECT_EQ(bytes_of("http://example.com/", o, true, RangeRequest{1, 1, "bad\r\n"}), head + "range: bytes=1-1\r\n\r\n");
}

TEST(Credentials, SameHostPortAndNoDowngrade) {
  struct Case {
    std::string_view origin, hop;
    bool allowed;
  };
  const Case cases[] = {
      {"http://a.example/", "http://a.example/x", true},
      {"http://a.example/", "http://A.EXAMPLE./x", false},  // the dot makes another host
      {"http://a.example/", "http://b.example/", false},
      {"http://a.example/", "http://a.example:8080/", false},
      {"http://a.example/", "https://a.example/", true},
      {"http://a.example:8080/", "https://a.example:8080/", true},
      {"http://a.example:8080/", "https://a.example/", false},
      {"https://a.example/", "http://a.example/", false},
      {"https://a.example/", "http://a.example:443/", false},
      {"https://a.example/", "https://a.example:443/y", true},
  };
  for (const auto& c : cases) {
    auto o = test::must(Endpoint::from_url(url(c.origin)));
    auto h = test::must(Endpoint::from_url(url(c.hop)));
    EXPECT_EQ(credentials_allowed(o, h), c.allowed) << c.origin << " -> " << c.hop;
  }
}

TEST(IsLocalHost, ByTheLinkAlone) {
  struct Case {
    std::string_view link;
    bool local;
  };
  const Case cases[] = {
      {"http://localhost/", true},
      {"http://LocalHost./", true},
      {"http://a.b.localhost../", true},
      {"http://localhost.example/", false},
      {"http://notlocalhost/", false},
      {"http://example.com/", false},
      {"http://127.0.0.1/", true},
      {"http://127.255.1.2/", true},
      {"http://10.1.2.3/", true},
      {"http://172.16.0.1/", true},
      {"http://172.31.255.255/", true},
      {"http://172.32.0.1/", false},
      {"http://172.15.0.1/", false},
      {"http://192.168.1.10/", true},
      {"http://169.254.1.1/", true},
      {"http://0.0.0.0/", true},
      {"http://0.0.0.1/", false},
      {"http://8.8.8.8/", false},
      {"http://[::]/", true},
      {"http://[::1]/", true},
      {"http://[fe80::1]/", true},
      {"http://[febf::1]/", true},
      {"http://[fec0::1]/", false},
      {"http://[fc00::1]/", true},
      {"http://[fd12:3456::1]/", true},
      {"http://[2001:db8::1]/", false},
      {"http://[::ffff:127.0.0.1]/", true},
      {"http://[::ffff:192.168.0.1]/", true},
      {"http://[::ffff:8.8.8.8]/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_local_host(url(c.link)), c.local) << c.link;
}

TEST(IsLoopbackHost, ByTheLinkAlone) {
  struct Case {
    std::string_view link;
    bool loopback;
  };
  const Case cases[] = {
      {"http://localhost:8080/", true},     {"http://LOCALHOST./", true},
      {"http://a.localhost/", true},        {"http://localhost.example/", false},
      {"http://127.0.0.1/", true},          {"http://127.9.8.7/", true},
      {"http://128.0.0.1/", false},         {"http://10.1.2.3/", false},
      {"http://192.168.1.10/", false},      {"http://[::1]:81/", true},
      {"http://[::ffff:127.0.0.1]/", true}, {"http://[::2]/", false},
      {"http://[fe80::1]/", false},         {"http://[::]/", false},
      {"http://0.0.0.0/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_loopback_host(url(c.link)), c.loopback) << c.link;
}

}  // namespace
}  // namespace kelp::engine
