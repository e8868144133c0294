#pragma once
// The program's shared state over a real manager and bridge on a temporary
// folder, nginx serving one file, and an emitter that records what the page
// would get.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/commands.hpp"
#include "app/emitter.hpp"
#include "app/setup.hpp"
#include "base/async/runtime.hpp"
#include "base/json/document.hpp"
#include "base/mutex.hpp"
#include "support/backend_root.hpp"
#include "support/bytes.hpp"

namespace kelp::app::test {

class RecordingEmitter final : public Emitter {
 public:
  void emit(std::string_view event, std::string payload_json) override {
    base::MutexLock lock(mu_);
    events_.emplace_back(std::string(event), std::move(payload_json));
  }
  std::vector<std::pair<std::string, std::string>> events() {
    base::MutexLock lock(mu_);
    return events_;
  }

 private:
  base::Mutex mu_;
  std::vector<std::pair<std::string, std::string>> events_ KELP_GUARDED_BY(mu_);
};

class AppFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!root_.serve()) GTEST_SKIP() << "nginx is not installed";
    auto state = start_app_state(rt_, emitter_, root_ / "state", root_ / "dl", root_.options());
    ASSERT_TRUE(state.has_value()) << state.error();
    state_ = *state;
    commands_.manage(state_);
  }

  // The answer as the page would get it: the JSON text, or "error: <text>".
  std::string call(std::string_view name, std::string_view args_json = "{}") {
    auto args = base::json::parse(args_json);
    EXPECT_TRUE(args.has_value()) << args_json;
    auto answer = commands_.run(name, args ? *args : base::json::Value());
    if (!answer) return "unknown";
    return *answer ? **answer : "error: " + answer->error();
  }

  // Waits until item `id` has the status text `status`.
  bool wait_status(engine::DownloadId id, std::string_view status) {
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& v : state_->manager->list()) {
        if (v.record.id == id && engine::status_text(v.record.status) == status) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::string link() const { return root_.link(); }

  kelp::test::BackendRoot root_{"kelp-commands", kelp::test::random_bytes(256 << 10, 5)};
  // The forwarder on the runtime uses the emitter: the runtime goes first.
  RecordingEmitter emitter_;
  base::Runtime rt_{2};
  std::shared_ptr<AppState> state_;
  ProgramCommands commands_;
};

}  // namespace kelp::app::test
