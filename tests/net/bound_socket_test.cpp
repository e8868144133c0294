/*
 * Checks on loopback how remote addresses are ordered, how a TCP socket is prepared and tied to an
 * adapter, and how a connect ends. Socket options are read back from the kernel through get_int,
 * so the tests see what really took effect and not what was asked for. Tests that only create a
 * socket never connect it, and their remote serves to choose the address family. Connecting tests
 * hand their coroutine to run, which drives the test's own io_context on the calling thread until
 * the result is there.
 */
#include "net/bound_socket.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace kelp::net {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

Tcp::endpoint ep(const char* addr, unsigned short port) { return {asio::ip::make_address(addr), port}; }

// Runs the task to its end on this thread.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  // Filled from inside the coroutine; the optional spares T a default constructor.
  std::optional<T> out;
  // Named so that the closure, which the coroutine refers to, outlives run().
  auto body = [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); };
  asio::co_spawn(io, body, asio::detached);
  io.run();
  // A context that ran out of work stays stopped, and a further io.run() would return at once with
  // `out` still empty. Tests call run several times on one context, so it is made ready again
  // here.
  io.restart();
  return std::move(*out);
}

int get_int(int fd, int level, int name) {
  // Starts at a value that no caller expects, so a failed getsockopt cannot pass for an option
  // that is 0. The check below is an EXPECT because ASSERT cannot be used in a function that
  // returns a value.
  int value = -1;
  socklen_t len = sizeof value;
  EXPECT_EQ(::getsockopt(fd, level, name, &value, &len), 0);
  return value;
}

TEST(InterleaveAddresses, AlternatesFamilies) {
  const auto v4a = ep("10.0.0.1", 80), v4b = ep("10.0.0.2", 80), v4c = ep("10.0.0.3", 80);
  const auto v6a = ep("2001:db8::1", 80), v6b = ep("2001:db8::2", 80);
  using L = std::vector<Tcp::endpoint>;
  EXPECT_EQ(interleave_addresses({}), L{});
  // The family of the first address leads, and each family keeps its own order: v4a, then the
  // first IPv6 address, then v4b. Once one family runs out, the rest of the other follows
  // unchanged, as v4b and v4c do in the next case.
  EXPECT_EQ(interleave_addresses({v4a, v4b, v6a}), (L{v4a, v6a, v4b}));
  EXPECT_EQ(interleave_addresses({v6a, v6b, v4a, v4b, v4c}), (L{v6a, v4a, v6b, v4b, v4c}));
  EXPECT_EQ(interleave_addresses({v4a, v4b, v4c}), (L{v4a, v4b, v4c}));
  EXPECT_EQ(interleave_addresses({v4a, v6a, v6b}), (L{v4a, v6a, v6b}));
}

TEST(BoundSocket, UnboundSocketHasOptionsAndNoBinding) {
  asio::io_context io;
  auto made = bound_socket(io.get_executor(), std::nullopt, ep("127.0.0.1", 9));
  ASSERT_TRUE(made) << made.error().to_string();
  const int fd = made->native_handle();
  EXPECT_EQ(get_int(fd, IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(get_int(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(get_int(fd, IPPROTO_TCP, TCP_KEEPIDLE), 30);
  EXPECT_EQ(get_int(fd, IPPROTO_TCP, TCP_KEEPINTVL), 10);
  EXPECT_EQ(get_int(fd, SOL_SOCKET, SO_BINDTOIFINDEX), 0);
  // Descriptor flags and file status flags are separate sets, hence the two fcntl calls.
  // Close-on-exec keeps the socket out of programs the process starts.
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
  // Port 0 with the unspecified address shows that no bind took place; the kernel picks both at
  // connect.
  EXPECT_EQ(made->local_endpoint().port(), 0);
  EXPECT_TRUE(made->local_endpoint().address().is_unspecified());

  auto v6 = bound_socket(io.get_executor(), std::nullopt, ep("::1", 9));
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->local_endpoint().protocol(), Tcp::v6());
}

// A receive buffer asked for is set before the socket connects (the kernel
// reports twice the size: its bookkeeping); none leaves the system's.
TEST(BoundSocket, ReceiveBufferIsSetOnlyWhenAsked) {
  asio::io_context io;
  auto plain = bound_socket(io.get_executor(), std::nullopt, ep("127.0.0.1", 9));
  auto sized = bound_socket(io.get_executor(), std::nullopt, ep("127.0.0.1", 9), 100'000);
  ASSERT_TRUE(plain && sized);
  // The exact figure needs a system limit (net.core.rmem_max) of at least 100,000 bytes, since the
  // kernel cuts larger requests down to it before doubling.
  EXPECT_EQ(get_int(sized->native_handle(), SOL_SOCKET, SO_RCVBUF), 200'000);
  EXPECT_NE(get_int(plain->native_handle(), SOL_SOCKET, SO_RCVBUF), 200'000);
}

TEST(BoundSocket, TargetWithoutTheRemotesFamilyFails) {
  asio::io_context io;
  const BindTarget v4_only{.name = "lo", .index = 1, .ipv4 = asio::ip::make_address_v4("127.0.0.1"), .ipv6 = {}};
  const BindTarget v6_only{.name = "lo", .index = 1, .ipv4 = {}, .ipv6 = asio::ip::make_address_v6("::1")};
  // Each target is paired with a remote of the family it lacks, so both directions of the mismatch
  // are covered.
  for (const auto& [target, remote] : {std::pair{v4_only, ep("::1", 80)}, std::pair{v6_only, ep("127.0.0.1", 80)}}) {
    auto made = bound_socket(io.get_executor(), target, remote);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(), "interface has no address of the remote's family");
    EXPECT_EQ(made.error().to_string(), "interface has no address of the remote's family");
    EXPECT_EQ(made.error().kind(), IoError::Kind::Other);

    // The same refusal must come through the connecting path unchanged, and not as a timeout or a
    // system error.
    auto connected = run(io, connect_with_timeout(target, 1s, remote));
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error().message(), "interface has no address of the remote's family");
  }
}

TEST(BoundSocket, TargetBindsDeviceAndAddress) {
  asio::io_context io;
  const BindTarget lo{.name = "lo", .index = 1, .ipv4 = asio::ip::make_address_v4("127.0.0.1"), .ipv6 = {}};
  auto made = bound_socket(io.get_executor(), lo, ep("127.0.0.1", 9));
  ASSERT_TRUE(made) << made.error().to_string();
  // Index 1 is the loopback adapter in a Linux network namespace, which is why the targets here
  // can name it without a lookup.
  EXPECT_EQ(get_int(made->native_handle(), SOL_SOCKET, SO_BINDTOIFINDEX), 1);
  EXPECT_EQ(made->local_endpoint().address(), asio::ip::make_address("127.0.0.1"));

  // set_unicast_if on its own ties an unbound socket to the adapter.
  auto plain = bound_socket(io.get_executor(), std::nullopt, ep("127.0.0.1", 9));
  ASSERT_TRUE(plain);
  ASSERT_TRUE(set_unicast_if(*plain, 1, true));
  EXPECT_EQ(get_int(plain->native_handle(), SOL_SOCKET, SO_BINDTOIFINDEX), 1);
}

TEST(ConnectWithTimeout, ConnectsAndIsRefused) {
  asio::io_context io;
  // Port 0 lets the kernel choose a free port, so parallel test runs do not collide; the real one
  // is read back below.
  Tcp::acceptor listener(io, ep("127.0.0.1", 0));
  const auto open = listener.local_endpoint();
  const BindTarget lo{.name = "lo", .index = 1, .ipv4 = asio::ip::make_address_v4("127.0.0.1"), .ipv6 = {}};

  for (const auto& target : {std::optional<BindTarget>{}, std::optional<BindTarget>{lo}}) {
    // Nobody calls accept: the kernel completes the handshake for a listening socket by itself, so
    // the connect succeeds all the same.
    auto connected = run(io, connect_with_timeout(target, 5s, open));
    ASSERT_TRUE(connected) << connected.error().to_string();
    EXPECT_EQ(connected->remote_endpoint(), open);
    EXPECT_EQ(get_int(connected->native_handle(), IPPROTO_TCP, TCP_NODELAY), 1);
  }

  listener.close();  // nothing listens on the port now
  auto refused = run(io, connect_with_timeout(std::nullopt, 5s, open));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().os_code(), ECONNREFUSED);
  EXPECT_EQ(refused.error().kind(), IoError::Kind::Os);
  EXPECT_EQ(refused.error().to_string(), "Connection refused (os error 111)");
}

}  // namespace
}  // namespace kelp::net
