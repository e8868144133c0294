#pragma once
// A plain blocking HTTP client over loopback sockets, for tests that need to
// control every byte and every pause. Throws on unexpected socket errors.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kelp::test {

class Client {
 public:
  // To 127.0.0.1, or to ::1 with `ipv6`.
  explicit Client(std::uint16_t port, bool ipv6 = false) {
    fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(port);
    a6.sin6_addr = in6addr_loopback;
    const int rc = ipv6 ? ::connect(fd_, reinterpret_cast<sockaddr*>(&a6), sizeof a6)
                        : ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (rc != 0) throw std::runtime_error("connect");
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  Client(Client&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }

  int fd() const { return fd_; }

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send");
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // What arrives until the server closes or `limit` passes.
  struct Received {
    std::string bytes;
    bool closed = false;
    std::chrono::steady_clock::duration waited{};
  };
  Received read_until_closed(std::chrono::milliseconds limit) {
    Received r;
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + limit;
    for (;;) {
      const Got got = receive(r.bytes, end);
      if (got == Got::Closed) r.closed = true;
      if (got != Got::Bytes) break;
    }
    r.waited = std::chrono::steady_clock::now() - start;
    return r;
  }

  // Reads until `count` whole answers (head plus content-length body) are in.
  std::vector<std::string> read_responses(std::size_t count,
                                          std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::vector<std::string> out;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (out.size() < count) {
      const auto head_end = pending_.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::size_t body = 0;
        std::string head = pending_.substr(0, head_end);
        const auto cl = head.find("content-length: ");
        const bool bodiless = head.starts_with("HTTP/1.1 204") || head.starts_with("HTTP/1.1 100") || no_body_;
        if (cl != std::string::npos && !bodiless) body = std::stoul(head.substr(cl + 16));
        if (pending_.size() >= head_end + 4 + body) {
          out.push_back(pending_.substr(0, head_end + 4 + body));
          pending_.erase(0, head_end + 4 + body);
          continue;
        }
      }
      if (receive(pending_, end) != Got::Bytes) break;
    }
    return out;
  }
  // The next answer is to a HEAD: its content-length describes no body.
  void expect_no_body(bool on) { no_body_ = on; }

 private:
  enum class Got { Bytes, Closed, TimedOut };
  Got receive(std::string& into, std::chrono::steady_clock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Got::TimedOut;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return Got::TimedOut;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return Got::Closed;
    into.append(buf, static_cast<std::size_t>(n));
    return Got::Bytes;
  }

  int fd_ = -1;
  std::string pending_;
  bool no_body_ = false;
};

inline std::string body_of(const std::string& response) {
  const auto p = response.find("\r\n\r\n");
  return p == std::string::npos ? std::string() : response.substr(p + 4);
}

}  // namespace kelp::test
