// Posters, paths, the audio cache and the cloud-wipe request, on real folders and a real settings file.
#include <gtest/gtest.h>

#include <libxml/parser.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/encoding.hpp"
#include "core/json.hpp"
#include "desktop_shell/audio_cache.hpp"
#include "desktop_shell/cloud_wipe.hpp"
#include "desktop_shell/base/paths.hpp"
#include "desktop_shell/posters.hpp"
#include "desktop_shell/base/settings.hpp"
#include "desktop_shell/settings_commands.hpp"
#include "desktop_shell/settings_home.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace shell = vessa::desktop_shell;
namespace json = vessa::core::json;
using vessa::testing::read_text;
using vessa::testing::write_text;

namespace {
// The fields are filled by position, so their order must match the payload struct. The quote,
// source line and curator carry markup characters and quote marks, which lets the export tests
// tell raw output from escaped output. The nullopt is the cloud share address and the last, empty
// string is the export time.
shell::DesktopPosterExportPayload poster(std::string title) {
  return {std::move(title), "Quote & <more>", "Source \"line\"", "Curator's", "violet-wave", "https://share/1",
          "vessamark://poster/1", std::nullopt, "<svg>qr</svg>", ""};
}
}  // namespace

using Posters = SettingsHome;

TEST_F(Posters, ExportWritesTheFiveFilesAndRecordsTheExport) {
  vessa::testing::TempDir out;
  auto result = shell::desktop_export_poster_packet(out.path().string(), poster("A <b> & 'c'"));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->message, "海报导出包已完成。");
  const fs::path folder = result->path;
  const std::string name = folder.filename().string();
  ASSERT_TRUE(name.starts_with("poster-")) << name;
  // Only the length is compared because the timestamp changes with each run. The title "A <b> &
  // 'c'" becomes "a-b-c": letters are lowercased and each run of other characters turns into one
  // hyphen, with none left at the end.
  EXPECT_EQ(name.size(), std::string("poster-YYYYMMDD-HHMMSS-a-b-c").size());
  EXPECT_TRUE(name.ends_with("-a-b-c"));
  EXPECT_EQ(folder.parent_path(), out.path());

  EXPECT_EQ(read_text(folder / "poster-qr.svg"), "<svg>qr</svg>");
  // The plain text file keeps the quote unescaped, while the SVG checks below expect entities for
  // the same characters.
  EXPECT_EQ(read_text(folder / "poster.txt"), "「Quote & <more>」\n\nSource \"line\"\n策展人：Curator's\nfrom vessamark Desktop");
  const std::string svg = read_text(folder / "poster.svg");
  EXPECT_TRUE(svg.starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1080\" height=\"1440\" viewBox=\"0 0 "
                              "1080 1440\" fill=\"none\">\n  <rect width=\"1080\" height=\"1440\" rx=\"48\" "
                              "fill=\"#090711\" />\n"))
      << svg;
  EXPECT_NE(svg.find(">A &lt;b&gt; &amp; &apos;c&apos;</text>\n"), std::string::npos);
  // The curly quotation marks come from the export, not from the payload, and the quote sits in a
  // div inside the SVG.
  EXPECT_NE(svg.find(">\u201cQuote &amp; &lt;more&gt;\u201d</div>\n"), std::string::npos);
  EXPECT_NE(svg.find(">来源：Source &quot;line&quot;</text>\n"), std::string::npos);
  EXPECT_TRUE(svg.ends_with("Poster Studio</text>\n</svg>"));
  const std::string html = read_text(folder / "index.html");
  EXPECT_TRUE(html.starts_with("<!doctype html>\n<html lang=\"zh-CN\">\n  <head>\n"));
  EXPECT_TRUE(html.ends_with("</body>\n</html>"));
  EXPECT_NE(html.find("<p><a href=\"https://share/1\">https://share/1</a></p>"), std::string::npos);

  // Reading the file back through the payload shape proves that the JSON holds the original title,
  // without the entities used in the SVG.
  auto payload = json::read_record_text(read_text(folder / "poster.json"), shell::poster_payload_shape());
  ASSERT_TRUE(payload) << payload.error();
  EXPECT_EQ(payload->title, "A <b> & 'c'");
  EXPECT_FALSE(payload->cloud_share_url);
  // A missing cloud address is written as an explicit null, so the key stays present.
  EXPECT_NE(read_text(folder / "poster.json").find("\"cloudShareUrl\": null"), std::string::npos);

  auto state = shell::read_shell_state();
  ASSERT_TRUE(state);
  // The state remembers the folder the caller chose, not the dated subfolder created in it.
  EXPECT_EQ(state->storage.export_path, out.path().string());
  EXPECT_TRUE(state->storage.last_exported_at);
}

// Control characters once made poster.svg malformed, and a script address became a live link.
TEST_F(Posters, HostileTitlesAndShareAddresses) {
  vessa::testing::TempDir out;
  struct Case {
    std::string title, share;
    // Whether index.html should carry the address as an href. A relative address and a mailto
    // address stay links; script and data addresses do not, even with leading spaces, mixed case
    // or a tab inside the scheme.
    bool linked;
  } cases[] = {{"bell\x07 esc\x1b nul-free \xef\xbf\xbe bad\xff", "https://share/1", true},
               {"t", "javascript:alert(1)", false},
               {"t", "  JaVa\tScRiPt:alert(1)", false},
               {"t", "data:text/html,<b>x</b>", false},
               {"t", "relative/page.html", true},
               {"t", "mailto:a@example.com", true}};
  for (const auto& c : cases) {
    auto payload = poster(c.title);
    payload.share_url = c.share;
    // The first four characters of the address give each case its own output folder ("http",
    // "java", "  Ja", "data", "rela", "mail"), so equal titles exported within the same second
    // cannot meet. These folders do not exist beforehand; the export has to create them.
    auto result = shell::desktop_export_poster_packet((out / c.share.substr(0, 4)).string(), payload);
    ASSERT_TRUE(result) << result.error();
    const std::string svg = read_text(fs::path(result->path) / "poster.svg");
    // libxml2 returns null for a document that is not well-formed, which makes it the judge here.
    // The first title holds control characters, U+FFFE and a lone 0xFF byte, none of which may
    // appear in XML 1.0 text encoded as UTF-8. The flags forbid network access and keep parser
    // messages off the output.
    xmlDocPtr doc = xmlReadMemory(svg.data(), static_cast<int>(svg.size()), "poster.svg", nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    EXPECT_NE(doc, nullptr) << "not well-formed:\n" << svg.substr(0, 600);
    xmlFreeDoc(doc);
    const std::string html = read_text(fs::path(result->path) / "index.html");
    // Eight characters of the address are enough to identify the link, for example href="mailto:a
    // for the last case.
    EXPECT_EQ(html.find("href=\"" + c.share.substr(0, 8)) != std::string::npos, c.linked) << c.share;
  }
}

// Theme ids match exactly: "Violet-Wave" and the empty id both get the fallback background #06110d
// instead of an error.
TEST_F(Posters, ThemesAndCloudLink) {
  vessa::testing::TempDir out;
  struct Case {
    const char* theme;
    const char* background;
  } cases[] = {{"violet-wave", "#090711"}, {"amber-note", "#120b05"}, {"Violet-Wave", "#06110d"}, {"", "#06110d"}};
  for (const auto& c : cases) {
    auto p = poster(std::string("theme ") + c.theme);
    p.theme_id = c.theme;
    p.cloud_share_url = "https://cloud/9";
    auto result = shell::desktop_export_poster_packet(out.path().string(), p);
    ASSERT_TRUE(result) << result.error();
    EXPECT_NE(read_text(fs::path(result->path) / "poster.svg").find(std::string("fill=\"") + c.background + "\""),
              std::string::npos)
        << c.theme;
    // With a cloud address present, the link shows that address as its text while its href remains
    // the share address.
    EXPECT_NE(read_text(fs::path(result->path) / "index.html").find("<a href=\"https://share/1\">https://cloud/9</a>"),
              std::string::npos);
  }
}

TEST_F(Posters, ListSkipsIncompleteFoldersAndSortsNewestFirst) {
  vessa::testing::TempDir out;
  // A folder that does not exist yields an empty list, not an error; the regular file at the end
  // of this test does yield an error.
  EXPECT_TRUE(shell::desktop_list_poster_exports((out / "missing").string(), std::nullopt)->empty());
  const std::string long_quote(200, 'q');
  for (int i = 0; i < 10; ++i) {
    // A title of punctuation only leaves nothing to build a name from, which is why the id checked
    // below ends right after its prefix.
    auto p = poster("!!!");
    p.quote = long_quote;
    // The loop produces days 00 to 09. Day 00 is no calendar date, yet the call with limit 100
    // still counts ten entries, so such an entry is listed too.
    p.exported_at = "2026-01-0" + std::to_string(i % 10) + "T00:00:00Z";
    if (i == 3) p.cloud_share_url = "https://cloud/3";
    write_text(out / ("poster-" + std::to_string(i)) / "poster.json", json::write_pretty(shell::to_json(p)));
  }
  write_text(out / "poster-empty/readme.txt", "no poster.json");
  // This payload lacks the QR field and must be skipped. Its 2030 date would put it at the front
  // of the list if it were accepted.
  write_text(out / "poster-noqr/poster.json", R"({"title":"t","quote":"q","sourceLine":"s","curatorLabel":"c",
    "themeId":"x","shareUrl":"u","desktopUrl":"d","exportedAt":"2030-01-01T00:00:00Z"})");
  // The payload is complete, but the folder name does not start with "poster-", so the entry is
  // left out.
  write_text(out / "other/poster.json", json::write_pretty(shell::to_json(poster("other"))));

  auto listed = shell::desktop_list_poster_exports(out.path().string(), std::nullopt);
  ASSERT_TRUE(listed) << listed.error();
  // Without a limit eight of the ten entries come back, days 09 down to 02.
  ASSERT_EQ(listed->size(), 8u);
  EXPECT_EQ(listed->front().exported_at, "2026-01-09T00:00:00Z");
  EXPECT_EQ(listed->back().exported_at, "2026-01-02T00:00:00Z");
  EXPECT_EQ(listed->front().id, "poster-export-");
  EXPECT_EQ(listed->front().quote_preview, std::string(96, 'q'));
  // Only files present in the folder are named, and the loop above wrote nothing but poster.json.
  EXPECT_EQ(listed->front().bundle_files, std::vector<std::string>{"poster.json"});
  // Newest first, index 6 is day 03 (9, 8, 7, 6, 5, 4, 3), the only entry given a cloud address.
  EXPECT_EQ((*listed)[6].cloud_share_url, "https://cloud/3");
  // Zero is a real limit and differs from nullopt, which means the default of eight.
  EXPECT_EQ(shell::desktop_list_poster_exports(out.path().string(), 0)->size(), 0u);
  EXPECT_EQ(shell::desktop_list_poster_exports(out.path().string(), 100)->size(), 10u);
  write_text(out / "a-file", "x");
  EXPECT_FALSE(shell::desktop_list_poster_exports((out / "a-file").string(), std::nullopt));
}

class Paths : public SettingsHome {
 protected:
  // The base set-up has to come first because the cache path is read from the state in the home it
  // prepares. A failed assertion here keeps the test body from running with an empty cache_.
  void SetUp() override {
    SettingsHome::SetUp();
    auto state = shell::read_shell_state();
    ASSERT_TRUE(state) << state.error();
    cache_ = state->storage.cache_path;
  }
  fs::path cache_;
};

TEST_F(Paths, DeleteCountsWhatItRemovedInsideTheCache) {
  write_text(cache_ / "a.bin", "a");
  write_text(cache_ / "folder/inner/b.bin", "b");
  // Of the three paths the missing one is passed over without an error or a count. The folder
  // counts once although it holds a nested file, so the total is 2.
  auto result = shell::desktop_delete_paths({(cache_ / "missing").string(), (cache_ / "a.bin").string(),
                                             (cache_ / "folder").string()});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->message, "已清理 2 个缓存文件。");
  EXPECT_FALSE(fs::exists(cache_ / "a.bin"));
  EXPECT_FALSE(fs::exists(cache_ / "folder"));
  EXPECT_EQ(shell::desktop_delete_paths({})->message, "已清理 0 个缓存文件。");
}

TEST_F(Paths, DeleteRefusesPathsOutsideTheCacheAndDataFolders) {
  vessa::testing::TempDir elsewhere;
  write_text(elsewhere / "precious.txt", "keep");
  write_text(cache_ / "first.bin", "x");
  // The link lies inside the cache but leads out of it, so comparing path text alone would accept
  // what is reached through it.
  fs::create_directory_symlink(elsewhere.path(), cache_ / "link-out");
  struct Case {
    const char* what;
    fs::path path;
  } cases[] = {
      {"outside file", elsewhere / "precious.txt"},
      {"dot-dot out of the cache", cache_ / "../../../../../../../../../.." / elsewhere.path().relative_path()},
      {"through a link out of the cache", cache_ / "link-out" / "precious.txt"},
      {"the data folder itself", root()},
  };
  // The dot-dot case climbs past the filesystem root, where further steps up have no effect, and
  // then descends into the other temporary folder. It begins with the cache path as text but
  // resolves outside it.
  for (const auto& c : cases) {
    // A permitted path comes before the refused one. Its survival shows that the whole list is
    // checked before anything is deleted.
    auto result = shell::desktop_delete_paths({(cache_ / "first.bin").string(), c.path.string()});
    EXPECT_FALSE(result) << c.what;
    EXPECT_TRUE(fs::exists(cache_ / "first.bin")) << c.what;
    EXPECT_EQ(read_text(elsewhere / "precious.txt"), "keep") << c.what;
  }
  // The link itself lies in the cache: it goes, its target stays.
  auto result = shell::desktop_delete_paths({(cache_ / "link-out").string()});
  ASSERT_TRUE(result) << result.error();
  // symlink_status looks at the link itself. A plain exists() would follow it and could report a
  // dangling link as gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(cache_ / "link-out")));
  EXPECT_EQ(read_text(elsewhere / "precious.txt"), "keep");
}

// Unlike a refused path, a failure during deletion is not undone: entries before it are gone and
// entries after it are untouched.
TEST_F(Paths, DeleteStopsAtAFailureAndKeepsTheRest) {
  if (geteuid() == 0) GTEST_SKIP() << "root deletes regardless of permissions";
  write_text(cache_ / "one", "1");
  write_text(cache_ / "locked/two", "2");
  write_text(cache_ / "three", "3");
  // Without write permission on the folder its entry can be seen but not removed, which forces the
  // failure midway through the list.
  fs::permissions(cache_ / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  auto result = shell::desktop_delete_paths(
      {(cache_ / "one").string(), (cache_ / "locked/two").string(), (cache_ / "three").string()});
  // Permissions come back before the assertions, so the folder can be cleaned up even if one of
  // them ends the test.
  fs::permissions(cache_ / "locked", fs::perms::owner_all);
  ASSERT_FALSE(result);
  EXPECT_FALSE(fs::exists(cache_ / "one"));
  EXPECT_TRUE(fs::exists(cache_ / "three"));
}

TEST_F(Paths, OpenRevealsTheFolderThroughXdgOpen) {
  vessa::testing::TempDir bin;
  const fs::path record = bin / "opened.txt";
  write_text(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$#:$1\" >> '" + record.string() + "'\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const std::string old_path = getenv("PATH");
  setenv("PATH", (bin.path().string() + ":" + old_path).c_str(), 1);
  write_text(cache_ / "track.mp3", "x");

  auto opened_file = shell::desktop_open_path((cache_ / "track.mp3").string());
  ASSERT_TRUE(opened_file) << opened_file.error();
  EXPECT_EQ(opened_file->message, "已打开缓存目录。");
  // The opener may still be running when the call returns, so the record is polled for up to 200 ×
  // 10 ms, about two seconds.
  for (int i = 0; i < 200 && read_text(record).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(read_text(record), "1:" + cache_.string() + "\n");  // the folder, never the file

  EXPECT_EQ(shell::desktop_open_path("").error(), "目标路径不存在。");
  EXPECT_EQ(shell::desktop_open_path((cache_ / "none").string()).error(), "目标路径不存在。");
  // The environment belongs to the whole process; without this, later tests would still search the
  // temporary folder first.
  setenv("PATH", old_path.c_str(), 1);
}

TEST_F(Paths, AudioCacheNamesAndWritesTheFile) {
  const std::string audio = vessa::core::base64_encode("RIFF-audio");
  // File names keep letters, digits, underscores and inner hyphens, with their case. "track 1/α"
  // becomes "track-1", "--x--" becomes "x", and "///" leaves nothing and falls back to
  // "audio-track". The type must match exactly: other case, added parameters or an unlisted type
  // give ".bin".
  struct Case {
    const char* track;
    const char* mime;
    const char* file;
  } cases[] = {
      {"track 1/α", "audio/wav", "track-1.wav"}, {"a__b--c", "audio/ogg", "a__b--c.ogg"},
      {"///", "audio/webm", "audio-track.bin"},  {"x", "Audio/MPEG", "x.bin"},
      {"x", "audio/mpeg; codecs=mp3", "x.bin"},  {"X-1", "audio/mp3", "X-1.mp3"},
      {"--x--", "audio/x-wav", "x.wav"},         {"y", "audio/mpeg", "y.mp3"},
  };
  for (const auto& c : cases) {
    auto result = shell::desktop_cache_audio_asset((cache_ / "..").string(), c.track, audio, c.mime);
    ASSERT_TRUE(result) << result.error();
    // The path comparison is lexical, so the ".." must come back just as it was passed in.
    EXPECT_EQ(fs::path(result->path), cache_ / ".." / "audio" / c.file);
    // The size is that of the decoded audio, the 10 bytes of "RIFF-audio", not of its longer
    // base64 text.
    EXPECT_EQ(result->bytes, 10u);
    EXPECT_EQ(result->mime_type, c.mime);
    EXPECT_EQ(read_text(result->path), "RIFF-audio");
  }
  auto again = shell::desktop_cache_audio_asset(cache_.string(), "y", vessa::core::base64_encode("second"), "audio/mpeg");
  ASSERT_TRUE(again);
  EXPECT_EQ(read_text(again->path), "second");
  EXPECT_EQ(json::write_compact(shell::to_json(*again)),
            R"({"path":")" + again->path + R"(","bytes":6,"mimeType":"audio/mpeg"})");

  vessa::testing::TempDir fresh;
  // Decoding is strict: a space inside the text fails here, and missing "==" padding fails on the
  // next line. The audio folder exists afterwards even though both calls failed.
  EXPECT_FALSE(shell::desktop_cache_audio_asset(fresh.path().string(), "t", "YWJj ZA==", "audio/wav"));
  EXPECT_FALSE(shell::desktop_cache_audio_asset(fresh.path().string(), "t", "YWJjZA", "audio/wav"));
  EXPECT_TRUE(fs::is_directory(fresh / "audio"));
}

using CloudWipe = SettingsHome;

TEST_F(CloudWipe, RecordsTheRequestDurably) {
  auto first = shell::desktop_wipe_cloud_data();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->message, "云端擦除请求已记录，本地副本保持不变。");
  auto state = shell::read_shell_state();
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->cloud_wipe_requested);
  ASSERT_TRUE(state->cloud_wipe_requested_at);
  EXPECT_EQ(state->sync_status, "idle");
  // Looking at the raw file shows that the request reached the disk under its JSON key,
  // independently of the reader.
  EXPECT_NE(file_text().find("\"cloudWipeRequested\": true"), std::string::npos);

  auto second = shell::desktop_wipe_cloud_data();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->message, first->message);
  auto again = shell::read_shell_state();
  // Asking again succeeds but keeps the time of the first request.
  EXPECT_EQ(again->cloud_wipe_requested_at, state->cloud_wipe_requested_at);
  EXPECT_EQ(again->sync_status, state->sync_status);

  // A whole-state save from the front-end, which knows nothing of the request, keeps it.
  auto from_page = shell::read_shell_state();
  from_page->cloud_wipe_requested = false;
  from_page->cloud_wipe_requested_at.reset();
  // The same cleared state goes through both functions, so the different outcomes come from the
  // functions alone.
  ASSERT_TRUE(shell::desktop_save_shell_state(*from_page));
  EXPECT_TRUE(shell::read_shell_state()->cloud_wipe_requested);
  // A plain write is how the sync side clears it.
  ASSERT_TRUE(shell::write_shell_state(*from_page));
  EXPECT_FALSE(shell::read_shell_state()->cloud_wipe_requested);
}
