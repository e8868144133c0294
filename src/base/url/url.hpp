#pragma once
// A parsed URL, following the WHATWG URL Standard's basic URL parser and URL
// serialiser (no state override: links are only ever parsed whole, never
// edited through setters). Input is UTF-8; byte sequences that are not valid
// UTF-8 are read as U+FFFD, as the standard's UTF-8 decode would.
//
// A Url is an immutable value: its serialisation (href) is built once and
// every accessor is a view into it, so a Url is cheap to pass around and two
// links compare byte for byte by their href.
//
// Failures carry one of eight fixed texts. Where each failure of the
// standard's algorithm lands:
//
//   failure point in the URL Standard                      | message
//   -------------------------------------------------------+---------------------------------------
//   scheme / no scheme state: no base, or a base with an   | "relative URL without a base"
//     opaque path and input not starting with '#'          |
//   authority state: '@' seen, then nothing before the end | "empty host"
//     of the authority (host-missing)                      |
//   host state: ':' with nothing before it, or a special   | "empty host"
//     URL with an empty host (host-missing)                |
//   domain to ASCII: the result is the empty string        | "empty host"
//   domain to ASCII: UTS #46 processing reports an error   | "invalid international domain name"
//     (except the hyphen and DNS length errors, whose      |
//     checks are off)                                      |
//   domain to ASCII: forbidden domain code point           | "invalid domain character"
//   opaque-host parser: forbidden host code point          | "invalid domain character"
//   host parser: '[' without a closing ']'                 | "invalid IPv6 address"
//   IPv6 parser: any failure                               | "invalid IPv6 address"
//   IPv4 parser: any failure (a domain ending in a number  | "invalid IPv4 address"
//     that is not a valid IPv4 address)                    |
//   port state: a port above 65535, or a character that    | "invalid port number"
//     is neither a digit nor the end of the authority      |
//   (ours) input or serialisation longer than 4 GiB - 1    | "URLs more than 4 GB are not supported"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/assert/source_location.hpp>

#include "base/result.hpp"

namespace kelp::base {

enum class HostKind { None, Domain, Ipv4, Ipv6, Opaque, Empty };

struct UrlError {
  std::string_view message;  // one of the eight fixed texts; static storage
  friend bool operator==(const UrlError& a, const UrlError& b) { return a.message == b.message; }
};

// The eight texts, for callers and tests that compare against them.
namespace url_errors {
inline constexpr std::string_view empty_host = "empty host";
inline constexpr std::string_view invalid_idn = "invalid international domain name";
inline constexpr std::string_view invalid_port = "invalid port number";
inline constexpr std::string_view invalid_ipv4 = "invalid IPv4 address";
inline constexpr std::string_view invalid_ipv6 = "invalid IPv6 address";
inline constexpr std::string_view invalid_domain_char = "invalid domain character";
inline constexpr std::string_view relative_without_base = "relative URL without a base";
inline constexpr std::string_view too_long = "URLs more than 4 GB are not supported";
}  // namespace url_errors

// Result::value() on a failed parse is a bug in the caller.
[[noreturn]] inline void throw_exception_from_error(const UrlError& e, const boost::source_location&) {
  throw std::invalid_argument(std::string(e.message));
}

class Url {
 public:
  // Parses input (surrounding C0 controls and spaces are ignored, tabs and
  // newlines inside removed) against base when given. Linear in the length of
  // input (plus the base's length when one is used).
  static Result<Url, UrlError> parse(std::string_view input, const Url* base = nullptr);

  const std::string& href() const { return href_; }
  std::string_view scheme() const { return view(0, scheme_end_); }
  // http, https, ws, wss, ftp and file.
  bool is_special() const { return special_; }
  // Percent-encoded, as in the link; empty when absent.
  std::string_view username() const { return view(username_begin_, username_end_); }
  std::string_view password() const { return view(password_begin_, password_end_); }
  // Serialised: "example.com", "1.2.3.4", "[::1]", "" for an empty host;
  // nullopt when the URL has no host.
  std::optional<std::string_view> host() const;
  HostKind host_kind() const { return host_kind_; }
  // nullopt when absent or equal to the scheme's default port.
  std::optional<std::uint16_t> port() const { return port_; }
  // The serialised path: "/a/b" or an opaque path such as "text/plain,x".
  std::string_view path() const { return view(path_begin_, path_end_); }
  bool has_opaque_path() const { return opaque_path_; }
  // The segments of a hierarchical path, still percent-encoded ("/a/b/" gives
  // "a", "b", ""); empty for an opaque path.
  std::vector<std::string_view> path_segments() const;
  // Without the '?': nullopt when absent, "" when the link ends in a bare '?'.
  std::optional<std::string_view> query() const;
  // Without the '#'.
  std::optional<std::string_view> fragment() const;

  friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

 private:
  friend struct UrlBuilder;
  Url() = default;
  std::string_view view(std::uint32_t b, std::uint32_t e) const { return std::string_view(href_).substr(b, e - b); }

  static constexpr std::uint32_t npos = UINT32_MAX;

  std::string href_;
  // Offsets into href_; npos for an absent host, query or fragment.
  std::uint32_t scheme_end_ = 0;
  std::uint32_t username_begin_ = 0, username_end_ = 0;
  std::uint32_t password_begin_ = 0, password_end_ = 0;
  std::uint32_t host_begin_ = npos, host_end_ = npos;
  std::uint32_t path_begin_ = 0, path_end_ = 0;
  std::uint32_t query_begin_ = npos;     // first byte after '?'
  std::uint32_t fragment_begin_ = npos;  // first byte after '#'
  std::optional<std::uint16_t> port_;
  HostKind host_kind_ = HostKind::None;
  bool special_ = false;
  bool opaque_path_ = false;
};

}  // namespace kelp::base
