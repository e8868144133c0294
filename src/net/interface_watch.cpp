/*
 * Keeps a published adapter list current by rescanning after change signals or at intervals.
 * watch_interfaces scans once in the caller, puts that list in a watch channel and hands the
 * sending end to interface_watch_loop, which runs as a detached task. Each round of the loop
 * waits, checks that a receiver still exists, scans, and replaces the list if it differs.
 */
#include "net/interface_watch.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kelp::net {

namespace asio = boost::asio;

namespace {

WatchOptions with_default_scan(WatchOptions options) {
  if (!options.scan) options.scan = [] { return usable_interfaces(); };
  return options;
}

}  // namespace

asio::awaitable<void> interface_watch_loop(InterfaceSender sender, std::shared_ptr<base::Notify> signal,
                                           WatchOptions options) {
  using namespace asio::experimental::awaitable_operators;
  // Repeated here because the loop can also be started directly; a scan already set is kept.
  options = with_default_scan(std::move(options));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  constexpr auto token = asio::as_tuple(asio::use_awaitable);
  for (;;) {
    if (signal) {
      timer.expires_after(options.signal_period);
      auto woken = signal->notified();
      auto elapsed = timer.async_wait(token);
      auto first = co_await (std::move(woken) || std::move(elapsed));
      // Index 1 is the timer. Its wait ending as aborted means the task itself was cancelled; when
      // the signal wins, the index is 0 and the loop goes on.
      if (first.index() == 1 && std::get<0>(std::get<1>(first)) == asio::error::operation_aborted) co_return;
      // The same timer now measures the pause. With the defaults, a signal leads to a scan about
      // 150 ms later, and a quiet period to one after about 5150 ms.
      timer.expires_after(options.settle_delay);
    } else {
      timer.expires_after(options.poll_period);
    }
    const auto [ec] = co_await timer.async_wait(token);
    if (ec == asio::error::operation_aborted) co_return;

    // Checked after the waits and before the scan, so an abandoned watch ends without scanning
    // again.
    if (sender.receiver_count() == 0) co_return;
    auto scanned = options.scan();
    // A failed scan changes nothing; the next wake tries again.
    if (!scanned) continue;
    sender.send_if_modified([&](InterfaceList& current) {
      if (current == *scanned) return false;
      current = std::move(*scanned);
      return true;
    });
  }
}

InterfaceReceiver watch_interfaces(const asio::any_io_executor& executor, std::shared_ptr<base::Notify> signal,
                                   WatchOptions options) {
  // Must come before the call below: calling an empty std::function throws.
  options = with_default_scan(std::move(options));
  auto first = options.scan();
  auto [sender, receiver] = base::make_watch(first ? std::move(*first) : InterfaceList{});
  // On a strand: the loop's || branches complete and cancel one another, and
  // Asio's cancellation slots are not safe across threads.
  asio::co_spawn(asio::make_strand(executor),
                 interface_watch_loop(std::move(sender), std::move(signal), std::move(options)), asio::detached);
  // A structured binding is not moved implicitly on return, so the move is spelled out.
  return std::move(receiver);
}

InterfaceReceiver watch_interfaces(const asio::any_io_executor& executor) {
  // A null signal is passed on as it is and selects the loop's polling branch.
  return watch_interfaces(executor, register_address_change(), WatchOptions{});
}

std::shared_ptr<base::Notify> register_address_change() {
  // Never destroyed: the reader thread may wake the signal until the process
  // ends, after static destructors have run.
  static const AddressChangeListener* const listener = AddressChangeListener::open().release();
  return listener ? listener->signal() : nullptr;
}

}  // namespace kelp::net
