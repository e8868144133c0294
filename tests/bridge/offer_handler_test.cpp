// The offer handler: which browser headers an offer's download keeps, and the
// autostart flag, through the real manager (on a runtime that never runs, so
// nothing is downloaded).

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "base/url/url.hpp"
#include "bridge/offer_handler.hpp"
#include "engine/http/request.hpp"
#include "engine/manager/seal.hpp"
#include "engine/manager/state_file.hpp"
#include "support/temp_dir.hpp"

namespace kelp::bridge {
namespace {

using engine::Headers;

TEST(PushHeader, KeepsOrDrops) {
  struct Case {
    std::optional<std::string> value;
    bool kept;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false}, {"", false},    {"a\nb", false},    {"a\rb", false},  {"\r\n", false},
      {" ", true},           {"a\tb", true}, {" padded ", true}, {"x\x01y", true}, {"caf\xc3\xa9", true},
  };
  for (const auto& c : cases) {
    Headers h;
    push_header(h, "Cookie", c.value);
    if (c.kept) {
      EXPECT_EQ(h, (Headers{{"Cookie", *c.value}}));
    } else {
      EXPECT_TRUE(h.empty());
    }
  }
}

TEST(OfferDownload, BuildsTheRequest) {
  auto r = offer_download(Offer{"https://e/f", "name.bin", "", std::nullopt, "UA/1"}, false);
  EXPECT_EQ(r.urls, (std::vector<std::string>{"https://e/f"}));
  EXPECT_EQ(r.file_name, "name.bin");
  EXPECT_FALSE(r.dir.has_value());
  EXPECT_FALSE(r.checksum.has_value());
  EXPECT_EQ(r.headers, (Headers{{"User-Agent", "UA/1"}}));
  EXPECT_TRUE(r.paused);

  auto all = offer_download(Offer{"https://e/f", "", " ", "a=1\n", "UA"}, true);
  EXPECT_EQ(all.file_name, "");
  EXPECT_EQ(all.headers, (Headers{{"Referer", " "}, {"User-Agent", "UA"}}));
  EXPECT_FALSE(all.paused);

  auto none = offer_download(Offer{"https://e/f"}, true);
  EXPECT_TRUE(none.headers.empty());
  EXPECT_FALSE(none.file_name.has_value());
}

// An offer's header may hold NUL, DEL or other control bytes (only CR and LF
// are dropped here); the request writer leaves such a header out whole.
TEST(OfferDownload, ControlBytesNeverReachTheRequest) {
  using namespace std::string_literals;
  auto r = offer_download(Offer{"https://e.com/f", std::nullopt, "https://e.com/\0x"s, "a=\x01", "UA\x7f"}, true);
  ASSERT_EQ(r.headers.size(), 3u);
  engine::RequestOptions options;
  options.user_agent = "Kelp/0.1.0";
  options.headers = r.headers;
  options.headers.emplace_back("Accept-Language", "en\tfr");
  auto url = base::Url::parse(r.urls[0]);
  ASSERT_TRUE(url.has_value());
  auto endpoint = engine::Endpoint::from_url(*url);
  ASSERT_TRUE(endpoint.has_value());
  auto request = engine::build_request(*url, *endpoint, options, std::nullopt,
                                       engine::Credentials{.user_info = true, .headers = true});
  ASSERT_TRUE(request.has_value());
  const std::string wire = request->serialize();
  EXPECT_EQ(wire.find('\0'), std::string::npos);
  EXPECT_EQ(wire.find('\x01'), std::string::npos);
  EXPECT_EQ(wire.find('\x7f'), std::string::npos);
  EXPECT_FALSE(request->get("referer").has_value());
  EXPECT_FALSE(request->get("cookie").has_value());
  EXPECT_EQ(request->get("user-agent"), "Kelp/0.1.0");
  EXPECT_EQ(request->get("accept-language"), "en\tfr");
}

TEST(OnOffer, ThroughTheManager) {
  test::TempDir dir("kelp-offer");
  boost::asio::io_context idle;
  engine::ManagerOptions options;
  options.key_dir = dir / "key";
  auto opened = engine::Manager::open(idle.get_executor(), dir / "state", dir / "dl", std::move(options));
  ASSERT_TRUE(opened.has_value());
  std::shared_ptr<engine::Manager> manager = *opened;
  auto autostart = std::make_shared<std::atomic<bool>>(false);
  OfferHandler handler = make_offer_handler(manager, autostart);

  auto first = handler(Offer{"https://example.com/a.bin", std::nullopt, "https://example.com/", "sid=1", "UA"});
  ASSERT_TRUE(first.has_value()) << first.error();
  autostart->store(true);
  auto second = handler(Offer{"https://example.com/b.bin"});
  ASSERT_TRUE(second.has_value());
  auto refused = handler(Offer{"http://"});
  ASSERT_TRUE(refused.has_error());
  EXPECT_EQ(refused.error(),
            manager
                ->add(engine::NewDownload{
                    .urls = {"http://"}, .dir = {}, .file_name = {}, .headers = {}, .checksum = {}, .paused = false})
                .error());

  auto views = manager->list();
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0].record.status, engine::Status::Paused);
  EXPECT_EQ(views[1].record.status, engine::Status::Queued);
  EXPECT_EQ(views[0].record.shown_name, "a.bin");  // the shown name comes from the link

  ASSERT_FALSE(manager->save_now());
  auto saved = engine::read_saved(test::read_file(dir / "state" / "downloads.json"));
  ASSERT_TRUE(saved.has_value());
  const auto& rec = saved->items[0];
  EXPECT_EQ(rec.headers, (Headers{{"Referer", "https://example.com/"}, {"User-Agent", "UA"}}));
  ASSERT_TRUE(rec.sealed_headers.has_value());
  EXPECT_EQ(rec.sealed_headers->find("sid=1"), std::string::npos);
  EXPECT_EQ(*engine::unseal_headers(*rec.sealed_headers, dir / "key"), (Headers{{"Cookie", "sid=1"}}));
  manager.reset();
}

}  // namespace
}  // namespace kelp::bridge
