/*
 * Runs a real nginx for tests from a generated configuration. The constructor binds the socket
 * first, because the configuration needs its port, then writes the configuration, has nginx check
 * it and starts the server with the socket's number in its environment. The destructor stops the
 * process and only then lets go of the socket and the folder.
 */
#include "nginx.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "process.hpp"
#include "test_ca.hpp"

extern char** environ;

namespace kelp::test {

namespace {

// A listening socket on `address` that survives exec.
int listen_on(const std::string& address, std::uint16_t& port) {
  // The port stays 0 here, so bind lets the kernel pick a free one; getsockname then writes the
  // chosen port back into addr.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
    throw std::invalid_argument("not an IPv4 address: " + address);
  }
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::system_error(errno, std::system_category(), "socket");
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // close may overwrite errno, so the cause of the failure is kept first.
    int e = errno;
    ::close(fd);
    throw std::system_error(e, std::system_category(), "listen");
  }
  port = ntohs(addr.sin_port);
  return fd;
}

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
            const std::filesystem::path& log) {
  std::vector<std::string> env(extra_env);
  for (char** e = environ; *e != nullptr; ++e) {
    // An NGINX variable inherited from this process would clash with the one in extra_env, so it
    // is left out.
    if (std::strncmp(*e, "NGINX=", 6) != 0) env.emplace_back(*e);
  }
  ChildIo io;
  io.no_input().to_file(STDOUT_FILENO, log, true).copy(STDERR_FILENO, STDOUT_FILENO);
  return spawn_program(argv, io, env);
}

}  // namespace

bool NginxServer::available() { return ::access(kBinary, X_OK) == 0; }

NginxServer::NginxServer(const std::filesystem::path& root, const TestCa* tls, std::string address,
                         std::string_view location)
    : tls_(tls != nullptr), address_(std::move(address)) {
  const auto d = [this](const char* name) { return (dir_ / name).string(); };
  std::filesystem::create_directories(dir_ / "tmp");
  listen_fd_ = listen_on(address_, port_);

  std::string ssl_lines;
  if (tls != nullptr) {
    ssl_lines = fmt::format("    ssl_certificate {};\n    ssl_certificate_key {};\n", tls->server_cert().string(),
                            tls->server_key().string());
  }
  // Doubled braces come out as single ones. The listen line must carry the bound socket's own
  // address and port, because nginx matches an inherited socket by its address. The root is made
  // absolute since nginx resolves a relative one against the -p prefix.
  std::string conf = fmt::format(
      "{user}"
      "daemon off;\n"
      "worker_processes 1;\n"
      "pid {pid};\n"
      "error_log {log} info;\n"
      "events {{ worker_connections 256; }}\n"
      "http {{\n"
      "  access_log off;\n"
      "  default_type application/octet-stream;\n"
      "  client_body_temp_path {tmp}/body;\n"
      "  proxy_temp_path {tmp}/proxy;\n"
      "  fastcgi_temp_path {tmp}/fastcgi;\n"
      "  uwsgi_temp_path {tmp}/uwsgi;\n"
      "  scgi_temp_path {tmp}/scgi;\n"
      "  server {{\n"
      "    listen {address}:{port}{ssl};\n"
      "{ssl_lines}"
      "    root {root};\n"
      "    location / {{ {location} }}\n"
      "  }}\n"
      "}}\n",
      fmt::arg("user", ::geteuid() == 0 ? "user root;\n" : ""), fmt::arg("pid", d("nginx.pid")),
      fmt::arg("log", d("error.log")), fmt::arg("tmp", d("tmp")), fmt::arg("address", address_),
      fmt::arg("port", port_), fmt::arg("ssl", tls != nullptr ? " ssl" : ""), fmt::arg("ssl_lines", ssl_lines),
      fmt::arg("root", std::filesystem::absolute(root).string()), fmt::arg("location", location));
  write_file(dir_ / "nginx.conf", conf);

  const std::vector<std::string> base = {kBinary,         "-p", dir_.path().string(), "-c",
                                         d("nginx.conf"), "-e", d("error.log")};
  // A configuration test first, so that a broken config fails here rather than
  // leaving clients waiting in the backlog.
  auto check = base;
  check.push_back("-t");
  // The destructor does not run for a constructor that throws, so this path closes the socket
  // itself.
  if (run_program(check, dir_ / "check.log") != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("nginx rejected its configuration: " + read_file(dir_ / "check.log"));
  }
  // Descriptor 7 would give "NGINX=7;". The number means the same in the child because the socket
  // was opened without close-on-exec.
  pid_ = spawn(base, {fmt::format("NGINX={};", listen_fd_)}, dir_ / "stdout.log");
}

NginxServer::~NginxServer() {
  // Waiting matters as much as the signal: dir_ is removed after this body, when nginx must no
  // longer write there. The check keeps -1 away from kill, which would take it as every process it
  // may signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::string NginxServer::url(std::string_view path) const {
  return fmt::format("{}://{}:{}{}", tls_ ? "https" : "http", address_, port_, path);
}

std::string NginxServer::error_log() const {
  // A log that cannot be read gives an empty string rather than an exception.
  try {
    return read_file(dir_ / "error.log");
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace kelp::test
