#pragma once
// EngineError: the one error value of the download engine. Every failure of a
// connection, request, probe, range, the disk writer or a whole job reaches its
// caller as one of these kinds; its display text is what the user sees.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "base/io_error.hpp"

namespace kelp::engine {

namespace engine_errors {
struct Network {
  IoError error;
};
struct Http {
  std::string description;
};
struct Tls {
  std::string text;
};
struct Status {
  std::uint16_t code;
  // From Retry-After; read by the retry logic, never shown.
  std::optional<std::chrono::milliseconds> wait;
};
struct InvalidUrl {
  std::string text;
};
struct TooManyRedirects {};
// `awaited` is one of the fixed texts "TLS handshake", "response headers", "data", "sample".
struct Timeout {
  std::string awaited;
};
struct Unexpected {
  std::string text;
};
struct FileChanged {};
struct LinkExpired {};
struct Disk {
  IoError error;
};
struct NoSpace {
  std::uint64_t needed;
  std::uint64_t available;
};
struct ChecksumMismatch {
  std::string expected;
  std::string got;
};
struct NoInterface {};
struct ServerFailing {
  std::string text;
};
struct Cancelled {};
}  // namespace engine_errors

class EngineError {
 public:
  // In this order; the index is the kind's number.
  enum class Kind : std::uint8_t {
    Network,
    Http,
    Tls,
    Status,
    InvalidUrl,
    TooManyRedirects,
    Timeout,
    Unexpected,
    FileChanged,
    LinkExpired,
    Disk,
    NoSpace,
    ChecksumMismatch,
    NoInterface,
    ServerFailing,
    Cancelled,
  };

  using Payload = std::variant<engine_errors::Network, engine_errors::Http, engine_errors::Tls, engine_errors::Status,
                               engine_errors::InvalidUrl, engine_errors::TooManyRedirects, engine_errors::Timeout,
                               engine_errors::Unexpected, engine_errors::FileChanged, engine_errors::LinkExpired,
                               engine_errors::Disk, engine_errors::NoSpace, engine_errors::ChecksumMismatch,
                               engine_errors::NoInterface, engine_errors::ServerFailing, engine_errors::Cancelled>;

  // Default-constructible because Result<T, EngineError>::error() needs it.
  EngineError() : payload_(engine_errors::Cancelled{}) {}

  template <class P>
    requires std::is_constructible_v<Payload, P&&>
  EngineError(P&& payload) : payload_(std::forward<P>(payload)) {}  // NOLINT: implicit by design

  static EngineError network(IoError e) { return engine_errors::Network{std::move(e)}; }
  static EngineError http(std::string description) { return engine_errors::Http{std::move(description)}; }
  static EngineError tls(std::string text) { return engine_errors::Tls{std::move(text)}; }
  static EngineError status(std::uint16_t code, std::optional<std::chrono::milliseconds> wait = {}) {
    return engine_errors::Status{code, wait};
  }
  static EngineError invalid_url(std::string text) { return engine_errors::InvalidUrl{std::move(text)}; }
  static EngineError too_many_redirects() { return engine_errors::TooManyRedirects{}; }
  static EngineError timeout(std::string awaited) { return engine_errors::Timeout{std::move(awaited)}; }
  static EngineError unexpected(std::string text) { return engine_errors::Unexpected{std::move(text)}; }
  static EngineError file_changed() { return engine_errors::FileChanged{}; }
  static EngineError link_expired() { return engine_errors::LinkExpired{}; }
  static EngineError disk(IoError e) { return engine_errors::Disk{std::move(e)}; }
  static EngineError no_space(std::uint64_t needed, std::uint64_t available) {
    return engine_errors::NoSpace{needed, available};
  }
  static EngineError checksum_mismatch(std::string expected, std::string got) {
    return engine_errors::ChecksumMismatch{std::move(expected), std::move(got)};
  }
  static EngineError no_interface() { return engine_errors::NoInterface{}; }
  static EngineError server_failing(std::string text) { return engine_errors::ServerFailing{std::move(text)}; }
  static EngineError cancelled() { return engine_errors::Cancelled{}; }

  Kind kind() const { return static_cast<Kind>(payload_.index()); }
  bool is(Kind k) const { return kind() == k; }
  const Payload& payload() const { return payload_; }
  // The payload of kind P, or null.
  template <class P>
  const P* get() const {
    return std::get_if<P>(&payload_);
  }

  std::string to_string() const;

 private:
  Payload payload_;
};

}  // namespace kelp::engine

template <>
struct fmt::formatter<kelp::engine::EngineError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const kelp::engine::EngineError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
