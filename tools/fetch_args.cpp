/*
 * Turns a command line into a FetchArgs, loads the extra CA roots and lays the given options over
 * existing settings. The argument parser walks the list once and passes values to small parsers,
 * each of which returns either the value or a finished message naming its flag; the first error
 * ends the walk. A CA file is only noted as a path during that walk, and reading it is a separate
 * call. Settings that no option named keep the value they had.
 */
#include "fetch_args.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "base/text/white_space.hpp"

namespace kelp::tools {

namespace {

using Error = std::string;

// A whole decimal number without sign, as the settings hold it.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // from_chars takes no sign or leading space and stops at the first character that is no digit:
  // "12k" yields 12 with ptr short of end, so it is refused. A number above the 64-bit range is
  // refused through ec.
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

Result<std::uint64_t, Error> number_in(std::string_view flag, std::string_view text, std::uint64_t lo,
                                       std::uint64_t hi) {
  auto value = parse_u64(text);
  if (!value) return fmt::format("{}: not a whole number: '{}'", flag, text);
  // Both bounds are allowed values: with 1 to 64, both 1 and 64 pass and 0 and 65 fail.
  if (*value < lo || *value > hi) return fmt::format("{}: {} is outside {} to {}", flag, *value, lo, hi);
  return *value;
}

Result<engine::Networks, Error> parse_networks(std::string_view text) {
  if (text == "auto") return engine::Networks(engine::Networks::Auto{});
  if (text == "system") return engine::Networks(engine::Networks::System{});
  constexpr std::string_view kOnly = "only:";
  if (!text.starts_with(kOnly))
    return fmt::format("--networks: expected auto, system or only:NAME,... but got '{}'", text);
  engine::Networks::Only only;
  std::string_view rest = text.substr(kOnly.size());
  // An empty name would match no network, and an empty list would leave the
  // download waiting for a network for ever.
  for (;;) {
    auto comma = rest.find(',');
    // Without a comma, find gives npos and substr takes all that is left. "only:eth0,wlan0" gives
    // eth0, then wlan0, and the loop ends; "only:eth0," leaves an empty rest after the comma,
    // which the next pass refuses.
    std::string_view name = rest.substr(0, comma);
    if (name.empty()) return fmt::format("--networks: empty network name in '{}'", text);
    only.names.emplace_back(name);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return engine::Networks(std::move(only));
}

Result<std::pair<std::string, std::uint64_t>, Error> parse_network_limit(std::string_view text) {
  // Cut at the first '=', so an id cannot hold one: "a=b=5" leaves "b=5" as the rate, which is not
  // a number. A rate of 0 is accepted here.
  auto eq = text.find('=');
  if (eq == std::string_view::npos) return fmt::format("--network-limit: expected ID=BYTES_PER_S but got '{}'", text);
  std::string_view id = text.substr(0, eq);
  if (id.empty()) return fmt::format("--network-limit: empty network id in '{}'", text);
  auto rate = parse_u64(text.substr(eq + 1));
  if (!rate) return fmt::format("--network-limit: not a whole number: '{}'", text.substr(eq + 1));
  return std::pair{std::string(id), *rate};
}

Result<engine::Header, Error> parse_header(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return fmt::format("--header: expected 'Name: value' but got '{}'", text);
  std::string_view name = base::trim_white_space(text.substr(0, colon));
  if (name.empty()) return fmt::format("--header: empty header name in '{}'", text);
  std::string_view value = base::trim_white_space(text.substr(colon + 1));
  return engine::Header{std::string(name), std::string(value)};
}

Result<std::chrono::milliseconds, Error> parse_timeout(std::string_view text) {
  double secs = 0;
  const char* end = text.data() + text.size();
  // The fixed format reads no exponent, so "1e3" stops at the 'e' and is refused. It does read
  // "inf" and "nan", hence the isfinite test.
  auto [ptr, ec] = std::from_chars(text.data(), end, secs, std::chars_format::fixed);
  // A day bounds the conversion to milliseconds well inside its range.
  if (text.empty() || ec != std::errc() || ptr != end || !std::isfinite(secs) || secs <= 0 || secs > 86400) {
    return fmt::format("--timeout: expected seconds above 0 (at most 86400) but got '{}'", text);
  }
  // Rounded up so that a tiny positive time never becomes 0: 0.0001 s is 0.1 ms and gives 1 ms,
  // while 1.5 s gives 1500 ms.
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(secs * 1000)));
}

// FetchArgs, an aggregate, is constructible from a text too (its first
// member is a path), so the error side has to be named.
Result<FetchArgs, Error> fail(Error message) { return {boost::system::in_place_error, std::move(message)}; }

}  // namespace

Result<FetchArgs, std::string> parse_fetch_args(std::span<const std::string_view> args) {
  FetchArgs out;
  bool have_state = false;
  bool have_dir = false;
  bool options_done = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A lone "-" counts as a link, and after "--" so does everything else, even text that starts
    // with a dash.
    if (options_done || !arg.starts_with("-") || arg == "-") {
      out.urls.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    if (arg == "--resume") {
      out.resume = true;
      continue;
    }
    if (arg == "--help") {
      // A fresh object drops the options read so far and skips the checks for required ones, so
      // "--help" works alone. A mistake earlier on the line is still reported first.
      FetchArgs help;
      help.help = true;
      return help;
    }
    // Checked before the value is taken, so an unknown option in last place is called unknown, not
    // short of a value. Keep this list in step with the chain below: a flag named only here would
    // swallow its value without effect.
    static constexpr std::string_view kWithValue[] = {
        "--state",    "--dir",      "--connections", "--max-concurrent", "--limit",   "--network-limit",
        "--networks", "--checksum", "--header",      "--timeout",        "--ca-file",
    };
    if (std::find(std::begin(kWithValue), std::end(kWithValue), arg) == std::end(kWithValue)) {
      return fail(fmt::format("unknown option '{}'", arg));
    }
    if (i + 1 == args.size()) return fail(fmt::format("{}: missing value", arg));
    // The next argument is the value whatever it looks like: "--state --resume" names a folder
    // "--resume". The increment keeps the loop from reading it again as an option.
    std::string_view value = args[++i];

    if (arg == "--state" || arg == "--dir") {
      if (value.empty()) return fail(fmt::format("{}: empty folder", arg));
      (arg == "--state" ? out.state_dir : out.download_dir) = std::filesystem::path(value);
      (arg == "--state" ? have_state : have_dir) = true;
    } else if (arg == "--connections") {
      auto n = number_in(arg, value, 1, 64);
      if (!n) return fail(n.error());
      out.connections = *n;
    } else if (arg == "--max-concurrent") {
      auto n = number_in(arg, value, 1, 16);
      if (!n) return fail(n.error());
      out.max_concurrent = *n;
    } else if (arg == "--limit") {
      auto n = parse_u64(value);
      if (!n) return fail(fmt::format("{}: not a whole number: '{}'", arg, value));
      out.limit = *n;
    } else if (arg == "--network-limit") {
      auto limit = parse_network_limit(value);
      if (!limit) return fail(limit.error());
      // Repeats add up here and for --header; for the other options with a value, the last one
      // given wins.
      out.network_limits.push_back(std::move(*limit));
    } else if (arg == "--networks") {
      auto networks = parse_networks(value);
      if (!networks) return fail(networks.error());
      out.networks = std::move(*networks);
    } else if (arg == "--checksum") {
      out.checksum = std::string(value);
    } else if (arg == "--header") {
      auto header = parse_header(value);
      if (!header) return fail(header.error());
      out.headers.push_back(std::move(*header));
    } else if (arg == "--ca-file") {
      if (value.empty()) return fail(std::string("--ca-file: empty file name"));
      out.ca_file = std::filesystem::path(value);
    } else if (arg == "--timeout") {
      auto timeout = parse_timeout(value);
      if (!timeout) return fail(timeout.error());
      out.timeout = *timeout;
    }
  }
  // Checked after the loop because options and links may come in any order.
  if (!have_state) return fail(std::string("--state is required"));
  if (!have_dir) return fail(std::string("--dir is required"));
  // With --resume the link list may be empty.
  if (!out.resume && out.urls.empty()) return fail(std::string("no link given"));
  return out;
}

Result<engine::TlsConfig, std::string> load_ca_file(const std::filesystem::path& path) {
  // A CA bundle is a few hundred KiB; the bound keeps a wrong name (a disk
  // image, /dev/zero) from being read into memory whole.
  constexpr std::size_t kMaxBytes = 4 << 20;
  // The 'e' in the mode opens the file close-on-exec. The deleter closes it on every return below
  // and is not called when fopen gave null.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rbe"), &std::fclose);
  if (!file) return fmt::format("--ca-file: cannot read '{}': {}", path.string(), std::strerror(errno));
  // Read in pieces: a buffer of the bound, zeroed up front, would cost more
  // than the parse of a small file.
  std::string pem;
  char piece[65536];
  while (std::size_t got = std::fread(piece, 1, sizeof piece, file.get())) {
    // Tested before the append, so pem never grows past the bound; a file of exactly 4194304 bytes
    // still passes.
    if (pem.size() + got > kMaxBytes) {
      return fmt::format("--ca-file: '{}' is larger than {} bytes", path.string(), kMaxBytes);
    }
    pem.append(piece, got);
  }
  // fread returns 0 at the end of the file and on an error alike; without this test a failed read
  // would pass for a complete file.
  if (std::ferror(file.get())) {
    return fmt::format("--ca-file: cannot read '{}': {}", path.string(), std::strerror(errno));
  }
  auto config = engine::tls_config_with_extra_roots(pem);
  if (!config) return fmt::format("--ca-file: '{}': {}", path.string(), config.error());
  return *config;
}

engine::Settings apply_fetch_settings(engine::Settings current, const FetchArgs& args) {
  // The tests ask whether an option was given, not whether its value is nonzero, so "--limit 0"
  // still replaces the current limit.
  if (args.connections) current.connections_per_network = *args.connections;
  if (args.max_concurrent) current.max_concurrent = *args.max_concurrent;
  if (args.limit) current.speed_limit = *args.limit;
  // Merged by id: limits of other networks stay, and for an id given twice the later rate wins.
  for (const auto& [id, rate] : args.network_limits) current.network_limits[id] = rate;
  if (args.networks) current.networks = *args.networks;
  return current;
}

}  // namespace kelp::tools
