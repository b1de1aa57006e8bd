#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "platform/credentials.hpp"

namespace fs = std::filesystem;
using vessa::core::Json;
namespace json = vessa::core::json;

// Runs inside a private D-Bus session with an unlocked keyring; vessa-invoke inherits it.
class InvokeKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vessa-invoke-kr-XXXXXX";
    home_ = mkdtemp(pattern);
    clear_items();
  }
  void TearDown() override {
    clear_items();
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
  void clear_items() {
    auto store = vessa::platform::make_secret_service_store();
    for (const char* item : {"openai.apiKey", "anthropic.apiKey", "joplin.token", "notion.token", "flomo.webhookUrl",
                             "feishu.webhookUrl"})
      ASSERT_TRUE(store->remove(item));
  }
  std::pair<int, std::string> invoke(std::vector<std::string> args) {
    args.insert(args.begin(), VESSA_BINARY_DIR "/vessa-invoke");
    vessa::core::process::Options options;
    options.set_env = {{"HOME", home_.string()}};
    options.timeout = std::chrono::milliseconds(60000);
    auto output = vessa::core::process::run(args, options);
    EXPECT_TRUE(output);
    if (!output) return {-1, ""};
    std::string out = output->out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return {output->exit_code, out};
  }
  std::string file_text() const {
    auto text = vessa::core::files::read_file(home_ / "Library" / "Application Support" / "vessamark" /
                                              "desktop-shell.json");
    return text ? *text : std::string();
  }
  fs::path home_;
};

TEST_F(InvokeKeyring, CredentialsStayOutOfTheFileAndComeBack) {
  auto [code, out] = invoke({"desktop_load_shell_state"});
  ASSERT_EQ(code, 0) << out;
  auto state = Json::parse(out);
  state["aiProviders"]["openai"]["apiKey"] = "sk-live-1";
  state["aiProviders"]["anthropic"]["apiKey"] = "sk-ant-2";
  state["preferences"]["noteExport"]["joplin"]["token"] = "joplin-3";
  state["preferences"]["noteExport"]["notion"]["token"] = "secret_4";
  state["preferences"]["noteExport"]["flomo"]["webhookUrl"] = "https://flomo.example/5";
  state["preferences"]["noteExport"]["feishu"]["webhookUrl"] = "https://feishu.example/6";
  auto saved = invoke({"desktop_save_shell_state", json::write_compact(Json{{"state", state}})});
  ASSERT_EQ(saved.first, 0) << saved.second;

  const std::string file = file_text();
  for (const char* secret : {"sk-live-1", "sk-ant-2", "joplin-3", "secret_4", "flomo.example", "feishu.example"})
    EXPECT_EQ(file.find(secret), std::string::npos) << secret;

  auto loaded = invoke({"desktop_load_shell_state"});
  ASSERT_EQ(loaded.first, 0) << loaded.second;
  auto back = Json::parse(loaded.second);
  EXPECT_EQ(back["aiProviders"]["openai"]["apiKey"], "sk-live-1");
  EXPECT_EQ(back["aiProviders"]["anthropic"]["apiKey"], "sk-ant-2");
  EXPECT_EQ(back["preferences"]["noteExport"]["joplin"]["token"], "joplin-3");
  EXPECT_EQ(back["preferences"]["noteExport"]["notion"]["token"], "secret_4");
  EXPECT_EQ(back["preferences"]["noteExport"]["flomo"]["webhookUrl"], "https://flomo.example/5");
  EXPECT_EQ(back["preferences"]["noteExport"]["feishu"]["webhookUrl"], "https://feishu.example/6");

  // Emptying one removes its item; the others stay.
  back["preferences"]["noteExport"]["notion"]["token"] = "";
  ASSERT_EQ(invoke({"desktop_save_shell_state", json::write_compact(Json{{"state", back}})}).first, 0);
  auto store = vessa::platform::make_secret_service_store();
  EXPECT_FALSE(*store->read("notion.token"));
  EXPECT_EQ(**store->read("openai.apiKey"), "sk-live-1");
}
