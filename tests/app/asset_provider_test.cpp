// The embedded page as the program serves it, checked against the page build
// it was packed from.
#include "app/asset_provider.hpp"

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "app/shell_config.hpp"

namespace kelp::app {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Reads the page build into a map keyed the way the assets are: the path below the root, with
// forward slashes and a leading one, so assets/a.js becomes "/assets/a.js". Binary mode keeps the
// bytes exact, which the comparisons and hashes depend on.
std::map<std::string, std::string> built_files() {
  std::map<std::string, std::string> files;
  const fs::path root(KELP_PAGE_DIST);
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    files["/" + fs::relative(entry.path(), root).generic_string()] = bytes.str();
  }
  return files;
}

// Gives the hash as a policy source: the base64 digest inside single quotes. The 32 digest bytes
// encode to 44 characters and a terminating zero, so they fit the 64-byte buffer and can be read
// back as a C string.
std::string sha256_source(const std::string& bytes) {
  unsigned char digest[32];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
  unsigned char b64[64] = {};
  EVP_EncodeBlock(b64, digest, 32);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
}

class AssetProviderTest : public ::testing::Test {
 protected:
  // Must stay declared before provider, which refers into it: members are initialised in the order
  // of their declaration.
  ShellContext context = build_context(embedded_assets());
  const AssetProvider& provider = context.assets;
  std::map<std::string, std::string> files = built_files();
};

TEST_F(AssetProviderTest, EveryEntryUnpacksToItsBuiltFileAndEveryFileIsAnEntry) {
  ASSERT_FALSE(files.empty());
  std::map<std::string, std::string> served;
  for (const Asset& asset : provider.entries()) {
    auto bytes = provider.get(asset.key);
    ASSERT_TRUE(bytes) << asset.key;
    served[std::string(asset.key)] = *bytes;
  }
  // Comparing whole maps checks both directions at once: a file without an entry, an entry without
  // a file or a single changed byte makes them differ.
  EXPECT_EQ(served, files);
}

TEST_F(AssetProviderTest, FontsAreStoredPackedAndUnpackToWoff2) {
  int fonts = 0;
  for (const Asset& asset : provider.entries()) {
    if (!asset.key.ends_with(".woff2")) continue;
    ++fonts;
    EXPECT_TRUE(asset.key.starts_with("/assets/")) << asset.key;
    // Stored as a brotli stream, not as the file itself.
    EXPECT_NE(std::string_view(reinterpret_cast<const char*>(asset.packed.data()), 4), "wOF2") << asset.key;
    EXPECT_EQ(provider.get(asset.key)->substr(0, 4), "wOF2") << asset.key;
  }
  // Without a minimum the loop would also pass when no entry is a font.
  EXPECT_GE(fonts, 2);
}

TEST_F(AssetProviderTest, RequestsAnswerTheirEntryOrFallBackToTheDocument) {
  // The request path, and the key of the entry expected to answer it. Paths that match no entry,
  // such as "/settings", expect the document.
  struct Case {
    std::string path;
    std::string key;
  };
  const Case cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/settings", "/index.html"},
      {"/settings/", "/index.html"},
      {"/INDEX.HTML", "/index.html"},  // keys keep their case
      {"/Theme-Init.js", "/index.html"},
      {"/theme-init.js", "/theme-init.js"},
      {"/index", "/index.html"},  // path + ".html"
  };
  for (const Case& c : cases) {
    auto response = provider.serve(c.path);
    ASSERT_TRUE(response) << c.path;
    EXPECT_EQ(response->key, c.key) << c.path;
    EXPECT_EQ(response->body, files.at(c.key)) << c.path;
  }
}

TEST_F(AssetProviderTest, PolicyHoldsSelfAndTheHashOfEveryScriptOnHtmlAnswersOnly) {
  std::vector<std::string> expected;
  // The comparison below is of sequences, so order matters: the theme script's hash comes first,
  // then the other scripts in the map's sorted key order.
  expected.push_back(sha256_source(files.at("/theme-init.js")));
  for (const auto& [key, bytes] : files) {
    if (key.ends_with(".js") && key != "/theme-init.js") expected.push_back(sha256_source(bytes));
  }
  std::vector<std::string> listed(embedded_assets().script_hashes.begin(), embedded_assets().script_hashes.end());
  EXPECT_EQ(listed, expected);

  auto page = provider.serve("/index.html");
  ASSERT_TRUE(page && page->csp);
  EXPECT_EQ(page->content_type, "text/html");
  std::string script_src = "script-src 'self'";
  for (const auto& h : expected) script_src += " " + h;
  EXPECT_EQ(*page->csp, std::string(content_security_policy) + "; " + script_src);
  // The semicolon is part of the check: a further font source after 'self' would break the match.
  EXPECT_THAT(*page->csp, HasSubstr("font-src 'self';"));
  EXPECT_THAT(*page->csp, HasSubstr("connect-src ipc:"));

  for (const Asset& asset : provider.entries()) {
    if (asset.key.ends_with(".html")) continue;
    auto response = provider.serve(asset.key);
    ASSERT_TRUE(response);
    EXPECT_FALSE(response->csp) << asset.key;
    EXPECT_NE(response->content_type, "application/octet-stream") << asset.key;
  }
}

TEST_F(AssetProviderTest, DocumentLoadsOnlyServedFilesAndHasNothingInline) {
  const std::string& document = files.at("/index.html");
  // Captures the attributes of each opening script tag, so a tag without src= shows up as an
  // inline script.
  std::regex script(R"(<script\b([^>]*)>)");
  for (auto it = std::sregex_iterator(document.begin(), document.end(), script); it != std::sregex_iterator(); ++it) {
    EXPECT_THAT((*it)[1].str(), HasSubstr("src=")) << "inline script";
  }
  EXPECT_THAT(document, Not(HasSubstr("<style")));
  // The raw string needs its own delimiter because the pattern itself contains a parenthesis
  // followed by a quote, which would end a plain one. The capture is the path alone: href="/a.css"
  // gives "/a.css".
  std::regex ref(R"re((?:src|href)="(/[^"]+)")re");
  int refs = 0;
  for (auto it = std::sregex_iterator(document.begin(), document.end(), ref); it != std::sregex_iterator(); ++it) {
    ++refs;
    // Looks the key up with find, since serve answers an unknown path with the document and would
    // hide a missing file.
    EXPECT_NE(provider.find((*it)[1].str()), nullptr) << (*it)[1].str();
  }
  EXPECT_GE(refs, 3);  // start script, module script, style sheet
  EXPECT_LT(document.find("/theme-init.js"), document.find("type=\"module\""));
}

TEST(UnpackBrotli, RefusesADamagedStreamOrAWrongSize) {
  auto table = embedded_assets();
  const Asset& a = table.entries.front();
  // The intact case comes first, so the refusals below can be put down to the one thing each of
  // them changes.
  EXPECT_TRUE(unpack_brotli(a.packed, a.size));
  EXPECT_FALSE(unpack_brotli(a.packed, a.size - 1));
  EXPECT_FALSE(unpack_brotli(a.packed, a.size + 1));
  // The stated size is right here and only the stream is cut short, so the refusal has to come
  // from the data.
  EXPECT_FALSE(unpack_brotli(a.packed.first(a.packed.size() / 2), a.size));
}

}  // namespace
}  // namespace kelp::app
