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
  i.index = 7;
  return i;
}

TEST(Addresses, UsableAndGlobalRules) {
  struct Case {
    const char* addr;
    bool usable;
    bool global;
  };
  const Case cases[] = {
      {"0.0.0.0", true, false},      {"10.0.0.5", true, false},
      {"192.168.1.1", true, false},  {"127.0.0.1", false, false},
      {"127.255.0.9", false, false}, {"169.254.3.4", false, false},
      {"169.253.0.1", true, false},  {"128.0.0.1", true, false},
      {"::1", false, false},         {"::", true, false},
      {"::2", true, false},          {"fe80::1", false, false},
      {"febf::1", false, false},     {"fec0::1", true, false},
      {"fd00::5", true, false},      {"2001:db8::1", true, true},
      {"3fff::1", true, true},       {"4000::1", true, false},
      {"1fff::1", true, false},      {"::ffff:127.0.0.1", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_usable_address(ip(c.addr)), c.usable) << c.addr;
    EXPECT_EQ(is_global_ipv6(ip(c.addr)), c.global) << c.addr;
  }
}

TEST(Addresses, BindTargetTakesFirstUsableOfEachFamily) {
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

TEST(Interfaces, GlobalIpv6JudgesOnlyFirstUsableIpv6) {
  EXPECT_FALSE(any_global_ipv6({adapter("a", {ip("fe80::1"), ip("fd00::1"), ip("2001:db8::1")})}));
  EXPECT_TRUE(any_global_ipv6({adapter("a", {ip("fe80::1"), ip("10.0.0.1"), ip("2001:db8::1")})}));
  EXPECT_TRUE(any_global_ipv6({adapter("a", {ip("fd00::1"), ip("2001:db8::1")}), adapter("b", {ip("2a00::1")})}));
  EXPECT_FALSE(any_global_ipv6({}));
}

TEST(Interfaces, GlobalIpv6CacheRescansAfterFiveSeconds) {
  using Clock = GlobalIpv6Cache::Clock;
  int scans = 0;
  ListResult next = InterfaceList{adapter("a", {ip("2001:db8::1")})};
  GlobalIpv6Cache cache([&]() -> ListResult {
    ++scans;
    return next;
  });
  const auto t0 = Clock::time_point{} + 1000s;
  EXPECT_TRUE(cache.get(t0));
  EXPECT_EQ(scans, 1);

  next = IoError::from_errno(ENOBUFS);
  EXPECT_TRUE(cache.get(t0 + 4900ms));  // cached
  EXPECT_EQ(scans, 1);
  EXPECT_FALSE(cache.get(t0 + 5000ms));  // rescan; the failure answers false
  EXPECT_EQ(scans, 2);

  next = InterfaceList{adapter("a", {ip("2001:db8::1")})};
  EXPECT_FALSE(cache.get(t0 + 9900ms));  // the failure's answer is cached too
  EXPECT_EQ(scans, 2);
  EXPECT_TRUE(cache.get(t0 + 10000ms));
  EXPECT_EQ(scans, 3);
}

TEST(Medium, NamesAndLinkTable) {
  EXPECT_EQ(Medium(Medium::Ethernet).name(), "Ethernet");
  EXPECT_EQ(Medium(Medium::Wifi).name(), "Wifi");
  EXPECT_EQ(Medium(Medium::Cellular).name(), "Cellular");
  EXPECT_EQ(Medium(Medium::Tunnel).name(), "Tunnel");
  EXPECT_EQ(Medium(Medium::Loopback).name(), "Loopback");
  EXPECT_EQ(Medium(Medium::Other).name(), "Other");

  struct Case {
    LinkFacts facts;
    Medium want;
  };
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
  ASSERT_NE(lo, list->end());
  EXPECT_EQ(lo->medium, Medium::Loopback);
  EXPECT_EQ(lo->label, "lo");
  EXPECT_GT(lo->index, 0u);
  EXPECT_TRUE(lo->dns_servers.empty());
  auto usable = usable_interfaces();
  ASSERT_TRUE(usable);
  for (const auto& i : *usable) EXPECT_NE(i.name, "lo");
}

}  // namespace
}  // namespace kelp::net
