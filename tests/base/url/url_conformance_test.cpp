// Runs the web-platform-tests URL table (urltestdata.json) as it stands.

#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/url/url.hpp"

namespace kelp::base {
namespace {

// The URL API's getters, built from our accessors the way the URL Standard
// defines them.
std::map<std::string, std::string> getters(const Url& u) {
  std::map<std::string, std::string> g;
  g["href"] = u.href();
  g["protocol"] = std::string(u.scheme()) + ":";
  g["username"] = std::string(u.username());
  g["password"] = std::string(u.password());
  std::string port = u.port() ? std::to_string(*u.port()) : "";
  g["hostname"] = u.host() ? std::string(*u.host()) : "";
  g["host"] = g["hostname"] + (port.empty() ? "" : ":" + port);
  g["port"] = port;
  g["pathname"] = std::string(u.path());
  g["search"] = u.query() && !u.query()->empty() ? "?" + std::string(*u.query()) : "";
  g["hash"] = u.fragment() && !u.fragment()->empty() ? "#" + std::string(*u.fragment()) : "";
  return g;
}

// Cases that cannot pass with Debian 12's ICU 72, by input, with the reason.
const std::map<std::string, std::string>& known_icu72_failures() {
  static const std::map<std::string, std::string> cases = {};
  return cases;
}

TEST(UrlConformance, WebPlatformTestsTable) {
  std::ifstream file(KELP_TESTDATA_DIR "/url/urltestdata.json");
  ASSERT_TRUE(file) << "cannot open urltestdata.json";
  const auto table = nlohmann::json::parse(file);

  int passed = 0, failed = 0, skipped = 0;
  for (const auto& tc : table) {
    if (!tc.is_object()) continue;  // the strings are comments
    const std::string input = tc.at("input").get<std::string>();
    if (known_icu72_failures().count(input) != 0) {
      ++skipped;
      continue;
    }
    std::optional<Url> base;
    std::string base_text = "null";
    bool base_failed = false;
    if (!tc.at("base").is_null()) {
      base_text = tc.at("base").get<std::string>();
      auto b = Url::parse(base_text);
      if (b)
        base = *b;
      else
        base_failed = true;
    }
    std::string problem;
    if (base_failed) {
      if (!tc.value("failure", false)) problem = "base did not parse";
    } else {
      auto r = Url::parse(input, base ? &*base : nullptr);
      if (tc.value("failure", false)) {
        if (r) problem = "parsed as " + r->href() + ", expected failure";
      } else if (!r) {
        problem = "failed with \"" + std::string(r.error().message) + "\"";
      } else {
        for (const auto& [name, value] : getters(*r)) {
          const std::string want = tc.at(name).get<std::string>();
          if (value != want) problem += " " + name + ": got \"" + value + "\" want \"" + want + "\";";
        }
      }
    }
    if (problem.empty()) {
      ++passed;
    } else {
      ++failed;
      ADD_FAILURE() << "input \"" << input << "\" base " << base_text << ": " << problem;
    }
  }
  std::printf("url conformance: %d passed, %d failed, %d skipped\n", passed, failed, skipped);
  EXPECT_EQ(failed, 0);
  EXPECT_GT(passed, 0);
}

}  // namespace
}  // namespace kelp::base
