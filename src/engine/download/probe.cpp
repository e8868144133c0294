#include "engine/download/probe.hpp"

#include "base/async/timeout.hpp"
#include "engine/http/body_decoder.hpp"
#include "engine/storage/file_name.hpp"

namespace kelp::engine {

Result<ProbeInfo, EngineError> read_probe(const base::Url& asked, const AnswerHead& answer,
                                          std::optional<std::uint64_t> asked_end) {
  const HeaderFields& fields = answer.fields;

  std::optional<std::string> file_name;
  if (const auto disposition = header_text(fields, "content-disposition")) file_name = disposition_name(*disposition);
  if (!file_name) file_name = name_from_path(answer.final_url.path());
  if (!file_name) file_name = name_from_path(asked.path());
  std::optional<std::string> last_modified;
  if (const auto modified = header_text(fields, "last-modified")) last_modified = std::string(*modified);

  ProbeInfo info{
      .size = std::nullopt,
      .final_url = answer.final_url,
      .etag = strong_etag(fields),
      .last_modified = std::move(last_modified),
      .file_name = std::move(file_name),
      .checksum = published_sha256(fields),
      .accepts_ranges = false,
      .etag_confirmed = false,
  };

  const unsigned status = answer.status;
  if (status == 416) {
    // "bytes */0": the file is empty, and a range of it cannot be asked for.
    if (const auto range = header_text(fields, "content-range")) {
      const auto slash = range->rfind('/');
      const auto total = slash == std::string_view::npos ? *range : range->substr(slash + 1);
      if (parse_number(total) == 0u) {
        info.size = 0;
        return info;
      }
    }
  } else if (status == 206) {
    const auto range = content_range(fields);
    if (!range || range->start != 0 || !range->total || *range->total == 0) {
      return EngineError::unexpected("unusable Content-Range in probe");
    }
    const std::uint64_t last = *range->total - 1;
    const std::uint64_t expected_end = asked_end ? std::min(*asked_end, last) : last;
    // A server may answer with less than was asked, as long as it starts
    // where asked: the rest is asked for again later.
    if (range->end > expected_end) return EngineError::unexpected("unusable Content-Range in probe");
    // Every byte of a body coded on the way, from its first to its total
    // (apache's mod_deflate answers a range of a small file so): a whole
    // answer whose coded length says nothing of the file's, and no range of
    // the file can be asked for.
    const auto codings = codings_to_undo(fields, asked, answer.final_url);
    if (codings && !codings->empty() && range->end + 1 == *range->total) {
      info.checksum.reset();
      return info;
    }
    if (auto fault = range_answer_fault(fields, *range, asked, answer.final_url)) {
      return EngineError::unexpected(std::move(*fault));
    }
    info.size = range->total;
    info.accepts_ranges = true;
    return info;
  } else if (status >= 200 && status <= 299) {
    const auto codings = codings_to_undo(fields, asked, answer.final_url);
    if (!codings) return codings.error();
    if (codings->empty()) {
      info.size = content_length(fields);
    } else {
      // Coded on the way: the file is what decoding gives, its size is known
      // only at the end, and a digest the server published may be of either.
      info.checksum.reset();
    }
    return info;
  }
  return status_error(static_cast<std::uint16_t>(status), fields);
}

Result<ProbeInfo, EngineError> read_probe(const base::Url& asked, const SendResult& answer,
                                          std::optional<std::uint64_t> asked_end) {
  return read_probe(asked, AnswerHead{answer.response.status, answer.response.headers, answer.url}, asked_end);
}

namespace {

// Long enough for the rest of a one-byte answer, short enough that a server
// streaming a body it should not cost the probe more than a moment.
constexpr std::chrono::seconds kDrainLimit{2};

// Reads the current answer's body to its end; false when reading fails.
boost::asio::awaitable<bool> drain_body(Connection& connection) {
  std::array<std::uint8_t, 16 * 1024> scratch;
  for (;;) {
    const auto n = co_await connection.read_body(scratch);
    if (!n) co_return false;
    if (*n == 0) co_return true;
  }
}

bool refuses_ranges(std::uint16_t status) { return status == 400 || status == 403 || status == 405 || status == 501; }

// What a lone gzip label stands for needs a few decoded bytes; a body whose
// first 64 KiB do not tell is taken as the stored file.
constexpr std::size_t kLabelLook = 64 * 1024;

struct LabelLook {
  GzipLabel label = GzipLabel::Stored;
  std::vector<std::uint8_t> read;
};

// Reads the body's first bytes until they tell what its gzip label stands for.
boost::asio::awaitable<Result<LabelLook, EngineError>> look_at_label(Connection& connection) {
  LabelLook look;
  GzipLabelCheck check;
  look.read.resize(kLabelLook);
  std::size_t have = 0;
  GzipLabel label = GzipLabel::Undecided;
  while (label == GzipLabel::Undecided && have < look.read.size()) {
    auto n = co_await connection.read_body(std::span(look.read).subspan(have));
    if (!n) co_return n.error();
    if (*n == 0) {
      label = check.ended();
      break;
    }
    label = check.feed(std::span(look.read).subspan(have, *n));
    have += *n;
  }
  look.read.resize(have);
  look.label = label == GzipLabel::CodedAgain ? label : GzipLabel::Stored;
  co_return look;
}

}  // namespace

boost::asio::awaitable<Result<SendResult, EngineError>> probe_get(const base::Url& link, const RequestOptions& options,
                                                                  const std::optional<net::BindTarget>& bind,
                                                                  std::optional<Connection>& slot,
                                                                  std::optional<std::uint64_t> asked_end) {
  const std::optional<RangeRequest> range = RangeRequest{.start = 0, .end = asked_end, .if_range = std::nullopt};
  auto first = co_await send(slot, bind, link, options, range);
  if (!first || !refuses_ranges(first->response.status)) co_return first;
  // Some servers refuse any Range they do not like; the whole file may still
  // be theirs to give.
  slot.reset();
  const std::optional<RangeRequest> whole;
  co_return co_await send(slot, bind, link, options, whole);
}

boost::asio::awaitable<Result<ProbeInfo, EngineError>> probe_link(const base::Url& link, const RequestOptions& options,
                                                                  const std::optional<net::BindTarget>& bind) {
  std::optional<Connection> slot;  // dropping it closes the connection
  const std::optional<std::uint64_t> first_byte = 0;
  auto answer = co_await probe_get(link, options, bind, slot, first_byte);
  if (!answer) co_return answer.error();
  auto info = read_probe(link, *answer, first_byte);
  if (!info || !info->accepts_ranges) co_return info;

  // Read off the rest of the one-byte answer so the confirmation can use the
  // same connection.
  if (slot) {
    auto drain = drain_body(*slot);
    const auto drained = co_await base::with_timeout(kDrainLimit, std::move(drain));
    if (!drained || !*drained) slot.reset();
  }

  if (info->etag && info->size && *info->size >= 2) {
    const std::optional<RangeRequest> second_byte = RangeRequest{.start = 1, .end = 1, .if_range = std::nullopt};
    const auto confirm = co_await send(slot, bind, info->final_url, options, second_byte);
    if (confirm) {
      if (strong_etag(confirm->response.headers) == info->etag) {
        info->etag_confirmed = true;
      } else {
        info->etag.reset();
      }
    }
  }
  co_return info;
}

boost::asio::awaitable<Result<FirstProbe, EngineError>> open_first(const base::Url& link, const RequestOptions& options,
                                                                   const std::optional<net::BindTarget>& bind) {
  std::optional<Connection> slot;
  const std::optional<std::uint64_t> to_end;
  auto answer = co_await probe_get(link, options, bind, slot, to_end);
  if (!answer) co_return answer.error();
  auto info = read_probe(link, *answer, to_end);
  if (!info) co_return info.error();
  const std::uint16_t status = answer->response.status;
  if (slot && (status == 200 || status == 206) && info->size != 0u) {
    std::vector<std::uint8_t> read_ahead;
    if (gzip_label_alone(answer->response.headers, link, answer->url)) {
      auto looked = co_await base::with_timeout(options.head_timeout, look_at_label(*slot));
      if (!looked) co_return EngineError::timeout("data");
      if (!*looked) co_return looked->error();
      if ((*looked)->label == GzipLabel::CodedAgain) {
        info->size.reset();
        info->accepts_ranges = false;
        info->checksum.reset();
      }
      read_ahead = std::move((*looked)->read);
    }
    co_return FirstProbe{
        .info = std::move(*info),
        .stream = FirstStream{
            .connection = std::move(*slot), .answer = std::move(*answer), .read_ahead = std::move(read_ahead)}};
  }
  co_return FirstProbe{.info = std::move(*info), .stream = std::nullopt};
}

}  // namespace kelp::engine
