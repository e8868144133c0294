// A kelp-fetch run whose time-out passes while its item waits on a peer that
// never answers ends within moments of the time-out: the job's stop does not
// wait out a connect attempt, an answer's time-out or a name look-up.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/http_server.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "tools/fetch_process.hpp"

namespace kelp::tools {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kTimeout = 2;  // seconds, as given to --timeout
// The stop's allowance after the time-out; the connect and answer time-outs
// the stop must not wait for are 10 and 20 s.
constexpr auto kStopBound = 3s;

struct Stopped {
  FetchRun run;
  Clock::duration took{};      // from the start to the exit
  Clock::duration start_up{};  // what a run that does nothing takes, the same way
};

Stopped fetch_until_timeout(const std::string& link, const std::string& netns = {}) {
  test::TempDir work{"kelp-fetch-stop"};
  std::filesystem::create_directories(work / "downloads");
  // Starting the process (under the sanitizers, maybe through `ip netns
  // exec`) is not part of the stop.
  auto started = Clock::now();
  (void)test::wait_program(start_fetch(work, {"--help"}, netns));
  const auto start_up = Clock::now() - started;
  started = Clock::now();
  const pid_t pid = start_fetch(work,
                                {"--state", (work / "state").string(), "--dir", (work / "downloads").string(),
                                 "--timeout", std::to_string(kTimeout), link},
                                netns);
  Stopped out{wait_fetch(work, pid), {}, start_up};
  out.took = Clock::now() - started;
  return out;
}

void expect_stopped_in_time(const Stopped& s) {
  EXPECT_EQ(s.run.status, 1) << s.run.err;
  EXPECT_EQ(s.run.err.find("did not stop in time"), std::string::npos) << s.run.err;
  ASSERT_EQ(s.run.lines.size(), 1u) << s.run.err;
  EXPECT_EQ(s.run.lines[0]["status"], "running");
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  EXPECT_LT(s.took, s.start_up + std::chrono::seconds(kTimeout) + kStopBound)
      << duration_cast<milliseconds>(s.took).count() << " ms, of which "
      << duration_cast<milliseconds>(s.start_up).count() << " ms to start";
}

// A server that takes the connection and the request and never answers: the
// probe waits for an answer head.
TEST(FetchStop, AServerThatNeverAnswers) {
  test::TestServer::Options silent;
  silent.silent = true;
  test::TestServer server([](const test::HttpRequest&, test::Reply&) {}, silent);
  expect_stopped_in_time(fetch_until_timeout(server.url("/file.bin")));
}

// An address whose packets are dropped: every SYN goes unanswered, so each
// connect attempt waits for its own time-out.
TEST(FetchStop, ABlackHoledAddress) {
  KELP_REQUIRE_NETNS();
  test::NetnsLab lab;
  const std::string ns = lab.add_namespace("fetch");
  const std::string sink = lab.add_namespace("sink");
  lab.add_veth(ns, "up0", sink, "dn0");
  lab.add_address(ns, "up0", "10.77.0.1/24");
  // The gateway's link address is fixed, so no ARP question goes unanswered;
  // the sink holds no address and forwards nothing: it drops every packet.
  lab.ip(ns, {"neigh", "replace", "10.77.0.2", "lladdr", "02:00:00:77:00:02", "nud", "permanent", "dev", "up0"});
  lab.ip(ns, {"route", "add", "default", "via", "10.77.0.2", "dev", "up0"});
  lab.wait_until_running(ns, "up0");
  {
    SCOPED_TRACE("connect");
    expect_stopped_in_time(fetch_until_timeout("http://10.78.0.9/file.bin", ns));
  }

  // A name server behind the same hole: the look-up waits 30 s on it, and
  // neither the stop nor the process's exit waits with it. `ip netns exec`
  // puts /etc/netns/NS/resolv.conf in place of /etc/resolv.conf.
  const std::filesystem::path etc = std::filesystem::path("/etc/netns") / ns;
  struct Removed {
    std::filesystem::path path;
    ~Removed() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } removed{etc};
  std::filesystem::create_directories(etc);
  test::write_file(etc / "resolv.conf", "nameserver 10.78.0.53\noptions timeout:30 attempts:1\n");
  {
    SCOPED_TRACE("name look-up");
    expect_stopped_in_time(fetch_until_timeout("http://files.kelp.test/file.bin", ns));
  }
}

}  // namespace
}  // namespace kelp::tools
