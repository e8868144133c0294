// The program side of the soak: a real Manager on one state folder, driven
// one command a line on its standard input, one answer a line on its
// standard output. The soak starts it, stops it, closes it and kills it.
//
//   kelp_soak_child STATE DOWNLOADS
//
// Commands and answers:
//   add JSON           {"urls":[...],"checksum":"...","paused":bool} -> {"id":N} or {"error":"..."}
//   list               [{"id","status","name","path","size","done","phase","error","urls","added_at"}...]
//   pause ID | resume ID | remove ID 0|1  -> ok
//   stop               pauses everything, waits for the jobs (20 s at most) and
//                      saves: {"stopped":bool,"saved":bool}, then lets the
//                      manager's own shutdown and the runtime's end run and
//                      returns from main (exit 0, after the sanitizers' checks;
//                      a save that did not finish ends the process at once)
//   close              saves within 5 s, as the window's close does, and exits
//                      with the jobs still running: {"saved":bool}
// It prints {"ready":true} once the manager is open, or {"open_error":"..."}
// and exits 3.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/async/runtime.hpp"
#include "engine/manager/default_options.hpp"
#include "engine/manager/manager.hpp"

using namespace kelp;
using nlohmann::json;

namespace {

constexpr auto kStopGrace = std::chrono::seconds(20);
constexpr auto kCloseBound = std::chrono::seconds(5);

void answer(const json& j) {
  std::fputs((j.dump() + "\n").c_str(), stdout);
  std::fflush(stdout);
}

bool active(engine::Status s) { return s == engine::Status::Queued || s == engine::Status::Running; }

json item_json(const engine::ItemView& v) {
  const engine::Record& r = v.record;
  json o;
  o["id"] = r.id.value;
  o["status"] = std::string(engine::status_text(r.status));
  // The name the running job chose (a numbered one when the clean name was
  // taken), else the record's.
  o["name"] = v.snapshot && !v.snapshot->file_name.empty() ? v.snapshot->file_name : r.shown_name;
  o["path"] = r.path ? json(r.path->string()) : json(nullptr);
  o["size"] = r.size ? json(*r.size) : json(nullptr);
  o["done"] = v.snapshot ? v.snapshot->done : r.done;
  // A job's report; none before its first one, when `done` is the record's.
  o["phase"] = v.snapshot ? json(std::string(engine::phase_text(v.snapshot->phase))) : json(nullptr);
  o["error"] = r.error ? json(*r.error) : json(nullptr);
  o["urls"] = r.urls;
  o["added_at"] = r.added_at;
  return o;
}

// Waits on a thread of its own so that a save that hangs cannot hold the
// answer past `bound`.
bool saved_within(const std::shared_ptr<engine::Manager>& manager, std::chrono::seconds bound) {
  auto done = std::make_shared<std::promise<bool>>();
  auto result = done->get_future();
  // The thread lets go of the manager before it answers, so that after a
  // saved stop the manager's last owner is main's, and its shutdown runs
  // there, before the runtime ends.
  std::thread([held = manager, done]() mutable {
    const bool saved = !held->save_now();
    held.reset();
    done->set_value(saved);
  }).detach();
  return result.wait_for(bound) == std::future_status::ready && result.get();
}

bool stop_all(engine::Manager& manager) {
  for (const auto& view : manager.list()) {
    if (active(view.record.status)) manager.pause(view.record.id);
  }
  const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto items = manager.list();
    if (std::none_of(items.begin(), items.end(), [](const auto& v) { return active(v.record.status); })) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: kelp_soak_child STATE DOWNLOADS\n");
    return 2;
  }
  base::Runtime runtime;
  auto opened = engine::Manager::open(runtime.executor(), argv[1], argv[2], engine::default_manager_options({}));
  if (!opened) {
    answer({{"open_error", opened.error().to_string()}});
    std::_Exit(3);
  }
  std::shared_ptr<engine::Manager> manager = std::move(*opened);
  // Few connections and a few downloads at once, so that the soak's slow
  // servers keep several downloads under way at every step.
  auto settings = manager->settings();
  settings.connections_per_network = 4;
  settings.max_concurrent = 4;
  if (!(settings == manager->settings())) manager->set_settings(settings);
  answer({{"ready", true}, {"notice", manager->open_notice() ? json(*manager->open_notice()) : json(nullptr)}});

  for (std::string line; std::getline(std::cin, line);) {
    const auto space = line.find(' ');
    const std::string command = line.substr(0, space);
    const std::string rest = space == std::string::npos ? std::string() : line.substr(space + 1);
    if (command == "add") {
      const json request = json::parse(rest);
      engine::NewDownload add;
      add.urls = request.at("urls").get<std::vector<std::string>>();
      if (request.contains("checksum")) add.checksum = request["checksum"].get<std::string>();
      add.paused = request.value("paused", false);
      auto id = manager->add(add);
      answer(id ? json{{"id", id->value}} : json{{"error", id.error()}});
    } else if (command == "list") {
      json items = json::array();
      for (const auto& view : manager->list()) items.push_back(item_json(view));
      answer(items);
    } else if (command == "pause" || command == "resume" || command == "remove") {
      const engine::DownloadId id{std::stoull(rest)};
      if (command == "pause") manager->pause(id);
      if (command == "resume") manager->resume(id);
      if (command == "remove") manager->remove(id, rest.ends_with(" 1"));
      answer("ok");
    } else if (command == "stop") {
      const bool stopped = stop_all(*manager);
      const bool saved = stopped && saved_within(manager, kStopGrace);
      answer({{"stopped", stopped}, {"saved", saved}});
      // A save still under way holds the manager on its thread: only the
      // process's end can follow.
      if (!saved) std::_Exit(0);
      manager.reset();
      return 0;
    } else if (command == "close") {
      answer({{"saved", saved_within(manager, kCloseBound)}});
      std::_Exit(0);
    } else {
      answer({{"error", "unknown command " + command}});
    }
  }
  std::_Exit(0);
}
