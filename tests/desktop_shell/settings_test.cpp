/*
 * Covers the settings from their JSON text to the file on disk. The first tests work in memory:
 * they parse a minimal document with small changes, check the defaults and the written key order,
 * and run the normalisers that replace values outside the accepted set. The later ones use a
 * private home folder without a session bus and go through the reading, saving and updating calls.
 * Reading text and normalising are separate steps: the parser keeps an odd value of the right
 * type, and the normaliser corrects it afterwards. Several cases edit the minimal text by
 * searching for exact pieces of it, so its spelling and spacing matter.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/files.hpp"
#include "core/json.hpp"
#include "desktop_shell/base/settings.hpp"
#include "settings_home.hpp"

namespace fs = std::filesystem;
using namespace vessa::desktop_shell;
using vessa::core::Json;
using vessa::core::OrderedJson;
namespace json = vessa::core::json;

namespace {

// The smallest settings text that reads: the two required sections with their required keys.
const char* kProviders = R"("aiProviders":{
  "openai":{"enabled":true,"baseUrl":"https://o/v1","apiKey":"","model":"m"},
  "anthropic":{"enabled":false,"baseUrl":"https://a","apiKey":"","model":"c"},
  "local":{"enabled":false,"endpoint":"http://127.0.0.1:11434","model":"q","detected":false,
           "providerLabel":"p","isChecking":false}})";
// Cases below search for pieces such as "buckets":[] in this text and replace a fixed number of
// characters, so a space added here would break them.
const char* kStorage = R"("storage":{"dbPath":"/d/k.sqlite","cachePath":"/d/c","exportPath":"/d/e",
  "buckets":[],"usedBytes":0,"availableBytes":0})";

// The extra text is one or more complete members, such as "schemaVersion":7. The comma is added
// only when there is something to follow it, as JSON allows none before the closing brace.
std::string settings_with(const std::string& extra) {
  std::string text = std::string("{") + kProviders + "," + kStorage;
  if (!extra.empty()) text += "," + extra;
  return text + "}";
}

// Returns the keys in the order the object holds them, so comparing the list shows a wrong order
// as well as a missing or surplus key.
std::vector<std::string> keys_of(const OrderedJson& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

}  // namespace

TEST(SettingsReading, MinimalFileTakesEveryDefault) {
  auto state = parse_shell_state(settings_with(""));
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(state->schema_version, 2u);
  EXPECT_FALSE(state->air_gapped);
  EXPECT_EQ(state->sync_status, "idle");
  EXPECT_FALSE(state->last_synced_at);
  EXPECT_FALSE(state->last_sync_error);
  EXPECT_EQ(state->preferences, default_desktop_preferences());
  const auto& local = state->ai_providers.local;
  EXPECT_EQ(local.embedding_model, "nomic-embed-text");
  EXPECT_EQ(local.sqlite_vec_label, "当前未检测到 sqlite-vec 扩展");
  EXPECT_EQ(local.ort_model_label, "当前未检测到本地 ORT 模型");
  EXPECT_EQ(local.ort_tokenizer_label, "当前未检测到本地 ORT tokenizer");
  EXPECT_EQ(local.embedding_provider_label, "当前未检测到本地 embedding");
  EXPECT_FALSE(local.sqlite_vec_ready || local.ort_model_ready || local.ort_tokenizer_ready || local.supports_embeddings);
  // These are optional values: absent from the file, they stay unset and do not become empty text.
  EXPECT_FALSE(local.sqlite_vec_path || local.ort_model_path || local.ort_tokenizer_path || local.provider ||
               local.last_checked_at);
  EXPECT_FALSE(state->storage.last_scanned_at || state->storage.last_exported_at);
}

// Each text goes through both entrances, the text parser and the conversion from a parsed value,
// and the two must agree on whether it reads and on the resulting state.
TEST(SettingsReading, AcceptedAndRefusedDocuments) {
  struct Case {
    const char* what;
    std::string text;
    bool reads;
    const char* error_part;  // a piece of the reader's complaint, when it fails
  };
  // Cuts one member out of the minimal text. The value is taken to end at the next comma or brace,
  // which holds for plain values and the empty bucket list but would not for a nested object.
  // Where a key occurs more than once, the first is cut, so apiKey means the one in openai.
  auto local_without = [](const std::string& key) {
    std::string text = settings_with("");
    auto at = text.find("\"" + key + "\":");
    auto end = text.find_first_of(",}", at);
    // A member in the middle goes together with the comma after it: "usedBytes":0, leaves the text
    // before availableBytes intact. isChecking is followed by a brace, so the comma before it goes
    // instead.
    if (text[end] == ',') {
      ++end;
    } else if (text[at - 1] == ',') {
      --at;  // the last key of its object: drop the comma before it
    }
    text.erase(at, end - at);
    return text;
  };
  // An empty error_part accepts whatever message the reader gives; nullptr goes with the texts
  // that read. The pair of cases for null shows the rule: null means absent for an optional value
  // such as lastSyncedAt, but is an error for a text that merely has a default, such as
  // syncStatus.
  const std::vector<Case> cases{
      {"empty object", "{}", false, "missing field `aiProviders`"},
      {"no storage", std::string("{") + kProviders + "}", false, "missing field `storage`"},
      {"schemaVersion 7 kept by the reader", settings_with(R"("schemaVersion":7)"), true, nullptr},
      {"schemaVersion negative", settings_with(R"("schemaVersion":-1)"), false, "expected u32"},
      {"schemaVersion fraction", settings_with(R"("schemaVersion":2.5)"), false, ""},
      {"schemaVersion as text", settings_with(R"("schemaVersion":"2")"), false, "invalid type"},
      {"schemaVersion above u32", settings_with(R"("schemaVersion":4294967296)"), false, ""},
      {"syncStatus null", settings_with(R"("syncStatus":null)"), false, "invalid type: null"},
      {"lastSyncedAt null is absent", settings_with(R"("lastSyncedAt":null)"), true, nullptr},
      {"lastSyncedAt number", settings_with(R"("lastSyncedAt":5)"), false, "invalid type"},
      {"unknown top-level key", settings_with(R"("preference":{"language":5})"), true, nullptr},
      {"trailing object", settings_with("") + "{}", false, "trailing characters"},
      {"trailing white space", settings_with("") + " \n\t\r", true, nullptr},
      {"preferences null", settings_with(R"("preferences":null)"), false, "invalid type: null"},
      {"switch given as text", settings_with(R"("preferences":{"notifications":"true"})"), false, "invalid type"},
      {"override value a number", settings_with(R"("preferences":{"featureModelOverrides":{"a":1}})"), false,
       "invalid type"},
      {"notion token null", settings_with(R"("preferences":{"noteExport":{"notion":{"token":null}}})"), false,
       "invalid type: null"},
      {"flomo enabled as text", settings_with(R"("preferences":{"noteExport":{"flomo":{"enabled":"yes"}}})"), false,
       "invalid type"},
      {"defaultTargets a single string", settings_with(R"("preferences":{"noteExport":{"defaultTargets":"joplin"}})"),
       false, "invalid type"},
      {"duplicate key in joplin",
       settings_with(R"("preferences":{"noteExport":{"joplin":{"enabled":true,"enabled":false}}})"), false,
       "duplicate field `enabled`"},
      {"local without isChecking", local_without("isChecking"), false, "missing field `isChecking`"},
      {"local without providerLabel", local_without("providerLabel"), false, "missing field `providerLabel`"},
      {"openai without apiKey", local_without("apiKey"), false, "missing field `apiKey`"},
      {"storage without buckets", local_without("buckets"), false, "missing field `buckets`"},
      {"storage without usedBytes", local_without("usedBytes"), false, "missing field `usedBytes`"},
      {"negative usedBytes", [] {
         std::string t = settings_with("");
         // 13 is the length of "usedBytes":0 with its quotes, so exactly that member is replaced.
         t.replace(t.find("\"usedBytes\":0"), 13, "\"usedBytes\":-1");
         return t;
       }(), false, ""},
      {"bucket with an extra key",
       [] {
         std::string t = settings_with("");
         // 12 is the length of "buckets":[] with its quotes. The unknown key inside the new bucket
         // must be ignored, just like an unknown key at the top level.
         t.replace(t.find("\"buckets\":[]"), 12,
                   R"("buckets":[{"id":"x","label":"l","accentClassName":"a","bytes":1,"more":true}])");
         return t;
       }(),
       true, nullptr},
      {"bucket without bytes",
       [] {
         std::string t = settings_with("");
         t.replace(t.find("\"buckets\":[]"), 12, R"("buckets":[{"id":"x","label":"l","accentClassName":"a"}])");
         return t;
       }(),
       false, "missing field `bytes`"},
      {"dbPath in other case", [] {
         std::string t = settings_with("");
         // Keys are matched with their case: DbPath counts as an unknown key and is ignored, so
         // the complaint is about the missing dbPath.
         t.replace(t.find("\"dbPath\""), 8, "\"DbPath\"");
         return t;
       }(), false, "missing field `dbPath`"},
      {"sqliteVecLabel null", [] {
         std::string t = settings_with("");
         // The new member is put in front of "detected", which occurs only in the local section. A
         // label has a default for when it is absent, but null does not select that default.
         t.replace(t.find("\"detected\""), 10, "\"sqliteVecLabel\":null,\"detected\"");
         return t;
       }(), false, "invalid type: null"},
      {"sqliteVecPath null is absent", [] {
         std::string t = settings_with("");
         // A path is optional, so here null reads as absent, unlike the label in the case before.
         t.replace(t.find("\"detected\""), 10, "\"sqliteVecPath\":null,\"detected\"");
         return t;
       }(), true, nullptr},
  };
  for (const auto& c : cases) {
    auto from_text = parse_shell_state(c.text);
    EXPECT_EQ(from_text.has_value(), c.reads) << c.what << ": " << (from_text ? "" : from_text.error());
    if (!from_text && c.error_part) {
      EXPECT_NE(from_text.error().find(c.error_part), std::string::npos) << c.what << ": " << from_text.error();
    }
    // The command argument goes through the parsed value; it must agree (duplicates cannot survive
    // parsing, and trailing text is not part of a value).
    std::string what = c.what;
    // The choice is made by words in the case's label, so a new case about duplicates or trailing
    // text must have that word in its label.
    if (what.find("duplicate") != std::string::npos || what.find("trailing") != std::string::npos) continue;
    auto parsed = json::parse(c.text);
    ASSERT_TRUE(parsed) << c.what;
    auto from_value = shell_state_from_json(*parsed);
    EXPECT_EQ(from_value.has_value(), c.reads) << c.what;
    // Agreeing on success is not enough: both ways must also fill in the same values and defaults.
    if (from_value && from_text) {
      EXPECT_EQ(*from_value, *from_text) << c.what;
    }
  }
}

TEST(SettingsWriting, KeysInDeclaredOrder) {
  auto state = parse_shell_state(settings_with(R"("preferences":{})"));
  ASSERT_TRUE(state) << state.error();
  // Fills the list so that there is a first bucket whose keys can be checked below; the minimal
  // text has none.
  state->storage.buckets = storage_buckets(1, 2, 3);
  OrderedJson out = to_json(*state);
  EXPECT_EQ(keys_of(out), (std::vector<std::string>{"schemaVersion", "airGapped", "syncStatus", "lastSyncedAt",
                                                     "lastSyncError", "aiProviders", "storage", "preferences"}));
  // An unset optional is written as null and its key is kept. The reader takes null as absent, so
  // the round trip at the end still gives an equal state.
  EXPECT_TRUE(out["lastSyncedAt"].is_null());
  EXPECT_EQ(keys_of(out["aiProviders"]), (std::vector<std::string>{"openai", "anthropic", "local"}));
  EXPECT_EQ(keys_of(out["aiProviders"]["openai"]), (std::vector<std::string>{"enabled", "baseUrl", "apiKey", "model"}));
  EXPECT_EQ(keys_of(out["aiProviders"]["local"]),
            (std::vector<std::string>{"enabled", "endpoint", "model", "embeddingModel", "sqliteVecPath",
                                      "sqliteVecReady", "sqliteVecLabel", "ortModelPath", "ortModelReady",
                                      "ortModelLabel", "ortTokenizerPath", "ortTokenizerReady", "ortTokenizerLabel",
                                      "detected", "provider", "providerLabel", "supportsEmbeddings",
                                      "embeddingProviderLabel", "lastCheckedAt", "isChecking"}));
  EXPECT_EQ(keys_of(out["storage"]), (std::vector<std::string>{"dbPath", "cachePath", "exportPath", "buckets",
                                                                "usedBytes", "availableBytes", "lastScannedAt",
                                                                "lastExportedAt"}));
  EXPECT_EQ(keys_of(out["storage"]["buckets"][0]), (std::vector<std::string>{"id", "label", "accentClassName", "bytes"}));
  EXPECT_TRUE(out["storage"]["lastExportedAt"].is_null());
  const auto& prefs = out["preferences"];
  EXPECT_EQ(keys_of(prefs), (std::vector<std::string>{"language", "themeMode", "updateChannel", "notifications",
                                                       "focusMode", "commandPaletteEnabled", "backgroundSyncEnabled",
                                                       "modelRoutingMode", "featureModelOverrides", "noteExport"}));
  // An empty map is written as an empty object, not as null, which the reader would have to treat
  // differently.
  EXPECT_EQ(json::write_compact(prefs["featureModelOverrides"]), "{}");
  const auto& notes = prefs["noteExport"];
  EXPECT_EQ(keys_of(notes), (std::vector<std::string>{"defaultTargets", "frontmatterMode", "folderNamingMode",
                                                       "obsidianInboxFolder", "joplin", "flomo", "feishu", "notion"}));
  EXPECT_EQ(keys_of(notes["joplin"]), (std::vector<std::string>{"enabled", "baseUrl", "token", "parentId", "tagPrefix"}));
  EXPECT_EQ(keys_of(notes["flomo"]), (std::vector<std::string>{"enabled", "webhookUrl"}));
  EXPECT_EQ(keys_of(notes["feishu"]), (std::vector<std::string>{"enabled", "webhookUrl"}));
  EXPECT_EQ(keys_of(notes["notion"]), (std::vector<std::string>{"enabled", "token", "parentPageId"}));
  // What is written reads back as the same state.
  auto again = parse_shell_state(json::write_pretty(out));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *state);
}

TEST(SettingsDefaults, PreferencesAndNoteExport) {
  // Only two switches are given, one of them deep inside the note export. Their neighbours must
  // still get defaults, so an object given in part does not blank out the rest of it.
  auto prefs = parse_shell_state(settings_with(R"("preferences":{"focusMode":true,"noteExport":{"joplin":{"enabled":true}}})"));
  ASSERT_TRUE(prefs) << prefs.error();
  const auto& p = prefs->preferences;
  EXPECT_TRUE(p.focus_mode);
  EXPECT_TRUE(p.notifications && p.command_palette_enabled && p.background_sync_enabled);
  EXPECT_EQ(p.language, "zh-CN");
  EXPECT_EQ(p.theme_mode, "system");
  EXPECT_EQ(p.update_channel, "prompt");
  EXPECT_EQ(p.model_routing_mode, "local-first");
  EXPECT_TRUE(p.note_export.joplin.enabled);
  EXPECT_EQ(p.note_export.joplin.base_url, "http://127.0.0.1:41184");
  EXPECT_EQ(p.note_export.joplin.tag_prefix, "vessamark");
  EXPECT_EQ(p.note_export.joplin.token, "");
  EXPECT_EQ(p.note_export.default_targets, std::vector<std::string>{"markdown-files"});
  EXPECT_EQ(p.note_export.frontmatter_mode, "rich");
  EXPECT_EQ(p.note_export.folder_naming_mode, "date-title");
  EXPECT_EQ(p.note_export.obsidian_inbox_folder, "01 Inbox");
  // A settings object made without any function call must already hold the defaults, as the parser
  // and the normaliser tests start from such objects.
  EXPECT_EQ(default_note_export_settings(), DesktopNoteExportSettings{});
  EXPECT_EQ(default_desktop_preferences().note_export, default_note_export_settings());

  auto providers = default_ai_providers();
  EXPECT_TRUE(providers.openai.enabled);
  EXPECT_EQ(providers.openai.model, "gpt-4.1-mini");
  EXPECT_TRUE(providers.openai.base_url.starts_with("https://") && providers.openai.base_url.ends_with("/v1"));
  EXPECT_FALSE(providers.anthropic.enabled);
  EXPECT_EQ(providers.anthropic.model, "claude-3-7-sonnet-latest");
  EXPECT_EQ(providers.local.endpoint, "http://127.0.0.1:11434");
  EXPECT_EQ(providers.local.model, "qwen2.5:7b-instruct");
  EXPECT_EQ(providers.local.provider_label, "未探测到本地模型服务");
  EXPECT_FALSE(providers.local.enabled || providers.local.detected || providers.local.is_checking);
}

TEST(SettingsNormalisation, TopLevelAndPreferences) {
  struct Case {
    bool air_gapped;
    const char* sync_status;
    bool with_error;
    const char* expected_status;
    bool error_kept;
  };
  // Air-gapped mode wins over everything: "synced" with an error becomes "offline" and the error
  // is dropped. Otherwise a stored "offline" turns into "idle" and keeps its error. Names are
  // compared with their case, so "Synced" is unknown and becomes "idle" as well.
  const std::vector<Case> sync_cases{
      {true, "synced", true, "offline", false},   {false, "offline", true, "idle", true},
      {false, "idle", false, "idle", false},      {false, "syncing", false, "syncing", false},
      {false, "error", true, "error", true},      {false, "synced", false, "synced", false},
      {false, "Synced", false, "idle", false},    {true, "idle", false, "offline", false},
  };
  for (const auto& c : sync_cases) {
    DesktopShellState state;
    // The parser keeps whatever version the file gives, as the case with version 7 shows; it is
    // this step that sets it to 2.
    state.schema_version = 1;
    state.air_gapped = c.air_gapped;
    state.sync_status = c.sync_status;
    if (c.with_error) state.last_sync_error = "boom";
    state.last_synced_at = "2025-01-01T00:00:00Z";
    auto out = normalize_loaded_shell_state(state);
    EXPECT_EQ(out.schema_version, 2u);
    EXPECT_EQ(out.sync_status, c.expected_status) << c.sync_status;
    EXPECT_EQ(out.last_sync_error.has_value(), c.error_kept) << c.sync_status;
    EXPECT_EQ(out.last_synced_at, state.last_synced_at);
  }

  struct TextCase {
    // A pointer to a member lets one loop try four different fields from the same table.
    std::string DesktopPreferences::*field;
    const char* input;
    const char* expected;
  };
  // Values must match exactly, with no trimming and no change of case: "en-US" is kept, while
  // "en-us" and " en-US" both fall back to "zh-CN". A name that merely looks plausible, such as
  // "cloud-only", falls back too.
  const std::vector<TextCase> text_cases{
      {&DesktopPreferences::language, "en-US", "en-US"},
      {&DesktopPreferences::language, "fr", "zh-CN"},
      {&DesktopPreferences::language, "en-us", "zh-CN"},
      {&DesktopPreferences::language, " en-US", "zh-CN"},
      {&DesktopPreferences::theme_mode, "dark", "dark"},
      {&DesktopPreferences::theme_mode, "light", "light"},
      {&DesktopPreferences::theme_mode, "Dark", "system"},
      {&DesktopPreferences::update_channel, "off", "off"},
      {&DesktopPreferences::update_channel, "silent", "silent"},
      {&DesktopPreferences::update_channel, "auto", "prompt"},
      {&DesktopPreferences::model_routing_mode, "local-only", "local-only"},
      {&DesktopPreferences::model_routing_mode, "cloud-first", "cloud-first"},
      {&DesktopPreferences::model_routing_mode, "cloud-only", "local-first"},
  };
  for (const auto& c : text_cases) {
    DesktopPreferences prefs;
    prefs.*c.field = c.input;
    prefs.focus_mode = true;
    // Neither an empty model nor an empty feature name is removed; both entries must still be
    // there after normalising.
    prefs.feature_model_overrides = {{"chat", ""}, {"", "x"}};
    normalize_preferences(prefs);
    EXPECT_EQ(prefs.*c.field, c.expected) << c.input;
    EXPECT_TRUE(prefs.focus_mode);
    EXPECT_EQ(prefs.feature_model_overrides.size(), 2u);
  }
}

TEST(SettingsNormalisation, NoteExport) {
  using Targets = std::vector<std::string>;
  // Unknown targets are dropped, while the order and repeats of the rest are kept: {"Joplin",
  // "notion", "notion"} loses only the first, as its capital makes it unknown. If nothing is left,
  // or nothing was given, the list becomes {"markdown-files"}.
  const std::vector<std::pair<Targets, Targets>> target_cases{
      {{"current-workspace"}, {"markdown-files"}},
      {{"Joplin", "notion", "notion"}, {"notion", "notion"}},
      {{" joplin"}, {"markdown-files"}},
      {{}, {"markdown-files"}},
      {{"flomo", "bogus", "obsidian-vault", "feishu", "markdown-files"},
       {"flomo", "obsidian-vault", "feishu", "markdown-files"}},
  };
  for (const auto& [input, expected] : target_cases) {
    DesktopNoteExportSettings settings;
    settings.default_targets = input;
    normalize_note_export_settings(settings);
    EXPECT_EQ(settings.default_targets, expected);
  }

  // Blank values are treated in three ways. The inbox folder, base address and tag prefix get
  // their defaults, since they may not be empty. Webhook addresses and the Notion parent page
  // become empty text. Tokens and the Joplin parent id are left as they are, blanks included.
  DesktopNoteExportSettings s;
  s.frontmatter_mode = "Minimal";
  s.folder_naming_mode = "";
  s.obsidian_inbox_folder = "   ";
  s.joplin.base_url = " \t";
  s.joplin.tag_prefix = "";
  s.joplin.token = "  ";
  s.joplin.parent_id = " ";
  s.flomo.webhook_url = "  ";
  s.feishu.webhook_url = "\n";
  s.notion.parent_page_id = "  ";
  s.notion.token = " ";
  normalize_note_export_settings(s);
  EXPECT_EQ(s.frontmatter_mode, "rich");
  EXPECT_EQ(s.folder_naming_mode, "date-title");
  EXPECT_EQ(s.obsidian_inbox_folder, "01 Inbox");
  EXPECT_EQ(s.joplin.base_url, "http://127.0.0.1:41184");
  EXPECT_EQ(s.joplin.tag_prefix, "vessamark");
  EXPECT_EQ(s.joplin.token, "  ");
  EXPECT_EQ(s.joplin.parent_id, " ");
  EXPECT_EQ(s.flomo.webhook_url, "");
  EXPECT_EQ(s.feishu.webhook_url, "");
  EXPECT_EQ(s.notion.parent_page_id, "");
  EXPECT_EQ(s.notion.token, " ");

  // Blanks are only tested for, never trimmed from a value that has other characters: " Inbox "
  // keeps both its spaces, and the whole object must come out unchanged.
  DesktopNoteExportSettings kept;
  kept.frontmatter_mode = "off";
  kept.folder_naming_mode = "title-only";
  kept.obsidian_inbox_folder = " Inbox ";
  kept.joplin.base_url = " http://h ";
  kept.flomo.webhook_url = " https://f ";
  auto before = kept;
  normalize_note_export_settings(kept);
  EXPECT_EQ(kept, before);
}

TEST(SettingsPaths, TildeExpansion) {
  const char* saved = std::getenv("HOME");
  // The text is copied at once because the pointer from getenv may no longer be valid after
  // setenv; later it serves only to tell whether HOME was set.
  std::string saved_home = saved ? saved : "";
  setenv("HOME", "/Users/a", 1);
  EXPECT_EQ(normalize_path("~/notes"), fs::path("/Users/a/notes"));
  EXPECT_EQ(normalize_path("~"), fs::path("/Users/a"));
  // Nothing follows the slash, and joining an empty rest to the home folder leaves a slash at the
  // end.
  EXPECT_EQ(normalize_path("~/").string(), "/Users/a/");
  // After "~/" the rest is "/abs", an absolute path, and that replaces the home folder, as it does
  // when std::filesystem joins two paths.
  EXPECT_EQ(normalize_path("~//abs"), fs::path("/abs"));
  // Only a tilde that stands alone or before a slash, at the very start, means the home folder.
  // Another user's name after it is not looked up.
  EXPECT_EQ(normalize_path("~alice/x"), fs::path("~alice/x"));
  EXPECT_EQ(normalize_path("a/~/b"), fs::path("a/~/b"));
  EXPECT_EQ(normalize_path(""), fs::path(""));
  // With no home folder to put in its place, the tilde stays in the path and no error is raised.
  unsetenv("HOME");
  EXPECT_EQ(normalize_path("~/notes"), fs::path("~/notes"));
  EXPECT_EQ(normalize_path("~"), fs::path("~"));
  // If HOME was not set at the start, the unsetenv above has already restored that.
  if (saved) setenv("HOME", saved_home.c_str(), 1);
}

// ---- The store against a temporary home folder, with no session bus: the Secret Service is out of
// reach, which is all these settings need (they hold no credential, or show the refusal).
class SettingsStore : public SettingsHome {
 protected:
  void SetUp() override {
    SettingsHome::SetUp();
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
};

TEST_F(SettingsStore, ReadWithoutFileGivesScannedDefaultsAndWritesNothing) {
  auto state = read_shell_state();
  ASSERT_TRUE(state) << state.error();
  // The settings file is what a read does not write. The scan still creates the database and the
  // search-index folder, as checked further down.
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(state->schema_version, 2u);
  EXPECT_EQ(state->sync_status, "idle");
  EXPECT_EQ(state->storage.db_path, (root() / "local" / "knowledge.sqlite").string());
  EXPECT_EQ(state->storage.cache_path, (root() / "local" / "cache").string());
  EXPECT_EQ(state->storage.export_path, (root() / "exports").string());
  ASSERT_EQ(state->storage.buckets.size(), 3u);
  EXPECT_GT(state->storage.buckets[0].bytes, 0u);  // the database the scan just created
  // The cache and export buckets are empty in a new home, so the database alone makes up the used
  // bytes; what is available is the fixed budget less that amount.
  EXPECT_EQ(state->storage.used_bytes, state->storage.buckets[0].bytes);
  EXPECT_EQ(state->storage.available_bytes, kStorageBudgetBytes - state->storage.used_bytes);
  EXPECT_TRUE(state->storage.last_scanned_at);
  EXPECT_TRUE(fs::is_directory(root() / "local" / "search-index"));
  // The export folder is only named in the settings and is not created by a read.
  EXPECT_FALSE(fs::exists(root() / "exports"));
}

TEST_F(SettingsStore, UnreachableCredentialStore) {
  auto state = default_shell_state();
  ASSERT_TRUE(state);
  ASSERT_TRUE(write_shell_state(*state)) << "empty credentials need no store";
  ASSERT_TRUE(read_shell_state());
  const std::string before = file_text();
  // A single credential that is not empty makes the write depend on the store. With the store out
  // of reach the write must fail and leave the old file byte for byte, so the credential is
  // neither lost unnoticed nor put into the file as plain text.
  state->preferences.note_export.joplin.token = "tok";
  auto written = write_shell_state(*state);
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().find("凭据"), std::string::npos) << written.error();
  EXPECT_EQ(file_text(), before);
  // The closing quote is part of the search because the file has the key "token", which contains
  // tok but not tok followed by a quote.
  EXPECT_EQ(file_text().find("tok\""), std::string::npos);
}

TEST_F(SettingsStore, BrokenFilesFailReadsButNotSaves) {
  // The bytes FF and FE never occur in valid UTF-8. They stand under an unknown key, which the
  // reader otherwise ignores, so only the encoding can be the reason for the failure.
  const std::vector<std::pair<const char*, std::string>> broken{
      {"empty object", "{}"},
      {"truncated", "{\"schemaVersion\": 2, \"aiProv"},
      {"not UTF-8", settings_with(std::string("\"x\":\"\xff\xfe\""))},
  };
  for (const auto& [what, text] : broken) {
    put_file(text);
    EXPECT_FALSE(read_shell_state()) << what;
    EXPECT_FALSE(current_storage_db_path()) << what;
    EXPECT_FALSE(read_saved_local_model_hints()) << what;
    EXPECT_EQ(file_text(), text) << what << ": a read never repairs the file";
  }
  auto defaults = default_shell_state();
  ASSERT_TRUE(defaults);
  // The file still holds the last broken text, so a save must not depend on being able to read
  // what it replaces.
  ASSERT_TRUE(write_shell_state(*defaults));
  EXPECT_TRUE(read_shell_state());

  fs::remove(file());
  // A folder now stands where the file should be. Unlike a missing file, which gives the defaults,
  // this must come back as an error from the system.
  fs::create_directories(file());
  auto folder = read_shell_state();
  ASSERT_FALSE(folder);
  EXPECT_NE(folder.error().find("os error"), std::string::npos) << folder.error();
}

TEST_F(SettingsStore, HintsAreTheFileAsWritten) {
  // With no file there are no hints, whereas read_shell_state would answer with defaults here.
  EXPECT_FALSE(read_saved_local_model_hints());
  auto state = default_shell_state();
  ASSERT_TRUE(state);
  // The tilde must come back unexpanded and the checking flag still set, which shows that the
  // hints are taken from the stored text without further treatment.
  state->ai_providers.local.ort_model_path = "~/model.onnx";
  state->ai_providers.local.is_checking = true;
  ASSERT_TRUE(write_shell_state(*state));
  auto hints = read_saved_local_model_hints();
  ASSERT_TRUE(hints);
  EXPECT_EQ(hints->ort_model_path, "~/model.onnx");
  EXPECT_TRUE(hints->is_checking);
}

TEST_F(SettingsStore, ConcurrentUpdatesAreAllKept) {
  // Puts a file in place first, so that all the threads start from the same saved state.
  ASSERT_TRUE(write_shell_state(*default_shell_state()));
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([i] {
      // Each update reads the state, adds a key of its own and saves. If two of them could read
      // the same state before either saved, the later save would drop the other's key and fewer
      // than 8 would remain.
      auto updated = update_shell_state([i](DesktopShellState& state) {
        state.preferences.feature_model_overrides["feature" + std::to_string(i)] = "m";
      });
      // The message is built with a condition because error() may only be called on a result that
      // failed.
      EXPECT_TRUE(updated) << (updated ? "" : updated.error());
    });
  }
  // All the threads must have ended before the read, or it could miss updates that are still under
  // way.
  for (auto& thread : threads) thread.join();
  auto state = read_shell_state();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->preferences.feature_model_overrides.size(), 8u);
}

TEST_F(SettingsStore, DataFolderRules) {
  // XDG_DATA_HOME is tried here without HOME, so the expected path can only come from that
  // variable: "/data" gives "/data/vessamark/desktop-shell.json".
  unsetenv("HOME");
  setenv("XDG_DATA_HOME", "/data", 1);
  auto xdg = shell_state_path();
  ASSERT_TRUE(xdg);
  EXPECT_EQ(*xdg, fs::path("/data/vessamark/desktop-shell.json"));
  unsetenv("XDG_DATA_HOME");
  // With both variables gone there is no data folder, and reading, saving and the hints must each
  // fail. Falling back to some other place, such as the current folder, would scatter settings
  // files.
  auto none = read_shell_state();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "failed to resolve application data directory");
  EXPECT_FALSE(write_shell_state(DesktopShellState{}));
  EXPECT_FALSE(read_saved_local_model_hints());
  setenv("HOME", home_.c_str(), 1);
}
