// The built kelp-fetch binary end to end against nginx on loopback: what it
// prints and how it exits.

#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "engine/storage/checksum.hpp"
#include "support/codings.hpp"
#include "support/nginx.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "tools/fetch_process.hpp"

namespace kelp::tools {
namespace {

class FetchBinary : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(test::NginxServer::available()); }

  test::TempDir www{"kelp-www"};
  test::TempDir work{"kelp-fetch"};
  std::filesystem::path state = work / "state";
  std::filesystem::path downloads = work / "downloads";
};

TEST_F(FetchBinary, FetchesAVerifiedFileAndPrintsItsLine) {
  // 2 MiB at 2 MB/s: long enough for the job to report a few ticks, so that
  // the line shows routes and connections.
  const std::string data = random_bytes(2 << 20);
  test::write_file(www / "file.bin", data);
  auto digest = engine::verify_file(www / "file.bin", engine::ChecksumAlgo::Sha256);
  ASSERT_TRUE(digest.has_value());
  std::filesystem::create_directories(downloads);
  test::NginxServer nginx(www.path());

  auto run = fetch(work, {"--state", state.string(), "--dir", downloads.string(), "--limit", "2000000", "--checksum",
                          "sha256:" + *digest, "--timeout", "120", nginx.url("/file.bin")});
  ASSERT_EQ(run.status, 0) << run.err << nginx.error_log();
  ASSERT_EQ(run.lines.size(), 1u) << run.err;
  const auto& line = run.lines[0];
  EXPECT_EQ(line["id"], 1);
  EXPECT_EQ(line["status"], nlohmann::json("completed"));
  EXPECT_EQ(line["path"], nlohmann::json((downloads / "file.bin").string()));
  EXPECT_EQ(line["size"], data.size());
  EXPECT_TRUE(line["error"].is_null());
  EXPECT_GT(line["seconds"].get<double>(), 0);
  ASSERT_TRUE(line["routes"].is_array());
  ASSERT_FALSE(line["routes"].empty()) << line.dump();
  std::uint64_t route_bytes = 0;
  for (const auto& r : line["routes"]) {
    EXPECT_TRUE(r["id"].is_string());
    route_bytes += r["bytes"].get<std::uint64_t>();
  }
  EXPECT_GT(route_bytes, 0u);
  EXPECT_LE(route_bytes, data.size());
  EXPECT_GE(line["max_connections"].get<std::uint64_t>(), 1u);
  EXPECT_EQ(test::read_file(downloads / "file.bin"), data);
}

TEST_F(FetchBinary, FetchesOverHttpsFromAServerOfTheCaFileNamed) {
  const test::TestCa& ca = test::shared_test_ca();
  const std::string data = random_bytes(8 << 20);
  test::write_file(www / "file.bin", data);
  auto digest = engine::verify_file(www / "file.bin", engine::ChecksumAlgo::Sha256);
  ASSERT_TRUE(digest.has_value());
  std::filesystem::create_directories(downloads);
  test::NginxServer nginx(www.path(), &ca);

  auto run = fetch(work, {"--state", state.string(), "--dir", downloads.string(), "--ca-file", ca.ca_cert().string(),
                          "--checksum", "sha256:" + *digest, "--timeout", "120", nginx.url("/file.bin")});
  ASSERT_EQ(run.status, 0) << run.err << nginx.error_log();
  ASSERT_EQ(run.lines.size(), 1u) << run.err;
  EXPECT_EQ(run.lines[0]["status"], nlohmann::json("completed")) << run.lines[0].dump();
  EXPECT_EQ(test::read_file(downloads / "file.bin"), data);
}

TEST_F(FetchBinary, AMissingFileFailsWithTheServersAnswer) {
  std::filesystem::create_directories(downloads);
  test::NginxServer nginx(www.path());

  auto run = fetch(work, {"--state", state.string(), "--dir", downloads.string(), "--timeout", "120",
                          nginx.url("/nothing-here.bin")});
  EXPECT_EQ(run.status, 1) << run.err;
  ASSERT_EQ(run.lines.size(), 1u) << run.err;
  EXPECT_EQ(run.lines[0]["status"], nlohmann::json("failed"));
  EXPECT_EQ(run.lines[0]["error"], nlohmann::json("server answered 404"));
  EXPECT_TRUE(run.lines[0]["path"].is_null());
}

// A download makes no file before its item is in the saved list, or a kill
// would leave files that no list names: with the list unsaveable the item
// waits, queued, and the run ends at its time-out saying why.
TEST_F(FetchBinary, AStateFolderOnAFullDiskStartsNoDownloadAndSaysSo) {
  // In a mount namespace of the child's own: its state folder on a small
  // tmpfs that a filler has filled, so every save fails with ENOSPC.
  const std::string data = random_bytes(256 << 10);
  test::write_file(www / "file.bin", data);
  std::filesystem::create_directories(downloads);
  std::filesystem::create_directories(state);
  test::NginxServer nginx(www.path());
  const std::string script =
      "mount -t tmpfs -o size=64k,mode=0700 tmpfs \"$1\" || exit 97; "
      "head -c 1048576 /dev/zero > \"$1/fill\" 2>/dev/null; shift; exec \"$@\"";
  auto run = wait_fetch(
      work, start_fetch_under(
                {"unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh", state.string()}, work,
                {"--state", state.string(), "--dir", downloads.string(), "--timeout", "2", nginx.url("/file.bin")}));
  if (run.status == 97) GTEST_SKIP() << "cannot mount a tmpfs: " << run.err;
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find("kelp-fetch: cannot save the download list: No space left on device (os error 28)\n"),
            std::string::npos)
      << run.err;
  ASSERT_EQ(run.lines.size(), 1u) << run.err;
  EXPECT_EQ(run.lines[0]["status"], nlohmann::json("queued"));
  EXPECT_TRUE(std::filesystem::is_empty(downloads));
}

// A state file that cannot be used is set aside and said, and the run goes
// on: a FIFO under its name never holds the start up; a file that does not
// parse is set aside the same way. Another user's state folder is refused.
TEST_F(FetchBinary, AnUnusableStateIsSaidAndAnotherUsersRefused) {
  const std::string data = random_bytes(64 << 10);
  test::write_file(www / "file.bin", data);
  std::filesystem::create_directories(downloads);
  test::NginxServer nginx(www.path());
  const auto state_file = state / "downloads.json";
  const std::string said = "kelp: the download list " + state_file.string() + " could not be read (";
  const std::string moved = "; it was moved to " + state_file.string() + ".unreadable and the list starts empty\n";
  for (const bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "a FIFO" : "not JSON");
    std::filesystem::remove_all(state);
    std::filesystem::create_directories(state);
    if (fifo) {
      ASSERT_EQ(::mkfifo(state_file.c_str(), 0600), 0);
    } else {
      test::write_file(state_file, "not json");
    }
    auto run = fetch(
        work, {"--state", state.string(), "--dir", downloads.string(), "--timeout", "120", nginx.url("/file.bin")});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err.rfind(said, 0), 0u) << run.err;
    EXPECT_NE(run.err.find(moved), std::string::npos) << run.err;
    EXPECT_EQ(std::filesystem::exists(state / "downloads.json.unreadable"), true);
  }

  std::filesystem::remove_all(state);
  std::filesystem::create_directories(state);
  ASSERT_EQ(::chown(state.c_str(), 65534, 65534), 0);
  auto run = fetch(work, {"--state", state.string(), "--dir", downloads.string(), nginx.url("/file.bin")});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "kelp-fetch: cannot open the state folder " + state.string() + ": the state folder " +
                         state.string() + " belongs to another user\n");
  EXPECT_TRUE(std::filesystem::is_empty(state));
}

TEST_F(FetchBinary, BadArgumentsExitWithTheUsageLine) {
  const auto not_pem = work / "not-a-ca.pem";
  test::write_file(not_pem, "hello\n");
  const std::vector<std::string> dirs = {"--state", state.string(), "--dir", downloads.string()};
  struct Case {
    std::vector<std::string> args;  // after the folders
    std::string error;              // part of the message
  };
  const std::vector<Case> cases = {
      {{"--connections", "0", "http://127.0.0.1:9/"}, "outside 1 to 64"},
      // Refused by the manager's add, after the state folder is open.
      {{"ftp://127.0.0.1/"}, "only http and https links are supported"},
      // Read after parsing, before the state folder is opened.
      {{"--ca-file", (work / "missing.pem").string(), "https://127.0.0.1:9/"},
       "--ca-file: cannot read '" + (work / "missing.pem").string() + "': No such file or directory"},
      {{"--ca-file", not_pem.string(), "https://127.0.0.1:9/"},
       "--ca-file: '" + not_pem.string() + "': trust anchors: no certificate"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = dirs;
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto run = fetch(work, args);
    EXPECT_EQ(run.status, 2) << c.error;
    EXPECT_TRUE(run.lines.empty());
    EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("usage: kelp-fetch --state DIR --dir DIR"), std::string::npos) << run.err;
  }
}

// A run cut short by its time-out or by a signal while the item cannot make
// progress says why in its line: the job's notes and the routes' errors.
TEST_F(FetchBinary, ACutShortRunSaysWhyTheItemIsNotDone) {
  std::filesystem::create_directories(downloads);
  // A port that nothing listens on: every connection is refused.
  std::uint16_t port = 0;
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    port = probe.local_endpoint().port();
  }
  const std::string link = "http://127.0.0.1:" + std::to_string(port) + "/file.bin";
  const auto mentions_refused = [](const nlohmann::json& line) {
    std::string said;
    for (const auto& note : line.value("notes", nlohmann::json::array())) said += note.get<std::string>() + "\n";
    for (const auto& route : line["routes"]) said += route.value("error", nlohmann::json()).dump() + "\n";
    return said.find("refused") != std::string::npos;
  };

  for (const bool by_signal : {false, true}) {
    SCOPED_TRACE(by_signal ? "signal" : "time-out");
    std::filesystem::remove_all(state);
    std::vector<std::string> args = {"--state", state.string(), "--dir", downloads.string()};
    if (!by_signal) args.insert(args.end(), {"--timeout", "3"});
    args.push_back(link);
    const pid_t pid = start_fetch(work, args);
    if (by_signal) {
      std::this_thread::sleep_for(std::chrono::seconds(3));
      ::kill(pid, SIGTERM);
    }
    const FetchRun run = wait_fetch(work, pid);
    EXPECT_EQ(run.status, 1) << run.err;
    ASSERT_EQ(run.lines.size(), 1u) << run.err;
    const auto& line = run.lines[0];
    EXPECT_EQ(line["status"], nlohmann::json(by_signal ? "paused" : "running"));
    EXPECT_TRUE(line["error"].is_null());
    EXPECT_TRUE(mentions_refused(line)) << line.dump();
  }
}

// nginx as the two servers of content codings: one that sends a compressed
// copy whatever the client accepts (gzip_static always: "big.bin" comes as
// the gzip of "big.bin.gz", a whole answer), and one that labels stored gzip
// files with their coding (Content-Encoding x-gzip on "pkg.tar.gz", ranges
// and all). Each saves the server's file byte for byte.
TEST_F(FetchBinary, SavesTheServersFileWhateverItsContentCoding) {
  const std::string big = random_bytes(1 << 20) + std::string(3 << 20, 'q');
  const std::string package = random_bytes(6 << 20, 11);
  test::write_file(www / "big.bin", big);
  test::write_file(www / "big.bin.gz", test::gzip_coded(big));
  test::write_file(www / "pkg.tar.gz", package);
  std::filesystem::create_directories(downloads);
  test::NginxServer nginx(www.path(), nullptr, "127.0.0.1",
                          "gzip_static always; location ~ \\.gz$ { add_header Content-Encoding x-gzip; }");

  struct Case {
    const char* name;
    const std::string& data;
  };
  for (const Case c : {Case{"big.bin", big}, Case{"pkg.tar.gz", package}}) {
    SCOPED_TRACE(c.name);
    auto run =
        fetch(work, {"--state", (state / c.name).string(), "--dir", downloads.string(), "--checksum",
                     "sha256:" + test::sha256_hex(c.data), "--timeout", "120", nginx.url(std::string("/") + c.name)});
    EXPECT_EQ(run.status, 0) << run.err << nginx.error_log();
    if (run.lines.size() != 1) {
      ADD_FAILURE() << run.err;
      continue;
    }
    const auto& line = run.lines[0];
    EXPECT_EQ(line["status"], nlohmann::json("completed")) << line.dump();
    EXPECT_EQ(line["size"], c.data.size());
    const auto saved = downloads / c.name;
    EXPECT_TRUE(std::filesystem::exists(saved) && test::read_file(saved) == c.data);
  }
}

TEST_F(FetchBinary, HelpPrintsTheUsageAndExitsZero) {
  const pid_t pid = start_fetch(work, {"--help"});
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(test::read_file(work / "stdout").rfind("usage: kelp-fetch --state DIR --dir DIR", 0), 0u);
  EXPECT_EQ(test::read_file(work / "stderr"), "");
  EXPECT_FALSE(std::filesystem::exists(state));
}

}  // namespace
}  // namespace kelp::tools
