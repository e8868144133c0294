/*
 * Checks client TLS against local test servers and against the certificate stores directly. The
 * handshake tests start a TestServer, run one connection through handshake_with() and compare the
 * returned text with the exact expected message, so a changed error wording fails them too. The
 * trust tests skip the network: they parse PEM text into certificates and ask a config's OpenSSL
 * store for an issuer. The shared test CA ties both together, as it is handed to the servers and
 * also supplies the roots of the configs expected to accept them.
 */
#include "engine/http/tls.hpp"

#include <cstdlib>
#include <memory>
#include <string_view>

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/http/tls_roots.hpp"
#include "support/http_server.hpp"
#include "support/run.hpp"
#include "support/test_ca.hpp"

namespace kelp::engine {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using test::TestServer;

// "ok" or the error's display text; the stream goes with the coroutine's io_context.
asio::awaitable<std::string> handshake_with(const TestServer& server, std::string address, std::string host,
                                            TlsConfig config, std::chrono::milliseconds timeout = 5s) {
  tcp::socket socket(co_await asio::this_coro::executor);
  // as_tuple hands back the error code instead of throwing, so a refused connection shows up as a
  // test failure with its message. `address` decides where to connect, while `host` is used for
  // the handshake alone; tests vary the two separately.
  auto [ec] = co_await socket.async_connect(tcp::endpoint(asio::ip::make_address(address), server.port()),
                                            asio::as_tuple(asio::use_awaitable));
  EXPECT_FALSE(ec) << ec.message();
  auto r = co_await tls_handshake(std::move(socket), host, config, timeout);
  co_return r.has_value() ? "ok" : r.error().to_string();
}

TlsConfig test_config() {
  auto config = tls_config_with_roots(test::shared_test_ca().ca_pem());
  EXPECT_TRUE(config.has_value());
  return *config;
}

TestServer::Options tls_options(std::string address = "127.0.0.1") {
  TestServer::Options o;
  // The same CA that test_config() takes its roots from, which is why the two match in a
  // handshake.
  o.tls = &test::shared_test_ca();
  o.address = std::move(address);
  return o;
}

TEST(TlsConfig, BuiltOnceWithTheCompiledInRoots) {
  EXPECT_GT(builtin_root_count(), 100u);
  // Compares the raw context pointers: two calls must return one shared object, not equal copies.
  EXPECT_EQ(tls_config().get(), tls_config().get());
}

TEST(TlsConfig, BuiltInRootsRefuseTheTestCaEvenThroughSslCertFile) {
  TestServer server(test::redirect("/"), tls_options());
  ::setenv("SSL_CERT_FILE", test::shared_test_ca().ca_cert().c_str(), 1);
  ::setenv("SSL_CERT_DIR", test::shared_test_ca().dir().c_str(), 1);
  // The variables name the test CA while the handshake runs, and OpenSSL's default verify paths
  // honour them. A config that fell back on those paths could accept this server, so the refusal
  // shows that they are not consulted. They are unset afterwards to keep later tests in this
  // process unaffected.
  auto r = test::run_io(handshake_with(server, "127.0.0.1", "localhost", tls_config()));
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
  EXPECT_EQ(r, "tls: certificate verify failed: unable to get local issuer certificate");
}

TEST(TlsConfig, TestRootsAcceptTheServerByNameAndAddress) {
  TestServer server(test::redirect("/"), tls_options());
  for (std::string host : {"localhost", "127.0.0.1", "localhost."}) {
    auto r = test::run_io(handshake_with(server, "127.0.0.1", host, test_config()));
    EXPECT_EQ(r, "ok") << host;
  }
  // ALPN names travel with a length byte in front: \x08 is the length of "http/1.1", which has 8
  // characters. The comparison also shows that no second protocol was offered.
  EXPECT_EQ(server.alpn_offered(), std::string("\x08http/1.1"));
}

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Cert = std::unique_ptr<X509, X509Free>;

// Reads the first certificate in `pem` and returns null if there is none that parses, so callers
// assert on the result. The BIO reads the caller's bytes in place, with an explicit length, so the
// view needs no terminating NUL.
Cert parse_pem(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  Cert cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return cert;
}

std::string to_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // `data` points into the BIO's own buffer, so the text has to be copied out before BIO_free().
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

// Whether the trust of `config` holds an issuer of `cert` (for a root: the
// root itself, or one of its name and key).
bool trusted(const TlsConfig& config, X509* cert) {
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  // The store is borrowed from the SSL context and must not be freed here. The null chain means no
  // untrusted intermediates are supplied.
  X509_STORE_CTX_init(ctx, SSL_CTX_get_cert_store(config->native_handle()), cert, nullptr);
  X509* issuer = nullptr;
  const bool found = X509_STORE_CTX_get1_issuer(&issuer, ctx, cert) == 1;
  // A found issuer comes with a reference of its own that has to be released; when nothing was
  // found the pointer is still null, which X509_free() accepts.
  X509_free(issuer);
  X509_STORE_CTX_free(ctx);
  return found;
}

// A self-signed certificate with `subject` and a key of its own.
Cert self_signed(const X509_NAME* subject) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  Cert cert(X509_new());
  // X.509 versions count from zero, so 2 means v3.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
  X509_set_subject_name(cert.get(), subject);
  X509_set_issuer_name(cert.get(), subject);
  // Offsets are seconds from now: valid from one hour ago until one hour ahead, which leaves room
  // for small clock differences.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key);
  // Signing comes last because the signature covers the name, dates and key set above; a later
  // change would invalidate it. The certificate keeps its own hold on the public key, so `key` can
  // be freed next.
  X509_sign(cert.get(), key, EVP_sha256());
  EVP_PKEY_free(key);
  return cert;
}

TEST(TlsConfig, EveryBuiltInRootIsTrustedWithOrWithoutExtraRoots) {
  auto extra = tls_config_with_extra_roots(test::shared_test_ca().ca_pem());
  ASSERT_TRUE(extra.has_value()) << extra.error();
  EXPECT_NE(extra->get(), tls_config().get());
  // Without equal counts the loop below could pass while skipping some roots.
  ASSERT_EQ(builtin_root_pems().size(), builtin_root_count());
  for (std::string_view pem : builtin_root_pems()) {
    Cert root = parse_pem(pem);
    ASSERT_TRUE(root) << pem;
    EXPECT_TRUE(trusted(tls_config(), root.get())) << pem;
    EXPECT_TRUE(trusted(*extra, root.get())) << pem;
  }
  Cert test_ca = parse_pem(test::shared_test_ca().ca_pem());
  EXPECT_TRUE(trusted(*extra, test_ca.get()));
  // Adding extra roots must leave the shared default config as it was.
  EXPECT_FALSE(trusted(tls_config(), test_ca.get()));
}

// A certificate the store holds already answers for its name; a built-in root
// of that name must not be lost behind it.
TEST(TlsConfig, ExtraRootNamedLikeABuiltInOneHidesNeither) {
  Cert root = parse_pem(builtin_root_pems().front());
  ASSERT_TRUE(root);
  // Same subject as the built-in root but a different key, so a lookup by name alone cannot tell
  // the two apart.
  Cert twin = self_signed(X509_get_subject_name(root.get()));
  auto extra = tls_config_with_extra_roots(to_pem(twin.get()));
  ASSERT_TRUE(extra.has_value()) << extra.error();
  EXPECT_TRUE(trusted(*extra, twin.get()));
  EXPECT_TRUE(trusted(*extra, root.get()));
  EXPECT_FALSE(trusted(tls_config(), twin.get()));
}

TEST(TlsConfig, ExtraRootsAreTrustedBesideTheBuiltInOnes) {
  auto extra = tls_config_with_extra_roots(test::shared_test_ca().ca_pem());
  ASSERT_TRUE(extra.has_value()) << extra.error();
  TestServer server(test::redirect("/"), tls_options());
  EXPECT_EQ(test::run_io(handshake_with(server, "127.0.0.1", "localhost", *extra)), "ok");

  const std::string pem = test::shared_test_ca().ca_pem();
  // Half of the PEM text plus a fresh END line: the BEGIN marker is intact, but the body is cut
  // short.
  const std::string broken = pem.substr(0, pem.size() / 2) + "\n-----END CERTIFICATE-----\n";
  // A broken certificate says what OpenSSL found, not "no certificate".
  struct Case {
    std::string text;
    bool broken;
  };
  // The last case puts a good certificate before the broken one: the whole text is refused rather
  // than accepted in part.
  const Case cases[] = {{"", false}, {"not a certificate\n", false}, {broken, true}, {pem + broken, true}};
  for (const auto& c : cases) {
    auto r = tls_config_with_extra_roots(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    if (c.broken) {
      EXPECT_TRUE(r.error().starts_with("trust anchors: error:")) << r.error();
    } else {
      EXPECT_EQ(r.error(), "trust anchors: no certificate");
    }
  }
}

TEST(TlsConfig, Ipv6LiteralIsCheckedAsAnAddress) {
  TestServer server(test::redirect("/"), tls_options("::1"));
  // The socket address is bare, while the host carries the brackets an IPv6 literal has in a URL;
  // they have to come off before the address is compared with the certificate.
  auto r = test::run_io(handshake_with(server, "::1", "[::1]", test_config()));
  EXPECT_EQ(r, "ok");
}

TEST(TlsConfig, WrongNameOrAddressFails) {
  TestServer server(test::redirect("/"), tls_options());
  auto by_name = test::run_io(handshake_with(server, "127.0.0.1", "other.example", test_config()));
  EXPECT_EQ(by_name, "tls: certificate verify failed: hostname mismatch");
  auto by_ip = test::run_io(handshake_with(server, "127.0.0.1", "127.0.0.2", test_config()));
  EXPECT_EQ(by_ip, "tls: certificate verify failed: IP address mismatch");
}

TEST(TlsConfig, SilentServerTimesOutAndHangUpIsEof) {
  TestServer::Options silent;
  silent.silent = true;
  TestServer quiet(nullptr, silent);
  // The short limit keeps the test quick, as this server never answers. The hang-up case below
  // keeps the default 5 s, so its error must come from the closed connection.
  auto r = test::run_io(handshake_with(quiet, "127.0.0.1", "localhost", test_config(), 200ms));
  EXPECT_EQ(r, "timed out waiting for TLS handshake");

  TestServer::Options hang_up;
  hang_up.hang_up = true;
  TestServer closing(nullptr, hang_up);
  auto eof = test::run_io(handshake_with(closing, "127.0.0.1", "localhost", test_config()));
  EXPECT_EQ(eof, "tls: tls handshake eof");
}

TEST(TlsConfig, ServerNames) {
  struct Case {
    std::string_view host;
    std::optional<std::string_view> name;  // nullopt: "invalid dns name"
    bool ip;
  };
  const Case cases[] = {
      {"example.com", "example.com", false},
      {"example.com.", "example.com", false},
      {"xn--bcher-kva.example", "xn--bcher-kva.example", false},
      {"under_score.example", "under_score.example", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"[::1]", "::1", true},
      {"[2001:db8::1]", "2001:db8::1", true},
      {"", std::nullopt, false},
      {"-lead.example", std::nullopt, false},
      {"a..b", std::nullopt, false},
      {"exa mple", std::nullopt, false},
      {"1.2.3.999", std::nullopt, false},
      {std::string_view("a\0b", 3), std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto r = server_name_for_host(c.host);
    if (!c.name) {
      ASSERT_FALSE(r.has_value()) << c.host;
      EXPECT_EQ(r.error().to_string(), "tls: invalid dns name");
    } else {
      ASSERT_TRUE(r.has_value()) << c.host;
      EXPECT_EQ(r->name, *c.name);
      EXPECT_EQ(r->ip, c.ip) << c.host;
    }
  }
}

}  // namespace
}  // namespace kelp::engine
