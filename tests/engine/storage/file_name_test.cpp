#include "engine/storage/file_name.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/url/url.hpp"
#include "support/temp_dir.hpp"
#include "support/url.hpp"

namespace kelp::engine {
namespace {

TEST(NameFromPath, Table) {
  struct Case {
    std::string path;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"/", std::nullopt},
      {"///", std::nullopt},
      {"", std::nullopt},
      {"files/a.zip", std::nullopt},
      {"/files/report.pdf", "report.pdf"},
      {"/files/dir/", "dir"},
      {"/a/b%2Fc.txt", "b/c.txt"},
      {"/%E2%82%AC.txt", "\u20ac.txt"},
      {"/%FF.bin", "\ufffd.bin"},
      // One U+FFFD for each maximal invalid subpart, as a URL's own decoding gives.
      {"/a%E2%82b", "a\ufffdb"},
      {"/%F0%9F%98%E2%82%AC", "\ufffd\u20ac"},
      {"/100%.txt", "100%.txt"},
      {"/a%2", "a%2"},
      {"/a%zz", "a%zz"},
  };
  for (const auto& c : cases) EXPECT_EQ(name_from_path(c.path), c.want) << c.path;
}

TEST(CleanName, Table) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"report.pdf", "report.pdf"},
      {"a\"b*c/d:e<f>g?h\\i|j", "a_b_c_d_e_f_g_h_i_j"},
      {"tab\there\nx", "tab_here_x"},
      {"\tlead", "_lead"},  // control characters are replaced, so not trimmed
      {"a\u0085b\u007fc", "a_b_c"},
      {"in\u200bvis\u202aible\u2060\ufeff", "invisible"},
      {" . . ", "download"},
      {"...", "download"},
      {"", "download"},
      {"\u200b", "download"},
      {"..hidden", "hidden"},
      {"name. . .", "name"},
      {"  spaced  ", "spaced"},
      {"con.txt", "_con.txt"},
      {"CON.tar.gz", "_CON.tar.gz"},
      {"Com1", "_Com1"},
      {"lpt9.log", "_lpt9.log"},
      {"nul .txt", "_nul .txt"},
      {"CONSOLE.txt", "CONSOLE.txt"},
      {"COM0", "COM0"},
      {"CONIN$", "CONIN$"},
      {"\u00e9t\u00e9.txt", "\u00e9t\u00e9.txt"},
      {"a\xE2\x82"
       "b\xFF.txt",
       "a\ufffdb\ufffd.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_name(c.text), c.want) << c.text;
}

TEST(CleanName, Length) {
  // 296 bytes + ".zip": 196 bytes of the name (cut back over dots and spaces), then ".zip".
  std::string base(194, 'a');
  std::string name = base + ". " + std::string(100, 'b') + ".zip";
  EXPECT_EQ(clean_name(name), base + ".zip");
  std::string plain = std::string(296, 'x') + ".zip";
  EXPECT_EQ(clean_name(plain), std::string(196, 'x') + ".zip");

  // An extension of 17 bytes is not kept.
  std::string long_ext = std::string(290, 'x') + "." + std::string(17, 'e');
  EXPECT_EQ(clean_name(long_ext), std::string(200, 'x'));

  // 125 two-byte characters (250 bytes): cut at the last boundary at or before 200.
  std::string wide;
  for (int i = 0; i < 125; ++i) wide += "\u00e9";
  EXPECT_EQ(clean_name(wide).size(), 200u);
  std::string odd = "x" + wide;  // 251 bytes: byte 200 falls inside a character
  EXPECT_EQ(clean_name(odd), "x" + wide.substr(0, 198));

  // The device underscore counts toward the 200 bytes.
  std::string dev = "con." + std::string(250, 'y');
  auto cleaned = clean_name(dev);
  EXPECT_EQ(cleaned.size(), 200u);
  EXPECT_TRUE(cleaned.starts_with("_con."));
}

class NameFiles : public ::testing::Test {
 protected:
  void touch(const std::string& name) { test::write_file(dir_ / name, "x"); }
  test::TempDir tmp_{"kelp-name"};
  const std::filesystem::path dir_ = tmp_.path();
};

TEST_F(NameFiles, UniqueName) {
  EXPECT_EQ(unique_name(dir_, "archive.tar.gz"), "archive.tar.gz");
  touch("archive.tar.gz");
  touch("archive.tar (1).gz");
  EXPECT_EQ(unique_name(dir_, "archive.tar.gz"), "archive.tar (2).gz");
  touch("README");
  EXPECT_EQ(unique_name(dir_, "README"), "README (1)");
  touch(".bashrc");
  EXPECT_EQ(unique_name(dir_, ".bashrc"), ".bashrc (1)");
  // unique_name looks at the target alone, not at part files.
  touch("movie.mkv.kelp");
  EXPECT_EQ(unique_name(dir_, "movie.mkv"), "movie.mkv");
  // A symbolic link holds its name even when it points nowhere.
  std::filesystem::create_symlink(dir_ / "gone", dir_ / "clip.ogg");
  EXPECT_EQ(unique_name(dir_, "clip.ogg"), "clip (1).ogg");
}

}  // namespace
}  // namespace kelp::engine

namespace kelp::engine {
namespace {
TEST(NameFromUrl, QueryAndFragmentNeverCount) {
  EXPECT_EQ(name_from_url(test::url("https://example.com/files/report.pdf?x=1#y")), "report.pdf");
  EXPECT_EQ(name_from_url(test::url("https://example.com/?name=a.zip")), std::nullopt);
  EXPECT_EQ(name_from_url(test::url("https://example.com")), std::nullopt);
  EXPECT_EQ(name_from_url(test::url("https://example.com/a/%2Fb/")), "/b");
}
}  // namespace
}  // namespace kelp::engine
