#pragma once
// The machine's network adapters as downloads see them: the listing, the kind
// of each adapter, which addresses and adapters are usable, and what a socket
// needs to leave through one adapter.
//
// Everything here is synchronous: list_interfaces() and usable_interfaces()
// block the calling thread for one rtnetlink dump. On Linux the dump describes
// the network namespace of the calling thread, so code that must see another
// namespace (the tests) calls them from a thread that entered it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "base/io_error.hpp"
#include "base/result.hpp"

namespace kelp::net {

using IpAddress = boost::asio::ip::address;
using Ipv4Address = boost::asio::ip::address_v4;
using Ipv6Address = boost::asio::ip::address_v6;

// The kind of an adapter. A class around the enumeration so that a value names
// itself (`medium.name()`); it converts to the enumeration for switch and ==.
class Medium {
 public:
  enum Value : std::uint8_t { Ethernet, Wifi, Cellular, Tunnel, Loopback, Other };

  constexpr Medium(Value v = Other) : value_(v) {}  // NOLINT: implicit by design
  constexpr operator Value() const { return value_; }

  // "Ethernet", "Wifi", "Cellular", "Tunnel", "Loopback" or "Other".
  std::string_view name() const;

 private:
  Value value_;
};

// One adapter as the operating system reports it. Address lists keep the
// system's order; IPv6 addresses carry no scope id.
struct Interface {
  std::string name;         // the kernel's interface name
  std::string label;        // the interface alias when set, else the name
  std::string description;  // the driver's name, or empty
  Medium medium = Medium::Other;
  bool up = false;             // administratively up and running
  bool has_gateway = false;    // a default or split-default route leads through it
  std::uint64_t link_bps = 0;  // 0 when unknown
  std::vector<IpAddress> addrs;
  std::vector<IpAddress> gateways;     // the gateway addresses of those routes
  std::vector<IpAddress> dns_servers;  // always empty on Linux: no per-link list
  std::uint32_t index = 0;

  friend bool operator==(const Interface&, const Interface&) = default;
};

// What a socket needs to leave through one adapter.
struct BindTarget {
  std::string name;
  std::uint32_t index = 0;
  std::optional<Ipv4Address> ipv4;
  std::optional<Ipv6Address> ipv6;

  // The first usable address of each family; global or not does not matter.
  static BindTarget from_interface(const Interface& iface);

  friend bool operator==(const BindTarget&, const BindTarget&) = default;
};

// On the loopback network: 127/8, ::1, or 127/8 mapped into IPv6.
bool is_loopback_address(const IpAddress& addr);
// Not loopback (127/8, ::1) and not link-local (169.254/16, fe80::/10).
bool is_usable_address(const IpAddress& addr);

// Up, not Loopback, and at least one usable address.
bool is_usable_interface(const Interface& iface);

using InterfaceList = std::vector<Interface>;
using ListResult = Result<InterfaceList, IoError>;

// Every adapter of the calling thread's network namespace, loopback and the
// ones that are down included, in ifindex order. A failed dump is the errno.
// Routes count from the tables that the policy rules reach; IPv6 addresses
// that are tentative, dadfailed or deprecated are left out.
ListResult list_interfaces();

// `list` reduced to the usable adapters, order kept.
InterfaceList usable_interfaces(InterfaceList list);
// list_interfaces() reduced the same way; its error passes unchanged.
ListResult usable_interfaces();

}  // namespace kelp::net
