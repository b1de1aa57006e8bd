#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "core/files.hpp"
#include "core/json.hpp"
#include "desktop_shell/settings.hpp"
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
    clear_items();
    SettingsHome::TearDown();
  }
  static void clear_items() {
    for (const char* name : {"openai.apiKey", "anthropic.apiKey", "joplin.token", "notion.token", "flomo.webhookUrl",
                             "feishu.webhookUrl"})
      ASSERT_TRUE(vessa::platform::credential_store()->remove(name));
  }
  static std::optional<std::string> item(const char* name) {
    auto value = vessa::platform::credential_store()->read(name);
    EXPECT_TRUE(value) << value.error();
    return value ? *value : std::nullopt;
  }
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
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  EXPECT_EQ(item("openai.apiKey"), "sk-test");
  EXPECT_EQ(item("notion.token"), "secret_notion");
  EXPECT_EQ(item("joplin.token"), std::nullopt);

  auto back = read_shell_state();
  ASSERT_TRUE(back) << back.error();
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
  put_file(json::write_pretty(to_json(*state)));
  auto read = read_shell_state();
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->ai_providers.openai.api_key, "sk-old");
  ASSERT_TRUE(write_shell_state(*read));
  EXPECT_EQ(file_text().find("sk-old"), std::string::npos);
  EXPECT_EQ(item("openai.apiKey"), "sk-old");
}
