#pragma once
// BackendRoot: the folders a backend runs on (state, key, dl) under one temp
// folder, with nginx serving a file of known content as /file.bin from www/.
// What the backend's and the program's end-to-end tests start from.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/backend.hpp"
#include "support/nginx.hpp"
#include "support/temp_dir.hpp"

namespace kelp::test {

class BackendRoot {
 public:
  BackendRoot(std::string_view prefix, std::string content) : dir_(prefix), content_(std::move(content)) {}

  // Starts nginx; false when it is not installed (the test skips).
  bool serve() {
    if (!NginxServer::available()) return false;
    std::filesystem::create_directories(dir_ / "www");
    write_file(dir_ / "www" / "file.bin", content_);
    nginx_ = std::make_unique<NginxServer>(dir_ / "www");
    return true;
  }

  // The backend's options: the seal key under key/, the bridge on `ports`.
  bridge::BackendOptions options(std::vector<std::uint16_t> ports = {0}) const {
    bridge::BackendOptions o;
    o.manager.key_dir = dir_ / "key";
    o.ports = std::move(ports);
    return o;
  }

  // The served file's link (after serve()).
  std::string link() const { return nginx_->url("/file.bin"); }
  const std::string& content() const { return content_; }
  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path operator/(std::string_view name) const { return dir_ / name; }

 private:
  TempDir dir_;
  std::string content_;
  std::unique_ptr<NginxServer> nginx_;
};

}  // namespace kelp::test
