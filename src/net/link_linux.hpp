#pragma once
// How a Linux link maps onto a Medium, kept apart from the netlink dump so that
// the table can be checked without real links of every kind.

#include <string_view>

#include "net/interfaces.hpp"

namespace kelp::net {

// The facts about a link that decide its Medium.
struct LinkFacts {
  unsigned arphrd = 0;      // the link's hardware type (ARPHRD_*)
  std::string_view kind;    // the rtnetlink link kind ("veth", "wireguard", ...), or empty
  std::string_view driver;  // the ethtool driver name, or empty
  bool wireless = false;    // answers the wireless-extensions query (802.11)
};

Medium medium_for(const LinkFacts& facts);

}  // namespace kelp::net
