#pragma once
// A client namespace with two uplinks, up0 and up1, each a veth to a server
// namespace that serves on 10.79.0.1 (and fd00:79::1) from its loopback.
//
//   client                               server
//   up0 10.71.0.2/24, fd00:71::2/64  --  s0 10.71.0.1/24, fd00:71::1/64
//   up1 10.72.0.2/24                 --  s1 10.72.0.1/24
//
// The client's default routes prefer up0 (metric 100) over up1 (metric 200);
// IPv6 has a default route over up0 only. The server forwards nothing and
// drops everything for 10.78.0.1 (a blackhole), so a SYN sent there is never
// answered.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/netns.hpp"

namespace kelp::test {

class TwoUplinks : public ::testing::Test {
 protected:
  static constexpr const char* kServer = "10.79.0.1";
  static constexpr const char* kServer6 = "fd00:79::1";
  static constexpr const char* kSilent = "10.78.0.1";

  void SetUp() override {
    KELP_REQUIRE_NETNS();
    lab = std::make_unique<NetnsLab>();
    client = lab->add_namespace("client");
    server = lab->add_namespace("server");
    lab->add_veth(client, "up0", server, "s0");
    lab->add_veth(client, "up1", server, "s1");
    lab->add_address(client, "up0", "10.71.0.2/24");
    lab->add_address(client, "up0", "fd00:71::2/64");
    lab->add_address(client, "up1", "10.72.0.2/24");
    lab->add_address(server, "s0", "10.71.0.1/24");
    lab->add_address(server, "s0", "fd00:71::1/64");
    lab->add_address(server, "s1", "10.72.0.1/24");
    lab->add_address(server, "lo", std::string(kServer) + "/32");
    lab->add_address(server, "lo", std::string(kServer6) + "/128");
    lab->ip(client, {"route", "add", "default", "via", "10.71.0.1", "dev", "up0", "metric", "100"});
    lab->ip(client, {"route", "add", "default", "via", "10.72.0.1", "dev", "up1", "metric", "200"});
    lab->ip(client, {"-6", "route", "add", "default", "via", "fd00:71::1", "dev", "up0"});
    lab->ip(server, {"route", "add", "blackhole", kSilent});
  }

  std::unique_ptr<NetnsLab> lab;
  std::string client;
  std::string server;
};

}  // namespace kelp::test
