#pragma once
// TLS for outgoing HTTPS connections.
//
// One client configuration serves the whole process: TLS 1.2 and 1.3, ALPN
// "http/1.1", peer verification always on, trust only in the roots compiled
// into the program. The operating system's store is never loaded, so neither
// SSL_CERT_FILE nor SSL_CERT_DIR can widen what is trusted. Tests make their
// own configuration around a test CA with `tls_config_with_roots`; a user who
// names a CA file explicitly (kelp-fetch --ca-file) gets one with
// `tls_config_with_extra_roots`.
//
// The host name or IP address is checked by OpenSSL during the handshake
// itself, so a handshake that succeeds has a verified peer.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "base/result.hpp"
#include "engine/core/error.hpp"
#include "engine/http/tls_stream.hpp"

namespace kelp::engine {

// Shared read-only after it is built; SSL_new takes its own reference, so a
// stream may outlive the handle it was made from.
using TlsConfig = std::shared_ptr<boost::asio::ssl::context>;

// The process-wide configuration over the built-in roots. Built on the first
// call (concurrent first callers wait for that one build); every call returns a
// handle to the same object.
TlsConfig tls_config();

// A configuration with the same settings that trusts only the certificates in
// `pem` (one or more PEM blocks). For tests; the text says what failed.
Result<TlsConfig, std::string> tls_config_with_roots(std::string_view pem);

// A configuration with the same settings that trusts the built-in roots and
// the certificates in `pem` too. Fails, saying why, when `pem` holds no
// certificate or a broken one. Builds a new object on every call: callers
// build it once and share the handle.
Result<TlsConfig, std::string> tls_config_with_extra_roots(std::string_view pem);

// Number of roots compiled in.
std::size_t builtin_root_count();

// The name a TLS client checks the peer against: an endpoint host with its
// brackets removed, either an IP address or a DNS name.
struct ServerName {
  std::string name;  // "::1", "127.0.0.1", "example.com" (a trailing dot removed)
  bool ip = false;
};

// Fails as EngineError::Tls "invalid dns name" when the host is neither an IP
// address nor a valid DNS name.
Result<ServerName, EngineError> server_name_for_host(std::string_view host);

// Wraps `socket` in a TLS client for `host` (sending SNI for DNS names only)
// and runs the handshake, bounded by `timeout` from its start. Errors:
// EngineError::Tls with the TLS layer's text (certificate failures name the
// reason), EngineError::Timeout "TLS handshake". The socket is closed on every
// failure; cancelling the caller cancels the handshake and throws
// operation_aborted.
boost::asio::awaitable<Result<TlsStream, EngineError>> tls_handshake(boost::asio::ip::tcp::socket socket,
                                                                     std::string_view host, const TlsConfig& config,
                                                                     std::chrono::steady_clock::duration timeout);

}  // namespace kelp::engine
