#include "net/bound_socket.hpp"

#include "base/async/timeout.hpp"
#include "two_uplinks.hpp"

namespace kelp::net {
namespace {

using namespace std::chrono_literals;
using test::NamespaceThread;
using test::TwoUplinks;
namespace asio = boost::asio;

class BoundSockets : public TwoUplinks {
 protected:
  // up1's bind target as the listing gives it.
  BindTarget target_of(NamespaceThread& thread, const std::string& name) {
    auto usable = thread.call([] { return usable_interfaces(); });
    EXPECT_TRUE(usable);
    for (const auto& iface : *usable) {
      if (iface.name == name) return BindTarget::from_interface(iface);
    }
    ADD_FAILURE() << name << " is not usable";
    return {};
  }
};

TEST_F(BoundSockets, BoundSocketLeavesThroughItsAdapter) {
  NamespaceThread in_server(server);
  NamespaceThread in_client(client);
  auto acceptor = in_server.call(
      [&] { return std::make_unique<Tcp::acceptor>(in_server.executor(), Tcp::endpoint(Tcp::v4(), 0)); });
  const Tcp::endpoint remote(asio::ip::make_address(kServer), acceptor->local_endpoint().port());
  const BindTarget up1 = target_of(in_client, "up1");

  struct Case {
    std::optional<BindTarget> target;
    const char* seen_from;
  };
  // The default route prefers up0; the bound socket still leaves through up1.
  for (const auto& c : {Case{std::nullopt, "10.71.0.2"}, Case{up1, "10.72.0.2"}}) {
    auto connected = in_client.await(connect_with_timeout(c.target, 5s, remote));
    ASSERT_TRUE(connected) << connected.error().to_string();
    EXPECT_EQ(connected->local_endpoint().address(), asio::ip::make_address(c.seen_from));
    const auto peer = in_server.call([&] { return acceptor->accept().remote_endpoint(); });
    EXPECT_EQ(peer.address(), asio::ip::make_address(c.seen_from));
    in_client.call([&] { connected->close(); });
  }
  in_server.call([&] { acceptor.reset(); });
}

TEST_F(BoundSockets, RefusedTimedOutAndFamilyMismatch) {
  NamespaceThread in_client(client);
  const BindTarget up0 = target_of(in_client, "up0");
  const BindTarget up1 = target_of(in_client, "up1");

  // Nothing listens on the server's port 9: the server answers with a reset.
  auto refused = in_client.await(connect_with_timeout(up0, 5s, Tcp::endpoint(asio::ip::make_address(kServer), 9)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().os_code(), ECONNREFUSED);

  // The server drops SYNs to this address without a word.
  const Tcp::endpoint silent(asio::ip::make_address(kSilent), 80);
  for (const auto& target : {std::optional<BindTarget>{}, std::optional<BindTarget>{up1}}) {
    auto timed_out = in_client.await(connect_with_timeout(target, 300ms, silent));
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().to_string(), "connect timed out");
    EXPECT_EQ(timed_out.error().kind(), IoError::Kind::TimedOut);
  }

  // A cancelled attempt closes its socket too.
  auto cancelled = in_client.await(base::with_timeout(50ms, connect_with_timeout(up0, 10s, silent)));
  EXPECT_FALSE(cancelled);
  // No attempt is left waiting for an answer.
  const auto pending = test::run_command({"ss", "-H", "-t", "-n", "-N", client, "state", "syn-sent"});
  EXPECT_EQ(pending.status, 0);
  EXPECT_EQ(pending.output, "");

  // up1 has no IPv6 address; up0 reaches the server over IPv6.
  const Tcp::endpoint remote6(asio::ip::make_address(kServer6), 9);
  auto mismatch = in_client.await(connect_with_timeout(up1, 5s, remote6));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().to_string(), "interface has no address of the remote's family");
  auto refused6 = in_client.await(connect_with_timeout(up0, 5s, remote6));
  ASSERT_FALSE(refused6);
  EXPECT_EQ(refused6.error().os_code(), ECONNREFUSED);
}

}  // namespace
}  // namespace kelp::net
