// Showing a path waits for the opener, which a recording stand-in first on PATH plays; the file
// commands refuse path arguments holding a NUL.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/json.hpp"
#include "desktop_shell/base/paths.hpp"
#include "desktop_shell/settings_home.hpp"
#include "lib/dispatch.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace shell = vessa::desktop_shell;
using vessa::testing::read_text;
using vessa::testing::write_text;

class OpenPath : public SettingsHome {
 protected:
  // The fixture's own folder goes in front of the old PATH, so an xdg-open placed there wins over
  // an installed one while the script can still find sleep.
  void SetUp() override {
    SettingsHome::SetUp();
    old_path_ = std::getenv("PATH");
    setenv("PATH", (bin_.path().string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    SettingsHome::TearDown();
  }
  // An opener that records its arguments after a pause (so an answer that did not wait misses the
  // record) and exits with `code`.
  void opener_exiting(int code) {
    // The script records the argument count and the first argument, so a single folder /tmp/x
    // gives "1:/tmp/x"; a path split at a space would show a higher count. It appends, so a second
    // run would add a line instead of hiding the first.
    write_text(bin_ / "xdg-open", "#!/bin/sh\nsleep 0.2\nprintf '%s\\n' \"$#:$1\" >> '" + record().string() +
                                      "'\nexit " + std::to_string(code) + "\n");
    // Without the execute bit the script could not be started as a program.
    fs::permissions(bin_ / "xdg-open", fs::perms::owner_all);
  }
  fs::path record() const { return bin_ / "opened.txt"; }

  vessa::testing::TempDir bin_, folder_;
  std::string old_path_;
};

TEST_F(OpenPath, AnswersWhatTheOpenerAnswered) {
  opener_exiting(0);
  auto opened = shell::desktop_open_path(folder_.path().string());
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->message, "已打开缓存目录。");
  EXPECT_EQ(read_text(record()), "1:" + folder_.path().string() + "\n") << "the answer came after the opener ended";

  opener_exiting(3);
  auto failed = shell::desktop_open_path(folder_.path().string());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "当前路径暂时无法打开。");

  fs::remove(bin_ / "xdg-open");
  const std::string old_path = old_path_;
  // The script has just been removed and PATH is cut down to its folder, so starting the opener
  // fails with the system's own error instead of an exit code.
  setenv("PATH", bin_.path().c_str(), 1);  // no opener anywhere
  auto missing = shell::desktop_open_path(folder_.path().string());
  setenv("PATH", old_path.c_str(), 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST_F(OpenPath, FileCommandsRefuseAPathHoldingANul) {
  opener_exiting(0);
  write_text(folder_ / "afile", "x");
  // The NUL is added as a counted string because a literal would end at it. Cut at the NUL, the
  // path would name the existing afile, so only a check for the NUL itself can refuse it.
  const std::string nul_path = (folder_ / "afile").string() + std::string(1, '\0') + "/nonexistent";
  struct Case {
    const char* command;
    vessa::core::Json args;
  } cases[] = {
      {"desktop_open_path", {{"path", nul_path}}},
      {"desktop_delete_paths", {{"paths", {(folder_ / "afile").string(), nul_path}}}},
      {"desktop_restore_markdown", {{"importPath", nul_path}}},
      {"desktop_list_poster_exports", {{"exportPath", nul_path}}},
      {"desktop_cache_audio_asset",
       {{"cachePath", nul_path}, {"trackId", "t"}, {"audioBase64", "YWJj"}, {"mimeType", "audio/ogg"}}},
  };
  for (const auto& c : cases) {
    // Stays empty unless the callback runs, so the check after dispatch also proves that the
    // answer has arrived by the time dispatch returns.
    std::optional<vessa::lib::Answer> answer;
    ASSERT_TRUE(vessa::lib::dispatch(c.command, c.args, vessa::lib::AppHandle{},
                                     [&](vessa::lib::Answer a) { answer = std::move(a); }))
        << c.command;
    ASSERT_TRUE(answer) << c.command;
    ASSERT_FALSE(*answer) << c.command;
    EXPECT_EQ(answer->error(), "path contains a NUL character") << c.command;
  }
  // The delete case lists the good path before the bad one, so the surviving file shows that the
  // whole list is checked before the first deletion.
  EXPECT_TRUE(fs::exists(folder_ / "afile")) << "nothing was deleted";
  EXPECT_EQ(read_text(record()), "") << "nothing was opened";
}
