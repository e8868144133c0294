// The built kelp-fetch binary end to end against nginx on loopback: what it
// prints and how it exits.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <random>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/hash.hpp"
#include "support/nginx.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace kelp::tools {
namespace {

struct Run {
  int status = -1;  // exit status; -1 when killed
  std::vector<nlohmann::json> lines;
  std::string err;
};

// Runs kelp-fetch with `args`; stdout and stderr go to files of `work`.
Run fetch(const test::TempDir& work, std::vector<std::string> args) {
  args.insert(args.begin(), KELP_FETCH_BINARY);
  const auto out_path = work / "stdout";
  const auto err_path = work / "stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::system_error(rc, std::system_category(), "posix_spawn kelp-fetch");
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::system_error(errno, std::system_category(), "waitpid");
  }
  Run run;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::istringstream out(test::read_file(out_path));
  for (std::string line; std::getline(out, line);) run.lines.push_back(nlohmann::json::parse(line));
  run.err = test::read_file(err_path);
  return run;
}

std::string random_bytes(std::size_t n) {
  std::mt19937_64 gen(7);
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    auto v = gen();
    std::memcpy(s.data() + i, &v, std::min<std::size_t>(8, n - i));
  }
  return s;
}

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

  auto run = fetch(work, {"--state", state.string(), "--dir", downloads.string(), "--limit", "2000000",
                          "--checksum", "sha256:" + *digest, "--timeout", "120", nginx.url("/file.bin")});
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

TEST_F(FetchBinary, BadArgumentsExitWithTheUsageLine) {
  for (std::vector<std::string> args : {
           std::vector<std::string>{"--state", state.string(), "--dir", downloads.string(), "--connections", "0",
                                    "http://127.0.0.1:9/"},
           // Refused by the manager's add, after the state folder is open.
           std::vector<std::string>{"--state", state.string(), "--dir", downloads.string(), "ftp://127.0.0.1/"},
       }) {
    auto run = fetch(work, args);
    EXPECT_EQ(run.status, 2) << args[5];
    EXPECT_TRUE(run.lines.empty());
    EXPECT_NE(run.err.find("usage: kelp-fetch --state DIR --dir DIR"), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace kelp::tools
