#pragma once
// The range task: one connection's worker inside a running download. It takes
// a byte range from the job's scheduler, fetches it with a ranged GET over its
// route, checks that the answer is that range of the same file, passes each
// chunk through its ReadLimits (the download's and then the route's), collects
// chunks into pooled batches (batch_bytes, or whatever came within 0.5 s) for the
// disk writer, and gives the unwritten rest back to the scheduler. It keeps
// its connection from one range to the next when the answer was read to its
// end.
//
// Threading: the job spawns each task on a strand (TaskGroup makes one) of a
// lane of the runtime, taken in turn (base::next_lane), so that the tasks of
// one download are dealt over the lanes; a task that continues the probe's
// connection runs on that connection's context instead, where its socket's
// reactor is. The abort is a terminal cancellation emitted on the task's
// strand. Every wait (connect,
// send, body read, limiters, disk hand-off, idle sleep) is cancellable, and
// an aborted task unwinds through guards that retire its slot under the job
// lock and give back its route and source counts.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "base/url/url.hpp"
#include "engine/core/error.hpp"
#include "engine/download/job_shared.hpp"
#include "engine/download/scheduler.hpp"
#include "engine/http/connection.hpp"
#include "engine/http/options.hpp"
#include "net/interfaces.hpp"

namespace kelp::engine {

class RangeOutcome {
 public:
  enum class Kind : std::uint8_t { Idle, Surplus, Failed, RangesIgnored };

  // Idle; exists because co_spawn needs default-constructible results.
  RangeOutcome() : kind_(Kind::Idle) {}

  // No work left, the source was dropped, or idle for more than 4 s.
  static RangeOutcome idle() { return RangeOutcome(Kind::Idle); }
  // The route has more active connections than it is allowed.
  static RangeOutcome surplus() { return RangeOutcome(Kind::Surplus); }
  static RangeOutcome failed(EngineError error) { return RangeOutcome(std::move(error)); }
  // The server answered a ranged request with the whole file of the same
  // version: only one stream from byte 0 can go on.
  static RangeOutcome ranges_ignored() { return RangeOutcome(Kind::RangesIgnored); }

  Kind kind() const { return kind_; }
  // The failure, for Kind::Failed only.
  const EngineError* error() const { return error_ ? &*error_ : nullptr; }

 private:
  explicit RangeOutcome(Kind k) : kind_(k) {}
  explicit RangeOutcome(EngineError e) : kind_(Kind::Failed), error_(std::move(e)) {}
  Kind kind_;
  std::optional<EngineError> error_;
};

struct RangeResult {
  RangeOutcome outcome;
  std::uint64_t source = 0;
  // The source's generation as read when the task last prepared a request, so
  // that the job can tell a failure on a link it has since refreshed.
  std::uint64_t generation = 0;
};

// A range already taken from the scheduler, with the answer that is arriving
// for it and the connection that carries its body.
struct HandedStart {
  SlotGrant grant;
  Response answer;
  Connection connection;
  // The body's first bytes, read off the connection before the hand-over.
  std::vector<std::uint8_t> read_ahead{};
};

// Runs one range task. The caller has already added 1 to the route's and the
// source's `active`; the task gives both back when it ends, whichever way, also
// when it is destroyed at a wait without having run.
// Honours terminal cancellation (the job's abort): the wait it is in throws
// operation_aborted and the task unwinds; a failure it reports is never an
// abort.
boost::asio::awaitable<RangeResult> fetch_range(std::optional<HandedStart> handed, std::shared_ptr<JobShared> job,
                                                std::shared_ptr<RouteCounters> route, std::uint64_t source);

// What an acceptable answer head leaves to do about the source's entity tag.
enum class TagCheck : std::uint8_t {
  None,
  // The tag moved before any answer had shown it stable, and this task is to
  // compare bytes already on disk with the server's (the state is Checking).
  Due,
  // Another task is comparing: judge the answer again after its verdict.
  Pending,
};

struct AnswerCheck {
  std::uint64_t end = 0;  // last byte of the Content-Range plus 1, or kUnknownEnd
  TagCheck tag = TagCheck::None;
  // The content codings to undo (body_codings) of a whole answer in one
  // stream; empty when the body is the file's bytes as they are.
  std::vector<std::string> codings{};
  // A whole answer in one stream under a lone gzip label on a gzip file
  // (codings empty): its first bytes tell whether one gzip layer is to be
  // undone (GzipLabelCheck).
  bool gzip_label = false;
};

// Judges an answer head to a request for byte `asked` of `source`: the answer
// end and what is left to check of its tag, or the failure. May move the
// source's entity-tag state (not for a handed answer, whose tag was compared
// by the probe). A whole file sent for a ranged request is a changed file
// when it lacks the validator the request's If-Range named, else Unexpected
// "server ignored the range request". A whole answer in one stream (a 200, or
// a 206 of every byte from 0 to its total) may come in content codings, to be
// undone while it is read; a coding that cannot be is Unexpected, as is any
// on the 206 of a range.
Result<AnswerCheck, EngineError> check_answer(const Response& answer, std::uint64_t asked,
                                              std::optional<std::uint64_t> size, bool single_stream, Source& source,
                                              bool handed);

// The connection-attempt task: opens a connection ahead of its first request.
// Owns its arguments, so it may outlive whoever started it. Cancelling it
// cancels connect, and it ends as connect does.
boost::asio::awaitable<Result<Connection, EngineError>> open_connection(std::optional<net::BindTarget> bind,
                                                                        Endpoint endpoint, RequestOptions options);

}  // namespace kelp::engine
