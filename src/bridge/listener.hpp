#pragma once
// The bridge's listener: serve binds 127.0.0.1 and ::1 on the first port of a
// list whose both sides can be bound (::1 only where the machine has it) and
// starts an accept_loop on each, which lives for the rest of the process and
// gives every loopback connection a task of its own. A port that cannot be
// bound is not an error of the program: it runs without the bridge.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/io_error.hpp"
#include "base/mutex.hpp"
#include "base/result.hpp"
#include "bridge/bridge_state.hpp"
#include "bridge/connection.hpp"
#include "bridge/offer_handler.hpp"

namespace kelp::bridge {

inline constexpr std::array<std::uint16_t, 3> BRIDGE_PORTS = {47610, 47611, 47612};

// Bridge connections open at once. Descriptors are shared with the downloads'
// sockets and part files, so any local process could otherwise starve them.
// A connection beyond the cap takes the place of the oldest one that has not
// shown the token (ConnectionSlot): holding idle, answered or trickling
// connections cannot lock the bridge out. When every connection is serving a
// proven request, the new one is closed before a byte is read or written.
inline constexpr std::size_t kMaxConnections = 64;

// What the accept loop shares with the handle and its connection tasks: the
// places of the open connections.
class AcceptLoop {
 public:
  std::size_t open() const;
  // A place for a new connection on `strand`: a free one, or the place of the
  // oldest connection that may give way, taken back. Nothing when all of
  // them serve proven requests.
  std::shared_ptr<ConnectionSlot> admit(const boost::asio::any_io_executor& strand);
  // A connection's task has ended (its place may have been taken back already).
  void release(const ConnectionSlot& slot);

 private:
  mutable base::Mutex mu_;
  std::vector<std::shared_ptr<ConnectionSlot>> slots_ KELP_GUARDED_BY(mu_);
};

// The running bridge. The task is only held: nothing stops the accept loop.
struct BridgeHandle {
  std::shared_ptr<AcceptLoop> task;
  std::uint16_t port = 0;
};

// Binds 127.0.0.1 and ::1 on the first port of `ports` where both can be
// bound (a port of 0 lets the system choose the IPv4 side's, and ::1 takes
// the same); ::1 is left out only where the system has no IPv6 loopback. A
// port whose ::1 side another program holds counts as taken. Starts the
// accept loops on the caller's executor. Fails with the last bind error ("no
// port given" for an empty list).
boost::asio::awaitable<Result<BridgeHandle, IoError>> serve(std::string token, std::span<const std::uint16_t> ports,
                                                            OfferHandler on_offer);

// 127.0.0.0/8 and ::1 exactly; an IPv4-mapped address does not pass.
bool is_loopback_peer(const boost::asio::ip::address& address);

// An accept error that leaves the pending connection queued: retrying at once
// would spin.
bool is_resource_exhaustion(const boost::system::error_code& ec);

// Accepts for ever; the acceptor must be open and listening.
boost::asio::awaitable<void> accept_loop(boost::asio::ip::tcp::acceptor acceptor, BridgeState state,
                                         std::shared_ptr<AcceptLoop> loop);

}  // namespace kelp::bridge
