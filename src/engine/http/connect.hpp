#pragma once
// Connection set-up: from an endpoint to an open HTTP/1.1 Connection over one
// route.
//
// connect resolves the host (getaddrinfo on the look-up threads; IP literals are
// not resolved), keeps the addresses the route can reach, races staggered TCP
// attempts (a new one every 250 ms, at once after a failure; the first to
// connect wins and the others are cancelled), then runs the TLS handshake for
// https endpoints. Everything opened on the way is closed when it fails or when
// the caller is cancelled.
//
// Arguments are taken by reference and must outlive the awaited call.

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/io_error.hpp"
#include "base/result.hpp"
#include "engine/core/error.hpp"
#include "engine/http/connection.hpp"
#include "engine/http/endpoint.hpp"
#include "engine/http/options.hpp"
#include "net/interfaces.hpp"

namespace kelp::engine {

using TcpEndpoint = boost::asio::ip::tcp::endpoint;
using TcpSocket = boost::asio::ip::tcp::socket;

// Head start of each attempt over the next: long enough for a healthy address
// to answer, short enough that a dead one costs little.
inline constexpr std::chrono::milliseconds kAttemptStagger{250};

struct TcpConnected {
  TcpSocket socket;
  TcpEndpoint remote;
};

// Opens one connection to `endpoint` through `bind` (none: the system's
// choice). Errors as EngineError: Network (resolver, no usable address, every
// attempt failed), Tls, Timeout "TLS handshake".
// Cancelling the caller throws operation_aborted, in whichever step it comes.
boost::asio::awaitable<Result<Connection, EngineError>> connect(const Endpoint& endpoint,
                                                                const std::optional<net::BindTarget>& bind,
                                                                const RequestOptions& options);

// The host's addresses in the resolver's order: an IP literal as it is, a
// domain through getaddrinfo on the blocking pool. Errors are
// EngineError::Network with the resolver's text or "no address for {}".
// Cancellation throws operation_aborted at once, even while getaddrinfo runs.
boost::asio::awaitable<Result<std::vector<TcpEndpoint>, EngineError>> resolve(const Endpoint& endpoint);

// Orders the addresses (families alternating, first family first) and keeps
// those the route can use: with a bind target the families it has an address
// of; without one, when both families are present, the addresses `routed`
// (the kernel's routing table) has a route to, loopback addresses always, and
// all of them when it has a route to none.
std::vector<TcpEndpoint> usable_addresses(const std::vector<TcpEndpoint>& resolved,
                                          const std::optional<net::BindTarget>& bind,
                                          const std::function<bool(const TcpEndpoint&)>& routed);

// Connects to the first of `addresses` that answers, after usable_addresses,
// each socket with `receive_buffer` (net::bound_socket). Errors: "no address
// usable on this interface", else the error of the attempt that failed last.
// Cancelling the caller throws operation_aborted and cancels every attempt.
boost::asio::awaitable<Result<TcpConnected, IoError>> connect_tcp(const std::vector<TcpEndpoint>& addresses,
                                                                  const std::optional<net::BindTarget>& bind,
                                                                  std::chrono::steady_clock::duration timeout,
                                                                  std::uint32_t receive_buffer = 0);

// The staggered race on its own, with the attempt and the wait passed in so
// that tests can run it on a clock of their own. Each attempt must end by
// itself within `timeout`; attempts and waits run as tasks that may finish
// after the race has returned, so both functions are copied into them.
using ConnectAttempt = std::function<boost::asio::awaitable<Result<TcpSocket, IoError>>(TcpEndpoint)>;
using Sleep = std::function<boost::asio::awaitable<void>(std::chrono::steady_clock::duration)>;
boost::asio::awaitable<Result<TcpConnected, IoError>> race_attempts(std::vector<TcpEndpoint> addresses,
                                                                    std::chrono::steady_clock::duration timeout,
                                                                    ConnectAttempt attempt, Sleep sleep);

}  // namespace kelp::engine
