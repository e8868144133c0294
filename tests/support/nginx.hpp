#pragma once
// NginxServer: Debian's nginx serving a folder on a loopback port, with its
// own Range, ETag and Last-Modified handling, optionally over TLS with a test
// CA's server certificate. Everything it writes (config, pid, logs, temp
// folders) stays in a temp folder of its own; the process is stopped when the
// object goes.
//
// The fixture binds and listens itself and hands the socket to nginx through
// its NGINX variable (its inherited-socket mechanism), so clients may connect
// at once: connections wait in the backlog until nginx accepts them, and no
// readiness polling is needed.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "temp_dir.hpp"

namespace kelp::test {

class TestCa;

class NginxServer {
 public:
  static constexpr const char* kBinary = "/usr/sbin/nginx";

  // Serves `root` on an IPv4 `address` of the calling thread's network
  // namespace (nginx inherits the listening socket, so it serves there too).
  // `location` holds directives for the one location that serves `root`
  // ("limit_rate 60k;", say). Throws when nginx rejects its configuration or
  // does not start.
  explicit NginxServer(const std::filesystem::path& root, const TestCa* tls = nullptr,
                       std::string address = "127.0.0.1", std::string_view location = {});
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://ADDRESS:PORT/path" (https with TLS).
  std::string url(std::string_view path) const;
  std::string error_log() const;

  static bool available();

 private:
  TempDir dir_{"kelp-nginx"};
  bool tls_ = false;
  std::string address_;
  std::uint16_t port_ = 0;
  int listen_fd_ = -1;
  pid_t pid_ = -1;
};

}  // namespace kelp::test
