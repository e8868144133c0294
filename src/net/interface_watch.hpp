#pragma once
// The adapter watch: one published list of the usable adapters, rescanned when
// the kernel reports an address, link or route change and on a timer, and
// published only when it differs from the last one.
//
// The watch task runs on the executor it is started on and scans there: on
// Linux the scan sees the network namespace of the threads that run that
// executor. It ends at its first wake after the last receiver went away.

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/async/notify.hpp"
#include "base/async/watch.hpp"
#include "net/interfaces.hpp"

namespace kelp::net {

using InterfaceReceiver = base::WatchReceiver<InterfaceList>;
using InterfaceSender = base::WatchSender<InterfaceList>;

struct WatchOptions {
  // With the address-change signal: the longest wait, then a pause that lets
  // a burst of changes (an address, then its routes) settle into one scan.
  std::chrono::milliseconds signal_period{5000};
  std::chrono::milliseconds settle_delay{150};
  // Without the signal: the polling period.
  std::chrono::milliseconds poll_period{1000};
  // The scan; usable_interfaces() when empty.
  std::function<ListResult()> scan;
};

// Listens for the kernel's link, address and route changes (both families) on
// a netlink socket of the calling thread's namespace, and turns each batch of
// them into one notify_one() on its signal. A reader thread of its own stands
// in for the operating system's callback thread; the destructor stops it.
class AddressChangeListener {
 public:
  // Nothing when the netlink socket cannot be opened (the watch then polls).
  static std::unique_ptr<AddressChangeListener> open();
  virtual ~AddressChangeListener() = default;

  virtual std::shared_ptr<base::Notify> signal() const = 0;
};

// The process's address-change signal: a listener opened on the first call and
// kept for the life of the process; nothing (also on every later call) when it
// could not be opened.
std::shared_ptr<base::Notify> register_address_change();

// Starts the process's adapter watch on `executor` with the process's signal
// and the standard periods. The returned receiver has seen the first list
// (empty when the first scan failed).
InterfaceReceiver watch_interfaces(const boost::asio::any_io_executor& executor);

// The same with a signal (or nothing: poll), periods and scan of the caller's.
InterfaceReceiver watch_interfaces(const boost::asio::any_io_executor& executor, std::shared_ptr<base::Notify> signal,
                                   WatchOptions options);

// The task body; owns the sender and its share of the signal.
boost::asio::awaitable<void> interface_watch_loop(InterfaceSender sender, std::shared_ptr<base::Notify> signal,
                                                  WatchOptions options);

}  // namespace kelp::net
