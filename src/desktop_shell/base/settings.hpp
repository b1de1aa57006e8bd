#pragma once
// The settings file "desktop-shell.json": its records, their JSON forms, defaults, normalisation and
// the store that reads and writes it. Six credentials never reach the file: they live in the
// platform's credential store and are filled in on every read.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace vessa::desktop_shell {

// ---- AI providers.
struct DesktopAiProviderConfig {
  bool enabled = false;
  std::string base_url;
  std::string api_key;  // credential
  std::string model;
  bool operator==(const DesktopAiProviderConfig&) const = default;
};

// The local model entry. Member defaults are the values of the default settings.
struct DesktopLocalModelConfig {
  bool enabled = false;
  std::string endpoint = "http://127.0.0.1:11434";
  std::string model = "qwen2.5:7b-instruct";
  std::string embedding_model = "nomic-embed-text";
  std::optional<std::string> sqlite_vec_path;
  bool sqlite_vec_ready = false;
  std::string sqlite_vec_label = "当前未检测到 sqlite-vec 扩展";
  std::optional<std::string> ort_model_path;
  bool ort_model_ready = false;
  std::string ort_model_label = "当前未检测到本地 ORT 模型";
  std::optional<std::string> ort_tokenizer_path;
  bool ort_tokenizer_ready = false;
  std::string ort_tokenizer_label = "当前未检测到本地 ORT tokenizer";
  bool detected = false;
  std::optional<std::string> provider;
  std::string provider_label = "未探测到本地模型服务";
  bool supports_embeddings = false;
  std::string embedding_provider_label = "当前未检测到本地 embedding";
  std::optional<std::string> last_checked_at;
  bool is_checking = false;
  bool operator==(const DesktopLocalModelConfig&) const = default;
};

struct DesktopAiProviders {
  DesktopAiProviderConfig openai;
  DesktopAiProviderConfig anthropic;
  DesktopLocalModelConfig local;
  bool operator==(const DesktopAiProviders&) const = default;
};

// ---- Storage.
inline constexpr std::uint64_t kStorageBudgetBytes = 549755813888ULL;  // 512 GiB

struct DesktopStorageBucket {
  std::string id;
  std::string label;
  std::string accent_class_name;
  std::uint64_t bytes = 0;
  bool operator==(const DesktopStorageBucket&) const = default;
};

struct DesktopStorageState {
  std::string db_path;
  std::string cache_path;
  std::string export_path;
  std::vector<DesktopStorageBucket> buckets;
  std::uint64_t used_bytes = 0;
  std::uint64_t available_bytes = kStorageBudgetBytes;
  std::optional<std::string> last_scanned_at;
  std::optional<std::string> last_exported_at;
  bool operator==(const DesktopStorageState&) const = default;
};

// ---- Note export. Member defaults are the values a missing key takes.
struct DesktopJoplinExportSettings {
  bool enabled = false;
  std::string base_url = "http://127.0.0.1:41184";
  std::string token;  // credential
  std::string parent_id;
  std::string tag_prefix = "vessamark";
  bool operator==(const DesktopJoplinExportSettings&) const = default;
};

struct DesktopFlomoExportSettings {
  bool enabled = false;
  std::string webhook_url;  // credential
  bool operator==(const DesktopFlomoExportSettings&) const = default;
};

struct DesktopFeishuExportSettings {
  bool enabled = false;
  std::string webhook_url;  // credential
  bool operator==(const DesktopFeishuExportSettings&) const = default;
};

struct DesktopNotionExportSettings {
  bool enabled = false;
  std::string token;  // credential
  std::string parent_page_id;
  bool operator==(const DesktopNotionExportSettings&) const = default;
};

struct DesktopNoteExportSettings {
  std::vector<std::string> default_targets{"markdown-files"};
  std::string frontmatter_mode = "rich";
  std::string folder_naming_mode = "date-title";
  std::string obsidian_inbox_folder = "01 Inbox";
  DesktopJoplinExportSettings joplin;
  DesktopFlomoExportSettings flomo;
  DesktopFeishuExportSettings feishu;
  DesktopNotionExportSettings notion;
  bool operator==(const DesktopNoteExportSettings&) const = default;
};

// ---- Preferences. Member defaults are the default preferences.
struct DesktopPreferences {
  std::string language = "zh-CN";
  std::string theme_mode = "system";
  std::string update_channel = "prompt";
  bool notifications = true;
  bool focus_mode = false;
  bool command_palette_enabled = true;
  bool background_sync_enabled = true;
  std::string model_routing_mode = "local-first";
  std::map<std::string, std::string> feature_model_overrides;
  DesktopNoteExportSettings note_export;
  bool operator==(const DesktopPreferences&) const = default;
};

// ---- The whole file.
struct DesktopShellState {
  std::uint32_t schema_version = 2;
  bool air_gapped = false;
  std::string sync_status = "idle";
  std::optional<std::string> last_synced_at;
  std::optional<std::string> last_sync_error;
  DesktopAiProviders ai_providers;
  DesktopStorageState storage;
  DesktopPreferences preferences;
  // The user asked for the cloud copy to be wiped; the sync side acts on it and clears it. Written to
  // the file only while set.
  bool cloud_wipe_requested = false;
  std::optional<std::string> cloud_wipe_requested_at;
  bool operator==(const DesktopShellState&) const = default;
};

// ---- Defaults.
std::string default_sync_status();
std::string default_language();
std::string default_theme_mode();
std::string default_update_channel();
std::string default_model_routing_mode();
std::vector<std::string> default_note_export_targets();
std::string default_note_frontmatter_mode();
std::string default_note_folder_naming_mode();
std::string default_obsidian_inbox_folder();
std::string default_joplin_base_url();
std::string default_joplin_tag_prefix();
std::string default_local_embedding_model();
std::string default_sqlite_vec_label();
std::string default_ort_model_label();
std::string default_ort_tokenizer_label();
std::string default_embedding_provider_label();
DesktopJoplinExportSettings default_joplin_settings();
DesktopNoteExportSettings default_note_export_settings();
DesktopPreferences default_desktop_preferences();
DesktopAiProviders default_ai_providers();
// The three buckets, in their fixed order, with the given sizes.
std::vector<DesktopStorageBucket> storage_buckets(std::uint64_t database, std::uint64_t index,
                                                  std::uint64_t cache);
// Fails only when the per-user data folder cannot be resolved.
core::Result<DesktopShellState> default_shell_state();

// ---- JSON forms: writers put every key in declared order; readers follow the field rules.
core::OrderedJson to_json(const DesktopAiProviderConfig& value);
core::OrderedJson to_json(const DesktopLocalModelConfig& value);
core::OrderedJson to_json(const DesktopAiProviders& value);
core::OrderedJson to_json(const DesktopStorageBucket& value);
core::OrderedJson to_json(const DesktopStorageState& value);
core::OrderedJson to_json(const DesktopJoplinExportSettings& value);
core::OrderedJson to_json(const DesktopFlomoExportSettings& value);
core::OrderedJson to_json(const DesktopFeishuExportSettings& value);
core::OrderedJson to_json(const DesktopNotionExportSettings& value);
core::OrderedJson to_json(const DesktopNoteExportSettings& value);
core::OrderedJson to_json(const DesktopPreferences& value);
core::OrderedJson to_json(const DesktopShellState& value);

const core::json::Shape<DesktopAiProviderConfig>& ai_provider_config_shape();
const core::json::Shape<DesktopLocalModelConfig>& local_model_config_shape();
const core::json::Shape<DesktopAiProviders>& ai_providers_shape();
const core::json::Shape<DesktopStorageBucket>& storage_bucket_shape();
const core::json::Shape<DesktopStorageState>& storage_state_shape();
const core::json::Shape<DesktopJoplinExportSettings>& joplin_export_settings_shape();
const core::json::Shape<DesktopFlomoExportSettings>& flomo_export_settings_shape();
const core::json::Shape<DesktopFeishuExportSettings>& feishu_export_settings_shape();
const core::json::Shape<DesktopNotionExportSettings>& notion_export_settings_shape();
const core::json::Shape<DesktopNoteExportSettings>& note_export_settings_shape();
const core::json::Shape<DesktopPreferences>& preferences_shape();
const core::json::Shape<DesktopShellState>& shell_state_shape();

// Whole settings object from JSON text (the file) or from a parsed value (a command argument).
core::Result<DesktopShellState> parse_shell_state(std::string_view text);
core::Result<DesktopShellState> shell_state_from_json(const core::Json& value);

// ---- Normalisation (never fails; leaves aiProviders and storage alone).
void normalize_preferences(DesktopPreferences& preferences);
void normalize_note_export_settings(DesktopNoteExportSettings& settings);
DesktopShellState normalize_loaded_shell_state(DesktopShellState state);

// ---- Paths.
// A leading "~" or "~/" expanded with HOME; anything else, or no HOME, unchanged. Never fails.
std::filesystem::path normalize_path(std::string_view path);
// The settings file inside the per-user data folder.
core::Result<std::filesystem::path> shell_state_path();
// The data folder as its credential items are keyed: the folder's absolute path as text, so that
// every data folder keeps credentials of its own.
core::Result<std::string> credential_folder_key();

// ---- The store. Every read and write normalises and refreshes the storage section. All entries are
// safe to call from any thread: one process-wide lock serialises them.
core::Result<DesktopShellState> read_shell_state();
core::Status write_shell_state(DesktopShellState state);
// Read, change, write under the lock, so concurrent writers never drop each other's changes.
// Returns the state as the change left it (before the write's own normalisation and scan).
core::Result<DesktopShellState> update_shell_state(const std::function<void(DesktopShellState&)>& change);
// The same, but the change may refuse; its error is returned and nothing is written.
core::Result<DesktopShellState> try_update_shell_state(
    const std::function<core::Status(DesktopShellState&)>& change);

// The settings without the storage scan (parsed, credentials filled, normalised), so the storage
// command can replace stored paths that no longer scan.
core::Result<DesktopShellState> read_shell_state_unscanned();
// Holds the settings lock (re-entrant) across a longer read-modify-write of the caller's own.
std::unique_lock<std::recursive_mutex> lock_shell_state();

core::Result<std::string> current_storage_db_path();
core::Result<std::string> current_storage_export_path();
core::Result<DesktopNoteExportSettings> current_note_export_settings();
// The `local` entry exactly as the file holds it (no defaults file, no normalisation, no scan, no
// credentials); nothing when the folder, the file or its text is unusable.
std::optional<DesktopLocalModelConfig> read_saved_local_model_hints();

}  // namespace vessa::desktop_shell
