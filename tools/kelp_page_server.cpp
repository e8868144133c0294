// Test driver: serves the embedded page over HTTP on 127.0.0.1 exactly as the
// program's kelp:// scheme does (same provider, same fallbacks, same policy
// header on HTML answers), so that a real browser can load it. Prints the port
// on its first line, then serves until killed. GET and HEAD only.
//
//   kelp-page-server [port]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/asset_table.hpp"
#include "app/shell_config.hpp"

namespace {

// send() may take part of the data, so the loop goes on from where it stopped: if 6000 of 10000
// bytes go out, the next call offers the 4000 from offset 6000. MSG_NOSIGNAL turns a peer that has
// gone into an error return; without it SIGPIPE would end the server.
bool send_all(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Handles one request and leaves closing `fd` to the caller. A peer that closes before its header
// is complete gets no answer.
void answer(int fd, const kelp::app::AssetProvider& provider) {
  std::string head;
  char buf[8192];
  // Searching the whole buffer each time finds a blank line split between two reads. The size is
  // tested before a read, so `head` can end up to 8191 bytes above 65535 plus one.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    head.append(buf, static_cast<std::size_t>(n));
  }
  std::size_t sp1 = head.find(' ');
  std::size_t sp2 = sp1 == std::string::npos ? sp1 : head.find(' ', sp1 + 1);
  if (sp2 == std::string::npos) return;
  std::string method = head.substr(0, sp1);
  std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
  // For "GET /a.js?v=1 HTTP/1.1" the spaces are at 3 and 13, the target is "/a.js?v=1" and the
  // path "/a.js". Without a query or fragment, npos keeps the whole target.
  std::string path = target.substr(0, target.find_first_of("?#"));
  if (method != "GET" && method != "HEAD") {
    send_all(fd, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  auto response = provider.serve(path);
  if (!response) {
    send_all(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  // HEAD gets the same headers as GET, including the length of the body it leaves out.
  std::string out = "HTTP/1.1 200 OK\r\nContent-Type: " + response->content_type +
                    "\r\nContent-Length: " + std::to_string(response->body.size()) +
                    "\r\nCache-Control: no-store\r\nConnection: close\r\n";
  if (response->csp) out += "Content-Security-Policy: " + *response->csp + "\r\n";
  out += "\r\n";
  if (method == "GET") out += response->body;
  send_all(fd, out);
}

}  // namespace

int main(int argc, char** argv) {
  kelp::app::ShellContext context = kelp::app::build_context(kelp::app::embedded_assets());
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname() reads back below for printing.
  addr.sin_port = htons(static_cast<uint16_t>(argc > 1 ? std::atoi(argv[1]) : 0));
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 64) != 0) {
    std::perror("kelp-page-server");
    return 1;
  }
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::printf("%u\n", ntohs(addr.sin_port));
  // Stdout to a pipe is buffered and the loop below never returns, so without this flush a waiting
  // parent would not see the port.
  std::fflush(stdout);
  // Connections are answered one after another; later ones wait in the listen queue.
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    answer(fd, context.assets);
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  }
}
