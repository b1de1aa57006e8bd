// Packet images against a recording loopback image server and image host.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/time.hpp"
#include "desktop_shell/note_export/images.hpp"
#include "desktop_shell/note_export/markdown.hpp"
#include "desktop_shell/note_export/target_fakes.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace shell = vessa::desktop_shell;
namespace ne = vessa::desktop_shell::note_export;
using vessa::testing::NoteServiceFake;
using vessa::testing::read_text;
using vessa::testing::TempDir;

// Gives each test its own server and its own empty target folder, so request counts and file
// counts start at zero.
class PacketImages : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.on("GET /img/a.png", [](const auto&, auto& res) { res.set_content("PNG-A", "image/png"); });
    // This address begins with the whole of the other one, so replacing addresses by plain text
    // search would damage it. Its type also disagrees with the ".png" inside the address.
    fake.on("GET /img/a.png.big", [](const auto&, auto& res) { res.set_content("GIF-B", "image/gif"); });
    // Routes a single object name under today's folder. Uploads under other names get the fake's
    // 404 until a test adds a wildcard route.
    fake.answer("PUT /host/clips/" + vessa::core::current_filename_stamp().substr(0, 8) + "/x", 200, "");
  }
  shell::DesktopNotePacketExportPayload packet(std::string mode) {
    shell::DesktopNotePacketExportPayload p;
    p.packet_kind = "clip";
    p.title = "t";
    const std::string a = fake.base() + "/img/a.png", b = fake.base() + "/img/a.png.big";
    // Covers a repeated link, a target padded with spaces, an image that fails to load, and a bare
    // address outside any link.
    p.markdown = "![one](" + a + ") ![two]( " + b + " ) ![three](" + a + ") ![gone](" + fake.base() + "/img/404.jpg) text " + a;
    p.image_handling = std::move(mode);
    p.source_url = "https://example.com/page";
    return p;
  }
  NoteServiceFake fake;
  TempDir folder;
};

TEST_F(PacketImages, OriginalLeavesEverythingAlone) {
  auto p = packet("original");
  // With "original" the text comes back unchanged, no asset folder is created and nothing is
  // fetched.
  EXPECT_EQ(ne::process_note_packet_images(folder.path(), p), p.markdown);
  EXPECT_FALSE(fs::exists(folder / "assets"));
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(PacketImages, DownloadRewritesWholeTargetsRelativeToTheNote) {
  auto p = packet("download");
  // The third argument is the folder the note will live in. It lies two levels below the export
  // root, so links to the shared assets need "../../".
  const std::string out = ne::process_note_packet_images(folder.path(), p, folder / "notes" / "2024");
  int gets = 0;
  for (const auto& r : fake.requests()) {
    // The comparison adds one for a GET and zero otherwise.
    gets += r.method == "GET";
    EXPECT_EQ(r.headers.at("Referer"), "https://example.com/page");
  }
  EXPECT_EQ(gets, 3);  // each distinct address once
  // The prefix address never corrupts the longer one; text outside image links stays.
  const auto first = out.find("![one](../../assets/");
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_NE(out.find("![two]( ../../assets/"), std::string::npos) << out;
  // Only the second link has a space before its closing bracket, so this match shows that its file
  // got ".png" from the address although the server called it a GIF.
  EXPECT_NE(out.find(".png )"), std::string::npos) << out;  // ".png" occurs in "a.png.big" first
  EXPECT_NE(out.find("![gone](" + fake.base() + "/img/404.jpg)"), std::string::npos);
  EXPECT_TRUE(out.ends_with("text " + fake.base() + "/img/a.png"));
  // A failed download is not fatal: the link keeps its remote address and the packet, passed by
  // reference, collects one error.
  ASSERT_EQ(p.asset_errors.size(), 1u);
  EXPECT_EQ(p.asset_errors[0], fake.base() + "/img/404.jpg: HTTP status 404 Not Found");
  int files = 0;
  for (const auto& entry : fs::directory_iterator(folder / "assets")) {
    ++files;
    // A stored name has 26 characters followed by the four of ".png".
    EXPECT_EQ(entry.path().filename().string().size(), 26u + 4u);
  }
  // The repeated address shares one file and the failed one leaves none, so four links give two
  // files.
  EXPECT_EQ(files, 2);
}

TEST_F(PacketImages, UploadPutsToTheHostOrFallsBackToTheLocalCopy) {
  auto p = packet("download");
  p.markdown = "![a](" + fake.base() + "/img/a.png)";
  // The settings ask for "upload" while the packet's own image_handling still says "download".
  p.asset_settings = shell::DesktopNotePacketAssetSettings{"upload", "https://referer.example", {}, {}};
  // A copy takes the run without a provider, so its errors stay out of the packet used below.
  auto without = p;
  EXPECT_NE(ne::process_note_packet_images(folder.path(), without).find("](assets/"), std::string::npos);
  EXPECT_EQ(without.asset_errors.back(), fake.base() + "/img/a.png: 未配置默认图床");

  shell::DesktopImageHostProviderSetting provider;
  provider.endpoint_url = fake.base() + "/host/";
  provider.bucket = "b1";
  provider.custom_domain = "https://cdn.example/";
  p.asset_settings->provider = provider;
  // Drops the GET of the first run, so that index 0 is the download and index 1 the upload of the
  // next call.
  fake.clear();
  const std::string out = ne::process_note_packet_images(folder.path(), p);
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 2u);
  // The referer in the settings takes precedence over the packet's source_url, which the download
  // test saw being sent.
  EXPECT_EQ(seen[0].headers.at("Referer"), "https://referer.example");
  EXPECT_EQ(seen[1].method, "PUT");
  // The endpoint's trailing slash is not doubled, and the bucket travels in a header instead of
  // the path.
  EXPECT_TRUE(seen[1].path.starts_with("/host/clips/" + vessa::core::current_filename_stamp().substr(0, 8) + "/"));
  EXPECT_EQ(seen[1].headers.at("X-Vessa-Provider"), "s3");
  EXPECT_EQ(seen[1].headers.at("X-Vessa-Bucket"), "b1");
  EXPECT_EQ(seen[1].body, "PNG-A");
  EXPECT_EQ(seen[1].headers.at("Content-Type"), "image/png");  // the image's own type, not a form's
  // The host here answers 404 for any object not routed: the note keeps the local copy.
  EXPECT_NE(out.find("](assets/"), std::string::npos) << out;
  EXPECT_TRUE(p.asset_errors.back().find(": upload HTTP status 404") != std::string::npos) << p.asset_errors.back();

  // The fake tries a wildcard only after an exact path fails, so this accepts whatever object name
  // the upload picks.
  fake.answer("PUT *", 200, "");
  // The same packet can be processed again because the rewritten text is returned while p.markdown
  // keeps the remote address.
  const std::string hosted = ne::process_note_packet_images(folder.path(), p);
  EXPECT_TRUE(hosted.starts_with("![a](https://cdn.example/clips/" + vessa::core::current_filename_stamp().substr(0, 8) + "/"))
      << hosted;
}

// The writer has to pass the note's own folder on to the image step; links relative to the export
// root would break for a note in a subfolder.
TEST_F(PacketImages, TheMarkdownWriterPointsNotesInSubfoldersAtTheSharedAssets) {
  auto p = packet("download");
  p.markdown = "![a](" + fake.base() + "/img/a.png)";
  p.target_subdir = "notes/2024";
  auto note = ne::write_note_packet_markdown_export(folder.path(), p);
  ASSERT_TRUE(note) << note.error();
  EXPECT_NE(read_text(*note).find("![a](../../assets/"), std::string::npos) << read_text(*note);
}
