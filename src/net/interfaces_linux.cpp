// The adapter list from rtnetlink dumps (links, addresses, routes) through
// libnl-route-3, plus the ethtool and wireless-extensions ioctls for what
// rtnetlink does not say. Every socket is opened by the calling thread and so
// describes that thread's network namespace; sysfs would show the namespace
// /sys was mounted in instead.

// <net/if.h> before any <linux/...> header: the kernel headers then leave
// out what glibc already defines.
#include <net/if.h>
// clang-format off
#include <linux/ethtool.h>
#include <linux/fib_rules.h>
#include <linux/if_arp.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>
#include <linux/wireless.h>
// clang-format on
#include <netlink/addr.h>
#include <netlink/cache.h>
#include <netlink/errno.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/nexthop.h>
#include <netlink/route/route.h>
#include <netlink/route/rule.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "base/files.hpp"
#include "base/text/utf8.hpp"
#include "net/interfaces.hpp"
#include "net/link_linux.hpp"

namespace kelp::net {

namespace {

using namespace std::string_view_literals;

constexpr std::array kTunnelKinds = {
    "tun"sv,       "wireguard"sv, "ipip"sv,  "ip6tnl"sv, "gre"sv, "gretap"sv, "ip6gre"sv, "ip6gretap"sv, "erspan"sv,
    "ip6erspan"sv, "sit"sv,       "vxlan"sv, "geneve"sv, "vti"sv, "vti6"sv,   "xfrm"sv,   "ppp"sv,
};
constexpr std::array kWwanKinds = {"wwan"sv, "rmnet"sv};
// Mobile broadband drivers whose links carry no wwan link kind.
constexpr std::array kWwanDrivers = {"qmi_wwan"sv, "cdc_mbim"sv, "mhi_net"sv, "ipa"sv, "sierra_net"sv};

template <std::size_t N>
bool one_of(std::string_view s, const std::array<std::string_view, N>& set) {
  return !s.empty() && std::find(set.begin(), set.end(), s) != set.end();
}

}  // namespace

Medium medium_for(const LinkFacts& f) {
  if (f.arphrd == ARPHRD_LOOPBACK) return Medium::Loopback;
  // Before the tunnel types: raw-IP modems have no link-layer header either.
  if (one_of(f.kind, kWwanKinds) || one_of(f.driver, kWwanDrivers)) return Medium::Cellular;
  if (f.wireless || f.arphrd == ARPHRD_IEEE80211 || f.arphrd == ARPHRD_IEEE80211_PRISM ||
      f.arphrd == ARPHRD_IEEE80211_RADIOTAP) {
    return Medium::Wifi;
  }
  // tap devices and gretap/vxlan are Ethernet-framed but still tunnels.
  if (one_of(f.kind, kTunnelKinds)) return Medium::Tunnel;
  switch (f.arphrd) {
    case ARPHRD_PPP:
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case ARPHRD_IP6GRE:
      return Medium::Tunnel;
    case ARPHRD_ETHER:
      return Medium::Ethernet;
    default:
      return Medium::Other;
  }
}

namespace {

// libnl reports its own codes; callers get the errno they stand for.
int nl_error_to_errno(int nle) {
  switch (nle < 0 ? -nle : nle) {
    case NLE_INTR:
      return EINTR;
    case NLE_BAD_SOCK:
      return EBADF;
    case NLE_AGAIN:
      return EAGAIN;
    case NLE_NOMEM:
      return ENOMEM;
    case NLE_INVAL:
      return EINVAL;
    case NLE_RANGE:
      return ERANGE;
    case NLE_MSGSIZE:
      return EMSGSIZE;
    case NLE_OPNOTSUPP:
      return EOPNOTSUPP;
    case NLE_AF_NOSUPPORT:
      return EAFNOSUPPORT;
    case NLE_NOACCESS:
      return EACCES;
    case NLE_PERM:
      return EPERM;
    case NLE_NODEV:
      return ENODEV;
    case NLE_BUSY:
      return EBUSY;
    case NLE_DUMP_INTR:
      return EINTR;
    default:
      return EIO;
  }
}

struct SockFree {
  void operator()(nl_sock* s) const { nl_socket_free(s); }
};
struct CacheFree {
  void operator()(nl_cache* c) const { nl_cache_free(c); }
};
using NlSock = std::unique_ptr<nl_sock, SockFree>;
using NlCache = std::unique_ptr<nl_cache, CacheFree>;

std::optional<IpAddress> to_ip(nl_addr* a) {
  if (a == nullptr) return std::nullopt;
  const auto* bytes = static_cast<const unsigned char*>(nl_addr_get_binary_addr(a));
  const unsigned len = nl_addr_get_len(a);
  if (nl_addr_get_family(a) == AF_INET && len == 4) {
    Ipv4Address::bytes_type b;
    std::memcpy(b.data(), bytes, 4);
    return IpAddress(Ipv4Address(b));
  }
  if (nl_addr_get_family(a) == AF_INET6 && len == 16) {
    Ipv6Address::bytes_type b;
    std::memcpy(b.data(), bytes, 16);
    return IpAddress(Ipv6Address(b));
  }
  return std::nullopt;
}

template <class Object, class F>
void for_each(nl_cache* cache, F f) {
  for (nl_object* o = nl_cache_get_first(cache); o != nullptr; o = nl_cache_get_next(o)) {
    f(reinterpret_cast<Object*>(o));
  }
}

// The ethtool and wireless answers for one link; absent ones stay empty.
struct Probe {
  std::string driver;
  std::uint64_t link_bps = 0;
  bool wireless = false;
};

Probe probe_link(int fd, const char* name) {
  Probe out;
  if (fd < 0 || std::strlen(name) >= IFNAMSIZ) return out;

  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);

  ethtool_drvinfo info{};
  info.cmd = ETHTOOL_GDRVINFO;
  ifr.ifr_data = reinterpret_cast<char*>(&info);
  if (ioctl(fd, SIOCETHTOOL, &ifr) == 0) {
    out.driver.assign(info.driver, strnlen(info.driver, sizeof info.driver));
  }

  // ETHTOOL_GLINKSETTINGS asks first for the size of its mode masks, which
  // follow the record in the same buffer.
  alignas(ethtool_link_settings) unsigned char buf[sizeof(ethtool_link_settings) + 3 * SCHAR_MAX * 4] = {};
  auto* ls = reinterpret_cast<ethtool_link_settings*>(buf);
  ls->cmd = ETHTOOL_GLINKSETTINGS;
  ifr.ifr_data = reinterpret_cast<char*>(buf);
  if (ioctl(fd, SIOCETHTOOL, &ifr) == 0 && ls->link_mode_masks_nwords < 0) {
    ls->link_mode_masks_nwords = static_cast<std::int8_t>(-ls->link_mode_masks_nwords);
    ls->cmd = ETHTOOL_GLINKSETTINGS;
    if (ioctl(fd, SIOCETHTOOL, &ifr) == 0 && ls->speed != 0 && ls->speed != static_cast<std::uint32_t>(SPEED_UNKNOWN)) {
      out.link_bps = std::uint64_t{ls->speed} * 1'000'000;
    }
  }

  iwreq wrq{};
  std::strncpy(wrq.ifr_ifrn.ifrn_name, name, IFNAMSIZ - 1);
  out.wireless = ioctl(fd, SIOCGIWNAME, &wrq) == 0;
  return out;
}

ListResult list_once(int& nle) {
  NlSock sock(nl_socket_alloc());
  if (!sock) return IoError::from_errno(ENOMEM);
  if (int err = nl_connect(sock.get(), NETLINK_ROUTE); err < 0) {
    nle = err;
    return IoError::from_errno(nl_error_to_errno(err));
  }
  nl_cache* raw = nullptr;
  if (int err = rtnl_link_alloc_cache(sock.get(), AF_UNSPEC, &raw); err < 0) {
    nle = err;
    return IoError::from_errno(nl_error_to_errno(err));
  }
  NlCache links(raw);
  if (int err = rtnl_addr_alloc_cache(sock.get(), &raw); err < 0) {
    nle = err;
    return IoError::from_errno(nl_error_to_errno(err));
  }
  NlCache addrs(raw);
  if (int err = rtnl_route_alloc_cache(sock.get(), AF_UNSPEC, 0, &raw); err < 0) {
    nle = err;
    return IoError::from_errno(nl_error_to_errno(err));
  }
  NlCache routes(raw);
  // A kernel without policy routing has no rules to follow; every table then
  // counts.
  raw = nullptr;
  if (int err = rtnl_rule_alloc_cache(sock.get(), AF_UNSPEC, &raw); err == -NLE_DUMP_INTR) {
    nle = err;
    return IoError::from_errno(nl_error_to_errno(err));
  }
  NlCache rules(raw);

  // The ioctls answer for links of the socket's namespace, this thread's.
  base::UniqueFd ioctl_fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));

  InterfaceList list;
  std::map<int, std::size_t> by_index;
  for_each<rtnl_link>(links.get(), [&](rtnl_link* link) {
    Interface iface;
    const char* name = rtnl_link_get_name(link);
    iface.name = base::decode_utf8_lossy(name ? name : "");
    const char* alias = rtnl_link_get_ifalias(link);
    iface.label = alias && *alias ? base::decode_utf8_lossy(alias) : iface.name;
    const unsigned flags = rtnl_link_get_flags(link);
    iface.up = (flags & IFF_UP) && (flags & IFF_RUNNING);
    iface.index = static_cast<std::uint32_t>(rtnl_link_get_ifindex(link));
    const Probe probe = probe_link(ioctl_fd.get(), name ? name : "");
    iface.description = base::decode_utf8_lossy(probe.driver);
    iface.link_bps = probe.link_bps;
    const char* kind = rtnl_link_get_type(link);
    iface.medium = medium_for(LinkFacts{.arphrd = rtnl_link_get_arptype(link),
                                        .kind = kind ? kind : "",
                                        .driver = probe.driver,
                                        .wireless = probe.wireless});
    by_index.emplace(rtnl_link_get_ifindex(link), list.size());
    list.push_back(std::move(iface));
  });

  for_each<rtnl_addr>(addrs.get(), [&](rtnl_addr* addr) {
    auto it = by_index.find(rtnl_addr_get_ifindex(addr));
    if (it == by_index.end()) return;
    // An IPv6 address still being checked for duplicates, found to be one, or
    // past its preferred lifetime must not become a route's bind address: the
    // first two cannot be bound at all, the last serves old connections only.
    // It is listed once the kernel clears the flag, which the adapter watch
    // sees as a change.
    constexpr unsigned kUnbindable = IFA_F_TENTATIVE | IFA_F_DADFAILED | IFA_F_DEPRECATED;
    if (rtnl_addr_get_family(addr) == AF_INET6 && (rtnl_addr_get_flags(addr) & kUnbindable) != 0) return;
    if (auto ip = to_ip(rtnl_addr_get_local(addr))) list[it->second].addrs.push_back(*ip);
  });

  // The tables a lookup can reach, per family: those the policy rules point
  // to (wg-quick puts its default route in a table of its own).
  std::set<std::pair<int, std::uint32_t>> reached;
  if (rules) {
    for_each<rtnl_rule>(rules.get(), [&](rtnl_rule* rule) {
      if (rtnl_rule_get_action(rule) == FR_ACT_TO_TBL && rtnl_rule_get_table(rule) != 0) {
        reached.emplace(rtnl_rule_get_family(rule), rtnl_rule_get_table(rule));
      }
    });
  }

  // An adapter that a default route of a reached table leads through, or one
  // half of a split default (OpenVPN's 0.0.0.0/1 and 128.0.0.0/1), is a way
  // out with or without a gateway address: VPN and PPP links have none. The
  // gateway addresses, where there are any, come from those routes; a
  // multipath route contributes each of its next hops.
  for_each<rtnl_route>(routes.get(), [&](rtnl_route* route) {
    const std::uint32_t table = rtnl_route_get_table(route);
    if (rtnl_route_get_type(route) != RTN_UNICAST || table == RT_TABLE_LOCAL) return;
    if (rules && !reached.contains({rtnl_route_get_family(route), table})) return;
    nl_addr* dst = rtnl_route_get_dst(route);
    if (dst != nullptr && nl_addr_get_prefixlen(dst) > 1) return;
    for (int i = 0, n = rtnl_route_get_nnexthops(route); i < n; ++i) {
      rtnl_nexthop* hop = rtnl_route_nexthop_n(route, i);
      auto it = by_index.find(rtnl_route_nh_get_ifindex(hop));
      if (it == by_index.end()) continue;
      list[it->second].has_gateway = true;
      auto gw = to_ip(rtnl_route_nh_get_gateway(hop));
      if (!gw) continue;
      auto& gateways = list[it->second].gateways;
      if (std::find(gateways.begin(), gateways.end(), *gw) == gateways.end()) gateways.push_back(*gw);
    }
  });

  return list;
}

}  // namespace

ListResult list_interfaces() {
  // A dump that raced with a change is marked interrupted; a fresh one is
  // consistent again. Bounded so that a storm of changes cannot keep us here.
  constexpr int kAttempts = 4;
  ListResult result = IoError::from_errno(EINTR);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    int nle = 0;
    result = list_once(nle);
    if (result || (nle != -NLE_DUMP_INTR && nle != NLE_DUMP_INTR)) break;
  }
  return result;
}

}  // namespace kelp::net
