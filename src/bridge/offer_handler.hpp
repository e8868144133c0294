#pragma once
// The OfferHandler turns an accepted browser offer into a download: one link,
// the offered file name, the browser's Referer, Cookie and User-Agent, queued
// when the autostart flag is on and paused otherwise. The request handler
// knows nothing of downloads beyond this call.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"
#include "bridge/offer.hpp"
#include "engine/manager/manager.hpp"

namespace kelp::bridge {

// Shared by AppState, the autostart command and the handler.
using AutostartFlag = std::shared_ptr<std::atomic<bool>>;

// A shared, thread-safe callable from an Offer to the new item's id or an
// error text. Copies share one function object; connection tasks call it
// concurrently.
class OfferHandler {
 public:
  using Fn = std::function<Result<engine::DownloadId, std::string>(Offer)>;

  explicit OfferHandler(Fn fn) : fn_(std::make_shared<const Fn>(std::move(fn))) {}

  Result<engine::DownloadId, std::string> operator()(Offer offer) const { return (*fn_)(std::move(offer)); }

 private:
  std::shared_ptr<const Fn> fn_;
};

// Appends (name, value) unless the value is absent, empty, or holds a CR or
// LF; the value is otherwise kept as it is, untrimmed.
void push_header(engine::Headers& headers, std::string_view name, std::optional<std::string> value);

// The NewDownload for an offer, given the autostart flag read for it.
engine::NewDownload offer_download(Offer offer, bool autostart);

// Reads the flag once, then adds the offer's download; the manager's text on
// refusal.
Result<engine::DownloadId, std::string> on_offer(engine::Manager& manager, const std::atomic<bool>& autostart,
                                                 Offer offer);

OfferHandler make_offer_handler(std::shared_ptr<engine::Manager> manager, AutostartFlag autostart);

}  // namespace kelp::bridge
