// Files, exports and updates through vessa-invoke, against a loopback update host.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "core/process.hpp"
#include "platform/update_fixture.hpp"
#include "platform/updater.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using vessa::testing::make_zip;
using vessa::testing::MinisignKey;
using vessa::testing::read_text;
using vessa::testing::TempDir;
using vessa::testing::UpdateHost;
using vessa::testing::write_text;

namespace {
// Runs the update, file and poster commands in separate vessa-invoke processes and checks the exit
// code, the printed answer, the progress events and the files left behind. The fixture gives each
// test its own signing key, update host, home and install folder, and passes them to the process
// through environment variables. An update test therefore sets the feed, and the package it points
// to, on the host before invoking a command. A code of -1 stays in the outcome when the process
// could not be run.
struct InvokeOutcome {
  int code = -1;
  std::string out;
  std::vector<std::string> events;
};
}  // namespace

class FilesInvoke : public ::testing::Test {
 protected:
  // Takes the answer from stdout and the progress events from stderr, so the two never mix.
  InvokeOutcome invoke(const std::string& command, const std::string& args = "{}") {
    vessa::core::process::Options options;
    options.set_env = {{"HOME", home.path().string()},
                       {"DBUS_SESSION_BUS_ADDRESS", ""},
                       {"VESSA_UPDATE_FEED_URL", host.feed_url()},
                       {"VESSA_UPDATE_PUBLIC_KEY", key.public_key_setting()},
                       {"VESSA_UPDATE_INSTALL_DIR", install.path().string()},
                       {"VESSA_UPDATE_RESTART_STAMP", (home / "restarted").string()}};
    options.timeout = std::chrono::milliseconds(60000);
    auto output = vessa::core::process::run({VESSA_BINARY_DIR "/vessa-invoke", command, args}, options);
    EXPECT_TRUE(output);
    InvokeOutcome run;
    if (!output) return run;
    run.code = output->exit_code;
    run.out = output->out;
    while (!run.out.empty() && run.out.back() == '\n') run.out.pop_back();
    std::istringstream err(output->err);
    // The prefix is 30 characters long, so "event desktop-update-progress 1.0" is kept as "1.0".
    for (std::string line; std::getline(err, line);)
      if (line.starts_with("event desktop-update-progress ")) run.events.push_back(line.substr(30));
    return run;
  }
  // Builds the feed by joining text without escaping. The signature must already be valid inside a
  // JSON string, and extra must end with a comma, as in "notes":"Fixes", because the platforms key
  // follows it directly. The URL is fixed to p.zip, the name tests must give their package.
  std::string feed(const std::string& version, const std::string& signature, const std::string& extra = "") {
    return R"({"version":")" + version + R"(",)" + extra + R"("platforms":{")" +
           vessa::platform::updater::current_target() + R"(":{"url":")" + host.base() +
           R"(/pkg/p.zip","signature":")" + signature + R"("}}})";
  }
  MinisignKey key;
  UpdateHost host;
  TempDir home, install;
};

// The signature "s" matches no package, yet newer versions are reported as available: checking
// does not verify, installing does. Version 9.9.9 counts as no update because the feed has no
// entry for this platform.
TEST_F(FilesInvoke, CheckForUpdateAnswers) {
  host.put_package("p.zip", "x");
  struct Case {
    const char* what;
    std::string feed;
    std::string answer;
  } cases[] = {
      {"newer with notes and date", feed("1.0.4", "s", R"("notes":"Fixes","pub_date":"2025-01-02T03:04:05+08:00",)"),
       R"({"currentVersion":"1.0.3","available":true,"version":"1.0.4","notes":"Fixes","pubDate":"2025-01-02T03:04:05+08:00"})"},
      {"newer, bare", feed("1.1.0", "s"), R"({"currentVersion":"1.0.3","available":true,"version":"1.1.0"})"},
      {"equal", feed("1.0.3", "s"), R"({"currentVersion":"1.0.3","available":false})"},
      {"other platform",
       R"({"version":"9.9.9","platforms":{"windows-x86_64":{"url":"http://127.0.0.1:1/x","signature":"s"}}})",
       R"({"currentVersion":"1.0.3","available":false})"},
  };
  for (const auto& c : cases) {
    host.set_feed(c.feed);
    auto run = invoke("desktop_check_for_update");
    EXPECT_EQ(run.code, 0) << c.what;
    EXPECT_EQ(run.out, c.answer) << c.what;
  }
  // A failing host is an error with exit code 1, unlike an equal version, which is a normal
  // answer.
  host.set_feed("{}", 503);
  EXPECT_EQ(invoke("desktop_check_for_update").code, 1);
  host.set_feed(feed("1.0.3", "s"));
  auto none = invoke("desktop_download_and_install_update");
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.out, R"("no update available")");
  // No event means the command stopped before reporting any download progress.
  EXPECT_TRUE(none.events.empty());
}

TEST_F(FilesInvoke, InstallVerifiesBeforeReplacingAndThenRestarts) {
  write_text(install / "vessa-desktop", "old");
  std::string package = make_zip({{"vessa-desktop", std::string(3000, 'n'), 0755}});
  host.put_package("p.zip", package);

  // A well-formed signature over the same bytes, but from a key the process was not given.
  MinisignKey stranger;
  host.set_feed(feed("1.0.4", stranger.sign(package)));
  auto refused = invoke("desktop_download_and_install_update");
  EXPECT_EQ(refused.code, 1);
  ASSERT_FALSE(refused.events.empty());
  // The download runs to its end before the refusal, so progress alone does not mean an install;
  // the old file and the absent stamp prove that nothing was replaced.
  EXPECT_EQ(refused.events.back(), "1.0");
  EXPECT_EQ(read_text(install / "vessa-desktop"), "old");
  EXPECT_FALSE(fs::exists(home / "restarted"));

  // The package is unchanged; the signing key is the one difference from the refused run.
  host.set_feed(feed("1.0.4", key.sign(package)));
  auto installed = invoke("desktop_download_and_install_update");
  EXPECT_EQ(installed.code, 0) << installed.out;
  EXPECT_EQ(installed.out, "null");
  // With an announced size, the last piece of the download reports 1.0 and the finish event
  // repeats it.
  ASSERT_GE(installed.events.size(), 2u);
  EXPECT_EQ(installed.events[installed.events.size() - 1], "1.0");
  EXPECT_EQ(installed.events[installed.events.size() - 2], "1.0");
  EXPECT_EQ(read_text(install / "vessa-desktop"), std::string(3000, 'n'));
  EXPECT_TRUE(fs::exists(home / "restarted"));

  // Without an announced size the finish event is the only one.
  fs::remove(home / "restarted");
  // The install replaced vessa-desktop and not the vessa-invoke being run, so 1.0.4 still counts
  // as newer here.
  host.announce_length(false);
  auto unsized = invoke("desktop_download_and_install_update");
  EXPECT_EQ(unsized.code, 0) << unsized.out;
  EXPECT_EQ(unsized.events, std::vector<std::string>{"1.0"});
}

// Error texts and plain results are both printed as JSON, which is why the expected strings keep
// their quotes.
TEST_F(FilesInvoke, FileCommandsAnswerWithTheirTexts) {
  EXPECT_EQ(invoke("desktop_restore_markdown", R"({"importPath":"  "})").out, R"("import_path is required")");
  EXPECT_EQ(invoke("desktop_open_path", R"({"path":"/nonexistent/x"})").out, R"("目标路径不存在。")");
  EXPECT_EQ(invoke("desktop_delete_paths", R"({"paths":[]})").out, R"({"ok":true,"message":"已清理 0 个缓存文件。"})");
  EXPECT_EQ(invoke("desktop_wipe_cloud_data").out, R"({"ok":true,"message":"云端擦除请求已记录，本地副本保持不变。"})");
  // The space in "t 1" becomes a hyphen in the file name and audio/ogg gives the extension. Four
  // base64 characters without padding hold 3 bytes, the size reported.
  auto cached = invoke("desktop_cache_audio_asset",
                       R"({"cachePath":")" + (home / "c").string() +
                           R"(","trackId":"t 1","audioBase64":"YWJj","mimeType":"audio/ogg"})");
  EXPECT_EQ(cached.out, R"({"path":")" + (home / "c/audio/t-1.ogg").string() + R"(","bytes":3,"mimeType":"audio/ogg"})");
  auto exported = invoke("desktop_export_poster_packet",
                         R"({"exportPath":")" + (home / "e").string() +
                             R"(","title":"T","quote":"Q","sourceLine":"S","curatorLabel":"C","themeId":"amber-note",)"
                             R"("shareUrl":"u","desktopUrl":"d","qrSvg":"<svg/>"})");
  EXPECT_EQ(exported.code, 0) << exported.out;
  auto listed = invoke("desktop_list_poster_exports", R"({"exportPath":")" + (home / "e").string() + R"("})");
  // Only this part of the listing is compared, but within it the five names must appear in this
  // order.
  EXPECT_NE(listed.out.find(R"("bundleFiles":["index.html","poster-qr.svg","poster.json","poster.svg","poster.txt"])"),
            std::string::npos)
      << listed.out;
}
