#pragma once
// A fresh folder under the system's temp folder, removed with everything in it
// when the object goes. Mode 0755 so that nginx workers (user nobody) can
// reach what is served from it.

#include <filesystem>
#include <string>
#include <string_view>

namespace kelp::test {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "kelp-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes `bytes` to `path`, replacing it; throws on failure.
void write_file(const std::filesystem::path& path, std::string_view bytes);
std::string read_file(const std::filesystem::path& path);
// The permission bits of `path` itself, set-id and sticky bits included (of a
// symbolic link, the link's own); throws when it cannot be looked at.
unsigned mode_of(const std::filesystem::path& path);

}  // namespace kelp::test
