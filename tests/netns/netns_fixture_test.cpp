// The namespace fixture itself: what later integration tests rely on.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/netns.hpp"

namespace kelp::test {
namespace {

// The read runs on a thread inside `ns`, because /proc/sys/net shows the settings of the reading
// thread's own network namespace. Only the first line is returned, and a file that can't be opened
// gives an empty string.
std::string read_in(const std::string& ns, const std::string& path) {
  NamespaceThread thread(ns);
  return thread.call([&] {
    std::ifstream in(path);
    std::string value;
    std::getline(in, value);
    return value;
  });
}

TEST(NetnsLab, ShapesSetsSysctlsAndRemovesEverything) {
  KELP_REQUIRE_NETNS();
  // Declared outside the lab's scope, so the names are still there to check once the lab is gone.
  std::string a, b;
  {
    NetnsLab lab;
    a = lab.add_namespace("a");
    b = lab.add_namespace("b");
    EXPECT_NE(a, b);
    lab.add_veth(a, "va", b, "vb");
    lab.shape(a, "va", 8'000'000);
    const auto qdisc = run_command({"tc", "-n", a, "qdisc", "show", "dev", "va"});
    EXPECT_EQ(qdisc.status, 0);
    EXPECT_NE(qdisc.output.find("tbf"), std::string::npos) << qdisc.output;
    EXPECT_NE(qdisc.output.find("rate 8Mbit"), std::string::npos) << qdisc.output;

    lab.sysctl(a, "net.ipv4.ip_forward", "1");
    EXPECT_EQ(read_in(a, "/proc/sys/net/ipv4/ip_forward"), "1");
    // The setting belongs to one namespace, so writing it in a must leave b as it was.
    EXPECT_EQ(read_in(b, "/proc/sys/net/ipv4/ip_forward"), "0");

    EXPECT_THROW(lab.ip(a, {"link", "set", "no-such-link", "up"}), std::runtime_error);
    EXPECT_TRUE(std::filesystem::exists("/run/netns/" + a));
  }
  EXPECT_FALSE(std::filesystem::exists("/run/netns/" + a));
  EXPECT_FALSE(std::filesystem::exists("/run/netns/" + b));
}

TEST(NetnsLab, RemovesNamespacesOfDeadProcesses) {
  KELP_REQUIRE_NETNS();
  // A pid above the kernel's limit never runs.
  const std::string stale = "kelp-99999999-0-left";
  // Asserted, since the check at the end would pass for nothing if the namespace had never
  // existed.
  ASSERT_EQ(run_command({"ip", "netns", "add", stale}).status, 0);
  {
    // Nothing is added to this lab: its construction and destruction alone must clear the
    // leftover.
    NetnsLab lab;
  }
  EXPECT_FALSE(std::filesystem::exists("/run/netns/" + stale));
}

}  // namespace
}  // namespace kelp::test
