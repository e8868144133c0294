#pragma once
// The engine's HTTP client as the tests drive it against a server on this
// machine: request options, and a body read to its end.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/http/connection.hpp"
#include "engine/http/options.hpp"

namespace kelp::test {

// The program's user agent, and 5 s to connect and to get a head: a server
// on loopback that takes longer has hung.
inline engine::RequestOptions loopback_options() {
  engine::RequestOptions o;
  o.user_agent = "Kelp/0.1.0";
  o.connect_timeout = std::chrono::seconds(5);
  o.head_timeout = std::chrono::seconds(5);
  return o;
}

// The whole body in reads of `chunk` bytes, then "<error text>" when it ended
// in an error.
inline boost::asio::awaitable<std::string> read_all(engine::Connection& c, std::size_t chunk = 16 * 1024) {
  std::string out;
  std::vector<std::uint8_t> buf(chunk);
  for (;;) {
    auto n = co_await c.read_body(buf);
    if (!n) co_return out + "<" + n.error().to_string() + ">";
    if (*n == 0) co_return out;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

}  // namespace kelp::test
