#pragma once
// The system resolver, blocking: called on the look-up threads. Asio's own
// resolver runs every lookup of a process on one thread, one after another.

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "base/io_error.hpp"
#include "base/result.hpp"

namespace kelp::engine {

// TCP addresses of `host` with `port`, in the resolver's order.
Result<std::vector<boost::asio::ip::tcp::endpoint>, IoError> system_resolve(const std::string& host,
                                                                            std::uint16_t port);

}  // namespace kelp::engine
