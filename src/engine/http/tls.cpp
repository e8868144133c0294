#include "engine/http/tls.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "engine/http/tls_roots.hpp"

namespace kelp::engine {
namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using namespace asio::experimental::awaitable_operators;

namespace {

// The ALPN list in wire form: one length-prefixed entry.
constexpr unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

std::string openssl_error_text(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return fmt::format("{}: {}", what, buf);
}

// Adds every certificate of `pem` (one or more PEM blocks) to `store`;
// returns how many it held.
Result<std::size_t, std::string> add_roots(X509_STORE* store, std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return openssl_error_text("trust anchors");
  std::size_t added = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    int ok = X509_STORE_add_cert(store, cert);
    X509_free(cert);
    if (ok != 1) {
      BIO_free(bio);
      return openssl_error_text("trust anchors");
    }
    ++added;
  }
  BIO_free(bio);
  // Reading stops with "no start line" at the end of the text; that is the
  // normal end, anything else is a broken certificate.
  unsigned long err = ERR_peek_last_error();
  if (err != 0 && !(ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE)) {
    return openssl_error_text("trust anchors");
  }
  ERR_clear_error();
  return added;
}

// Every setting but the roots, then the certificates of `extra`, which must
// hold at least one, and the built-in roots when `builtin` is set. Never loads
// the default verify paths: that is where SSL_CERT_FILE and SSL_CERT_DIR would
// come in.
Result<TlsConfig, std::string> make_config(bool builtin, std::optional<std::string_view> extra) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1) {
    return openssl_error_text("default TLS versions");
  }
  if (SSL_CTX_set_alpn_protos(native, kAlpn, sizeof kAlpn) != 0) {
    return openssl_error_text("ALPN");
  }
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);

  X509_STORE* store = SSL_CTX_get_cert_store(native);
  if (extra) {
    auto n = add_roots(store, *extra);
    if (!n) return n.error();
    if (*n == 0) return std::string("trust anchors: no certificate");
  }
  // After the extra ones, so that a built-in root of the same name as one of
  // them is added beside it.
  if (builtin && !trust_builtin_roots(store)) return openssl_error_text("trust anchors");
  return ctx;
}

bool is_dns_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// A DNS name as a TLS reference identifier: labels of 1 to 63 letters, digits,
// '-' or '_', no label starting or ending with '-', at most 253 characters, a
// last label that is not all digits (that would be a mangled IPv4 address).
bool is_valid_dns_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  std::size_t start = 0;
  bool last_all_digits = false;
  while (start <= name.size()) {
    std::size_t dot = name.find('.', start);
    std::string_view label = name.substr(start, dot == std::string_view::npos ? name.npos : dot - start);
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    last_all_digits = true;
    for (char c : label) {
      if (!is_dns_char(c)) return false;
      if (c < '0' || c > '9') last_all_digits = false;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return !last_all_digits;
}

std::string handshake_error_text(const boost::system::error_code& ec, TlsStream& stream) {
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated) return "tls handshake eof";
  long verify = SSL_get_verify_result(stream.native_handle());
  if (verify != X509_V_OK) {
    return fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(verify));
  }
  return ec.message();
}

}  // namespace

TlsConfig tls_config() {
  static const TlsConfig config = [] {
    auto made = make_config(true, std::nullopt);
    if (!made) {
      std::fprintf(stderr, "default TLS versions: %s\n", made.error().c_str());
      std::abort();
    }
    return *made;
  }();
  return config;
}

Result<TlsConfig, std::string> tls_config_with_roots(std::string_view pem) { return make_config(false, pem); }

Result<TlsConfig, std::string> tls_config_with_extra_roots(std::string_view pem) { return make_config(true, pem); }

std::size_t builtin_root_count() { return builtin_root_pems().size(); }

Result<ServerName, EngineError> server_name_for_host(std::string_view host) {
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(std::string(host), ec);
  if (!ec && !(addr.is_v6() && addr.to_v6().scope_id() != 0)) {
    return ServerName{addr.to_string(), true};
  }
  // A fully qualified name ("example.com.") names the same host; certificates
  // and SNI carry it without the final dot.
  if (host.size() > 1 && host.back() == '.') host.remove_suffix(1);
  if (!is_valid_dns_name(host)) return EngineError::tls("invalid dns name");
  return ServerName{std::string(host), false};
}

asio::awaitable<Result<TlsStream, EngineError>> tls_handshake(asio::ip::tcp::socket socket, std::string_view host,
                                                              const TlsConfig& config,
                                                              std::chrono::steady_clock::duration timeout) {
  auto name = server_name_for_host(host);
  if (!name) co_return name.error();

  TlsStream stream(std::move(socket), *config);
  SSL* ssl_handle = stream.native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_handle);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  int checked = name->ip ? X509_VERIFY_PARAM_set1_ip_asc(param, name->name.c_str())
                         : X509_VERIFY_PARAM_set1_host(param, name->name.c_str(), name->name.size());
  if (checked != 1) co_return EngineError::tls(openssl_error_text("peer name"));
  // SNI carries DNS names only; an IP address is never sent as a server name.
  if (!name->ip && SSL_set_tlsext_host_name(ssl_handle, name->name.c_str()) != 1) {
    co_return EngineError::tls(openssl_error_text("server name"));
  }

  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(timeout);
  auto handshake = stream.handshake();
  auto watchdog = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto result = co_await (std::move(handshake) || std::move(watchdog));
  // Cancelling the caller cancels both branches: whichever ends first ends
  // with operation_aborted, which is the caller's and never a TLS failure.
  if (result.index() == 1) {
    auto [wec] = std::get<1>(result);
    if (wec) throw boost::system::system_error(wec);
    co_return EngineError::timeout("TLS handshake");
  }
  auto ec = std::get<0>(result);
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec) co_return EngineError::tls(handshake_error_text(ec, stream));
  co_return std::move(stream);
}

}  // namespace kelp::engine
