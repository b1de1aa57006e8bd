#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/process.hpp"

namespace fs = std::filesystem;
using vessa::core::Json;
using vessa::core::OrderedJson;
namespace json = vessa::core::json;

namespace {
struct InvokeRun {
  int code = -1;
  std::string out;
  std::string err;
};

std::vector<std::string> ordered_keys(const std::string& text) {
  std::vector<std::string> keys;
  auto value = OrderedJson::parse(text, nullptr, false);
  if (!value.is_object()) return keys;
  for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
  return keys;
}
}  // namespace

// Every case runs the built program with a private HOME and no session bus (so no Secret Service).
class Invoke : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vessa-invoke-XXXXXX";
    home_ = mkdtemp(pattern);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
  InvokeRun invoke(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {}) {
    args.insert(args.begin(), VESSA_BINARY_DIR "/vessa-invoke");
    vessa::core::process::Options options;
    options.set_env = {{"HOME", home_.string()}, {"DBUS_SESSION_BUS_ADDRESS", ""}};
    for (auto& e : env) options.set_env.push_back(e);
    options.timeout = std::chrono::milliseconds(60000);
    auto output = vessa::core::process::run(args, options);
    EXPECT_TRUE(output) << (output ? "" : output.error());
    if (!output) return {};
    auto trim = [](std::string s) {
      while (!s.empty() && s.back() == '\n') s.pop_back();
      return s;
    };
    return {output->exit_code, trim(output->out), output->err};
  }
  fs::path settings_file() const { return home_ / "Library" / "Application Support" / "vessamark" / "desktop-shell.json"; }
  std::string file_text() const {
    auto text = vessa::core::files::read_file(settings_file());
    return text ? *text : std::string();
  }
  fs::path home_;
};

TEST_F(Invoke, FirstLoadCreatesThePrettyDefaultFile) {
  ASSERT_FALSE(fs::exists(settings_file()));
  auto run = invoke({"desktop_load_shell_state"});
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  const std::string file = file_text();
  ASSERT_FALSE(file.empty());
  EXPECT_FALSE(file.ends_with("\n"));
  EXPECT_TRUE(file.starts_with("{\n  \"schemaVersion\": 2,\n  \"airGapped\": false,\n  \"syncStatus\": \"idle\",\n"
                               "  \"lastSyncedAt\": null,\n  \"lastSyncError\": null,\n  \"aiProviders\": {\n"
                               "    \"openai\": {\n      \"enabled\": true,\n"))
      << file;
  EXPECT_NE(file.find("\"defaultTargets\": [\n"), std::string::npos);
  EXPECT_NE(file.find("\"featureModelOverrides\": {},"), std::string::npos);
  struct stat info {};
  ASSERT_EQ(::stat(settings_file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // The answer is compact, in the same key order, and matches the file but for the scan.
  EXPECT_EQ(run.out.find('\n'), std::string::npos);
  EXPECT_TRUE(run.out.starts_with(R"({"schemaVersion":2,"airGapped":false,"syncStatus":"idle","lastSyncedAt":null,)"));
  const std::vector<std::string> top{"schemaVersion", "airGapped", "syncStatus", "lastSyncedAt",
                                     "lastSyncError", "aiProviders", "storage", "preferences"};
  EXPECT_EQ(ordered_keys(run.out), top);
  EXPECT_EQ(ordered_keys(file), top);
  auto answer = Json::parse(run.out);
  auto stored = Json::parse(file);
  answer["storage"].erase("lastScannedAt");
  stored["storage"].erase("lastScannedAt");
  EXPECT_EQ(answer, stored);
  const fs::path root = home_ / "Library" / "Application Support" / "vessamark";
  EXPECT_EQ(answer["storage"]["dbPath"], (root / "local" / "knowledge.sqlite").string());
  EXPECT_EQ(answer["storage"]["buckets"].size(), 3u);
  EXPECT_EQ(answer["preferences"]["noteExport"]["joplin"]["baseUrl"], "http://127.0.0.1:41184");
  EXPECT_EQ(answer["aiProviders"]["local"]["providerLabel"], "未探测到本地模型服务");
  EXPECT_TRUE(fs::exists(root / "local" / "knowledge.sqlite"));
}

TEST_F(Invoke, SavedStateReadsBackNormalised) {
  auto first = invoke({"desktop_load_shell_state"});
  ASSERT_EQ(first.code, 0) << first.err;
  auto state = Json::parse(first.out);
  state["airGapped"] = true;
  state["syncStatus"] = "synced";
  state["lastSyncError"] = "boom";
  state["preferences"]["language"] = "de";
  state["preferences"]["themeMode"] = "Dark";
  state["preferences"]["noteExport"]["defaultTargets"] = {"Joplin", "notion", "current-workspace"};
  state["preferences"]["noteExport"]["obsidianInboxFolder"] = "   ";
  state["preferences"]["unknownKey"] = 1;
  state["storage"]["cachePath"] = "~/my-cache";
  auto saved = invoke({"desktop_save_shell_state", json::write_compact(Json{{"state", state}})});
  ASSERT_EQ(saved.code, 0) << saved.out << saved.err;
  EXPECT_EQ(saved.out, "null");

  auto loaded = invoke({"desktop_load_shell_state"});
  ASSERT_EQ(loaded.code, 0) << loaded.err;
  auto back = Json::parse(loaded.out);
  EXPECT_EQ(back["syncStatus"], "offline");
  EXPECT_TRUE(back["lastSyncError"].is_null());
  EXPECT_EQ(back["preferences"]["language"], "zh-CN");
  EXPECT_EQ(back["preferences"]["themeMode"], "system");
  EXPECT_EQ(back["preferences"]["noteExport"]["defaultTargets"], Json({"notion"}));
  EXPECT_EQ(back["preferences"]["noteExport"]["obsidianInboxFolder"], "01 Inbox");
  EXPECT_FALSE(back["preferences"].contains("unknownKey"));
  EXPECT_EQ(back["storage"]["cachePath"], (home_ / "my-cache").string());
  EXPECT_EQ(file_text().find("unknownKey"), std::string::npos);

  // A state without storage is refused before anything is written.
  const std::string before = file_text();
  state.erase("storage");
  auto refused = invoke({"desktop_save_shell_state", json::write_compact(Json{{"state", state}})});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.out.find("invalid args `state` for command `desktop_save_shell_state`: missing field `storage`"),
            std::string::npos)
      << refused.out;
  EXPECT_EQ(file_text(), before);
}

TEST_F(Invoke, ForceSync) {
  auto on = invoke({"desktop_force_sync", R"({"airGapped":false})"});
  ASSERT_EQ(on.code, 0) << on.out << on.err;
  auto synced = OrderedJson::parse(on.out);
  EXPECT_EQ(ordered_keys(on.out), (std::vector<std::string>{"ok", "message", "syncStatus", "lastSyncedAt"}));
  EXPECT_EQ(synced["ok"], true);
  EXPECT_EQ(synced["message"], "本地队列已完成一次云端同步。");
  EXPECT_EQ(synced["syncStatus"], "synced");
  const std::string stamp = synced["lastSyncedAt"].get<std::string>();
  EXPECT_TRUE(stamp.ends_with("Z"));
  auto stored = Json::parse(file_text());
  EXPECT_EQ(stored["syncStatus"], "synced");
  EXPECT_EQ(stored["lastSyncedAt"], stamp);
  EXPECT_EQ(stored["airGapped"], false);

  auto off = invoke({"desktop_force_sync", R"({"airGapped":true})"});
  ASSERT_EQ(off.code, 0) << off.out << off.err;
  EXPECT_EQ(off.out, R"({"ok":false,"message":"飞行模式已开启，当前仅允许本地队列写入。","syncStatus":"offline","lastSyncedAt":null})");
  stored = Json::parse(file_text());
  EXPECT_EQ(stored["syncStatus"], "offline");
  EXPECT_EQ(stored["airGapped"], true);
  EXPECT_EQ(stored["lastSyncedAt"], stamp) << "the last recorded sync stays";

  auto back = invoke({"desktop_force_sync", R"({"airGapped":false})"});
  ASSERT_EQ(back.code, 0);
  EXPECT_EQ(Json::parse(file_text())["airGapped"], false);

  const std::string before = file_text();
  auto missing = invoke({"desktop_force_sync", "{}"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.out,
            "\"invalid args `airGapped` for command `desktop_force_sync`: command desktop_force_sync missing required "
            "key airGapped\"");
  EXPECT_EQ(file_text(), before);
}

TEST_F(Invoke, BrokenSettingsFileRejectsLoadAndSyncButNotSave) {
  ASSERT_EQ(invoke({"desktop_load_shell_state"}).code, 0);
  auto good = Json::parse(file_text());
  fs::remove(settings_file());
  std::ofstream(settings_file()) << "{}";
  EXPECT_EQ(invoke({"desktop_load_shell_state"}).code, 1);
  EXPECT_EQ(invoke({"desktop_force_sync", R"({"airGapped":true})"}).code, 1);
  EXPECT_EQ(file_text(), "{}");
  auto saved = invoke({"desktop_save_shell_state", json::write_compact(Json{{"state", good}})});
  EXPECT_EQ(saved.code, 0) << saved.out;
  EXPECT_EQ(invoke({"desktop_load_shell_state"}).code, 0);
}

TEST_F(Invoke, CredentialsNeedAReachableStore) {
  auto first = invoke({"desktop_load_shell_state"});
  ASSERT_EQ(first.code, 0);
  auto state = Json::parse(first.out);
  state["preferences"]["noteExport"]["notion"]["token"] = "secret_abc";
  const std::string before = file_text();
  auto saved = invoke({"desktop_save_shell_state", json::write_compact(Json{{"state", state}})});
  EXPECT_EQ(saved.code, 1) << saved.out;
  EXPECT_NE(saved.out.find("凭据"), std::string::npos) << saved.out;
  EXPECT_EQ(file_text(), before);
  EXPECT_EQ(file_text().find("secret_abc"), std::string::npos);
}

TEST_F(Invoke, ScanStorageStoresThePaths) {
  auto run = invoke({"desktop_scan_storage", json::write_compact(Json{{"dbPath", (home_ / "d" / "k.sqlite").string()},
                                                                      {"cachePath", "~/c"},
                                                                      {"exportPath", "~/e"}})});
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_EQ(ordered_keys(run.out), (std::vector<std::string>{"dbPath", "cachePath", "exportPath", "buckets", "usedBytes",
                                                             "availableBytes", "lastScannedAt", "lastExportedAt"}));
  auto stored = Json::parse(file_text());
  EXPECT_EQ(stored["storage"]["dbPath"], (home_ / "d" / "k.sqlite").string());
  EXPECT_EQ(stored["storage"]["cachePath"], (home_ / "c").string());
  EXPECT_EQ(stored["storage"]["exportPath"], (home_ / "e").string());
  EXPECT_TRUE(fs::exists(home_ / "d" / "k.sqlite"));
  auto missing = invoke({"desktop_scan_storage", R"({"dbPath":"x","exportPath":"y"})"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.out.find("missing required key cachePath"), std::string::npos) << missing.out;
}

TEST_F(Invoke, ExitCodesAndOutputs) {
  auto version = invoke({"desktop_get_app_version"});
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out, "\"" VESSA_APP_VERSION "\"");

  auto unknown = invoke({"Desktop_get_app_version"});
  EXPECT_EQ(unknown.code, 2);
  EXPECT_NE(unknown.out.find("Desktop_get_app_version"), std::string::npos);
  EXPECT_EQ(invoke({"desktop_get_app_version "}).code, 2);

  auto bad_json = invoke({"desktop_force_sync", "{airGapped:true"});
  EXPECT_EQ(bad_json.code, 2);
  EXPECT_FALSE(bad_json.err.empty());

  // A rejection is the error text as a JSON string, exit 1.
  auto rejected = invoke({"desktop_scan_workspace", R"({"id":"workspace_missing"})"});
  EXPECT_EQ(rejected.code, 1);
  EXPECT_TRUE(rejected.out.starts_with("\"")) << rejected.out;

  // An asynchronous command is awaited: here the feed cannot be reached, so it rejects.
  auto async = invoke({"desktop_check_for_update"}, {{"VESSA_UPDATE_FEED_URL", "http://127.0.0.1:9/feed.json"}});
  EXPECT_EQ(async.code, 1);
  EXPECT_TRUE(async.out.starts_with("\"")) << async.out;

  EXPECT_EQ(invoke({}).code, 2);
}
