#include "base/files.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace kelp::base {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kelp-files-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }
std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Files, ReplaceFile) {
  TempDir dir;
  write(dir.path / "a", "new");
  ASSERT_TRUE(replace_file(dir.path / "a", dir.path / "b"));  // onto a free name: a plain rename
  EXPECT_EQ(read(dir.path / "b"), "new");
  write(dir.path / "a", "newer");
  ASSERT_TRUE(replace_file(dir.path / "a", dir.path / "b"));
  EXPECT_EQ(read(dir.path / "b"), "newer");
  EXPECT_FALSE(fs::exists(dir.path / "a"));

  auto missing = replace_file(dir.path / "nope", dir.path / "b");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_code(), ENOENT);
  EXPECT_EQ(read(dir.path / "b"), "newer");
}

TEST(Files, ReplaceRetriesOnlyWhileRefused) {
  std::vector<milliseconds> sleeps;
  auto sleep = [&](milliseconds d) { sleeps.push_back(d); };

  // Refused three times, then let go: three waits of 2, 4 and 8 ms.
  int calls = 0;
  auto r = detail::replace_file_with("a", "b", [&](const char*, const char*) { return ++calls <= 3 ? EBUSY : 0; },
                                     sleep);
  EXPECT_TRUE(r);
  EXPECT_EQ(sleeps, (std::vector<milliseconds>{milliseconds{2}, milliseconds{4}, milliseconds{8}}));

  // Refused for good: 2..64 ms then 100 ms waits until 2 s are spent, 26 attempts.
  sleeps.clear();
  calls = 0;
  r = detail::replace_file_with("a", "b", [&](const char*, const char*) { return ++calls, EBUSY; }, sleep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_code(), EBUSY);
  EXPECT_EQ(calls, 26);
  milliseconds total{0};
  for (auto d : sleeps) total += d;
  EXPECT_EQ(total, milliseconds{2026});

  // Other errors come back at once.
  sleeps.clear();
  calls = 0;
  r = detail::replace_file_with("a", "b", [&](const char*, const char*) { return ++calls, ENOENT; }, sleep);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(sleeps.empty());
}

TEST(Files, RenameNoReplaceNeverOverwrites) {
  TempDir dir;
  write(dir.path / "part", "data");
  write(dir.path / "target", "someone else's");
  auto r = rename_noreplace(dir.path / "part", dir.path / "target");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_code(), EEXIST);
  EXPECT_EQ(read(dir.path / "target"), "someone else's");
  EXPECT_TRUE(rename_noreplace(dir.path / "part", dir.path / "target2"));
  EXPECT_EQ(read(dir.path / "target2"), "data");
}

TEST(Files, FreeSpaceFsyncAndQuietRemove) {
  TempDir dir;
  EXPECT_TRUE(free_space(dir.path).has_value());
  EXPECT_FALSE(free_space(dir.path / "missing").has_value());
  EXPECT_TRUE(fsync_dir(dir.path));
  EXPECT_FALSE(fsync_dir(dir.path / "missing"));
  remove_file_quietly(dir.path / "missing");
  write(dir.path / "x", "1");
  remove_file_quietly(dir.path / "x");
  EXPECT_FALSE(fs::exists(dir.path / "x"));
}

}  // namespace
}  // namespace kelp::base
