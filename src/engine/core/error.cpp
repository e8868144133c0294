/*
 * Turns an engine error into its display text by visiting the payload variant, with one overload
 * of a stateless visitor for each kind.
 */
#include "engine/core/error.hpp"

namespace kelp::engine {

namespace {
using namespace engine_errors;

// std::visit needs a matching overload for each alternative of Payload, so a kind added to the
// variant without one here fails to compile.
struct Display {
  std::string operator()(const Network& e) const { return "network: " + e.error.to_string(); }
  std::string operator()(const Http& e) const { return "http: " + e.description; }
  std::string operator()(const Tls& e) const { return "tls: " + e.text; }
  std::string operator()(const Status& e) const { return fmt::format("server answered {}", e.code); }
  std::string operator()(const InvalidUrl& e) const { return "invalid url: " + e.text; }
  std::string operator()(const TooManyRedirects&) const { return "too many redirects"; }
  // The awaited text completes the sentence: "data" gives "timed out waiting for data".
  std::string operator()(const Timeout& e) const { return "timed out waiting for " + e.awaited; }
  std::string operator()(const Unexpected& e) const { return "unexpected response: " + e.text; }
  std::string operator()(const FileChanged&) const { return "the file changed on the server while downloading"; }
  std::string operator()(const LinkExpired&) const { return "the link expired and could not be refreshed"; }
  std::string operator()(const Disk& e) const { return "disk: " + e.error.to_string(); }
  // Both amounts are plain byte counts: 2048 and 512 give "not enough free space: need 2048 bytes,
  // 512 available".
  std::string operator()(const NoSpace& e) const {
    return fmt::format("not enough free space: need {} bytes, {} available", e.needed, e.available);
  }
  std::string operator()(const ChecksumMismatch& e) const {
    return fmt::format("checksum mismatch: expected {}, got {}", e.expected, e.got);
  }
  std::string operator()(const NoInterface&) const { return "no usable network interface"; }
  std::string operator()(const ServerFailing& e) const { return "the server kept failing: " + e.text; }
  std::string operator()(const Cancelled&) const { return "cancelled"; }
};
}  // namespace

// A default-constructed error holds Cancelled, so it reads "cancelled" here.
std::string EngineError::to_string() const { return std::visit(Display{}, payload_); }

}  // namespace kelp::engine
