#pragma once
// TestServer: a scriptable HTTP/1.1 server on loopback, plain or TLS, for tests
// that need a real peer that misbehaves on cue.
//
// It runs on a thread of its own with its own io_context. For each request it
// calls the handler (on that thread) with the parsed request and a Reply; the
// handler lists steps (send bytes, pause, throttle, stall, close, reset) that
// run in order once it returns. After the steps the connection waits for its
// next request unless a step ended it. Handlers must be thread-safe with
// respect to the test's own thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kelp::test {

class TestCa;

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string target;
  std::string version;
  Headers headers;             // as received, in order, names as sent
  std::string raw;             // the exact head bytes, blank line included
  std::size_t connection = 0;  // 1 for the server's first connection, and so on
  std::size_t index = 0;       // 0 for the first request on its connection
  // When its head was complete, on the server's clock, and how many
  // connections were open then (this one included).
  std::chrono::steady_clock::time_point received{};
  std::size_t open_connections = 0;
  // The status the answer began with; 0 when the reply sent no status line.
  // Filled in the server's log once the handler has replied.
  int status = 0;

  // First value of a header, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

class Reply {
 public:
  struct Send {
    std::string bytes;
  };
  struct Pause {
    std::chrono::milliseconds duration;
  };
  struct Throttle {
    std::size_t bytes_per_second;  // 0 lifts the limit
  };
  struct Stall {};  // answer nothing more; hold the connection until the client or the server ends it
  struct Close {};  // FIN after what was sent
  struct Reset {};  // RST, dropping whatever is unsent
  // The bytes as they go on the wire (TLS records over TLS) in TCP writes of
  // at most `piece` bytes, with a pause between writes so that the client
  // sees them one at a time.
  struct SendSplit {
    std::string bytes;
    std::size_t piece;
  };
  // The bytes on the wire without their last `cut` bytes, then FIN: over TLS
  // a record cut short, and no close_notify.
  struct SendCut {
    std::string bytes;
    std::size_t cut;
  };
  // TLS 1.2: ask the client to renegotiate and wait up to 2 s for what it
  // answers; the outcome goes to TestServer::renegotiations. The connection
  // then ends (FIN).
  struct Renegotiate {};
  // When reached, `next` is called (on the server's thread) with an empty
  // reply, and the steps it adds run in this one's place: a reply that
  // decides as it goes, on what other connections have seen meanwhile.
  struct Then {
    std::function<void(Reply&)> next;
  };
  // Waits until `ready` holds (looked at every millisecond), at most `bound`.
  struct WaitUntil {
    std::function<bool()> ready;
    std::chrono::milliseconds bound;
  };
  using Step =
      std::variant<Send, Pause, Throttle, Stall, Close, Reset, SendSplit, SendCut, Renegotiate, Then, WaitUntil>;

  Reply& send(std::string bytes);
  // Status line, headers and the blank line.
  Reply& head(int status, const Headers& headers = {});
  // A whole answer; adds Content-Length unless the headers give it or
  // Transfer-Encoding.
  Reply& respond(int status, const Headers& headers = {}, std::string_view body = {});
  Reply& pause(std::chrono::milliseconds duration);
  Reply& throttle(std::size_t bytes_per_second);
  Reply& stall();
  Reply& close();
  Reply& reset();
  Reply& send_split(std::string bytes, std::size_t piece);
  Reply& send_cut(std::string bytes, std::size_t cut);
  Reply& renegotiate();
  Reply& then(std::function<void(Reply&)> next);
  Reply& wait_until(std::function<bool()> ready, std::chrono::milliseconds bound = std::chrono::seconds(10));

  const std::vector<Step>& steps() const { return steps_; }

 private:
  std::vector<Step> steps_;
};

using Handler = std::function<void(const HttpRequest&, Reply&)>;

class TestServer {
 public:
  struct Options {
    const TestCa* tls = nullptr;  // serve TLS with the CA's server certificate
    std::string address = "127.0.0.1";
    // Connections open at once beyond this get 503 to their first request and
    // are closed; 0 means no limit.
    std::size_t max_connections = 0;
    // Accept and read, never answer: not even a TLS handshake.
    bool silent = false;
    // Close (FIN) every connection as soon as it is accepted.
    bool hang_up = false;
    // TLS versions the server allows (OpenSSL's TLS1_2_VERSION and so on);
    // 0 leaves the library's bound.
    int tls_min_version = 0;
    int tls_max_version = 0;
    // Serve the CA's expired certificate instead of its valid one.
    bool expired_certificate = false;
  };

  explicit TestServer(Handler handler);
  TestServer(Handler handler, Options options);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:PORT/path" (https with TLS, brackets for IPv6).
  std::string url(std::string_view path = "/") const;
  // The same with another host text in the link, such as "localhost".
  std::string url_with_host(std::string_view host, std::string_view path = "/") const;

  void set_handler(Handler handler);

  std::size_t connections() const;       // accepted so far
  std::size_t peak_connections() const;  // most open at once
  std::size_t open_connections() const;  // open now
  std::vector<HttpRequest> requests() const;
  // The ALPN list (wire form) the last TLS client offered; empty for none.
  std::string alpn_offered() const;
  // Per Renegotiate step, in order: what the server's TLS layer reported
  // about the client's answer ("renegotiated" when it went through).
  std::vector<std::string> renegotiations() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A file served by `serve`, shared with the test: it may change the entity tag
// or the bytes while the server runs.
class Resource {
 public:
  explicit Resource(std::string data, std::string etag = "\"v1\"",
                    std::string last_modified = "Wed, 21 Oct 2015 07:28:00 GMT");
  void set_etag(std::string etag);
  void set_data(std::string data);
  std::shared_ptr<const std::string> data() const;
  std::string etag() const;
  std::string last_modified() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const std::string> data_;
  std::string etag_;
  std::string last_modified_;
};

struct ServeOptions {
  bool ranges = true;                // honour Range (single ranges, If-Range)
  bool wrong_content_range = false;  // send the right bytes under a Content-Range one byte off
  std::size_t throttle = 0;          // bytes per second on this connection; 0 = unlimited
  bool etag = true;
  bool last_modified = true;
  // A 206 sends its head and only this many bytes of its body, then resets
  // the connection: a transfer cut off in mid-body.
  std::optional<std::size_t> reset_after{};
  // A 206 that does not start at byte 0 names this content coding, and its
  // body is the range's bytes inverted, as a coded body differs from the
  // file's; empty for none.
  std::string coded_ranges{};
  // Every answer is the file coded on the fly in this coding ("gzip",
  // "deflate", "br"; a list such as "gzip, br" stacks them), always a 200
  // that ignores Range, as a server that compresses whatever it sends;
  // empty for none.
  std::string coded_whole{};
  // Every answer, 200 or 206, names this content coding over the file's
  // bytes as they are, as a server labels a stored gzip file; empty for none.
  std::string coding_label{};
};

// Adds the answer for `request` from `resource` to `reply`: 200, 206 or 416.
void serve_resource(const HttpRequest& request, Reply& reply, const Resource& resource,
                    const ServeOptions& options = {});
Handler serve(std::shared_ptr<Resource> resource, ServeOptions options = {});
// 3xx with a Location.
Handler redirect(std::string location, int status = 302);
// An empty answer with the status, and Retry-After when given.
Handler status_reply(int status, std::optional<std::string> retry_after = std::nullopt);

}  // namespace kelp::test
