#include "net/interface_watch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/async/timeout.hpp"

namespace kelp::net {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

Interface adapter(std::string name, std::uint64_t bps = 0) {
  Interface i;
  i.name = name;
  i.label = name;
  i.medium = Medium::Ethernet;
  i.up = true;
  i.addrs = {asio::ip::make_address("10.0.0.2")};
  i.link_bps = bps;
  return i;
}

// A scan that plays a script of answers, the last one for ever after.
struct Script {
  std::vector<ListResult> answers;
  std::size_t calls = 0;
  ListResult next() {
    const auto& answer = answers[std::min(calls, answers.size() - 1)];
    ++calls;
    return answer;
  }
};

// Runs the test body on a one-thread io_context until everything on it ended,
// the watch task included.
void run(asio::io_context& io, std::function<asio::awaitable<void>()> body) {
  asio::co_spawn(io, body, asio::detached);
  io.run();
}

TEST(InterfaceWatch, FailedFirstScanPublishesEmptyThenTheAdapters) {
  asio::io_context io;
  Script script{{IoError::from_errno(ENOBUFS), IoError::from_errno(ENOBUFS), InterfaceList{adapter("eth0")}}};
  std::optional<InterfaceReceiver> rx;
  run(io, [&]() -> asio::awaitable<void> {
    rx = watch_interfaces(io.get_executor(), nullptr,
                          WatchOptions{.poll_period = 1ms, .scan = [&] { return script.next(); }});
    EXPECT_TRUE(rx->borrow().empty());
    EXPECT_TRUE(co_await rx->changed());
    EXPECT_EQ(rx->borrow_and_update(), InterfaceList{adapter("eth0")});
    EXPECT_GE(script.calls, 3u);  // the failed rescan published nothing
    rx.reset();
  });
}

TEST(InterfaceWatch, PublishesOnlyChangesOfAnyField) {
  asio::io_context io;
  const InterfaceList a = {adapter("eth0"), adapter("wlan0")};
  const InterfaceList b = {adapter("eth0", 1'000'000'000), adapter("wlan0")};  // only a speed differs
  const InterfaceList c = {adapter("wlan0"), adapter("eth0", 1'000'000'000)};  // only the order differs
  Script script{{a, a, a, a, b, b, b, c}};
  std::optional<InterfaceReceiver> rx;
  run(io, [&]() -> asio::awaitable<void> {
    rx = watch_interfaces(io.get_executor(), nullptr,
                          WatchOptions{.poll_period = 1ms, .scan = [&] { return script.next(); }});
    EXPECT_TRUE(co_await rx->changed());
    EXPECT_EQ(rx->borrow_and_update(), b);  // never a republished a
    EXPECT_TRUE(co_await rx->changed());
    EXPECT_EQ(rx->borrow_and_update(), c);
    rx.reset();
  });
}

TEST(InterfaceWatch, SignalWakesARescanAndTheTaskEndsWithoutReceivers) {
  asio::io_context io;
  auto signal = std::make_shared<base::Notify>();
  Script script{{InterfaceList{}, InterfaceList{adapter("eth0")}}};
  std::optional<InterfaceReceiver> rx;
  std::size_t scans_when_dropped = 0;
  run(io, [&]() -> asio::awaitable<void> {
    // Without the signal the next scan would come in an hour.
    rx =
        watch_interfaces(io.get_executor(), signal,
                         WatchOptions{.signal_period = 1h, .settle_delay = 1ms, .scan = [&] { return script.next(); }});
    EXPECT_EQ(script.calls, 1u);
    // Several wakes before the task runs leave one permit.
    signal->notify_one();
    signal->notify_one();
    signal->notify_one();
    auto published = co_await base::with_timeout(1min, rx->changed());
    EXPECT_EQ(published, std::optional<bool>(true));
    EXPECT_EQ(rx->borrow_and_update(), InterfaceList{adapter("eth0")});
    EXPECT_EQ(script.calls, 2u);

    // The task looks at its receivers after each wake and ends without a scan;
    // io.run() returns once it has ended.
    rx.reset();
    scans_when_dropped = script.calls;
    signal->notify_one();
  });
  EXPECT_EQ(script.calls, scans_when_dropped);
  EXPECT_EQ(signal->waiter_count(), 0u);
}

}  // namespace
}  // namespace kelp::net
