// kelp-fetch: a headless driver for tests and benchmarks. Opens a Manager on
// a state folder, applies the settings given, adds one download (or, with
// --resume, queues again what the state holds), waits until nothing is queued
// or running and prints one JSON line per item. Exit status: 0 when every
// item completed, 1 when one did not, the run was cut short (time-out,
// SIGINT, SIGTERM) or the last save of the state file failed (said on
// stderr), 2 on a bad command line or CA file. --help prints the
// usage and exits 0.
//
// Threads: the manager and its jobs run on the runtime's threads; this
// driver's own task runs on a strand of its own, which also owns the timer
// and the signal set. It reaches the manager only through its public
// operations.

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "base/async/runtime.hpp"
#include "engine/manager/default_options.hpp"
#include "engine/manager/manager.hpp"
#include "fetch_args.hpp"
#include "fetch_report.hpp"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace kelp::tools {
namespace {

constexpr int kExitCompleted = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// How long paused jobs get to stop and write their journals before the
// driver gives up on them and leaves without cleaning up. A job stops within
// a tick or two; this only bounds a job that hangs.
constexpr auto kStopGrace = std::chrono::seconds(20);

int usage_error(std::string_view message) {
  fmt::print(stderr, "kelp-fetch: {}\n{}\n", message, kFetchUsage);
  return kExitUsage;
}

bool active(engine::Status s) { return s == engine::Status::Queued || s == engine::Status::Running; }

enum class Wake { Changed, Deadline, Signal, Closed };

// Waits for the next event (fed to the tracker), the timer's deadline or a
// signal, whichever comes first.
asio::awaitable<Wake> next_wake(base::BroadcastReceiver<engine::Event>& events, asio::steady_timer& timer,
                                asio::signal_set& signals, FetchTracker& tracker) {
  auto token = asio::as_tuple(asio::use_awaitable);
  auto first = co_await (events.recv() || timer.async_wait(token) || signals.async_wait(token));
  // The operators flatten the receive's own variant into theirs.
  if (auto* event = std::get_if<engine::Event>(&first)) {
    if (auto* item = std::get_if<engine::Event::Item>(&event->value)) tracker.see(item->view);
    co_return Wake::Changed;
  }
  // Missed events are made up for by the next look at the list.
  if (std::holds_alternative<base::Lagged>(first)) co_return Wake::Changed;
  if (std::holds_alternative<base::Closed>(first)) co_return Wake::Closed;
  if (std::holds_alternative<std::tuple<boost::system::error_code>>(first)) co_return Wake::Deadline;
  co_return Wake::Signal;
}

// The list as it stands, with every snapshot in it seen.
std::vector<engine::ItemView> look(engine::Manager& manager, FetchTracker& tracker) {
  auto items = manager.list();
  for (const auto& view : items) tracker.see(view);
  return items;
}

bool settled(const std::vector<engine::ItemView>& items) {
  return std::none_of(items.begin(), items.end(), [](const auto& v) { return active(v.record.status); });
}

void print_lines(const std::vector<engine::ItemView>& items, const FetchTracker& tracker, double seconds) {
  for (const auto& view : items) fmt::print("{}\n", tracker.line(view, seconds));
  std::fflush(stdout);
}

// Pauses everything queued or running and waits until the jobs have returned,
// so that the state file and the journals are written. False when the jobs
// did not stop in time or another signal came.
asio::awaitable<bool> stop_all(engine::Manager& manager, base::BroadcastReceiver<engine::Event>& events,
                               asio::signal_set& signals, FetchTracker& tracker) {
  for (const auto& view : manager.list()) {
    if (active(view.record.status)) manager.pause(view.record.id);
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(kStopGrace);
  for (;;) {
    if (settled(look(manager, tracker))) co_return true;
    if (co_await next_wake(events, timer, signals, tracker) != Wake::Changed) co_return false;
  }
}

// Whether the state file holds the list as it ends. The saver may not have
// written the last change yet, and a failed last save is tried once more;
// a failure is reported: the next start would not know the items.
bool list_saved(engine::Manager& manager) {
  const auto error = manager.save_now();
  if (!error) return true;
  fmt::print(stderr, "kelp-fetch: {}{}\n", engine::kCannotSave, error->to_string());
  std::fflush(stderr);
  return false;
}

asio::awaitable<int> drive(FetchArgs args, engine::TlsConfig tls, asio::any_io_executor runtime) {
  auto strand = co_await asio::this_coro::executor;
  // Before the manager exists, so that no signal can end the process between
  // a save and the next.
  asio::signal_set signals(strand, SIGINT, SIGTERM);

  auto opened = engine::Manager::open(runtime, args.state_dir, args.download_dir,
                                      engine::default_manager_options(std::move(tls)));
  if (!opened) {
    fmt::print(stderr, "kelp-fetch: cannot open the state folder {}: {}\n", args.state_dir.string(),
               opened.error().to_string());
    co_return kExitFailed;
  }
  std::shared_ptr<engine::Manager> manager = std::move(*opened);
  FetchTracker tracker;
  auto events = manager->subscribe();

  auto current = manager->settings();
  auto wanted = apply_fetch_settings(current, args);
  if (!(wanted == current)) manager->set_settings(std::move(wanted));

  const auto start = Clock::now();
  if (args.resume) {
    for (const auto& view : manager->list()) {
      const engine::Record& r = view.record;
      if (r.status == engine::Status::Paused || r.status == engine::Status::Failed) manager->resume(r.id);
    }
  } else {
    engine::NewDownload request;
    request.urls = args.urls;
    request.dir = args.download_dir;
    request.headers = args.headers;
    request.checksum = args.checksum;
    auto added = manager->add(request);
    if (!added) co_return usage_error(added.error());
  }

  asio::steady_timer timer(strand);
  timer.expires_at(args.timeout ? start + *args.timeout : Clock::time_point::max());
  Wake why = Wake::Changed;
  std::vector<engine::ItemView> items;
  for (;;) {
    items = look(*manager, tracker);
    if (settled(items)) break;
    why = co_await next_wake(events, timer, signals, tracker);
    if (why != Wake::Changed) break;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  if (why == Wake::Changed) {
    print_lines(items, tracker, seconds);
    bool all_completed = std::all_of(items.begin(), items.end(),
                                     [](const auto& v) { return v.record.status == engine::Status::Completed; });
    const bool saved = list_saved(*manager);
    co_return all_completed&& saved ? kExitCompleted : kExitFailed;
  }
  // Cut short. A time-out reports the items as they stood when it passed; a
  // signal reports them paused.
  if (why != Wake::Signal) print_lines(items, tracker, seconds);
  bool stopped = co_await stop_all(*manager, events, signals, tracker);
  if (why == Wake::Signal) print_lines(look(*manager, tracker), tracker, seconds);
  if (!stopped) {
    // A job that does not stop would keep the runtime from shutting down;
    // what it has written so far is in its journal.
    fmt::print(stderr, "kelp-fetch: downloads did not stop in time\n");
    std::fflush(stderr);
    std::_Exit(kExitFailed);
  }
  (void)list_saved(*manager);
  co_return kExitFailed;
}

}  // namespace
}  // namespace kelp::tools

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto parsed = kelp::tools::parse_fetch_args(args);
  if (!parsed) return kelp::tools::usage_error(parsed.error());
  if (parsed->help) {
    fmt::print("{}\n", kelp::tools::kFetchUsage);
    return 0;
  }
  // The state file keeps the folders; relative ones would change meaning
  // with the working folder of a later run.
  for (auto* dir : {&parsed->state_dir, &parsed->download_dir}) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(*dir, ec);
    if (!ec) *dir = absolute.lexically_normal();
  }

  // Built once for the run; every job and connection shares it.
  kelp::engine::TlsConfig tls;
  if (parsed->ca_file) {
    auto loaded = kelp::tools::load_ca_file(*parsed->ca_file);
    if (!loaded) return kelp::tools::usage_error(loaded.error());
    tls = std::move(*loaded);
  }

  kelp::base::Runtime runtime;
  auto done =
      asio::co_spawn(asio::make_strand(runtime.executor()),
                     kelp::tools::drive(std::move(*parsed), std::move(tls), runtime.executor()), asio::use_future);
  return done.get();
}
