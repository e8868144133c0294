/*
 * Checks which addresses and adapters count as usable, which addresses a bind target takes from an
 * adapter, and how Linux link facts map to a medium. Nearly everything runs on adapters and facts
 * made up in the tests, so the results do not depend on the machine. The last test alone asks the
 * running system, and it relies on nothing more than the loopback adapter being there.
 */
#include "net/interfaces.hpp"

#include <gtest/gtest.h>
#include <linux/if_arp.h>

#include <algorithm>

#include "net/link_linux.hpp"

namespace kelp::net {
namespace {

using namespace std::chrono_literals;

IpAddress ip(const char* text) { return boost::asio::ip::make_address(text); }

Interface adapter(std::string name, std::vector<IpAddress> addrs, Medium medium = Medium::Ethernet, bool up = true) {
  Interface i;
  i.name = name;
  i.label = name;
  i.medium = medium;
  i.up = up;
  i.addrs = std::move(addrs);
  // A fixed nonzero index, so that a bind target that failed to copy it would show.
  i.index = 7;
  return i;
}

TEST(Addresses, UsableRules) {
  struct Case {
    const char* addr;
    bool usable;
  };
  const Case cases[] = {
      {"0.0.0.0", true},      {"10.0.0.5", true},     {"192.168.1.1", true}, {"127.0.0.1", false},
      {"127.255.0.9", false}, {"169.254.3.4", false}, {"169.253.0.1", true}, {"128.0.0.1", true},
      {"::1", false},         {"::", true},           {"::2", true},         {"fe80::1", false},
      {"febf::1", false},     {"fec0::1", true},      {"fd00::5", true},     {"2001:db8::1", true},
      {"3fff::1", true},      {"4000::1", true},      {"1fff::1", true},     {"::ffff:127.0.0.1", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_usable_address(ip(c.addr)), c.usable) << c.addr;
  }
}

TEST(Addresses, BindTargetTakesFirstUsableOfEachFamily) {
  // An adapter without a usable address still yields a target with its name and index; both
  // families are just left empty.
  const auto none = BindTarget::from_interface(adapter("eth0", {ip("169.254.1.2"), ip("fe80::1")}));
  EXPECT_EQ(none.name, "eth0");
  EXPECT_EQ(none.index, 7u);
  EXPECT_FALSE(none.ipv4);
  EXPECT_FALSE(none.ipv6);

  const auto both = BindTarget::from_interface(adapter(
      "eth1", {ip("fe80::1"), ip("127.0.0.1"), ip("fd00::1"), ip("10.1.1.1"), ip("2001:db8::1"), ip("10.2.2.2")}));
  EXPECT_EQ(both.ipv4, ip("10.1.1.1").to_v4());
  EXPECT_EQ(both.ipv6, ip("fd00::1").to_v6());
}

TEST(Interfaces, UsableFilterKeepsOrder) {
  // "lo" and "down" carry usable addresses, so only the medium and the up flag can drop them. The
  // other rejected ones are up and fail by their addresses alone.
  InterfaceList list = {
      adapter("lo", {ip("10.9.9.9")}, Medium::Loopback),  // loopback medium
      adapter("a", {ip("169.254.1.1"), ip("10.0.0.5")}),  // one usable address is enough
      adapter("down", {ip("10.0.0.6")}, Medium::Ethernet, false),
      adapter("local", {ip("127.0.0.1"), ip("::1")}),  // up, not Loopback, nothing usable
      adapter("linklocal", {ip("169.254.1.2"), ip("fe80::1")}),
      adapter("zero", {ip("0.0.0.0")}, Medium::Tunnel),
      adapter("v6", {ip("fd00::2")}, Medium::Wifi),
      adapter("empty", {}),
  };
  std::vector<std::string> names;
  for (const auto& i : usable_interfaces(list)) names.push_back(i.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "zero", "v6"}));
}

TEST(Medium, NamesAndLinkTable) {
  EXPECT_EQ(Medium(Medium::Ethernet).name(), "Ethernet");
  EXPECT_EQ(Medium(Medium::Wifi).name(), "Wifi");
  EXPECT_EQ(Medium(Medium::Cellular).name(), "Cellular");
  EXPECT_EQ(Medium(Medium::Tunnel).name(), "Tunnel");
  EXPECT_EQ(Medium(Medium::Loopback).name(), "Loopback");
  EXPECT_EQ(Medium(Medium::Other).name(), "Other");

  struct Case {
    // Filled by position: hardware type, link kind, driver, wireless flag.
    LinkFacts facts;
    Medium want;
  };
  // The hardware type alone does not settle the medium. ARPHRD_ETHER appears as Ethernet, Wifi,
  // Cellular and Tunnel, told apart by kind, driver or the wireless flag; ARPHRD_NONE with neither
  // kind nor driver falls to Other.
  const Case cases[] = {
      {{ARPHRD_LOOPBACK, "", "", false}, Medium::Loopback},
      {{ARPHRD_ETHER, "", "e1000e", false}, Medium::Ethernet},
      {{ARPHRD_ETHER, "veth", "veth", false}, Medium::Ethernet},
      {{ARPHRD_ETHER, "bridge", "bridge", false}, Medium::Ethernet},
      {{ARPHRD_ETHER, "vlan", "802.1Q VLAN Support", false}, Medium::Ethernet},
      {{ARPHRD_ETHER, "", "iwlwifi", true}, Medium::Wifi},
      {{ARPHRD_IEEE80211_RADIOTAP, "", "", false}, Medium::Wifi},
      {{ARPHRD_NONE, "wwan", "", false}, Medium::Cellular},
      {{ARPHRD_ETHER, "", "qmi_wwan", false}, Medium::Cellular},
      {{ARPHRD_NONE, "", "cdc_mbim", false}, Medium::Cellular},
      {{ARPHRD_PPP, "", "", false}, Medium::Tunnel},
      {{ARPHRD_NONE, "tun", "tun", false}, Medium::Tunnel},
      {{ARPHRD_ETHER, "tun", "tun", false}, Medium::Tunnel},  // tap
      {{ARPHRD_NONE, "wireguard", "", false}, Medium::Tunnel},
      {{ARPHRD_TUNNEL, "ipip", "", false}, Medium::Tunnel},
      {{ARPHRD_TUNNEL6, "ip6tnl", "", false}, Medium::Tunnel},
      {{ARPHRD_IPGRE, "gre", "", false}, Medium::Tunnel},
      {{ARPHRD_ETHER, "gretap", "", false}, Medium::Tunnel},
      {{ARPHRD_SIT, "sit", "", false}, Medium::Tunnel},
      {{ARPHRD_ETHER, "vxlan", "vxlan", false}, Medium::Tunnel},
      {{ARPHRD_NONE, "", "", false}, Medium::Other},
      {{ARPHRD_INFINIBAND, "", "", false}, Medium::Other},
      {{ARPHRD_CAN, "vcan", "", false}, Medium::Other},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(medium_for(c.facts), c.want)
        << c.facts.arphrd << " " << c.facts.kind << " " << c.facts.driver << " " << c.facts.wireless;
  }
}

TEST(Interfaces, ListsThisNamespacesLoopback) {
  auto list = list_interfaces();
  ASSERT_TRUE(list) << list.error().to_string();
  auto lo = std::find_if(list->begin(), list->end(), [](const Interface& i) { return i.name == "lo"; });
  // Must stop the test when "lo" is not found, because the lines below dereference the iterator.
  ASSERT_NE(lo, list->end());
  EXPECT_EQ(lo->medium, Medium::Loopback);
  EXPECT_EQ(lo->label, "lo");
  // The kernel numbers adapters from 1; 0 stands for no adapter.
  EXPECT_GT(lo->index, 0u);
  EXPECT_TRUE(lo->dns_servers.empty());
  auto usable = usable_interfaces();
  ASSERT_TRUE(usable);
  // The list may be empty where loopback is the only adapter, and the test then still passes.
  for (const auto& i : *usable) EXPECT_NE(i.name, "lo");
}

}  // namespace
}  // namespace kelp::net
