/*
 * Turns a browser offer into a download handed to the manager. The function made by
 * make_offer_handler calls on_offer, which reads the autostart flag and passes the result of
 * offer_download to the manager.
 */
#include "bridge/offer_handler.hpp"

namespace kelp::bridge {

void push_header(engine::Headers& headers, std::string_view name, std::optional<std::string> value) {
  if (!value || value->empty()) return;
  // A line break would let the value start a header line of its own; only this header is dropped,
  // the download goes on without it.
  if (value->find_first_of("\r\n") != std::string::npos) return;
  headers.emplace_back(std::string(name), std::move(*value));
}

engine::NewDownload offer_download(Offer offer, bool autostart) {
  engine::NewDownload request;
  request.urls.push_back(std::move(offer.url));
  request.file_name = std::move(offer.file_name);
  push_header(request.headers, "Referer", std::move(offer.referrer));
  push_header(request.headers, "Cookie", std::move(offer.cookie));
  push_header(request.headers, "User-Agent", std::move(offer.user_agent));
  request.paused = !autostart;
  return request;
}

Result<engine::DownloadId, std::string> on_offer(engine::Manager& manager, const std::atomic<bool>& autostart,
                                                 Offer offer) {
  // Read once, first: a switch after this moment applies to the next offer.
  const bool start = autostart.load();
  return manager.add(offer_download(std::move(offer), start));
}

OfferHandler make_offer_handler(std::shared_ptr<engine::Manager> manager, AutostartFlag autostart) {
  // The function holds both shared pointers, so manager and flag outlive every copy of the
  // handler.
  return OfferHandler([manager = std::move(manager), autostart = std::move(autostart)](Offer offer) {
    return on_offer(*manager, *autostart, std::move(offer));
  });
}

}  // namespace kelp::bridge
