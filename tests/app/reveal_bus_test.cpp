// reveal over the session bus: a stand-in file manager on a private bus
// records what it is asked to show; a bus without one refuses; a bus that
// can start one starts it.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "app/reveal.hpp"
#include "app_fixture.hpp"

extern char** environ;

namespace kelp::app::test {
namespace {

using namespace std::chrono_literals;

bool wait_for_file(const std::filesystem::path& p, std::string_view holding = {}) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::filesystem::exists(p) &&
        (holding.empty() || kelp::test::read_file(p).find(holding) != std::string::npos)) {
      return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

class RevealBus : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    if (IsSkipped()) return;
    const std::string script = KELP_SOURCE_DIR "/tests/app/fake_file_manager.py";
    const std::string out = (root_ / "shown").string();
    // Debian's own interpreter, which the GObject bindings belong to.
    const char* argv[] = {"/usr/bin/python3", script.c_str(), out.c_str(), nullptr};
    ASSERT_EQ(posix_spawn(&service_, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    ASSERT_TRUE(wait_for_file(root_ / "shown.ready")) << "the stand-in file manager did not start";
  }
  void TearDown() override {
    if (service_ > 0) {
      kill(service_, SIGTERM);
      waitpid(service_, nullptr, 0);
    }
  }
  pid_t service_ = 0;
};

TEST_F(RevealBus, ShowsTheFinishedFileByItsLink) {
  ASSERT_EQ(call("add", fmt::format(R"({{"new":{{"urls":["{}"],"file_name":"a b%.bin"}}}})", link())), "1");
  ASSERT_TRUE(wait_status(engine::DownloadId(1), "completed"));
  EXPECT_EQ(call("reveal", R"({"id":1})"), "null");
  const std::string uri = "file://" + (root_ / "dl").string() + "/a%20b%25.bin";
  ASSERT_TRUE(wait_for_file(root_ / "shown", uri)) << kelp::test::read_file(root_ / "shown");
  EXPECT_EQ(kelp::test::read_file(root_ / "shown"), uri + "\n");
}

// Nothing owns the file manager's name and no service file names it.
using RevealBusWithoutFileManager = AppFixture;

TEST_F(RevealBusWithoutFileManager, SaysWhereTheFileIsBeforeTheBussRefusal) {
  ASSERT_EQ(call("add", fmt::format(R"({{"new":{{"urls":["{}"]}}}})", link())), "1");
  ASSERT_TRUE(wait_status(engine::DownloadId(1), "completed"));
  const std::string answer = call("reveal", R"({"id":1})");
  const std::string head = "error: No file manager answered. The file is in " + (root_ / "dl").string() + ". ";
  ASSERT_TRUE(answer.starts_with(head)) << answer;
  // dbus-daemon's words follow: "The name ... was not provided by any .service files".
  EXPECT_NE(answer.find("org.freedesktop.FileManager1", head.size()), std::string::npos) << answer;
  EXPECT_EQ(answer.find("GDBus.Error"), std::string::npos) << "the description alone: " << answer;
}

// The bus has a service file for the stand-in and starts it on the call.
using RevealBusActivated = AppFixture;

TEST_F(RevealBusActivated, AFileManagerTheBusCanStartShowsTheFile) {
  const char* shown = std::getenv("KELP_SHOWN_FILE");
  ASSERT_NE(shown, nullptr) << "run with the service file's output named";
  std::filesystem::remove(shown);
  ASSERT_EQ(call("add", fmt::format(R"({{"new":{{"urls":["{}"]}}}})", link())), "1");
  ASSERT_TRUE(wait_status(engine::DownloadId(1), "completed"));
  EXPECT_EQ(call("reveal", R"({"id":1})"), "null");
  const std::string uri = "file://" + (root_ / "dl" / "file.bin").string();
  EXPECT_TRUE(wait_for_file(shown, uri)) << (std::filesystem::exists(shown) ? kelp::test::read_file(shown) : "");
}

TEST(RevealNoBus, NotReachingTheBusIsTheError) {
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kelp-bus", 1);
  auto r = show_in_file_manager("/tmp/f.bin");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("No file manager answered. The file is in /tmp. ")) << r.error();
  EXPECT_GT(r.error().size(), std::string_view("No file manager answered. The file is in /tmp. ").size()) << r.error();
}

}  // namespace
}  // namespace kelp::app::test
