#pragma once
// ByteGate: a TCP relay on loopback in front of a server, for tests that must
// act while a transfer is under way whatever the machine's speed (a pause, a
// removal): it passes at most `budget` bytes from the server towards its
// clients, counted over all its connections, and holds whatever comes after
// until open(). A download behind it can never finish before the test lets
// it. Client-to-server bytes always pass.
//
// It runs on a thread of its own; every member may be called from any thread.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kelp::test {

class ByteGate {
 public:
  // Relays to `port` on 127.0.0.1.
  ByteGate(std::uint16_t upstream_port, std::uint64_t budget);
  ~ByteGate();
  ByteGate(const ByteGate&) = delete;
  ByteGate& operator=(const ByteGate&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:PORT/path".
  std::string url(std::string_view path) const;
  // Lifts the budget: what is held passes, and everything after.
  void open();
  // Whether the budget is used up (and the gate not opened): from then on
  // nothing more reaches the clients until open().
  bool holding() const;
  // Bytes passed towards the clients so far.
  std::uint64_t passed() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelp::test
