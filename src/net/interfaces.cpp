/*
 * Decides which addresses and adapters traffic can leave through. The address test feeds the
 * adapter test, which in turn filters the list. BindTarget::from_interface applies the same
 * address test, so an adapter that passed the filter yields at least one address to bind.
 */
#include "net/interfaces.hpp"

#include <algorithm>

namespace kelp::net {

std::string_view Medium::name() const {
  switch (value_) {
    case Ethernet:
      return "Ethernet";
    case Wifi:
      return "Wifi";
    case Cellular:
      return "Cellular";
    case Tunnel:
      return "Tunnel";
    case Loopback:
      return "Loopback";
    case Other:
      break;
  }
  return "Other";
}

bool is_loopback_address(const IpAddress& addr) {
  if (addr.is_v4()) return addr.to_v4().is_loopback();
  const auto v6 = addr.to_v6();
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).is_loopback();
  return v6.is_loopback();
}

// An adapter's own addresses: a mapped address counts as IPv6 here.
bool is_usable_address(const IpAddress& addr) {
  if (addr.is_v4()) {
    const auto b = addr.to_v4().to_bytes();
    return b[0] != 127 && !(b[0] == 169 && b[1] == 254);
  }
  const auto b = addr.to_v6().to_bytes();
  // A /10 prefix covers the first byte and the top two bits of the second: fe80 to febf match,
  // fec0 does not.
  const bool link_local = b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
  return !addr.to_v6().is_loopback() && !link_local;
}

bool is_usable_interface(const Interface& iface) {
  return iface.up && iface.medium != Medium::Loopback &&
         std::any_of(iface.addrs.begin(), iface.addrs.end(), is_usable_address);
}

BindTarget BindTarget::from_interface(const Interface& iface) {
  BindTarget target{.name = iface.name, .index = iface.index, .ipv4 = {}, .ipv6 = {}};
  for (const auto& addr : iface.addrs) {
    if (!is_usable_address(addr)) continue;
    // The first address of a family wins; later ones never replace it.
    if (addr.is_v4() && !target.ipv4) target.ipv4 = addr.to_v4();
    if (addr.is_v6() && !target.ipv6) target.ipv6 = addr.to_v6();
  }
  return target;
}

InterfaceList usable_interfaces(InterfaceList list) {
  std::erase_if(list, [](const Interface& i) { return !is_usable_interface(i); });
  return list;
}

ListResult usable_interfaces() {
  auto list = list_interfaces();
  if (!list) return list.error();
  return usable_interfaces(std::move(*list));
}

}  // namespace kelp::net
