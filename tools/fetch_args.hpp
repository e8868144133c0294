#pragma once
// The command line of kelp-fetch, the headless driver that tests and
// benchmarks run: one download (or whatever a state folder already holds)
// through a real Manager, one JSON line per item at the end.
//
// Parsing is pure: it sees only the arguments and checks every value's form
// and range, so that a bad command line fails before anything touches the
// state folder.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "engine/core/networks.hpp"
#include "engine/http/tls.hpp"
#include "engine/manager/seal.hpp"
#include "engine/manager/state_file.hpp"

namespace kelp::tools {

inline constexpr std::string_view kFetchUsage =
    "usage: kelp-fetch --state DIR --dir DIR [--connections N] [--max-concurrent N] [--limit BYTES_PER_S] "
    "[--network-limit ID=BYTES_PER_S]... [--networks auto|system|only:NAME,...] [--checksum TEXT] "
    "[--header 'Name: value']... [--ca-file FILE] [--resume] [--timeout SECONDS] URL [MIRROR...] | --help";

struct FetchArgs {
  std::filesystem::path state_dir;
  std::filesystem::path download_dir;
  // Settings to apply; absent ones keep what the state folder holds.
  std::optional<std::uint64_t> connections;                           // 1 to 64
  std::optional<std::uint64_t> max_concurrent;                        // 1 to 16
  std::optional<std::uint64_t> limit;                                 // bytes per second; 0 = none
  std::vector<std::pair<std::string, std::uint64_t>> network_limits;  // in the order given
  std::optional<engine::Networks> networks;
  // The download to add; ignored with `resume`.
  std::optional<std::string> checksum;
  engine::Headers headers;
  std::vector<std::string> urls;  // main link first, then mirrors
  // PEM certificates to trust for HTTPS beside the built-in roots.
  std::optional<std::filesystem::path> ca_file;
  // Run only what the state holds: paused and failed items are queued again.
  bool resume = false;
  std::optional<std::chrono::milliseconds> timeout;
  // --help: print the usage and do nothing else; the other fields are unset.
  bool help = false;
};

// `args` without the program name. The error is one line saying what is wrong.
Result<FetchArgs, std::string> parse_fetch_args(std::span<const std::string_view> args);

// The one step that reads a file, run after parsing and before the state
// folder is touched: the TLS configuration that trusts the certificates of
// `path` beside the built-in roots. The error is one line naming the file and
// what is wrong with it (unreadable, too big, no certificate, a broken one).
Result<engine::TlsConfig, std::string> load_ca_file(const std::filesystem::path& path);

// `current` with the settings that the arguments name replaced; a network
// limit replaces that network's entry and leaves the others.
engine::Settings apply_fetch_settings(engine::Settings current, const FetchArgs& args);

}  // namespace kelp::tools
