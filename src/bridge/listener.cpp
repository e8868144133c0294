#include "bridge/listener.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bridge/connection.hpp"
#include "net/listen_socket.hpp"

namespace kelp::bridge {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Long enough for descriptors or buffers to be given back, short enough that
// a later connection hardly notices.
constexpr std::chrono::milliseconds kExhaustedPause{100};

// Gives the connection's place back when its task ends.
class OpenSlot {
 public:
  OpenSlot(std::shared_ptr<AcceptLoop> loop, std::shared_ptr<ConnectionSlot> slot)
      : loop_(std::move(loop)), slot_(std::move(slot)) {}
  OpenSlot(OpenSlot&& other) noexcept = default;
  OpenSlot(const OpenSlot&) = delete;
  OpenSlot& operator=(const OpenSlot&) = delete;
  OpenSlot& operator=(OpenSlot&&) = delete;
  ~OpenSlot() {
    if (loop_ && slot_) loop_->release(*slot_);
  }
  const std::shared_ptr<ConnectionSlot>& slot() const { return slot_; }

 private:
  std::shared_ptr<AcceptLoop> loop_;
  std::shared_ptr<ConnectionSlot> slot_;
};

asio::awaitable<void> run_connection(tcp::socket socket, BridgeState state, OpenSlot slot) {
  co_await serve_connection(std::move(socket), std::move(state), slot.slot());
}

Result<tcp::acceptor, IoError> bind_loopback(const asio::any_io_executor& ex, const asio::ip::address& address,
                                             std::uint16_t port) {
  auto opened = net::open_acceptor(ex, address.is_v4() ? tcp::v4() : tcp::v6());
  if (!opened) return opened.error();
  tcp::acceptor acceptor = std::move(*opened);
  boost::system::error_code ec;
  // Without it a restart within a minute finds the port held by the
  // TIME_WAIT entries of connections the last run closed. Linux still refuses
  // a second listener on the port, so a port held by another program is still
  // skipped. Never SO_REUSEPORT: that would share the port with it.
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec && address.is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
  if (!ec) acceptor.bind(tcp::endpoint(address, port), ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return IoError::from_error_code(ec);
  return acceptor;
}

// What the system says when it has no IPv6 loopback at all (IPv6 off, or
// ::1 taken off lo): then nobody can listen there, and IPv4 alone serves.
bool no_ipv6_loopback(const IoError& error) {
  const int code = error.os_code();
  return code == EADDRNOTAVAIL || code == EAFNOSUPPORT || code == EPROTONOSUPPORT;
}

// Both loopback sides of one port, or the error that makes the port count as
// taken. Browsers try ::1 first for "localhost": a port whose IPv6 side
// another program holds would have it relay every request, the token's
// offers with their cookies included, so that port is not ours at all.
Result<std::vector<tcp::acceptor>, IoError> bind_both(const asio::any_io_executor& ex, std::uint16_t port) {
  auto v4 = bind_loopback(ex, asio::ip::address_v4::loopback(), port);
  if (!v4) return v4.error();
  boost::system::error_code ec;
  const auto local = v4->local_endpoint(ec);
  if (ec) return IoError::from_error_code(ec);
  std::vector<tcp::acceptor> out;
  out.push_back(std::move(*v4));
  auto v6 = bind_loopback(ex, asio::ip::address_v6::loopback(), local.port());
  if (v6) {
    out.push_back(std::move(*v6));
  } else if (!no_ipv6_loopback(v6.error())) {
    return v6.error();
  }
  return out;
}

}  // namespace

std::size_t AcceptLoop::open() const {
  base::MutexLock lock(mu_);
  return slots_.size();
}

std::shared_ptr<ConnectionSlot> AcceptLoop::admit(const asio::any_io_executor& strand) {
  base::MutexLock lock(mu_);
  if (slots_.size() >= kMaxConnections) {
    // Oldest first: a request with the whole of its body at hand is through
    // long before a trickle. A connection proven meanwhile refuses the
    // take-back, and the next oldest is tried.
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::size_t>> waiting;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      if (auto since = slots_[i]->yields_since()) waiting.emplace_back(*since, i);
    }
    std::sort(waiting.begin(), waiting.end());
    bool made_room = false;
    for (const auto& [since, i] : waiting) {
      if (!slots_[i]->take_back()) continue;
      slots_.erase(slots_.begin() + static_cast<std::ptrdiff_t>(i));
      made_room = true;
      break;
    }
    if (!made_room) return nullptr;
  }
  slots_.push_back(std::make_shared<ConnectionSlot>(strand));
  return slots_.back();
}

void AcceptLoop::release(const ConnectionSlot& slot) {
  base::MutexLock lock(mu_);
  auto it = std::find_if(slots_.begin(), slots_.end(), [&](const auto& s) { return s.get() == &slot; });
  if (it != slots_.end()) slots_.erase(it);
}

bool is_loopback_peer(const asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  return address.to_v6() == asio::ip::address_v6::loopback();
}

bool is_resource_exhaustion(const boost::system::error_code& ec) {
  // By value, not through the category's equivalence: this runs while the
  // process may be out of descriptors, and it needs nothing.
  if (ec.category() != boost::system::system_category()) return false;
  const int v = ec.value();
  return v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM;
}

asio::awaitable<void> accept_loop(tcp::acceptor acceptor, BridgeState state, std::shared_ptr<AcceptLoop> loop) {
  const auto ex = co_await asio::this_coro::executor;
  asio::steady_timer pause(ex);
  for (;;) {
    // Each connection gets a strand: its stream's timer and its coroutine
    // share it, while connections run in parallel on the runtime's threads.
    auto strand = asio::make_strand(ex);
    auto [ec, socket] = co_await net::accept_connection(acceptor, strand);
    if (ec) {
      if (is_resource_exhaustion(ec)) {
        pause.expires_after(kExhaustedPause);
        co_await pause.async_wait(kTuple);
      }
      continue;
    }
    boost::system::error_code peer_ec;
    const auto peer = socket.remote_endpoint(peer_ec);
    if (peer_ec || !is_loopback_peer(peer.address())) {
      socket.close(peer_ec);
      continue;
    }
    auto slot = loop->admit(strand);
    if (!slot) {
      socket.close(peer_ec);
      continue;
    }
    asio::co_spawn(strand, run_connection(std::move(socket), state, OpenSlot(loop, std::move(slot))), asio::detached);
  }
}

asio::awaitable<Result<BridgeHandle, IoError>> serve(std::string token, std::span<const std::uint16_t> ports,
                                                     OfferHandler on_offer) {
  const auto ex = co_await asio::this_coro::executor;
  IoError last = IoError::other("no port given");
  std::vector<tcp::acceptor> bound;
  for (std::uint16_t port : ports) {
    auto acceptors = bind_both(ex, port);
    if (!acceptors) {
      last = acceptors.error();
      continue;
    }
    bound = std::move(*acceptors);
    break;
  }
  if (bound.empty()) co_return last;

  boost::system::error_code ec;
  const auto local = bound.front().local_endpoint(ec);
  if (ec) co_return IoError::from_error_code(ec);
  BridgeState state{std::make_shared<const std::string>(std::move(token)), std::move(on_offer), local.port()};
  // One cap over both sides: they serve one bridge.
  auto loop = std::make_shared<AcceptLoop>();
  for (auto& acceptor : bound) asio::co_spawn(ex, accept_loop(std::move(acceptor), state, loop), asio::detached);
  co_return BridgeHandle{std::move(loop), local.port()};
}

}  // namespace kelp::bridge
