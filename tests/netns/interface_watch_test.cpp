#include "net/interface_watch.hpp"

#include <algorithm>

#include "base/async/timeout.hpp"
#include "two_uplinks.hpp"

namespace kelp::net {
namespace {

using namespace std::chrono_literals;
using test::NamespaceThread;
using test::TwoUplinks;
namespace asio = boost::asio;

class InterfaceWatchNetns : public TwoUplinks {};

bool has_address(const InterfaceList& list, const std::string& name, const char* addr) {
  auto it = std::find_if(list.begin(), list.end(), [&](const Interface& i) { return i.name == name; });
  return it != list.end() &&
         std::find(it->addrs.begin(), it->addrs.end(), asio::ip::make_address(addr)) != it->addrs.end();
}

std::vector<std::string> names(const InterfaceList& list) {
  std::vector<std::string> out;
  for (const auto& i : list) out.push_back(i.name);
  return out;
}

TEST_F(InterfaceWatchNetns, PublishesWithinASecondOfAnAddressAndALinkChange) {
  NamespaceThread in_client(client);
  // Opened on the client's thread: the netlink socket listens to the client's
  // namespace. With an hour between timed rescans, only its signal can make
  // the watch publish within the second allowed below.
  auto listener = in_client.call([] { return AddressChangeListener::open(); });
  ASSERT_TRUE(listener);
  WatchOptions hourly;
  hourly.signal_period = 1h;
  auto rx = in_client.call([&] { return watch_interfaces(in_client.executor(), listener->signal(), hourly); });
  EXPECT_EQ(names(rx.borrow()), (std::vector<std::string>{"up0", "up1"}));

  lab->add_address(client, "up1", "10.72.0.9/24");
  auto changed = in_client.await(base::with_timeout(1s, rx.changed()));
  ASSERT_EQ(changed, std::optional<bool>(true)) << "no publication within a second of an address change";
  EXPECT_TRUE(has_address(rx.borrow_and_update(), "up1", "10.72.0.9"));

  // The link goes down; its IPv4 address stays, yet it is no longer usable.
  lab->ip(client, {"link", "set", "up0", "down"});
  changed = in_client.await(base::with_timeout(1s, rx.changed()));
  ASSERT_EQ(changed, std::optional<bool>(true)) << "no publication within a second of a link going down";
  EXPECT_EQ(names(rx.borrow_and_update()), std::vector<std::string>{"up1"});

  // Without receivers the watch ends at its next wake. Wake it now: a task
  // parked on the signal would otherwise be owned by the signal alone when
  // the thread's io_context goes away.
  in_client.call([&] {
    {
      auto gone = std::move(rx);
    }
    listener->signal()->notify_one();
    listener.reset();
  });
}

}  // namespace
}  // namespace kelp::net
