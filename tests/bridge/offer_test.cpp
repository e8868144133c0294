// The offer body in both forms, and the signing time "ts".

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/offer.hpp"

namespace kelp::bridge {
namespace {

TEST(OfferBody, Forms) {
  struct Case {
    std::string body;
    std::optional<Offer> offer;  // nullopt: invalid
  };
  const std::string u = "https://e.com/f";
  const std::vector<Case> cases = {
      {R"({"url":"https://e.com/f"})", Offer{u}},
      {"{}", Offer{}},
      {R"({"url":null})", std::nullopt},
      {R"({"url":1})", std::nullopt},
      {R"({"url":"x","file_name":null})", Offer{"x"}},
      {R"({"url":"x","file_name":""})", Offer{"x", ""}},
      {R"({"url":"x","referrer":1})", std::nullopt},
      {R"({"url":"x","cookie":["a"]})", std::nullopt},
      {R"({"ts":1,"other":{"a":[1,{"b":2}]},"other":3,"url":"x"})", Offer{"x"}},
      {R"({"url":"x","url":"x"})", std::nullopt},
      {R"({"url":"x","user_agent":"a","user_agent":null})", std::nullopt},
      {R"({"URL":"x"})", Offer{}},
      {R"({"url":" x\u0041 ","cookie":" c "})", Offer{" xA ", std::nullopt, std::nullopt, " c "}},
      {R"(["x"])", Offer{"x"}},
      {"[]", Offer{}},
      {R"(["x","n","r","c","a"])", Offer{"x", "n", "r", "c", "a"}},
      {R"(["x","n","r","c","a","z"])", std::nullopt},
      {R"(["x",null,"r"])", Offer{"x", std::nullopt, "r"}},
      {R"([null])", std::nullopt},
      {R"(["x",])", std::nullopt},
      {" {\"url\":\"x\"} \t\r\n", Offer{"x"}},
      {R"({"url":"x"} {})", std::nullopt},
      {"", std::nullopt},
      {"\"x\"", std::nullopt},
      {"null", std::nullopt},
      {"7", std::nullopt},
      {"\xef\xbb\xbf{}", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = read_offer(c.body);
    if (c.offer) {
      ASSERT_TRUE(got.has_value()) << c.body << ": " << got.error().message;
      EXPECT_EQ(*got, *c.offer) << c.body;
    } else {
      EXPECT_TRUE(got.has_error()) << c.body;
    }
  }
}

TEST(OfferBody, SigningTime) {
  struct Case {
    std::string body;
    std::optional<std::uint64_t> ts;
  };
  const std::vector<Case> cases = {
      {R"({"ts":0})", 0},
      {R"({"url":"x","ts":1700000000000})", 1700000000000},
      {R"({"ts":18446744073709551615})", 18446744073709551615ull},
      {R"({"ts":18446744073709551616})", std::nullopt},
      {R"({"ts":1.5})", std::nullopt},
      {R"({"ts":-1})", std::nullopt},
      {R"({"ts":1e3})", std::nullopt},
      {R"({"ts":"5"})", std::nullopt},
      {R"({"ts":null})", std::nullopt},
      {R"({"ts":1,"ts":2})", 2},
      {R"({"ts":1,"ts":"2"})", std::nullopt},
      {R"([{"ts":1}])", std::nullopt},
      {R"({"other":{"ts":1}})", std::nullopt},
      {"ts=1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_offer_ts(c.body), c.ts) << c.body;
}

}  // namespace
}  // namespace kelp::bridge
