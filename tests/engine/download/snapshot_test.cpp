/*
 * Checks the values a new snapshot starts with and pins the exact text of phases, verdicts, health
 * states and notes.
 */
#include "engine/download/snapshot.hpp"

#include <gtest/gtest.h>

#include "base/url/url.hpp"
#include "support/url.hpp"

namespace kelp::engine {
namespace {

TEST(NewSnapshot, NameAndStartValues) {
  auto link = test::url("https://example.com/files/report.pdf");
  // With no name given, the name comes from the last segment of the link's path: /files/report.pdf
  // gives report.pdf.
  auto s = new_snapshot(std::nullopt, link, Phase::Probing, {"probe failed: x"});
  EXPECT_EQ(s.file_name, "report.pdf");
  EXPECT_TRUE(s.resumable);
  EXPECT_EQ(s.sources, 1u);
  EXPECT_EQ(s.verdict, Verdict::Network);
  EXPECT_EQ(s.notes, std::vector<std::string>{"probe failed: x"});
  // Fails if either one is set: both are unknown at the start.
  EXPECT_FALSE(s.size || s.eta_secs);
  // A given name wins over the link's report.pdf.
  EXPECT_EQ(new_snapshot(std::string("mine.bin"), link, Phase::Retrying, {}).file_name, "mine.bin");
  // A path of just "/" has no last segment, so the name stays empty rather than falling back to
  // the host.
  EXPECT_EQ(new_snapshot(std::nullopt, test::url("https://example.com/"), Phase::Probing, {}).file_name, "");
}

TEST(Snapshot, Texts) {
  EXPECT_EQ(phase_text(Phase::WaitingForNetwork), "waiting_for_network");
  EXPECT_EQ(verdict_text(Verdict::ServerSingleStream), "server_single_stream");
  EXPECT_EQ(verdict_text(Verdict::UserLimit), "user_limit");
  EXPECT_EQ(health_text(Health::Retrying), "retrying");
  EXPECT_EQ(notes::mirror_failed("timed out waiting for sample", "m.example"),
            "mirror skipped (timed out waiting for sample): m.example");
  EXPECT_EQ(notes::mirror_different_file("m.example"), "mirror skipped (different file): m.example");
  EXPECT_EQ(notes::probe_failed("server answered 500"), "probe failed: server answered 500");
}

}  // namespace
}  // namespace kelp::engine
