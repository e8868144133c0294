#pragma once
// Reading what a download job gave back.

#include <filesystem>
#include <string>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "engine/download/job_contract.hpp"

namespace kelp::test {

// The completed outcome, or nullptr.
inline const engine::job_outcomes::Completed* completed(const engine::JobResult& result) {
  const auto* outcome = std::get_if<engine::JobOutcome>(&result);
  return outcome == nullptr ? nullptr : std::get_if<engine::job_outcomes::Completed>(outcome);
}

// What the job runner does once it has recorded a completion: the journal
// that the job left beside the finished file goes.
inline void record_completion(const engine::JobResult& result) {
  const auto* done = completed(result);
  if (done == nullptr || !done->journal) return;
  std::error_code ec;
  std::filesystem::remove(*done->journal, ec);
}

// "failed: <display text>", "completed: PATH (N bytes)", "paused" or "removed".
inline std::string describe(const engine::JobResult& result) {
  if (const auto* e = std::get_if<engine::EngineError>(&result)) return "failed: " + e->to_string();
  const auto& outcome = std::get<engine::JobOutcome>(result);
  if (const auto* c = std::get_if<engine::job_outcomes::Completed>(&outcome)) {
    return fmt::format("completed: {} ({} bytes)", c->path.string(), c->size);
  }
  return std::holds_alternative<engine::job_outcomes::Paused>(outcome) ? "paused" : "removed";
}

}  // namespace kelp::test
