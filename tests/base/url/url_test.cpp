// Our own cases for the URL parser: the failure texts users see through
// Manager::add, and the accessors the engine reads.

#include <sys/mman.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unicode/uidna.h>

#include "base/url/url.hpp"

namespace kelp::base {
namespace {

struct FailureCase {
  std::string input;
  std::string_view message;
};

TEST(UrlErrors, EachFailureCarriesItsText) {
  const std::vector<FailureCase> cases = {
      {"http://", "empty host"},
      {"http://user@/file", "empty host"},
      {"http://:80/", "empty host"},
      {"https://\xC2\xAD/", "empty host"},  // a soft hyphen maps to nothing
      {"http://xn--a.com/", "invalid international domain name"},
      {"http://\xEF\xBF\xBD.com/", "invalid international domain name"},
      {"http://a\xE2\x80\x8D"
       "b.com/",
       "invalid international domain name"},  // ZWJ out of context
      {"http://example.com:65536/", "invalid port number"},
      {"http://example.com:99999999999999999999/", "invalid port number"},
      {"http://example.com:8a/", "invalid port number"},
      {"http://1.2.3.256/", "invalid IPv4 address"},
      {"http://0x100000000/", "invalid IPv4 address"},
      {"http://1.2.3.4.5/", "invalid IPv4 address"},
      {"http://[::1", "invalid IPv6 address"},
      {"http://[1:2:3]/", "invalid IPv6 address"},
      {"http://[::1.2.3]/", "invalid IPv6 address"},
      {"http://exa mple.com/", "invalid domain character"},
      {"http://a%25b/", "invalid domain character"},
      {"http://a%00b/", "invalid domain character"},
      {"sc://a b/", "invalid domain character"},
      {"download the file", "relative URL without a base"},
      {"example.com/file.zip", "relative URL without a base"},
      {"", "relative URL without a base"},
  };
  for (const auto& tc : cases) {
    auto r = Url::parse(tc.input);
    ASSERT_FALSE(r) << tc.input << " parsed as " << r->href();
    EXPECT_EQ(r.error().message, tc.message) << tc.input;
  }
}

TEST(UrlErrors, RelativeAgainstOpaqueBase) {
  auto base = Url::parse("mailto:someone@example.com");
  ASSERT_TRUE(base);
  auto r = Url::parse("other", &*base);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "relative URL without a base");
}

TEST(UrlErrors, InputOf4GiBIsRefusedBeforeItIsRead) {
  // Reserved, never touched: the length check must come before any read.
  const std::size_t size = (std::size_t{1} << 32) + 1;
  void* mem = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  auto r = Url::parse(std::string_view(static_cast<const char*>(mem), size));
  munmap(mem, size);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "URLs more than 4 GB are not supported");
}

TEST(UrlAccessors, SpecialUrlWithEverything) {
  auto r = Url::parse("  HTTPS://Us%65r:p@ss@Example.COM:443/a/b/../c%20d.zip?x=1&y#frag\n");
  ASSERT_TRUE(r) << r.error().message;
  const Url& u = *r;
  EXPECT_EQ(u.href(), "https://Us%65r:p%40ss@example.com/a/c%20d.zip?x=1&y#frag");
  EXPECT_EQ(u.scheme(), "https");
  EXPECT_TRUE(u.is_special());
  EXPECT_EQ(u.username(), "Us%65r");
  EXPECT_EQ(u.password(), "p%40ss");
  EXPECT_EQ(u.host(), "example.com");
  EXPECT_EQ(u.host_kind(), HostKind::Domain);
  EXPECT_EQ(u.port(), std::nullopt);
  EXPECT_EQ(u.path(), "/a/c%20d.zip");
  EXPECT_FALSE(u.has_opaque_path());
  EXPECT_EQ(u.path_segments(), (std::vector<std::string_view>{"a", "c%20d.zip"}));
  EXPECT_EQ(u.query(), "x=1&y");
  EXPECT_EQ(u.fragment(), "frag");
}

struct HostCase {
  std::string input;
  std::optional<std::string_view> host;
  HostKind kind;
  std::optional<std::uint16_t> port;
};

TEST(UrlAccessors, HostKindsAndPorts) {
  const std::vector<HostCase> cases = {
      {"http://B\xC3\xBC"
       "cher.example/",
       "xn--bcher-kva.example",
       HostKind::Domain,
       {}},
      {"http://0x7f.1:8080/", "127.0.0.1", HostKind::Ipv4, 8080},
      {"wss://[0:0:0:0:0:ffff:102:304]/", "[::ffff:102:304]", HostKind::Ipv6, {}},
      {"ftp://[::1.2.3.4]:21/", "[::102:304]", HostKind::Ipv6, {}},
      {"sc://Host.Example:7/", "Host.Example", HostKind::Opaque, 7},
      {"sc:///x", "", HostKind::Empty, {}},
      {"file:///tmp/x", "", HostKind::Empty, {}},
      {"file://localhost/tmp/x", "", HostKind::Empty, {}},
      {"file://server/share", "server", HostKind::Domain, {}},
      {"data:text/plain,hi", std::nullopt, HostKind::None, {}},
      {"sc:/path", std::nullopt, HostKind::None, {}},
  };
  for (const auto& tc : cases) {
    auto r = Url::parse(tc.input);
    ASSERT_TRUE(r) << tc.input << ": " << r.error().message;
    EXPECT_EQ(r->host(), tc.host) << tc.input;
    EXPECT_EQ(r->host_kind(), tc.kind) << tc.input;
    EXPECT_EQ(r->port(), tc.port) << tc.input;
  }
}

TEST(UrlAccessors, PathQueryAndFragmentShapes) {
  auto dir = Url::parse("http://h/a/b/");
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->path_segments(), (std::vector<std::string_view>{"a", "b", ""}));
  EXPECT_EQ(dir->query(), std::nullopt);
  EXPECT_EQ(dir->fragment(), std::nullopt);

  auto bare = Url::parse("http://h?#");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->href(), "http://h/?#");
  EXPECT_EQ(bare->path_segments(), (std::vector<std::string_view>{""}));
  EXPECT_EQ(bare->query(), "");
  EXPECT_EQ(bare->fragment(), "");

  auto opaque = Url::parse("data:text/plain,a/b?q");
  ASSERT_TRUE(opaque);
  EXPECT_TRUE(opaque->has_opaque_path());
  EXPECT_EQ(opaque->path(), "text/plain,a/b");
  EXPECT_TRUE(opaque->path_segments().empty());
  EXPECT_EQ(opaque->query(), "q");

  // The "/." keeps an empty first segment from reading back as an authority;
  // path() is the path alone.
  auto dotted = Url::parse("web+demo:/.//not-a-host/");
  ASSERT_TRUE(dotted);
  EXPECT_EQ(dotted->href(), "web+demo:/.//not-a-host/");
  EXPECT_EQ(dotted->path(), "//not-a-host/");
  EXPECT_EQ(dotted->path_segments(), (std::vector<std::string_view>{"", "not-a-host", ""}));
}

TEST(UrlParse, InvalidUtf8ReadsAsReplacementCharacter) {
  auto r = Url::parse(
      "http://h/a\xFF"
      "b\xE2\x82?\xC3");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->href(), "http://h/a%EF%BF%BDb%EF%BF%BD?%EF%BF%BD");
}

TEST(UrlParse, ResolvesAgainstBase) {
  auto base = Url::parse("https://user@a.example:8443/dir/file.zip?q=1#top");
  ASSERT_TRUE(base);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"../other.zip#f", "https://user@a.example:8443/other.zip#f"},
      {"/root", "https://user@a.example:8443/root"},
      {"//b.example/x", "https://b.example/x"},
      {"?z", "https://user@a.example:8443/dir/file.zip?z"},
      {"#frag", "https://user@a.example:8443/dir/file.zip?q=1#frag"},
      {"", "https://user@a.example:8443/dir/file.zip?q=1"},
      {"http://c.example", "http://c.example/"},
      {"https:next", "https://user@a.example:8443/dir/next"},
  };
  for (const auto& [input, want] : cases) {
    auto r = Url::parse(input, &*base);
    ASSERT_TRUE(r) << input << ": " << r.error().message;
    EXPECT_EQ(r->href(), want) << input;
  }
}

TEST(UrlParse, EqualityIsByHref) {
  auto a = Url::parse("HTTP://EXAMPLE.com:80/x");
  auto b = Url::parse("http://example.com/x");
  auto c = Url::parse("http://example.com/x?");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*b, *c);
}

}  // namespace
}  // namespace kelp::base

namespace kelp::base {
namespace {

// ICU's domain to ASCII over the whole name at once, as the URL Standard
// words it: the reference for long names, which the parser converts in runs
// of labels.
std::optional<std::string> icu_whole_name(const std::string& domain) {
  UErrorCode status = U_ZERO_ERROR;
  UIDNA* idna = uidna_openUTS46(
      UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
      &status);
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                     static_cast<int32_t>(out.size()), &info, &status);
  uidna_close(idna);
  const std::uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if (U_FAILURE(status) || (info.errors & ~ignored) != 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(n));
  return out;
}

TEST(UrlHosts, LongInternationalNamesMatchWholeNameConversion) {
  const std::vector<std::string> labels = {
      "b\xC3\xBC"
      "cher",  // bücher
      "b",
      "1a",        // breaks the Bidi rule in a Bidi domain name
      "\xD7\x90",  // U+05D0, right-to-left
      "xn--bcher-kva",
      "\xEF\xBC\xA5x",  // fullwidth E
      "a\xE3\x80\x82"
      "b",  // U+3002, a full stop of its own
      "a\xE2\x80\x8D"
      "b",    // ZWJ out of context
      "-x-",  // hyphens are not checked
      "",
  };
  struct Recipe {
    std::string head;
    std::vector<std::size_t> body;
    std::string tail;
  };
  // Names of about 2 KiB: a head label, labels repeated, a tail label. A
  // right-to-left tail makes the whole name a Bidi domain name, so a head
  // far before it must pass the Bidi rule too.
  const std::vector<Recipe> recipes = {
      {"", {0}, ""},       {"", {0, 1}, ""},        {"", {1, 3}, ""},       {"", {2, 1, 0, 3}, ""},
      {"", {2, 0}, ""},    {"", {3, 1, 4}, ""},     {"", {5, 6, 1}, ""},    {"", {1, 7}, ""},
      {"", {8, 0, 9}, ""}, {"1a", {1}, "\xD7\x90"}, {"1a", {0}, "xn--4db"}, {"b", {1, 0}, "\xD7\x90"},
      {"1a", {1, 0}, "b"}, {"\xD7\x90", {1}, "1a"},
  };
  for (const auto& recipe : recipes) {
    std::string domain = recipe.head.empty() ? "" : recipe.head + ".";
    for (std::size_t i = 0; domain.size() < 2048; ++i) {
      domain += labels[recipe.body[i % recipe.body.size()]];
      domain += '.';
    }
    if (!recipe.tail.empty()) domain += recipe.tail + ".";
    domain += "example";
    auto want = icu_whole_name(domain);
    auto r = Url::parse("http://" + domain + "/");
    if (!want) {
      ASSERT_FALSE(r) << domain;
      EXPECT_EQ(r.error().message, "invalid international domain name");
    } else {
      ASSERT_TRUE(r) << domain << ": " << r.error().message;
      EXPECT_EQ(r->host(), *want);
    }
  }
}

}  // namespace
}  // namespace kelp::base
