#pragma once
// The download of the single-stream switch tests, shared by the test and its
// child: small pieces and frequent checkpoints, so that the journal has done
// ranges by the time the server stops honouring ranges.

#include <chrono>
#include <filesystem>
#include <string>

#include "base/async/runtime.hpp"
#include "base/async/watch.hpp"
#include "engine/download/job.hpp"
#include "support/routes.hpp"
#include "support/url.hpp"

namespace kelp::test {

inline engine::JobResult run_switch_download(const std::string& link, const std::filesystem::path& dir,
                                             engine::ProgressSink& sink) {
  using namespace std::chrono_literals;
  engine::JobRequest request;
  request.urls.push_back(url(link));
  request.dir = dir;
  engine::JobConfig config;
  config.min_piece = 64 << 10;
  config.first_piece = 256 << 10;
  config.max_piece = 256 << 10;
  config.tick = 50ms;
  config.checkpoint_min = 100ms;
  base::Runtime rt(4);
  auto [control_tx, control_rx] = base::make_watch(engine::JobControl::Run);
  auto [routes_tx, routes_rx] = default_routes();
  return base::block_on(rt, engine::run_job(std::move(request), std::move(config), control_rx, routes_rx, sink));
}

}  // namespace kelp::test
