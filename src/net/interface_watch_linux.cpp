// The address-change signal on Linux: a netlink socket subscribed to the link,
// address and route groups of both families. Links matter because an IPv4
// address survives its link going down; routes because a DHCP default route
// (the adapter's gateway) arrives after its address. The socket's namespace is
// that of the thread that opens it.

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/files.hpp"
#include "net/interface_watch.hpp"

namespace kelp::net {

namespace {

class NetlinkListener final : public AddressChangeListener {
 public:
  NetlinkListener(base::UniqueFd sock, base::UniqueFd stop)
      : sock_(std::move(sock)), stop_(std::move(stop)), signal_(std::make_shared<base::Notify>()) {
    thread_ = std::thread([this] { run(); });
  }

  ~NetlinkListener() override {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(stop_.get(), &one, sizeof one);
    thread_.join();
  }

  std::shared_ptr<base::Notify> signal() const override { return signal_; }

 private:
  // The reader thread: one wake per batch of messages. Everything that is
  // queued is read before the wake, so a burst gives one permit; ENOBUFS (the
  // kernel dropped messages because we fell behind) is a change all the same.
  void run() {
    pthread_setname_np(pthread_self(), "kelp-netlink");
    alignas(nlmsghdr) char buf[16384];
    for (;;) {
      pollfd fds[2] = {{sock_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      bool changed = false;
      for (;;) {
        const ssize_t n = ::recv(sock_.get(), buf, sizeof buf, MSG_DONTWAIT);
        if (n >= 0 || errno == ENOBUFS) {
          changed = true;
          continue;
        }
        if (errno == EINTR) continue;
        break;  // EAGAIN: drained
      }
      if (changed) signal_->notify_one();
    }
  }

  // Closed after the thread has ended (members go after the destructor's body).
  base::UniqueFd sock_;
  base::UniqueFd stop_;
  std::shared_ptr<base::Notify> signal_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<AddressChangeListener> AddressChangeListener::open() {
  base::UniqueFd sock(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  if (!sock) return nullptr;
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return nullptr;
  base::UniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop) return nullptr;
  return std::make_unique<NetlinkListener>(std::move(sock), std::move(stop));
}

}  // namespace kelp::net
