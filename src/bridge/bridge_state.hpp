#pragma once
// What every bridge connection and request shares. Copying is cheap (two
// reference counts and a number) and every part is immutable or safe to call
// from several threads at once, so no lock is taken anywhere in the bridge.

#include <cstdint>
#include <memory>
#include <string>

#include "bridge/offer_handler.hpp"

namespace kelp::bridge {

struct BridgeState {
  std::shared_ptr<const std::string> token;  // the pairing token
  OfferHandler on_offer;
  std::uint16_t port = 0;  // the bound port, for the Host check
};

}  // namespace kelp::bridge
