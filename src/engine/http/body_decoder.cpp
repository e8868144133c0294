/*
 * Turns a body's coded bytes back into plain ones through a chain of zlib and brotli stages, and
 * uses a one-stage chain to settle what a gzip label stands for. Decoding works by pulling: the
 * last stage is asked for output first, and only when it has none and its input is empty does the
 * stage before it refill the link between them, down to the bytes last fed. A count of 0 therefore
 * means the fed input is used up, and an error in one stage passes straight up to the caller. The
 * label check decodes just far enough to compare three bytes, then drops its decoder.
 */
#include "engine/http/body_decoder.hpp"

#include <array>
#include <string_view>
#include <utility>

#include <brotli/decode.h>
#include <fmt/format.h>
#include <zlib.h>

#include "base/text/ascii.hpp"

namespace kelp::engine {

// One coding undone: reads from `in` (advancing it) and writes into `out`.
class BodyDecoder::Stage {
 public:
  Stage() = default;
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;
  virtual ~Stage() = default;
  // The bytes written; 0 when nothing more can come out of `in` as it stands.
  virtual Result<std::size_t, EngineError> step(std::span<const std::uint8_t>& in, std::span<std::uint8_t> out) = 0;
  virtual bool ended() const = 0;
};

// `rest` is the unread part of `storage`, so a Link must stay at one address while bytes are
// pending; being held by unique_ptr, it does so even when the decoder is moved.
struct BodyDecoder::Link {
  std::array<std::uint8_t, 64 * 1024> storage;
  std::span<const std::uint8_t> rest;
};

namespace {

enum class Coding : std::uint8_t { Gzip, Deflate, Brotli };

std::optional<Coding> coding_of(std::string_view name) {
  if (base::ascii_iequals(name, "gzip") || base::ascii_iequals(name, "x-gzip")) return Coding::Gzip;
  if (base::ascii_iequals(name, "deflate")) return Coding::Deflate;
  if (base::ascii_iequals(name, "br")) return Coding::Brotli;
  return std::nullopt;
}

EngineError corrupt(std::string_view coding) {
  return EngineError::unexpected(fmt::format("{} data is corrupt", coding));
}

EngineError trailing(std::string_view coding) {
  return EngineError::unexpected(fmt::format("data after the end of the {} stream", coding));
}

// gzip (every member of the body in turn) and deflate. "deflate" is meant to
// be the zlib format, but some servers send raw deflate: its first two bytes
// tell which, as browsers read it.
class ZlibStage final : public BodyDecoder::Stage {
 public:
  explicit ZlibStage(Coding coding) : gzip_(coding == Coding::Gzip) {
    // Window bits of 15 plus 16 make zlib expect the gzip wrapper. Deflate can't start yet, as its
    // window bits depend on the first two bytes.
    if (gzip_) start(15 + 16);
  }
  ~ZlibStage() override {
    if (started_) inflateEnd(&z_);
  }

  Result<std::size_t, EngineError> step(std::span<const std::uint8_t>& in, std::span<std::uint8_t> out) override {
    if (!started_) {
      // The two bytes may arrive in separate feeds, so head_size_ carries over between calls;
      // until both are in, the stage takes its input and reports 0.
      while (head_size_ < head_.size() && !in.empty()) {
        head_[head_size_++] = in.front();
        in = in.subspan(1);
      }
      if (head_size_ < head_.size()) return 0;
      const unsigned cmf = head_[0];
      // The zlib header test: method 8, a window size code of at most 7, and both bytes as a
      // big-endian number divisible by 31. For 0x78 0x9c that is 30876 = 31 * 996, so it is
      // wrapped; otherwise the negative window bits select raw deflate.
      const bool wrapped = (cmf & 0x0f) == 8 && (cmf >> 4) <= 7 && (cmf * 256 + head_[1]) % 31 == 0;
      start(wrapped ? 15 : -15);
      head_rest_ = std::span<const std::uint8_t>(head_.data(), head_.size());
    }
    std::size_t made = 0;
    while (made < out.size()) {
      // The two bytes held back are replayed to inflate before the rest of the input. `from` is a
      // reference, so advancing it below consumes from whichever span was chosen.
      std::span<const std::uint8_t>& from = head_rest_.empty() ? in : head_rest_;
      if (ended_) {
        if (from.empty()) break;
        if (!gzip_) return trailing(name());
        // Another gzip member follows.
        if (inflateReset(&z_) != Z_OK) return corrupt(name());
        ended_ = false;
      }
      z_.next_in = const_cast<Bytef*>(from.data());  // zlib's API is not const, but never writes there
      // Capping both sizes keeps the casts to uInt from truncating; the loop comes back for what
      // is left.
      z_.avail_in = static_cast<uInt>(std::min<std::size_t>(from.size(), kMaxIn));
      z_.next_out = out.data() + made;
      z_.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size() - made, kMaxIn));
      const std::size_t offered_in = z_.avail_in;
      const std::size_t offered_out = z_.avail_out;
      const int rc = inflate(&z_, Z_NO_FLUSH);
      const std::size_t used = offered_in - z_.avail_in;
      const std::size_t wrote = offered_out - z_.avail_out;
      from = from.subspan(used);
      made += wrote;
      if (rc == Z_STREAM_END) {
        ended_ = true;
        continue;
      }
      // Z_BUF_ERROR is not fatal in zlib: it only says that no progress was possible, and inflate
      // can be called again with more input or room.
      if (rc == Z_BUF_ERROR || (rc == Z_OK && used == 0 && wrote == 0)) {
        // No progress with what there is: the head's bytes are in, or the
        // input is.
        if (&from == &head_rest_ && from.empty()) continue;
        break;
      }
      // This includes Z_NEED_DICT: a stream that asks for a preset dictionary is refused as
      // corrupt.
      if (rc != Z_OK) return corrupt(name());
    }
    return made;
  }

  bool ended() const override { return ended_ && head_rest_.empty(); }

 private:
  // zlib counts in uInt.
  static constexpr std::size_t kMaxIn = std::size_t{1} << 30;

  void start(int window_bits) {
    // started_ is set only after success, so the destructor calls inflateEnd only on a state that
    // was set up.
    if (inflateInit2(&z_, window_bits) != Z_OK) throw std::bad_alloc();
    started_ = true;
  }
  std::string_view name() const { return gzip_ ? "gzip" : "deflate"; }

  bool gzip_;
  bool started_ = false;
  bool ended_ = false;
  z_stream z_{};
  // The first two bytes of a deflate body, kept until they tell its format.
  std::array<std::uint8_t, 2> head_{};
  std::size_t head_size_ = 0;
  std::span<const std::uint8_t> head_rest_;
};

class BrotliStage final : public BodyDecoder::Stage {
 public:
  BrotliStage() : state_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)) {
    if (state_ == nullptr) throw std::bad_alloc();
  }
  ~BrotliStage() override { BrotliDecoderDestroyInstance(state_); }

  Result<std::size_t, EngineError> step(std::span<const std::uint8_t>& in, std::span<std::uint8_t> out) override {
    // Unlike gzip, a brotli body is a single stream: once it has ended the decoder is not called
    // again, and further input is an error.
    if (ended_) {
      if (!in.empty()) return trailing("br");
      return 0;
    }
    std::size_t avail_in = in.size();
    const std::uint8_t* next_in = in.data();
    std::size_t avail_out = out.size();
    std::uint8_t* next_out = out.data();
    const BrotliDecoderResult r =
        BrotliDecoderDecompressStream(state_, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    in = in.subspan(in.size() - avail_in);
    // Wanting more input and wanting more output both fall through to the byte count; pull tells
    // them apart by whether that count is 0.
    if (r == BROTLI_DECODER_RESULT_ERROR) return corrupt("br");
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      ended_ = true;
      if (!in.empty()) return trailing("br");
    }
    return out.size() - avail_out;
  }

  bool ended() const override { return ended_; }

 private:
  BrotliDecoderState* state_;
  bool ended_ = false;
};

std::optional<EngineError> refusal(std::span<const std::string> codings) {
  for (const std::string& c : codings) {
    constexpr std::size_t kShown = 40;  // the server's text goes into a message the user reads
    if (!coding_of(c)) {
      return EngineError::unexpected(
          fmt::format("unsupported Content-Encoding {}", std::string_view(c).substr(0, kShown)));
    }
  }
  return std::nullopt;
}

}  // namespace

Result<std::vector<std::string>, EngineError> codings_to_undo(const HeaderFields& fields, const base::Url& asked,
                                                              const base::Url& final_url) {
  auto codings = body_codings(fields, asked, final_url);
  if (!codings) return EngineError::unexpected("unreadable Content-Encoding");
  // An empty list passes, since refusal finds nothing in it to object to.
  if (auto refused = refusal(*codings)) return std::move(*refused);
  return std::move(*codings);
}

Result<BodyDecoder, EngineError> BodyDecoder::make(std::span<const std::string> codings) {
  if (auto refused = refusal(codings)) return std::move(*refused);
  BodyDecoder decoder;
  // Codings are undone in reverse: for {"gzip", "br"} stages_[0] is brotli, stages_[1] is gzip,
  // and one link joins them. The dereference of coding_of is sound because refusal has already
  // checked each name.
  for (auto it = codings.rbegin(); it != codings.rend(); ++it) {
    const Coding coding = *coding_of(*it);
    if (coding == Coding::Brotli) {
      decoder.stages_.push_back(std::make_unique<BrotliStage>());
    } else {
      decoder.stages_.push_back(std::make_unique<ZlibStage>(coding));
    }
    if (decoder.stages_.size() > 1) decoder.links_.push_back(std::make_unique<Link>());
  }
  return decoder;
}

// Defaulted here rather than in the header, where Stage and Link are incomplete types that
// unique_ptr could not destroy.
BodyDecoder::BodyDecoder(BodyDecoder&&) noexcept = default;
BodyDecoder& BodyDecoder::operator=(BodyDecoder&&) noexcept = default;
BodyDecoder::~BodyDecoder() = default;

// Replaces the previous span rather than appending to it, so bytes not yet decoded would be lost.
void BodyDecoder::feed(std::span<const std::uint8_t> coded) { input_ = coded; }

Result<std::size_t, EngineError> BodyDecoder::decode(std::span<std::uint8_t> out) {
  // Relies on make having been given at least one coding: with no stages the index would wrap
  // around.
  return pull(stages_.size() - 1, out);
}

Result<std::size_t, EngineError> BodyDecoder::pull(std::size_t stage, std::span<std::uint8_t> out) {
  for (;;) {
    std::span<const std::uint8_t>& in = stage == 0 ? input_ : links_[stage - 1]->rest;
    // The stage runs before its input is refilled, because it may still hold output from bytes it
    // has already consumed.
    auto made = stages_[stage]->step(in, out);
    if (!made || *made > 0) return made;
    // Without this check, a stage that neither reads nor writes would have its unread input
    // overwritten by the refill below.
    if (!in.empty()) return EngineError::unexpected("coded data does not decode");  // a stage that stalls
    if (stage == 0) return 0;
    Link& link = *links_[stage - 1];
    // The storage may be overwritten only because `rest` is empty here. A 0 from the stage before
    // passes up as the answer: nothing more can come until the next feed.
    auto more = pull(stage - 1, link.storage);
    if (!more || *more == 0) return more;
    link.rest = std::span<const std::uint8_t>(link.storage.data(), *more);
  }
}

bool BodyDecoder::finished() const {
  for (const auto& s : stages_) {
    if (!s->ended()) return false;
  }
  // Leftover bytes count as unfinished: when `out` fills exactly at a stream's end, the stage has
  // ended without yet looking at what follows. For gzip the answer can also turn back to false, if
  // another member is fed later.
  for (const auto& l : links_) {
    if (!l->rest.empty()) return false;
  }
  return input_.empty();
}

namespace {
// The first three bytes of every gzip member: ID1, ID2, and CM for deflate.
constexpr std::array<std::uint8_t, 3> kGzipMagic{0x1f, 0x8b, 0x08};
}  // namespace

GzipLabelCheck::GzipLabelCheck() {
  const std::string gzip = "gzip";
  // "gzip" is a supported coding, so the result is dereferenced below without a check.
  auto layer = BodyDecoder::make(std::span(&gzip, 1));
  layer_ = std::make_unique<BodyDecoder>(std::move(*layer));
}
GzipLabelCheck::GzipLabelCheck(GzipLabelCheck&&) noexcept = default;
GzipLabelCheck& GzipLabelCheck::operator=(GzipLabelCheck&&) noexcept = default;
GzipLabelCheck::~GzipLabelCheck() = default;

GzipLabel GzipLabelCheck::feed(std::span<const std::uint8_t> more) {
  // layer_ is gone once there is a verdict, so later calls must return here.
  if (verdict_ != GzipLabel::Undecided) return verdict_;
  layer_->feed(more);
  // Asks only for the bytes still missing, so `out` is not empty and at most three bytes are
  // decoded in all. The loop ends with the input used up or a verdict reached, and the latter
  // drops the decoder along with its view of `more`.
  while (have_ < head_.size()) {
    auto made = layer_->decode(std::span(head_).subspan(have_));
    if (!made) {
      // Not gzip at all: those bytes can only be the file.
      verdict_ = GzipLabel::Stored;
      break;
    }
    if (*made == 0) break;
    have_ += *made;
  }
  // A member too short to tell may be followed by another: only the body's
  // end settles that case.
  if (have_ == head_.size()) verdict_ = head_ == kGzipMagic ? GzipLabel::CodedAgain : GzipLabel::Stored;
  if (verdict_ != GzipLabel::Undecided) layer_.reset();
  return verdict_;
}

GzipLabel GzipLabelCheck::ended() {
  if (verdict_ == GzipLabel::Undecided) {
    // Fewer than three bytes were decoded, too few for even the start of a gzip member, so the
    // content cannot be a gzip file coded again.
    verdict_ = GzipLabel::Stored;
    layer_.reset();
  }
  return verdict_;
}

}  // namespace kelp::engine
