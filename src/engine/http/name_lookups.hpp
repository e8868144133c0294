#pragma once
// Name look-ups on threads of their own, apart from the blocking pool: a name
// server that never answers must not hold up file work or a download that
// needs no look-up, and getaddrinfo cannot be cancelled once it runs.
//
// A look-up of a name and port already queued or under way is shared, so a
// silent server costs one thread per name rather than one per connection. A
// caller that stops waiting (its download paused or removed) goes on at once;
// a look-up nobody waits for any more leaves the queue, and one under way runs
// to its end and its answer is dropped.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/io_error.hpp"
#include "base/result.hpp"

namespace kelp::engine {

// The threads the process's look-ups may take at most: beyond them, names
// wait in the queue.
inline constexpr std::size_t kLookupThreads = 32;

class NameLookups {
 public:
  using Addresses = std::vector<boost::asio::ip::tcp::endpoint>;
  using Answer = Result<Addresses, IoError>;
  using Resolve = std::function<Answer(const std::string& host, std::uint16_t port)>;

  // Threads start as look-ups need them, up to `threads`. They never end
  // while a call of theirs runs: one may wait on a silent server for minutes,
  // and nobody waits for them.
  NameLookups(std::size_t threads, Resolve resolve);
  ~NameLookups();
  NameLookups(const NameLookups&) = delete;
  NameLookups& operator=(const NameLookups&) = delete;

  // The answer of `resolve` for (host, port); an exception it throws comes
  // back as an error. Throws operation_aborted when cancelled while it waits.
  boost::asio::awaitable<Answer> look_up(std::string host, std::uint16_t port);

  // Look-ups queued and not started.
  std::size_t queued() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The process's look-ups: system_resolve on up to kLookupThreads threads.
NameLookups& name_lookups();

}  // namespace kelp::engine
