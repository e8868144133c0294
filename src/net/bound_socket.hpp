#pragma once
// The TCP sockets of outgoing connections, optionally tied to one adapter so
// that their traffic leaves through it whatever the routing table prefers.
//
// Trap: asio::async_connect(socket, range) and Beast's range connect close and
// reopen the socket between addresses, which drops the adapter binding and the
// bind. Connect one address per socket (connect_with_timeout) and loop over
// addresses in the caller.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/io_error.hpp"
#include "base/result.hpp"
#include "net/interfaces.hpp"

namespace kelp::net {

using Tcp = boost::asio::ip::tcp;
using TcpSocket = Tcp::socket;

// The two errors made here; both are IoError::other with these texts. The
// first has kind Other (address not available), the second kind TimedOut.
inline constexpr std::string_view kNoAddressOfFamily = "interface has no address of the remote's family";
inline constexpr std::string_view kConnectTimedOut = "connect timed out";

// Keep-alive probes start after this much silence and repeat at this interval;
// the number of probes stays the system's.
inline constexpr std::chrono::seconds kKeepAliveIdle{30};
inline constexpr std::chrono::seconds kKeepAliveInterval{10};

// An open, unconnected, non-blocking, close-on-exec socket of the remote's
// family with TCP_NODELAY and keep-alive. With a target it is bound to the
// target's adapter and to its address of the remote's family; a target without
// such an address fails before any packet is sent. A `receive_buffer` above 0
// is set as SO_RCVBUF before the socket connects (which fixes the buffer: the
// kernel's autotuning is off for it, and the kernel caps it at
// net.core.rmem_max); 0 leaves autotuning on.
Result<TcpSocket, IoError> bound_socket(const boost::asio::any_io_executor& executor,
                                        const std::optional<BindTarget>& target, const Tcp::endpoint& remote,
                                        std::uint32_t receive_buffer = 0);

// Fixes the receive buffer of a socket already connected, as `receive_buffer`
// of bound_socket fixes it before: for a connection whose limit is known only
// once the kernel has chosen its adapter, before any byte is asked for.
Result<void, IoError> fix_receive_buffer(TcpSocket& socket, std::uint32_t bytes);

// Ties the socket to the adapter of this index (SO_BINDTOIFINDEX; the same for
// both families on Linux, so `ipv4` only says which kind of socket it is).
Result<void, IoError> set_unicast_if(TcpSocket& socket, std::uint32_t index, bool ipv4);

// Whether the routing table of the calling thread's network namespace has a
// route to `remote` (a blackhole or unreachable one counts as none). No packet
// is sent.
bool kernel_routes_to(const Tcp::endpoint& remote);

// A1, B1, A2, B2, ...: A the addresses of the first address's family, B the
// others, each in its order; the longer run's rest follows.
std::vector<Tcp::endpoint> interleave_addresses(const std::vector<Tcp::endpoint>& addresses);

// One connection attempt to one address, given up after `limit` (counted from
// when the socket exists), on a socket of bound_socket. The socket is closed on every failure and when the
// awaiting task is cancelled. Runs on the awaiting coroutine's executor; the
// socket belongs to the network namespace of the thread that runs it.
boost::asio::awaitable<Result<TcpSocket, IoError>> connect_with_timeout(std::optional<BindTarget> target,
                                                                        std::chrono::steady_clock::duration limit,
                                                                        Tcp::endpoint remote,
                                                                        std::uint32_t receive_buffer = 0);

}  // namespace kelp::net
