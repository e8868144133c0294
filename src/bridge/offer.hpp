#pragma once
// The body of a browser offer (POST "/v1/offer"): one JSON value, either an
// object with the keys url, file_name, referrer, cookie and user_agent, or an
// array of at most five values in that order. Texts are kept exactly as sent;
// an empty text is present, null is absent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/document.hpp"
#include "base/json/error.hpp"
#include "base/json/reader.hpp"
#include "base/result.hpp"

namespace kelp::bridge {

struct Offer {
  std::string url = {};  // empty when not given
  std::optional<std::string> file_name = {};
  std::optional<std::string> referrer = {};
  std::optional<std::string> cookie = {};
  std::optional<std::string> user_agent = {};

  friend bool operator==(const Offer&, const Offer&) = default;
};

base::json::ReadResult read(const base::json::Value& v, Offer& out);

// The whole body as an Offer: "url" must be a string, the others a string or
// null; other keys are skipped, one of the five given twice fails, and so
// does anything but blanks after the value.
Result<Offer, base::json::Error> read_offer(std::string_view body);

// The signing time "ts" of a signed body: the last "ts" member of an object,
// when it is an integer of at least 0 written without fraction or exponent
// that fits in 64 bits. Nothing for any other body.
std::optional<std::uint64_t> read_offer_ts(std::string_view body);

}  // namespace kelp::bridge
