/*
 * Asks getaddrinfo for a host's stream addresses and copies the linked list it returns into Asio
 * endpoints.
 */
#include <cerrno>
#include <cstring>

#include <netdb.h>
#include <sys/socket.h>
#include <sys/types.h>

#include "engine/http/resolver.hpp"

namespace kelp::engine {

Result<std::vector<boost::asio::ip::tcp::endpoint>, IoError> system_resolve(const std::string& host,
                                                                            std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  // With EAI_SYSTEM the cause is in errno, so it is read before another call can overwrite it.
  if (rc == EAI_SYSTEM) return IoError::last_os_error();
  if (rc != 0) return IoError::other(::gai_strerror(rc));
  std::vector<boost::asio::ip::tcp::endpoint> out;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    boost::asio::ip::tcp::endpoint ep;
    // A new endpoint starts out as IPv4, but its storage has room for either family; resize then
    // sets the length of the copied address.
    if (ai->ai_addrlen > ep.capacity()) continue;
    std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
    ep.resize(ai->ai_addrlen);
    out.push_back(ep);
  }
  ::freeaddrinfo(list);
  return out;
}

}  // namespace kelp::engine
