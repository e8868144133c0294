// A server with an IPv4 and an IPv6 address whose IPv4 path is black-holed
// (the server's replies to the client's IPv4 addresses go nowhere, as behind a
// broken CGNAT or a firewall), reached over the system's routing: the client's
// IPv6 addresses are unique-local, routed like any others.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "engine/http/connect.hpp"
#include "net/bound_socket.hpp"
#include "support/http_server.hpp"
#include "two_uplinks.hpp"

namespace kelp::engine {
namespace {

using namespace std::chrono_literals;
using test::NamespaceThread;

TcpEndpoint at(const char* address, std::uint16_t port) {
  return TcpEndpoint(boost::asio::ip::make_address(address), port);
}

class DualStack : public test::TwoUplinks {};

TEST_F(DualStack, EveryConnectionReachesTheOtherFamilyWhenIpv4IsBlackHoled) {
  lab->ip(server, {"route", "add", "blackhole", "10.71.0.2/32"});
  lab->ip(server, {"route", "add", "blackhole", "10.72.0.2/32"});
  NamespaceThread in_server(server);
  NamespaceThread in_client(client);
  test::TestServer::Options where;
  where.address = kServer6;
  auto web = in_server.call(
      [&] { return std::make_unique<test::TestServer>([](const test::HttpRequest&, test::Reply&) {}, where); });
  // As a resolver orders them for a client without a global IPv6 address.
  const std::vector<TcpEndpoint> resolved = {at(kServer, web->port()), at(kServer6, web->port())};
  for (int i = 0; i < 3; ++i) {
    auto connected = in_client.await(connect_tcp(resolved, std::nullopt, 5s));
    ASSERT_TRUE(connected) << "connection " << i << ": " << connected.error().to_string();
    EXPECT_EQ(connected->remote.address().to_string(), kServer6);
  }
}

TEST_F(DualStack, TheKernelsRoutesSayWhichAddressesLeadAnywhere) {
  lab->ip(client, {"route", "add", "blackhole", "10.77.0.1"});
  lab->ip(client, {"-6", "route", "add", "unreachable", "2001:db8::/32"});
  NamespaceThread in_client(client);
  struct Case {
    const char* address;
    bool routed;
  };
  const Case cases[] = {
      {kServer, true},      {kServer6, true},       {kSilent, true},  // a route, though nothing answers
      {"10.77.0.1", false}, {"2001:db8::1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(in_client.call([&] { return net::kernel_routes_to(at(c.address, 80)); }), c.routed) << c.address;
  }
  lab->ip(client, {"-6", "route", "del", "default"});
  EXPECT_FALSE(in_client.call([&] { return net::kernel_routes_to(at(kServer6, 80)); }));
}

}  // namespace
}  // namespace kelp::engine
