/*
 * Checks that credentials live in the desktop's credential store while the settings file holds
 * everything else. Tests write a state, then look at three places: the raw file text, the single
 * items in the store and the state read back, in which both halves are joined again. Items belong
 * to a data folder, found through HOME, so a test that changes HOME switches to another set of
 * items. Since the store outlives the temporary home, the fixture clears its items before and
 * after each test.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "core/files.hpp"
#include "core/json.hpp"
#include "desktop_shell/restore.hpp"
#include "desktop_shell/base/settings.hpp"
#include "platform/credentials.hpp"
#include "settings_home.hpp"

namespace fs = std::filesystem;
using namespace vessa::desktop_shell;
namespace json = vessa::core::json;

// The settings store with the desktop's Secret Service, inside a private D-Bus session with an
// unlocked keyring.
class SettingsKeyring : public SettingsHome {
 protected:
  void SetUp() override {
    SettingsHome::SetUp();
    clear_items();
  }
  void TearDown() override {
    // The items are cleared before the base removes the home folder, while the data folder they
    // belong to still exists.
    clear_items();
    SettingsHome::TearDown();
  }
  // Removing an item that does not exist must succeed too, because the first call comes before a
  // test has stored anything.
  static void clear_items() {
    auto folder = credential_folder_key();
    ASSERT_TRUE(folder) << folder.error();
    for (const char* name : kItems) ASSERT_TRUE(vessa::platform::credential_store()->remove(*folder, name));
  }
  // A missing item gives nullopt without a failure; a store that cannot be read also gives nullopt
  // but marks the test as failed.
  static std::optional<std::string> item(const char* name) {
    auto folder = credential_folder_key();
    EXPECT_TRUE(folder) << folder.error();
    auto value = vessa::platform::credential_store()->read(folder ? *folder : "", name);
    EXPECT_TRUE(value) << value.error();
    return value ? *value : std::nullopt;
  }
  // The same six credentials that with_every_credential fills in. A name missing here would stay
  // in the store after the test.
  static constexpr const char* kItems[] = {"openai.apiKey", "anthropic.apiKey",  "joplin.token",
                                           "notion.token",  "flomo.webhookUrl", "feishu.webhookUrl"};
};

TEST_F(SettingsKeyring, WriteNormalisesAndKeepsCredentialsOutOfTheFile) {
  auto state = default_shell_state();
  ASSERT_TRUE(state);
  state->preferences.language = "fr";
  state->ai_providers.openai.api_key = "sk-test";
  state->preferences.note_export.notion.token = "secret_notion";
  state->preferences.note_export.flomo.webhook_url = "https://flomo/hook";
  ASSERT_TRUE(write_shell_state(*state));
  EXPECT_EQ(state->preferences.language, "fr");  // the caller's copy is not what was stored

  std::string text = file_text();
  EXPECT_EQ(text.find("sk-test"), std::string::npos);
  EXPECT_EQ(text.find("secret_notion"), std::string::npos);
  EXPECT_EQ(text.find("flomo/hook"), std::string::npos);
  EXPECT_FALSE(text.ends_with("\n"));
  EXPECT_NE(text.find("\n  \"schemaVersion\": 2,"), std::string::npos);
  struct stat info {};
  ASSERT_EQ(::stat(file().c_str(), &info), 0);
  // The mask keeps only the permission bits; 0600 lets the owner read and write and gives group
  // and others nothing.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  EXPECT_EQ(item("openai.apiKey"), "sk-test");
  EXPECT_EQ(item("notion.token"), "secret_notion");
  // A credential that was empty when saved gets no item at all, not an item with an empty value.
  EXPECT_EQ(item("joplin.token"), std::nullopt);

  auto back = read_shell_state();
  ASSERT_TRUE(back) << back.error();
  // "fr" is not an accepted language, so the stored copy fell back to the default, while the
  // credentials below come back unchanged.
  EXPECT_EQ(back->preferences.language, "zh-CN");
  EXPECT_EQ(back->ai_providers.openai.api_key, "sk-test");
  EXPECT_EQ(back->preferences.note_export.notion.token, "secret_notion");
  EXPECT_EQ(back->preferences.note_export.flomo.webhook_url, "https://flomo/hook");

  // An emptied credential removes its item.
  back->preferences.note_export.notion.token.clear();
  ASSERT_TRUE(write_shell_state(*back));
  EXPECT_EQ(item("notion.token"), std::nullopt);
}

TEST_F(SettingsKeyring, CredentialLeftInAnOldFileMovesToTheStore) {
  auto state = default_shell_state();
  ASSERT_TRUE(state);
  state->ai_providers.openai.api_key = "sk-old";
  // Writes the serialised state straight to the file, bypassing write_shell_state, so the key
  // really stands in the text as plain JSON.
  put_file(json::write_pretty(to_json(*state)));
  auto read = read_shell_state();
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->ai_providers.openai.api_key, "sk-old");
  // Saving the state just read is what moves the key: it leaves the file and appears as an item.
  ASSERT_TRUE(write_shell_state(*read));
  EXPECT_EQ(file_text().find("sk-old"), std::string::npos);
  EXPECT_EQ(item("openai.apiKey"), "sk-old");
}

namespace {
// Works on its own copy, so the caller's state keeps its empty credentials. Every value is
// different, which makes a mix-up between two fields visible.
DesktopShellState with_every_credential(DesktopShellState state) {
  state.ai_providers.openai.api_key = "sk-openai";
  state.ai_providers.anthropic.api_key = "sk-anthropic";
  state.preferences.note_export.joplin.token = "joplin-token";
  state.preferences.note_export.notion.token = "notion-token";
  state.preferences.note_export.flomo.webhook_url = "https://flomo/hook";
  state.preferences.note_export.feishu.webhook_url = "https://feishu/hook";
  return state;
}

void expect_every_credential(const DesktopShellState& state, const char* when) {
  EXPECT_EQ(state.ai_providers.openai.api_key, "sk-openai") << when;
  EXPECT_EQ(state.ai_providers.anthropic.api_key, "sk-anthropic") << when;
  EXPECT_EQ(state.preferences.note_export.joplin.token, "joplin-token") << when;
  EXPECT_EQ(state.preferences.note_export.notion.token, "notion-token") << when;
  EXPECT_EQ(state.preferences.note_export.flomo.webhook_url, "https://flomo/hook") << when;
  EXPECT_EQ(state.preferences.note_export.feishu.webhook_url, "https://feishu/hook") << when;
}
}  // namespace

// A data folder's credentials survive its own folder being wiped and restored from an export (which
// carries none), and a second data folder saving its settings, empty credentials and all.
TEST_F(SettingsKeyring, WipedFolderRestoredAndAnotherFolderKeepTheCredentials) {
  auto state = default_shell_state();
  ASSERT_TRUE(state);
  ASSERT_TRUE(write_shell_state(with_every_credential(*state)));

  // The export folder: a bundle of an empty library with the preferences written without credentials.
  const fs::path exported = home_ / "export";
  fs::create_directories(exported / "snapshots");
  DesktopExportSnapshot snapshot;
  snapshot.preferences = preferences_without_credentials(with_every_credential(*state).preferences);
  // The temporary stream closes at the end of this statement, so the bundle is complete on disk
  // before the restore reads it.
  std::ofstream(exported / "snapshots" / "export-bundle.json") << json::write_pretty(to_json(snapshot));

  std::error_code ec;
  // Only the data folder is wiped; the export lies beside it in the home folder and survives.
  fs::remove_all(root(), ec);
  ASSERT_FALSE(fs::exists(file()));
  auto restored = desktop_restore_markdown(exported.string());
  ASSERT_TRUE(restored) << restored.error();
  auto after_restore = read_shell_state();
  ASSERT_TRUE(after_restore) << after_restore.error();
  expect_every_credential(*after_restore, "after the restore");
  for (const char* name : kItems) EXPECT_TRUE(item(name)) << name;

  // Another data folder writes its own settings, with every credential empty.
  const fs::path first_home = home_;
  const fs::path other_home = home_ / "other";
  fs::create_directories(other_home);
  // Only HOME changes. The fixture's home_ still names the first folder, and as the other one lies
  // inside it, TearDown deletes both.
  setenv("HOME", other_home.c_str(), 1);
  auto other = default_shell_state();
  ASSERT_TRUE(other);
  ASSERT_TRUE(write_shell_state(*other));
  auto other_read = read_shell_state();
  ASSERT_TRUE(other_read) << other_read.error();
  EXPECT_EQ(other_read->ai_providers.openai.api_key, "") << "one folder never sees another's credentials";
  // HOME must point back before the next read, and before TearDown, which would otherwise clear
  // the items of the other folder and leave these six behind.
  setenv("HOME", first_home.c_str(), 1);

  auto first = read_shell_state();
  ASSERT_TRUE(first) << first.error();
  expect_every_credential(*first, "after the other folder's write");
}
