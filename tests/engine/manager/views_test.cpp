/*
 * Pins the exact JSON text the engine produces for a download item and for the settings. The tests
 * fill ItemView, Snapshot and Settings by hand and compare the result, mostly as a whole string,
 * so key order and nulls count as much as values. The last test passes such text to expect_golden,
 * which checks it against files kept under tests/golden.
 */
#include "engine/manager/views.hpp"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace kelp::engine {
namespace {

TEST(Views, ItemViewJson) {
  ItemView v;
  v.record.id = DownloadId(5);
  v.record.urls = {"https://e/a"};
  v.record.dir = "/d";
  // The file_name key of the item is filled from shown_name, so the "asked.bin" set further on
  // must not appear in the text.
  v.record.shown_name = "a (1).bin";
  v.record.status = Status::Running;
  v.record.added_at = 9;
  // What only the job reads stays off the page.
  v.record.file_name = "asked.bin";
  v.record.headers = {{"Cookie", "c=1"}};
  v.record.sealed_headers = "sealed";
  v.record.checksum = "md5:d41d8cd98f00b204e9800998ecf8427e";
  EXPECT_EQ(*item_view_text(v),
            R"({"id":5,"urls":["https://e/a"],"dir":"/d","file_name":"a (1).bin","status":"running","error":null,)"
            R"("path":null,"size":null,"done":0,"added_at":9,"finished_at":null,"snapshot":null})");

  Snapshot s;
  s.phase = Phase::WaitingForNetwork;
  s.file_name = "a.bin";
  s.size = 100;
  s.done = 50;
  // JSON has no infinity or NaN, so rate and eta_secs both come out as null, just as an unset
  // optional does.
  s.rate = std::numeric_limits<double>::infinity();
  s.eta_secs = std::nan("");
  s.map = {0, 255};
  s.notes = {"n"};
  s.routes = {RouteStats{"eth0", "Wired", 7, 1.5, 2, 4, Health::Idle, "oops"}};
  // The view gets its own copy of s, so later edits to s do not reach it and the checks after them
  // call snapshot_json directly. The record keeps size null and done 0 beside the snapshot's 100
  // and 50: neither fills in the other.
  v.snapshot = std::make_shared<const Snapshot>(s);
  v.record.path = "/d/a.bin";
  EXPECT_EQ(*item_view_text(v),
            R"({"id":5,"urls":["https://e/a"],"dir":"/d","file_name":"a (1).bin","status":"running","error":null,)"
            R"("path":"/d/a.bin","size":null,"done":0,"added_at":9,"finished_at":null,"snapshot":{)"
            R"("phase":"waiting_for_network","file_name":"a.bin","size":100,"done":50,"rate":null,"eta_secs":null,)"
            R"("connections":0,"routes":[{"id":"eth0","label":"Wired","bytes":7,"rate":1.5,"connections":2,)"
            R"("target":4,"health":"idle","error":"oops"}],"map":[0,255],"verdict":"network",)"
            R"("shared_uplink":false,"resumable":true,"sources":1,"steals":0,"flush_ms":0,"notes":["n"]}})");
  s.rate = 0.1;
  s.eta_secs.reset();
  s.routes.clear();
  s.map.clear();
  s.notes.clear();
  auto j = snapshot_json(s).dump();
  EXPECT_NE(j.find(R"("rate":0.1,"eta_secs":null)"), std::string::npos) << j;
  EXPECT_NE(j.find(R"("routes":[],"map":[])"), std::string::npos);
  EXPECT_NE(j.find(R"("notes":[])"), std::string::npos);

  // The byte 0xff cannot occur in UTF-8, which JSON text needs, so the call must return an error
  // instead of text.
  v.record.dir = "/d/\xff";
  EXPECT_EQ(item_view_text(v).error().message, kInvalidPathText);
}

TEST(Views, SettingsJson) {
  Settings s;
  s.download_dir = "/dl";
  s.network_limits = {{"eth0", 5}};
  s.networks = Networks(Networks::Only{{"wlan0"}});
  EXPECT_EQ(*settings_text(s),
            R"({"download_dir":"/dl","max_concurrent":3,"connections_per_network":32,"speed_limit":0,)"
            R"("network_limits":{"eth0":5},"networks":{"mode":"only","names":["wlan0"]}})");
  // Auto has no names to list, so its object ends right after mode.
  s.networks = Networks(Networks::Auto{});
  s.network_limits.clear();
  EXPECT_NE(settings_text(s)->find(R"("network_limits":{},"networks":{"mode":"auto"}})"), std::string::npos);
}

// The page's fakes (web/src/testing/fake_native.js and
// web/tests/browser/fake_backend.js) build their items and settings from
// these files, so a field renamed on this side fails the page's tests as well.
// KELP_UPDATE_GOLDEN=1 rewrites them from what is written here.
void expect_golden(const std::string& name, const std::string& text) {
  const auto path = std::filesystem::path(KELP_SOURCE_DIR) / "tests" / "golden" / name;
  const auto written = nlohmann::ordered_json::parse(text);
  // The variable only has to be set, even to an empty value. The comparison below still runs, on
  // the file just written.
  if (std::getenv("KELP_UPDATE_GOLDEN") != nullptr) test::write_file(path, written.dump(2) + "\n");
  ASSERT_TRUE(std::filesystem::exists(path)) << path;
  // With exceptions off, a malformed file becomes a discarded value whose dump cannot match. Key
  // order is kept and the indent is dropped by dump(), so order matters and layout does not.
  const auto golden = nlohmann::ordered_json::parse(test::read_file(path), nullptr, false);
  EXPECT_EQ(golden.dump(), text) << path << " is not what the page gets; if the change is meant, rerun with "
                                 << "KELP_UPDATE_GOLDEN=1 and then the page's tests";
}

TEST(Views, GoldenItemAndSettingsForThePage) {
  Snapshot s;
  s.phase = Phase::Downloading;
  s.file_name = "debian.iso";
  s.size = 4096;
  s.done = 1024;
  s.rate = 512.5;
  s.eta_secs = 6.5;
  s.connections = 2;
  s.routes = {RouteStats{"eth0", "Wired", 1024, 512.5, 2, 4, Health::Active, std::nullopt}};
  s.map = {255, 128, 0};
  s.flush_ms = 3;
  s.notes = {std::string(notes::kWaitingForNetwork)};
  ItemView v;
  v.record.id = DownloadId(7);
  v.record.urls = {"https://example.com/debian.iso", "https://mirror.example.net/debian.iso"};
  v.record.dir = "/home/user/Downloads";
  v.record.shown_name = "debian.iso";
  v.record.status = Status::Running;
  v.record.size = 4096;
  v.record.done = 1024;
  v.record.added_at = 1700000000;
  v.snapshot = std::make_shared<const Snapshot>(s);
  expect_golden("item.json", *item_view_text(v));

  // Other fields keep their defaults, so changing a default in Settings also changes this golden
  // file.
  Settings settings;
  settings.download_dir = "/home/user/Downloads";
  expect_golden("settings.json", *settings_text(settings));
}

}  // namespace
}  // namespace kelp::engine
