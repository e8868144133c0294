#pragma once
// Network namespaces for tests that need several adapters: namespaces, veth
// pairs between them, addresses, routes and tc shaping, made with iproute2 and
// removed again when the lab goes away (also when a test fails or throws; a
// lab of a process that crashed is removed by the next lab made).
//
// Nothing here touches the namespace the tests run in: every link is created
// inside a namespace of the lab, so no traffic can leave them.
//
// setns(CLONE_NEWNET) moves only the calling thread. Code under test that must
// see a namespace runs on a NamespaceThread: its io_context, and every socket
// opened on it, belong to that namespace.

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace kelp::test {

// Why namespace tests cannot run on this machine (not root, no `ip netns`),
// or nothing when they can. Probed once per process.
std::optional<std::string> netns_unavailable();
// CI=true in the environment: a test that cannot run fails instead of skipping.
bool in_ci();

// At the top of a test body.
#define KELP_REQUIRE_NETNS()                                                              \
  do {                                                                                    \
    if (auto kelp_why_ = ::kelp::test::netns_unavailable()) {                             \
      if (::kelp::test::in_ci()) FAIL() << "netns test cannot run in CI: " << *kelp_why_; \
      GTEST_SKIP() << "netns test skipped: " << *kelp_why_;                               \
    }                                                                                     \
  } while (0)

struct CommandResult {
  int status = -1;     // the exit status, or -1 when it did not exit normally
  std::string output;  // stdout and stderr together
};
// Runs a program found on PATH with these arguments; no shell is involved.
CommandResult run_command(const std::vector<std::string>& argv);

class NetnsLab {
 public:
  NetnsLab();
  ~NetnsLab();
  NetnsLab(const NetnsLab&) = delete;
  NetnsLab& operator=(const NetnsLab&) = delete;

  // A new namespace with its loopback up; returns its full (unique) name.
  std::string add_namespace(std::string_view tag);
  // A veth pair, dev_a in ns_a and dev_b in ns_b, both ends up and running.
  void add_veth(const std::string& ns_a, const std::string& dev_a, const std::string& ns_b, const std::string& dev_b);
  // Returns once the link's operational state is up. The kernel sets it
  // asynchronously (link watch, rate-limited to once a second), so a link just
  // set up may not count as running yet. Throws after 10 seconds.
  void wait_until_running(const std::string& ns, const std::string& dev);
  // "10.1.0.2/24" or "fd00::2/64" (IPv6 without duplicate address detection,
  // so that it can be bound at once).
  void add_address(const std::string& ns, const std::string& dev, const std::string& cidr);
  // `ip -n ns args...`; throws with the output when it fails.
  void ip(const std::string& ns, const std::vector<std::string>& args);
  // `tc -n ns args...`; throws with the output when it fails.
  void tc(const std::string& ns, const std::vector<std::string>& args);
  // A tbf rate limit on the egress of dev (burst 256 KiB: segmentation offload
  // makes 64 KiB packets that a smaller bucket drops).
  void shape(const std::string& ns, const std::string& dev, std::uint64_t bits_per_second);
  // Writes /proc/sys/<key with dots as slashes> inside the namespace.
  void sysctl(const std::string& ns, const std::string& key, const std::string& value);

 private:
  std::string prefix_;
  std::vector<std::string> namespaces_;
};

// A thread that entered a namespace and runs an io_context until destroyed.
class NamespaceThread {
 public:
  explicit NamespaceThread(const std::string& ns);
  ~NamespaceThread();
  NamespaceThread(const NamespaceThread&) = delete;
  NamespaceThread& operator=(const NamespaceThread&) = delete;

  boost::asio::io_context::executor_type executor() { return io_.get_executor(); }

  // Runs f on the thread and returns its result.
  template <class F>
  auto call(F f) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    std::promise<R> promise;
    auto future = promise.get_future();
    boost::asio::post(io_, [&] {
      try {
        if constexpr (std::is_void_v<R>) {
          f();
          promise.set_value();
        } else {
          promise.set_value(f());
        }
      } catch (...) {
        promise.set_exception(std::current_exception());
      }
    });
    return future.get();
  }

  // Runs the task on the thread's io_context and waits for its result.
  template <class T>
  T await(boost::asio::awaitable<T> task) {
    std::promise<T> promise;
    auto future = promise.get_future();
    // A named closure: the coroutine refers to it until it finishes, and
    // future.get() below returns only after that.
    auto body = [&]() -> boost::asio::awaitable<void> {
      try {
        if constexpr (std::is_void_v<T>) {
          co_await std::move(task);
          promise.set_value();
        } else {
          promise.set_value(co_await std::move(task));
        }
      } catch (...) {
        promise.set_exception(std::current_exception());
      }
    };
    boost::asio::co_spawn(io_, body, boost::asio::detached);
    return future.get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace kelp::test
