/*
 * Compares what the interface enumeration returns with the state the kernel was put into. Each
 * test first shapes links and addresses through the lab, then runs list_interfaces() or
 * usable_interfaces() on a NamespaceThread, because a network namespace belongs to a thread and
 * the test's own thread would see different adapters. The full list keeps loopback and downed
 * links, while the usable one drops them. BindTarget is then built from usable entries to check
 * which address of each family a socket would bind.
 */
#include "net/interfaces.hpp"

#include <net/if.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "two_uplinks.hpp"

namespace kelp::net {
namespace {

using test::NamespaceThread;
using test::TwoUplinks;

IpAddress ip(const char* text) { return boost::asio::ip::make_address(text); }

// Keeps the input order, so comparisons with the result also check the order of the addresses, but
// say nothing about those the predicate rejects.
std::vector<IpAddress> usable_only(const std::vector<IpAddress>& addrs) {
  std::vector<IpAddress> out;
  std::copy_if(addrs.begin(), addrs.end(), std::back_inserter(out), is_usable_address);
  return out;
}

class Interfaces : public TwoUplinks {};

TEST_F(Interfaces, UsableInterfacesListBothUplinks) {
  // Names and aliases are bytes to the kernel; invalid UTF-8 is replaced.
  lab->ip(client, {"link", "set", "up1", "alias", "Uplink \xff One"});
  NamespaceThread in_client(client);
  const auto usable = in_client.call([] { return usable_interfaces(); });
  ASSERT_TRUE(usable) << usable.error().to_string();
  // Fatal, since both entries are indexed below.
  ASSERT_EQ(usable->size(), 2u);

  const Interface& up0 = (*usable)[0];
  EXPECT_EQ(up0.name, "up0");
  EXPECT_EQ(up0.label, "up0");
  EXPECT_EQ(up0.description, "veth");
  EXPECT_EQ(up0.medium, Medium::Ethernet);
  EXPECT_TRUE(up0.up);
  EXPECT_EQ(up0.link_bps, 10'000'000'000u);  // veth reports 10 Gb/s
  EXPECT_EQ(usable_only(up0.addrs), (std::vector{ip("10.71.0.2"), ip("fd00:71::2")}));
  EXPECT_TRUE(up0.has_gateway);
  EXPECT_EQ(up0.gateways, (std::vector{ip("10.71.0.1"), ip("fd00:71::1")}));
  EXPECT_TRUE(up0.dns_servers.empty());
  // Interface indexes are per namespace, so the expected value is looked up on the client's thread
  // too.
  EXPECT_EQ(up0.index, in_client.call([] { return if_nametoindex("up0"); }));

  const Interface& up1 = (*usable)[1];
  EXPECT_EQ(up1.name, "up1");
  // The single invalid byte ff becomes U+FFFD, which is ef bf bd in UTF-8; the text around it is
  // kept.
  EXPECT_EQ(up1.label, "Uplink \xef\xbf\xbd One");
  EXPECT_EQ(usable_only(up1.addrs), std::vector{ip("10.72.0.2")});
  EXPECT_EQ(up1.gateways, std::vector{ip("10.72.0.1")});
  const auto target = BindTarget::from_interface(up1);
  EXPECT_EQ(target.ipv4, ip("10.72.0.2").to_v4());
  EXPECT_FALSE(target.ipv6);

  // Only the client's adapters: the loopback is listed but not usable.
  const auto all = in_client.call([] { return list_interfaces(); });
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].name, "lo");
  EXPECT_EQ((*all)[0].medium, Medium::Loopback);
}

TEST_F(Interfaces, LinkDownKeepsItsAddressButIsNotUsable) {
  lab->ip(client, {"link", "set", "up0", "down"});
  NamespaceThread in_client(client);
  const auto all = in_client.call([] { return list_interfaces(); });
  ASSERT_TRUE(all);
  auto up0 = std::find_if(all->begin(), all->end(), [](const Interface& i) { return i.name == "up0"; });
  ASSERT_NE(up0, all->end());
  EXPECT_FALSE(up0->up);
  EXPECT_NE(std::find(up0->addrs.begin(), up0->addrs.end(), ip("10.71.0.2")), up0->addrs.end());

  const auto usable = in_client.call([] { return usable_interfaces(); });
  ASSERT_TRUE(usable);
  ASSERT_EQ(usable->size(), 1u);
  EXPECT_EQ((*usable)[0].name, "up1");
}

TEST_F(Interfaces, Ipv6AddressesThatCannotBeBoundAreLeftOut) {
  // Tentative: duplicate address detection that waits ten minutes for an answer.
  lab->sysctl(client, "net.ipv6.neigh.up0.retrans_time_ms", "600000");
  // Detection starts with the add, so the timer has to be raised before it.
  lab->ip(client, {"-6", "addr", "add", "fd00:71::7/64", "dev", "up0"});
  // Deprecated: past its preferred lifetime.
  lab->ip(client, {"-6", "addr", "add", "fd00:71::9/64", "dev", "up0", "nodad", "preferred_lft", "0"});
  // Dadfailed: the server already holds the address on that link.
  lab->add_address(server, "s1", "fd00:72::1/64");
  // Added without "nodad", since detection must run to find the duplicate.
  lab->ip(client, {"-6", "addr", "add", "fd00:72::1/64", "dev", "up1"});
  // Searches the output for the whole device, so it tells that some address there has the flag,
  // not which one.
  const auto flags_shown = [&](const char* dev, const char* flag) {
    return test::run_command({"ip", "-n", client, "-6", "addr", "show", "dev", dev}).output.find(flag) !=
           std::string::npos;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Detection fails asynchronously in the kernel, hence the polling.
  while (!flags_shown("up1", "dadfailed")) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "duplicate address detection never failed";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Confirms the setup took hold; otherwise the lists below would prove nothing about these
  // states.
  ASSERT_TRUE(flags_shown("up0", "tentative"));
  ASSERT_TRUE(flags_shown("up0", "deprecated"));

  NamespaceThread in_client(client);
  const auto usable = in_client.call([] { return usable_interfaces(); });
  ASSERT_TRUE(usable) << usable.error().to_string();
  ASSERT_EQ(usable->size(), 2u);
  // The filter sees bare addresses without their flags, so fd00:71::7 and fd00:71::9 must already
  // be missing from the enumeration.
  EXPECT_EQ(usable_only((*usable)[0].addrs), (std::vector{ip("10.71.0.2"), ip("fd00:71::2")}));
  EXPECT_EQ(BindTarget::from_interface((*usable)[0]).ipv6, ip("fd00:71::2").to_v6());
  EXPECT_EQ(usable_only((*usable)[1].addrs), std::vector{ip("10.72.0.2")});
  EXPECT_FALSE(BindTarget::from_interface((*usable)[1]).ipv6);
}

}  // namespace
}  // namespace kelp::net
