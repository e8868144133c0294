/*
 * Pins the wording and the kind of the errors that `EngineError`'s factory functions build. A
 * single table pairs a built error with the kind and the exact text expected of it, and one loop
 * checks the text through both `to_string` and fmt, so the two ways of printing cannot drift
 * apart. Rewording a message means changing its row here as well.
 */
#include "engine/core/error.hpp"

#include <gtest/gtest.h>

namespace kelp::engine {
namespace {

TEST(EngineError, DisplayTexts) {
  using namespace std::chrono_literals;
  struct Case {
    EngineError error;
    EngineError::Kind kind;
    std::string text;
  };
  // Errors made from an errno carry the system's text and an "(os error N)" suffix, while
  // `IoError::other` shows its message bare. The numbers 111 and 28 are Linux's values for
  // ECONNREFUSED and ENOSPC. Byte counts are printed in full without grouping, and checksums keep
  // the case they were given in.
  const Case cases[] = {
      {EngineError::network(IoError::from_errno(ECONNREFUSED)), EngineError::Kind::Network,
       "network: Connection refused (os error 111)"},
      {EngineError::network(IoError::other("interface has no address of the remote's family")),
       EngineError::Kind::Network, "network: interface has no address of the remote's family"},
      {EngineError::http("connection closed before message completed"), EngineError::Kind::Http,
       "http: connection closed before message completed"},
      {EngineError::tls("certificate verify failed"), EngineError::Kind::Tls, "tls: certificate verify failed"},
      {EngineError::status(503, 30s), EngineError::Kind::Status, "server answered 503"},
      {EngineError::invalid_url("no url"), EngineError::Kind::InvalidUrl, "invalid url: no url"},
      {EngineError::too_many_redirects(), EngineError::Kind::TooManyRedirects, "too many redirects"},
      {EngineError::timeout("TLS handshake"), EngineError::Kind::Timeout, "timed out waiting for TLS handshake"},
      {EngineError::unexpected("no Content-Range"), EngineError::Kind::Unexpected,
       "unexpected response: no Content-Range"},
      {EngineError::file_changed(), EngineError::Kind::FileChanged, "the file changed on the server while downloading"},
      {EngineError::link_expired(), EngineError::Kind::LinkExpired, "the link expired and could not be refreshed"},
      {EngineError::disk(IoError::from_errno(ENOSPC)), EngineError::Kind::Disk,
       "disk: No space left on device (os error 28)"},
      {EngineError::no_space(1234567890, 1000), EngineError::Kind::NoSpace,
       "not enough free space: need 1234567890 bytes, 1000 available"},
      {EngineError::checksum_mismatch("ABC", "def"), EngineError::Kind::ChecksumMismatch,
       "checksum mismatch: expected ABC, got def"},
      {EngineError::no_interface(), EngineError::Kind::NoInterface, "no usable network interface"},
      {EngineError::server_failing("server answered 500"), EngineError::Kind::ServerFailing,
       "the server kept failing: server answered 500"},
      {EngineError::cancelled(), EngineError::Kind::Cancelled, "cancelled"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
    EXPECT_EQ(c.error.kind(), c.kind) << c.text;
  }
  // The wait of 30 s does not appear in the text "server answered 503", so it is checked on the
  // payload. `get` is dereferenced directly, which requires that the error really holds a
  // `Status`.
  EXPECT_EQ(EngineError::status(503, 30s).get<engine_errors::Status>()->wait, 30s);
}

}  // namespace
}  // namespace kelp::engine
