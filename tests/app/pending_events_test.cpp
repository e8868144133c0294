// The events waiting for the page: an item's newer state replaces the older
// one in its place, and any other event keeps everything around it in order.
#include "app/pending_events.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace kelp::app {
namespace {

using Sent = std::vector<std::pair<std::string, std::string>>;

// One call of push as data. With an id in item the event may replace a waiting one of the same
// item; with nullopt it never does.
struct Push {
  std::string name;
  std::string payload;
  std::optional<std::uint64_t> item;
};

Push item(std::uint64_t id, std::string payload) { return {"kelp://item", std::move(payload), id}; }
Push other(std::string name, std::string payload) { return {std::move(name), std::move(payload), std::nullopt}; }

// Empties the queue as it reads, so a second call returns only what was pushed since. Only name
// and payload are kept, because the expected lists compare nothing else.
Sent taken(PendingEvents& pending) {
  Sent out;
  for (auto& e : pending.take()) out.emplace_back(std::move(e.name), std::move(e.payload_json));
  return out;
}

TEST(PendingEvents, TheNewestStateOfEachItemInItsPlaceAndEveryOtherEventInOrder) {
  struct Case {
    const char* what;
    std::vector<Push> pushed;
    Sent delivered;
  };
  // In the first case 1b and 1c each overwrite the slot of 1a, so five pushes leave two events,
  // and item 1 stays first although 1c was pushed last. In the third case 1b may not reach back to
  // 1a past the notice and the resync, so it takes a new slot, which 1c then overwrites.
  const Case cases[] = {
      {"reports of two items, interleaved",
       {item(1, "1a"), item(2, "2a"), item(1, "1b"), item(2, "2b"), item(1, "1c")},
       {{"kelp://item", "1c"}, {"kelp://item", "2b"}}},
      {"a removal between two states of an item keeps both",
       {item(1, "1a"), other("kelp://removed", "1"), item(1, "1b")},
       {{"kelp://item", "1a"}, {"kelp://removed", "1"}, {"kelp://item", "1b"}}},
      {"a notice or a resync ends the replacements for every item",
       {item(1, "1a"), item(2, "2a"), other("kelp://notice", "n"), item(2, "2b"), other("kelp://resync", "null"),
        item(1, "1b"), item(1, "1c")},
       {{"kelp://item", "1a"},
        {"kelp://item", "2a"},
        {"kelp://notice", "n"},
        {"kelp://item", "2b"},
        {"kelp://resync", "null"},
        {"kelp://item", "1c"}}},
      {"other events are never merged",
       {other("kelp://settings", "s1"), other("kelp://settings", "s2")},
       {{"kelp://settings", "s1"}, {"kelp://settings", "s2"}}},
  };
  // Each case needs its own queue: events left from an earlier one would make the first push
  // return false.
  for (const Case& c : cases) {
    PendingEvents pending;
    std::vector<bool> first;
    for (const Push& p : c.pushed) first.push_back(pending.push(p.name, p.payload, p.item));
    EXPECT_EQ(taken(pending), c.delivered) << c.what;
    // Only the first push finds nothing waiting: one delivery is arranged.
    std::vector<bool> want(c.pushed.size(), false);
    // Needs a case with at least one push, since want has no element 0 otherwise.
    want[0] = true;
    EXPECT_EQ(first, want) << c.what;
  }
}

TEST(PendingEvents, WhatComesAfterATakeWaitsForTheNextOne) {
  PendingEvents pending;
  EXPECT_TRUE(pending.take().empty());
  EXPECT_TRUE(pending.push("kelp://item", "1a", 1));
  EXPECT_EQ(taken(pending), (Sent{{"kelp://item", "1a"}}));
  // Already delivered: a newer state is a new event, not a replacement.
  EXPECT_TRUE(pending.push("kelp://item", "1b", 1));
  // False although it replaces 1b: the return value tells whether anything was waiting, not
  // whether a slot was added.
  EXPECT_FALSE(pending.push("kelp://item", "1c", 1));
  EXPECT_EQ(taken(pending), (Sent{{"kelp://item", "1c"}}));
  EXPECT_TRUE(pending.take().empty());
}

}  // namespace
}  // namespace kelp::app
