#pragma once
// BodyDecoder: undoes the content codings of an answer's body (gzip, deflate,
// br, stacked as the server applied them) as the coded bytes arrive, into
// whatever room the caller has. Output is bounded by that room: a small coded
// input that expands a thousandfold is handed out over as many calls as it
// takes, never buffered whole. Stacked codings pass through one 64 KiB buffer
// per extra coding.
//
// Not thread-safe; one owner, like the connection it reads from. Movable.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "base/url/url.hpp"
#include "engine/core/error.hpp"
#include "engine/http/response_headers.hpp"

namespace kelp::engine {

// The codings to undo to have the file from a whole answer (body_codings),
// empty when its body is the file as it is; Unexpected "unreadable
// Content-Encoding", or "unsupported Content-Encoding X" for the first coding
// that is none of gzip, x-gzip, deflate and br (any letter case).
Result<std::vector<std::string>, EngineError> codings_to_undo(const HeaderFields& fields, const base::Url& asked,
                                                              const base::Url& final_url);

class BodyDecoder {
 public:
  // A decoder for `codings` (at least one, in the order applied), or
  // Unexpected "unsupported Content-Encoding X".
  static Result<BodyDecoder, EngineError> make(std::span<const std::string> codings);

  BodyDecoder(BodyDecoder&&) noexcept;
  BodyDecoder& operator=(BodyDecoder&&) noexcept;
  ~BodyDecoder();

  // The next coded bytes of the body. They are read in place: they must stay
  // valid, and no more may be fed, until decode has returned 0.
  void feed(std::span<const std::uint8_t> coded);
  // Writes decoded bytes into `out` (not empty); how many. 0 once everything
  // fed so far is decoded and handed out: feed more, or the body has ended.
  // Unexpected when the coded bytes are not a valid stream, or go on after
  // its end (a gzip body may hold several members).
  Result<std::size_t, EngineError> decode(std::span<std::uint8_t> out);
  // Every coded stream came to its end: a body that ends before this was cut
  // short.
  bool finished() const;

  class Stage;

 private:
  struct Link;
  BodyDecoder() = default;
  Result<std::size_t, EngineError> pull(std::size_t stage, std::span<std::uint8_t> out);

  // The last coding applied first: stages_[0] reads what was fed.
  std::vector<std::unique_ptr<Stage>> stages_;
  // links_[i] holds stages_[i]'s output not yet taken by stages_[i + 1].
  std::vector<std::unique_ptr<Link>> links_;
  std::span<const std::uint8_t> input_;
};

// What a lone gzip label (gzip_label_alone) on a gzip file stands for, as
// the body's first bytes tell: decoded once, a stored gzip file coded again
// on the way is a gzip stream itself; the stored file as it is (the label
// naming its own format) decodes to something else, or not at all.
enum class GzipLabel : std::uint8_t { Undecided, Stored, CodedAgain };

class GzipLabelCheck {
 public:
  GzipLabelCheck();
  GzipLabelCheck(GzipLabelCheck&&) noexcept;
  GzipLabelCheck& operator=(GzipLabelCheck&&) noexcept;
  ~GzipLabelCheck();

  // The body's next bytes, from its first, in order; the verdict so far.
  // `more` need not stay valid after the call.
  GzipLabel feed(std::span<const std::uint8_t> more);
  // The body ended after what was fed: the verdict, never Undecided.
  GzipLabel ended();

 private:
  std::unique_ptr<BodyDecoder> layer_;
  std::array<std::uint8_t, 3> head_{};
  std::size_t have_ = 0;
  GzipLabel verdict_ = GzipLabel::Undecided;
};

}  // namespace kelp::engine
