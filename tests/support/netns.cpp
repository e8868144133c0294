/*
 * Builds throwaway network setups by running the `ip` and `tc` programs, and runs code inside them
 * on threads of their own. A lab's names carry the process id, which lets a later lab recognise
 * and delete what a dead process left behind. Setup steps go through a helper that turns a failed
 * command into an exception, while cleanup and probing look at the result or ignore it. Work that
 * depends on the calling thread's namespace, such as opening a netlink socket or writing under
 * /proc/sys/net, is handed to a NamespaceThread.
 */
#include "support/netns.hpp"

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "support/process.hpp"

namespace kelp::test {

namespace {

constexpr std::string_view kPrefix = "kelp-";

std::string join(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) out += (out.empty() ? "" : " ") + a;
  return out;
}

void must(const std::vector<std::string>& argv) {
  auto r = run_command(argv);
  if (r.status != 0) throw std::runtime_error(join(argv) + " failed: " + r.output);
}

// Namespaces left by labs of processes that no longer run (a crash, a kill).
void remove_stale_namespaces() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/run/netns", ec)) {
    const std::string name = entry.path().filename();
    if (!name.starts_with(kPrefix)) continue;
    // The process id sits between the prefix and the next dash: "kelp-1234-0-a" has that dash at
    // position 9, and the four characters from position 5 give 1234.
    const auto dash = name.find('-', kPrefix.size());
    if (dash == std::string::npos) continue;
    const long pid = std::strtol(name.substr(kPrefix.size(), dash - kPrefix.size()).c_str(), nullptr, 10);
    // Signal 0 delivers nothing and only checks that the process exists. Only ESRCH proves it
    // gone; a refusal for lack of permission means it is alive, and its namespace stays. Text that
    // is not a number parses as 0 and counts as stale, which also keeps 0 and negative values,
    // which address process groups, away from kill.
    if (pid <= 0 || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)) {
      run_command({"ip", "netns", "del", name});
    }
  }
}

void enter_namespace(const std::string& ns) {
  const std::string path = "/run/netns/" + ns;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("open " + path + ": " + std::strerror(errno));
  const int rc = ::setns(fd, CLONE_NEWNET);
  // Saved before close, which may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (rc != 0) throw std::runtime_error("setns " + path + ": " + std::strerror(err));
}

}  // namespace

CommandResult run_command(const std::vector<std::string>& argv) {
  CommandResult result;
  PipedChild child;
  try {
    ChildIo io;
    io.no_input();
    child = spawn_piped(argv, io, true);
  } catch (const std::system_error& e) {
    // The program could not be started: the status stays -1, so callers handle this like any other
    // failed command.
    result.output = argv[0] + ": " + e.code().message();
    return result;
  }
  char buf[4096];
  for (;;) {
    // The output is read to its end before the wait below; a child blocked on a full pipe would
    // never exit. An interrupted read is tried again.
    const ssize_t n = ::read(child.out, buf, sizeof buf);
    if (n > 0) {
      result.output.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(child.out);
  result.status = wait_program(child.pid);
  return result;
}

std::optional<std::string> netns_unavailable() {
  // A static local is initialised once, even with several threads calling, so later calls reuse
  // the first answer.
  static const std::optional<std::string> reason = []() -> std::optional<std::string> {
    if (::geteuid() != 0) return "needs root to create network namespaces";
    const auto version = run_command({"ip", "-V"});
    if (version.status != 0) return "iproute2 `ip` is not available: " + version.output;
    // Named like a lab's namespace, so that if this process dies before the delete below, the next
    // lab finds the process id and removes it.
    const std::string probe = std::string(kPrefix) + std::to_string(::getpid()) + "-probe";
    const auto added = run_command({"ip", "netns", "add", probe});
    if (added.status != 0) return "`ip netns add` failed: " + added.output;
    const auto veth =
        run_command({"ip", "-n", probe, "link", "add", "name", "p0", "type", "veth", "peer", "name", "p1"});
    // Deleted before the veth result is judged, so neither outcome leaves the probe behind.
    run_command({"ip", "netns", "del", probe});
    if (veth.status != 0) return "veth links are not available: " + veth.output;
    return std::nullopt;
  }();
  return reason;
}

bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

NetnsLab::NetnsLab() {
  static std::atomic<int> labs{0};
  remove_stale_namespaces();
  // The counter keeps labs of one process apart: "kelp-1234-0-", then "kelp-1234-1-".
  prefix_ = std::string(kPrefix) + std::to_string(::getpid()) + "-" + std::to_string(labs++) + "-";
}

// Failed deletes are ignored here; must() would throw out of a destructor.
NetnsLab::~NetnsLab() {
  // Deleting a namespace deletes its links, and a veth goes with its peer.
  for (auto it = namespaces_.rbegin(); it != namespaces_.rend(); ++it) run_command({"ip", "netns", "del", *it});
}

std::string NetnsLab::add_namespace(std::string_view tag) {
  std::string name = prefix_ + std::string(tag);
  must({"ip", "netns", "add", name});
  // Recorded as soon as it exists, so the destructor removes it even if the next command throws.
  namespaces_.push_back(name);
  must({"ip", "-n", name, "link", "set", "lo", "up"});
  return name;
}

void NetnsLab::add_veth(const std::string& ns_a, const std::string& dev_a, const std::string& ns_b,
                        const std::string& dev_b) {
  must({"ip", "-n", ns_a, "link", "add", "name", dev_a, "type", "veth", "peer", "name", dev_b, "netns", ns_b});
  must({"ip", "-n", ns_a, "link", "set", dev_a, "up"});
  must({"ip", "-n", ns_b, "link", "set", dev_b, "up"});
  // Waits only once both ends are set up, because a veth end has no carrier while its peer is
  // down.
  wait_until_running(ns_a, dev_a);
  wait_until_running(ns_b, dev_b);
}

void NetnsLab::wait_until_running(const std::string& ns, const std::string& dev) {
  const auto running = [&] {
    const auto shown = run_command({"ip", "-n", ns, "-o", "link", "show", "dev", dev});
    // Looks for the operational state, not the UP flag in the angle brackets, which says only that
    // the link was enabled.
    return shown.status == 0 && shown.output.find(" state UP ") != std::string::npos;
  };
  // Subscribed before the first look, so that a change in between still wakes
  // the wait below; each link message leads to another look.
  NamespaceThread thread(ns);
  // A socket belongs to the namespace of the thread that creates it, so it is opened over there;
  // after that it can be polled from this thread.
  const int sock = thread.call([] {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = RTMGRP_LINK;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  });
  if (sock < 0) throw std::runtime_error(std::string("netlink socket: ") + std::strerror(errno));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool up = running();
  while (!up && std::chrono::steady_clock::now() < deadline) {
    // Waits at most a second, so the link is looked at again even if no message comes.
    pollfd fd{sock, POLLIN, 0};
    ::poll(&fd, 1, 1000);
    char buf[8192];
    // Empties the queue without reading the messages, since the next look gives the state. ENOBUFS
    // means that messages were dropped, and draining goes on.
    while (::recv(sock, buf, sizeof buf, MSG_DONTWAIT) > 0 || errno == ENOBUFS) {
    }
    up = running();
  }
  ::close(sock);
  if (!up) throw std::runtime_error(dev + " in " + ns + " did not come up");
}

void NetnsLab::add_address(const std::string& ns, const std::string& dev, const std::string& cidr) {
  std::vector<std::string> args = {"ip", "-n", ns, "addr", "add", cidr, "dev", dev};
  if (cidr.find(':') != std::string::npos) args.push_back("nodad");
  must(args);
}

void NetnsLab::ip(const std::string& ns, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ip", "-n", ns};
  argv.insert(argv.end(), args.begin(), args.end());
  must(argv);
}

void NetnsLab::tc(const std::string& ns, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"tc", "-n", ns};
  argv.insert(argv.end(), args.begin(), args.end());
  must(argv);
}

void NetnsLab::shape(const std::string& ns, const std::string& dev, std::uint64_t bits_per_second) {
  // "replace" also works when a root qdisc is already there, so a link can be shaped again at
  // another rate.
  tc(ns, {"qdisc", "replace", "dev", dev, "root", "tbf", "rate", std::to_string(bits_per_second) + "bit", "burst",
          "256kb", "latency", "100ms"});
}

void NetnsLab::sysctl(const std::string& ns, const std::string& key, const std::string& value) {
  std::string path = "/proc/sys/" + key;
  // Starts after the fixed part: "net.ipv4.ip_forward" becomes /proc/sys/net/ipv4/ip_forward.
  for (auto i = std::string("/proc/sys/").size(); i < path.size(); ++i) {
    if (path[i] == '.') path[i] = '/';
  }
  // /proc/sys/net shows the namespace of the thread that opens it.
  NamespaceThread thread(ns);
  thread.call([&] {
    std::ofstream out(path);
    out << value;
    // Forces the write now, so that a value the kernel refuses shows in the check below; call()
    // carries the exception back to the caller.
    out.flush();
    if (!out) throw std::runtime_error("cannot write " + path);
  });
}

// The work guard keeps run() from returning while nothing is queued. The constructor returns only
// once the thread is inside the namespace, or throws what stopped it.
NamespaceThread::NamespaceThread(const std::string& ns) : work_(io_.get_executor()) {
  std::promise<void> entered;
  auto ready = entered.get_future();
  thread_ = std::thread([this, ns, &entered] {
    try {
      enter_namespace(ns);
    } catch (...) {
      entered.set_exception(std::current_exception());
      return;
    }
    entered.set_value();
    io_.run();
  });
  try {
    ready.get();
  } catch (...) {
    // The destructor does not run when a constructor throws, and destroying a thread that was not
    // joined would end the program.
    thread_.join();
    throw;
  }
}

NamespaceThread::~NamespaceThread() {
  work_.reset();
  // Makes run() return without waiting for unfinished tasks; the join then ensures that the thread
  // is done with io_ before it is destroyed.
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace kelp::test
