/*
 * Pins down the command line of the fetch tool: what parse_fetch_args accepts, what it refuses and
 * with which words, and how apply_fetch_settings lays the parsed values over existing settings.
 * Parsing takes plain argument lists and yields either a FetchArgs or an error text. Most cases go
 * through with_dirs, so that a missing folder is not the error they meet.
 */
#include "fetch_args.hpp"

#include <gtest/gtest.h>

namespace kelp::tools {
namespace {

using namespace std::chrono_literals;

Result<FetchArgs, std::string> parse(std::vector<std::string_view> args) { return parse_fetch_args(args); }

// The two required folders, then the rest.
std::vector<std::string_view> with_dirs(std::vector<std::string_view> rest) {
  // The folders come first, so an option at the end of rest is also the last argument, which the
  // missing-value cases rely on.
  std::vector<std::string_view> args{"--state", "/s", "--dir", "/d"};
  args.insert(args.end(), rest.begin(), rest.end());
  return args;
}

// Links stand at both ends and options between them, to show that position does not matter. 64
// connections and 16 concurrent downloads are the highest values accepted; the refusal table below
// tries 65 and 17.
TEST(FetchArgs, ReadsEveryOptionInAnyOrder) {
  auto got = parse({"http://a/x",
                    "--state",
                    "/var/s",
                    "--connections",
                    "64",
                    "--max-concurrent",
                    "16",
                    "--limit",
                    "0",
                    "--network-limit",
                    "eth0=1000",
                    "--network-limit",
                    "wlan0=5",
                    "--network-limit",
                    "eth0=2000",
                    "--networks",
                    "only:eth0,Wi-Fi 2",
                    "--checksum",
                    "sha256:ab",
                    "--header",
                    "Cookie:  a=b; c=d ",
                    "--header",
                    "X-Empty:",
                    "--dir",
                    "/tmp/d",
                    "--timeout",
                    "2.5",
                    "--ca-file",
                    "ca.pem",
                    "http://b/x",
                    "--resume"});
  // ASSERT stops the test here on a parse error, because the lines below read the value.
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->state_dir, "/var/s");
  EXPECT_EQ(got->download_dir, "/tmp/d");
  EXPECT_EQ(got->connections, 64u);
  EXPECT_EQ(got->max_concurrent, 16u);
  EXPECT_EQ(got->limit, 0u);
  // Parsing keeps repeated networks, in the order given: eth0 appears twice, with 1000 and with
  // 2000. Only the settings hold one limit for each network, as a map.
  EXPECT_EQ(got->network_limits,
            (std::vector<std::pair<std::string, std::uint64_t>>{{"eth0", 1000}, {"wlan0", 5}, {"eth0", 2000}}));
  // Only commas separate names, so the space in "Wi-Fi 2" belongs to the name.
  EXPECT_EQ(got->networks, engine::Networks(engine::Networks::Only{{"eth0", "Wi-Fi 2"}}));
  EXPECT_EQ(got->checksum, "sha256:ab");  // its form is the manager's to check
  // Spaces around a value are trimmed, those inside it stay, and a value may be empty as long as
  // the colon is there.
  EXPECT_EQ(got->headers, (engine::Headers{{"Cookie", "a=b; c=d"}, {"X-Empty", ""}}));
  // Fractions of a second are allowed: 2.5 becomes 2500 ms.
  EXPECT_EQ(got->timeout, 2500ms);
  EXPECT_EQ(got->ca_file, "ca.pem");  // read after parsing, by load_ca_file
  EXPECT_EQ(got->urls, (std::vector<std::string>{"http://a/x", "http://b/x"}));
  EXPECT_TRUE(got->resume);
}

TEST(FetchArgs, LeavesUnnamedSettingsAlone) {
  auto got = parse(with_dirs({"--networks", "system", "http://a/"}));
  ASSERT_TRUE(got.has_value()) << got.error();
  // Options that were not given must read as unset, so that applying them can tell "leave alone"
  // from a new value.
  EXPECT_FALSE(got->connections || got->max_concurrent || got->limit || got->timeout || got->checksum || got->ca_file);
  EXPECT_FALSE(got->resume);

  engine::Settings current;
  // These values differ from anything on the command line, so a setting overwritten by mistake
  // shows up. The folder stays "/keep" although the arguments carry --dir /d.
  current.download_dir = "/keep";
  current.connections_per_network = 7;
  current.speed_limit = 99;
  current.network_limits = {{"eth0", 10}, {"wlan0", 20}};
  FetchArgs args = *got;
  // Limits are merged by network: eth0 is not named and keeps 10, usb0 is added with 30, and wlan0
  // goes from 20 to 0. The zero is stored as a value; it does not remove the entry.
  args.network_limits = {{"wlan0", 0}, {"usb0", 30}};
  auto applied = apply_fetch_settings(current, args);
  EXPECT_EQ(applied.download_dir, "/keep");
  EXPECT_EQ(applied.connections_per_network, 7u);
  EXPECT_EQ(applied.speed_limit, 99u);
  EXPECT_EQ(applied.networks, engine::Networks(engine::Networks::System{}));
  EXPECT_EQ(applied.network_limits, (std::map<std::string, std::uint64_t>{{"eth0", 10}, {"usb0", 30}, {"wlan0", 0}}));
}

TEST(FetchArgs, ResumeNeedsNoLinkAndDoubleDashEndsOptions) {
  // --resume lifts the rule that at least one link is needed; without it, the same two folders
  // alone are refused with "no link given".
  auto resumed = parse(with_dirs({"--resume", "--networks", "auto"}));
  ASSERT_TRUE(resumed.has_value()) << resumed.error();
  EXPECT_TRUE(resumed->urls.empty());
  EXPECT_EQ(resumed->networks, engine::Networks(engine::Networks::Auto{}));

  // After "--" even a word that looks like an option is a link, so the resume flag stays off and
  // "--resume" lands in urls.
  auto dashed = parse(with_dirs({"--", "--resume"}));
  ASSERT_TRUE(dashed.has_value()) << dashed.error();
  EXPECT_FALSE(dashed->resume);
  EXPECT_EQ(dashed->urls, std::vector<std::string>{"--resume"});
}

TEST(FetchArgs, HelpNeedsNothingElse) {
  // Help wins over everything around it: the required folders may be missing, a link before it is
  // dropped from the result, and an unknown option after it raises no error.
  for (const auto& args : {std::vector<std::string_view>{"--help"}, with_dirs({"http://a/", "--help"}),
                           std::vector<std::string_view>{"--help", "--no-such-option"}}) {
    auto got = parse(args);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_TRUE(got->help);
    EXPECT_TRUE(got->urls.empty());
  }
  // Behind "--" the same word is a link and asks for no help.
  EXPECT_FALSE(parse(with_dirs({"--", "--help"}))->help);
}

TEST(FetchArgs, RefusesBadCommandLines) {
  struct Case {
    std::vector<std::string_view> args;
    // Matching a part leaves the rest of the wording free to change. The timeout rows ask only for
    // the option's name.
    std::string_view error;  // part of the message
  };
  // Each row breaks one rule, and the numbers sit at the edges: 0 and 65 around 1 to 64, 0 and 17
  // around 1 to 16. 18446744073709551616 is 2^64, one more than 64 bits can hold, and counts as
  // "not a whole number". A value starting with a dash, such as -1, is still taken as the option's
  // value. A timeout may have a fraction but no exponent, and 86401 is one second more than a day.
  const std::vector<Case> cases = {
      {{"--dir", "/d", "http://a/"}, "--state is required"},
      {{"--state", "/s", "http://a/"}, "--dir is required"},
      {with_dirs({}), "no link given"},
      {with_dirs({"--bogus", "http://a/"}), "unknown option '--bogus'"},
      {with_dirs({"-c", "4", "http://a/"}), "unknown option '-c'"},
      {with_dirs({"http://a/", "--connections"}), "--connections: missing value"},
      {{"--state", "", "--dir", "/d", "http://a/"}, "--state: empty folder"},
      {with_dirs({"--connections", "0", "http://a/"}), "outside 1 to 64"},
      {with_dirs({"--connections", "65", "http://a/"}), "outside 1 to 64"},
      {with_dirs({"--connections", "four", "http://a/"}), "not a whole number"},
      {with_dirs({"--connections", "-1", "http://a/"}), "not a whole number"},
      {with_dirs({"--connections", "+4", "http://a/"}), "not a whole number"},
      {with_dirs({"--connections", "4x", "http://a/"}), "not a whole number"},
      {with_dirs({"--max-concurrent", "0", "http://a/"}), "outside 1 to 16"},
      {with_dirs({"--max-concurrent", "17", "http://a/"}), "outside 1 to 16"},
      {with_dirs({"--limit", "1.5", "http://a/"}), "not a whole number"},
      {with_dirs({"--limit", "18446744073709551616", "http://a/"}), "not a whole number"},
      {with_dirs({"--network-limit", "eth0", "http://a/"}), "expected ID=BYTES_PER_S"},
      {with_dirs({"--network-limit", "=5", "http://a/"}), "empty network id"},
      {with_dirs({"--network-limit", "eth0=", "http://a/"}), "not a whole number"},
      {with_dirs({"--network-limit", "eth0=fast", "http://a/"}), "not a whole number"},
      {with_dirs({"--networks", "all", "http://a/"}), "expected auto, system or only"},
      {with_dirs({"--networks", "only", "http://a/"}), "expected auto, system or only"},
      {with_dirs({"--networks", "only:", "http://a/"}), "empty network name"},
      {with_dirs({"--networks", "only:eth0,,wlan0", "http://a/"}), "empty network name"},
      {with_dirs({"--header", "NoColon", "http://a/"}), "expected 'Name: value'"},
      {with_dirs({"--header", " : v", "http://a/"}), "empty header name"},
      {with_dirs({"--timeout", "0", "http://a/"}), "--timeout"},
      {with_dirs({"--timeout", "-3", "http://a/"}), "--timeout"},
      {with_dirs({"--timeout", "soon", "http://a/"}), "--timeout"},
      {with_dirs({"--timeout", "1e3", "http://a/"}), "--timeout"},
      {with_dirs({"--timeout", "86401", "http://a/"}), "--timeout"},
      {with_dirs({"--ca-file", "", "http://a/"}), "--ca-file: empty file name"},
      {with_dirs({"http://a/", "--ca-file"}), "--ca-file: missing value"},
  };
  for (const auto& c : cases) {
    // The joined arguments identify the failing row, since all rows share the same two checks.
    std::string line;
    for (auto a : c.args) line += std::string(a) + ' ';
    auto got = parse(c.args);
    // An unexpected success ends the whole test, as there is no error to read; a wrong message
    // only marks a failure and the remaining rows still run.
    ASSERT_FALSE(got.has_value()) << line;
    EXPECT_NE(got.error().find(c.error), std::string::npos) << line << "-> " << got.error();
  }
}

}  // namespace
}  // namespace kelp::tools
