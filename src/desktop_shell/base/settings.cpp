/*
 * Loads, checks and saves the desktop shell settings, kept as JSON in the app root, with six
 * credentials held in the platform credential store instead. A load parses the text through the
 * shape tables, fills in credentials, normalises values and, except for the unscanned readers,
 * runs a storage scan. A save normalises and scans again, moves the credentials out to the store,
 * then writes what is left. The to_json writers and the shape tables describe the same keys from
 * two sides, so they have to change together. One recursive mutex guards the load and save entry
 * points, while the saved-model hints reader goes to the file without it.
 */
#include "desktop_shell/base/settings.hpp"

#include <array>
#include <mutex>
#include <utility>

#include "core/files.hpp"
#include "core/text.hpp"
#include "desktop_shell/base/app_paths.hpp"
#include "desktop_shell/base/storage_scan.hpp"
#include "platform/credentials.hpp"

namespace vessa::desktop_shell {
namespace fs = std::filesystem;
namespace json = core::json;
using core::OrderedJson;

// ---- Defaults.
std::string default_sync_status() { return "idle"; }
// Also the fallback in normalize_preferences, where every value other than "en-US" turns into this
// one.
std::string default_language() { return "zh-CN"; }
std::string default_theme_mode() { return "system"; }
// Has to stay among the values normalize_preferences accepts ("off", "silent", "prompt"). The
// theme and routing defaults are tied to their own accepted lists in the same way.
std::string default_update_channel() { return "prompt"; }
std::string default_model_routing_mode() { return "local-first"; }
// Used for fresh settings and again when normalisation has dropped every saved target, so a
// normalised target list is never empty.
std::vector<std::string> default_note_export_targets() { return {"markdown-files"}; }
std::string default_note_frontmatter_mode() { return "rich"; }
std::string default_note_folder_naming_mode() { return "date-title"; }
// The inbox folder, Joplin address and tag prefix are spelled out a second time in
// normalize_note_export_settings. Change both places together, or a blanked field falls back to
// something other than the default a fresh install gets.
std::string default_obsidian_inbox_folder() { return "01 Inbox"; }
std::string default_joplin_base_url() { return "http://127.0.0.1:41184"; }
std::string default_joplin_tag_prefix() { return "vessamark"; }
std::string default_local_embedding_model() { return "nomic-embed-text"; }
// The four labels from here on are the user-facing "not detected at present" texts for the
// sqlite-vec extension, the ORT model, the ORT tokenizer and the embedding provider.
std::string default_sqlite_vec_label() { return "当前未检测到 sqlite-vec 扩展"; }
std::string default_ort_model_label() { return "当前未检测到本地 ORT 模型"; }
std::string default_ort_tokenizer_label() { return "当前未检测到本地 ORT tokenizer"; }
std::string default_embedding_provider_label() { return "当前未检测到本地 embedding"; }

DesktopJoplinExportSettings default_joplin_settings() {
  DesktopJoplinExportSettings joplin;
  joplin.base_url = default_joplin_base_url();
  joplin.tag_prefix = default_joplin_tag_prefix();
  return joplin;
}

// Sets only the text defaults and Joplin. The flomo, feishu and notion parts keep what their own
// structs initialise them to.
DesktopNoteExportSettings default_note_export_settings() {
  DesktopNoteExportSettings settings;
  settings.default_targets = default_note_export_targets();
  settings.frontmatter_mode = default_note_frontmatter_mode();
  settings.folder_naming_mode = default_note_folder_naming_mode();
  settings.obsidian_inbox_folder = default_obsidian_inbox_folder();
  settings.joplin = default_joplin_settings();
  return settings;
}

// Only the note export part is filled here; language, theme and the other members rely on the
// initialisers of the struct itself.
DesktopPreferences default_desktop_preferences() {
  DesktopPreferences preferences;
  preferences.note_export = default_note_export_settings();
  return preferences;
}

DesktopAiProviders default_ai_providers() {
  DesktopAiProviders providers;
  // Positional initialisation in the order enabled, base URL, API key, model. Three of the four
  // are strings, so reordering them in the struct would still compile and put the values in the
  // wrong members. OpenAI starts enabled and Anthropic disabled.
  providers.openai = {true, "https://api.openai.com/v1", "", "gpt-4.1-mini"};
  providers.anthropic = {false, "https://api.anthropic.com", "", "claude-3-7-sonnet-latest"};
  providers.local = DesktopLocalModelConfig{};
  return providers;
}

// The three sizes share one type, so their order at the call matters: storage_buckets(10, 20, 30)
// gives the database 10 bytes, the index 20 and the cache 30. The ids are fixed text that is saved
// with each bucket.
std::vector<DesktopStorageBucket> storage_buckets(std::uint64_t database, std::uint64_t index, std::uint64_t cache) {
  return {
      {"database", "SQLite 主库", "from-violet-400/90 to-fuchsia-300/70", database},
      {"index", "FTS / 向量索引", "from-cyan-300/90 to-emerald-300/70", index},
      {"cache", "PDF / 媒体缓存", "from-emerald-300/90 to-lime-300/70", cache},
  };
}

// Builds the state used when no settings file exists. Every path hangs off the app root, so a root
// of /home/u/app gives /home/u/app/local/knowledge.sqlite, and failing to find the root fails the
// call. Bucket sizes start at zero, and credentials are not looked up here; load_unscanned does
// that afterwards.
core::Result<DesktopShellState> default_shell_state() {
  auto root = app_root_dir();
  if (!root) return core::fail(root.error());
  DesktopShellState state;
  state.ai_providers = default_ai_providers();
  state.storage.db_path = core::text::path_text(*root / "local" / "knowledge.sqlite");
  state.storage.cache_path = core::text::path_text(*root / "local" / "cache");
  state.storage.export_path = core::text::path_text(*root / "exports");
  state.storage.buckets = storage_buckets(0, 0, 0);
  state.preferences = default_desktop_preferences();
  return state;
}

// ---- Writers.
namespace {
// The to_json call depends on T, so it is resolved when the template is instantiated and can find
// overloads defined further down. It suits the record types of this namespace, not plain strings,
// which is why the export targets are copied by their own loop.
template <class T>
OrderedJson list_of(const std::vector<T>& items) {
  OrderedJson out = OrderedJson::array();
  for (const auto& item : items) out.push_back(to_json(item));
  return out;
}
}  // namespace

OrderedJson to_json(const DesktopAiProviderConfig& value) {
  OrderedJson out = OrderedJson::object();
  out["enabled"] = value.enabled;
  out["baseUrl"] = value.base_url;
  // Written exactly as held in memory. In the settings file it comes out empty because
  // write_locked runs keep_credentials first; serialising a loaded state directly includes the
  // key. The same goes for the Joplin and Notion tokens and the two webhook addresses.
  out["apiKey"] = value.api_key;
  out["model"] = value.model;
  return out;
}

OrderedJson to_json(const DesktopLocalModelConfig& value) {
  OrderedJson out = OrderedJson::object();
  out["enabled"] = value.enabled;
  out["endpoint"] = value.endpoint;
  out["model"] = value.model;
  out["embeddingModel"] = value.embedding_model;
  // An optional without a value goes out through or_null, so the key stays present in the object;
  // the reader lists these keys with opt_text_field.
  out["sqliteVecPath"] = json::or_null(value.sqlite_vec_path);
  out["sqliteVecReady"] = value.sqlite_vec_ready;
  out["sqliteVecLabel"] = value.sqlite_vec_label;
  out["ortModelPath"] = json::or_null(value.ort_model_path);
  out["ortModelReady"] = value.ort_model_ready;
  out["ortModelLabel"] = value.ort_model_label;
  out["ortTokenizerPath"] = json::or_null(value.ort_tokenizer_path);
  out["ortTokenizerReady"] = value.ort_tokenizer_ready;
  out["ortTokenizerLabel"] = value.ort_tokenizer_label;
  out["detected"] = value.detected;
  out["provider"] = json::or_null(value.provider);
  out["providerLabel"] = value.provider_label;
  out["supportsEmbeddings"] = value.supports_embeddings;
  out["embeddingProviderLabel"] = value.embedding_provider_label;
  out["lastCheckedAt"] = json::or_null(value.last_checked_at);
  out["isChecking"] = value.is_checking;
  return out;
}

OrderedJson to_json(const DesktopAiProviders& value) {
  OrderedJson out = OrderedJson::object();
  out["openai"] = to_json(value.openai);
  out["anthropic"] = to_json(value.anthropic);
  out["local"] = to_json(value.local);
  return out;
}

OrderedJson to_json(const DesktopStorageBucket& value) {
  OrderedJson out = OrderedJson::object();
  out["id"] = value.id;
  out["label"] = value.label;
  out["accentClassName"] = value.accent_class_name;
  out["bytes"] = value.bytes;
  return out;
}

OrderedJson to_json(const DesktopStorageState& value) {
  OrderedJson out = OrderedJson::object();
  out["dbPath"] = value.db_path;
  out["cachePath"] = value.cache_path;
  out["exportPath"] = value.export_path;
  out["buckets"] = list_of(value.buckets);
  out["usedBytes"] = value.used_bytes;
  out["availableBytes"] = value.available_bytes;
  out["lastScannedAt"] = json::or_null(value.last_scanned_at);
  out["lastExportedAt"] = json::or_null(value.last_exported_at);
  return out;
}

OrderedJson to_json(const DesktopJoplinExportSettings& value) {
  OrderedJson out = OrderedJson::object();
  out["enabled"] = value.enabled;
  out["baseUrl"] = value.base_url;
  out["token"] = value.token;
  out["parentId"] = value.parent_id;
  out["tagPrefix"] = value.tag_prefix;
  return out;
}

OrderedJson to_json(const DesktopFlomoExportSettings& value) {
  OrderedJson out = OrderedJson::object();
  out["enabled"] = value.enabled;
  out["webhookUrl"] = value.webhook_url;
  return out;
}

OrderedJson to_json(const DesktopFeishuExportSettings& value) {
  OrderedJson out = OrderedJson::object();
  out["enabled"] = value.enabled;
  out["webhookUrl"] = value.webhook_url;
  return out;
}

OrderedJson to_json(const DesktopNotionExportSettings& value) {
  OrderedJson out = OrderedJson::object();
  out["enabled"] = value.enabled;
  out["token"] = value.token;
  out["parentPageId"] = value.parent_page_id;
  return out;
}

OrderedJson to_json(const DesktopNoteExportSettings& value) {
  OrderedJson out = OrderedJson::object();
  // The targets are plain strings and need no to_json of their own, so they are pushed as they
  // are, in their saved order.
  OrderedJson targets = OrderedJson::array();
  for (const auto& target : value.default_targets) targets.push_back(target);
  out["defaultTargets"] = std::move(targets);
  out["frontmatterMode"] = value.frontmatter_mode;
  out["folderNamingMode"] = value.folder_naming_mode;
  out["obsidianInboxFolder"] = value.obsidian_inbox_folder;
  out["joplin"] = to_json(value.joplin);
  out["flomo"] = to_json(value.flomo);
  out["feishu"] = to_json(value.feishu);
  out["notion"] = to_json(value.notion);
  return out;
}

OrderedJson to_json(const DesktopPreferences& value) {
  OrderedJson out = OrderedJson::object();
  out["language"] = value.language;
  out["themeMode"] = value.theme_mode;
  out["updateChannel"] = value.update_channel;
  out["notifications"] = value.notifications;
  out["focusMode"] = value.focus_mode;
  out["commandPaletteEnabled"] = value.command_palette_enabled;
  out["backgroundSyncEnabled"] = value.background_sync_enabled;
  out["modelRoutingMode"] = value.model_routing_mode;
  // Starts as an explicit object so that an empty map is written as {} and not as null, which
  // text_map_field would reject for not being an object.
  OrderedJson overrides = OrderedJson::object();
  for (const auto& [feature, model] : value.feature_model_overrides) overrides[feature] = model;
  out["featureModelOverrides"] = std::move(overrides);
  out["noteExport"] = to_json(value.note_export);
  return out;
}

OrderedJson to_json(const DesktopShellState& value) {
  OrderedJson out = OrderedJson::object();
  out["schemaVersion"] = value.schema_version;
  out["airGapped"] = value.air_gapped;
  out["syncStatus"] = value.sync_status;
  out["lastSyncedAt"] = json::or_null(value.last_synced_at);
  out["lastSyncError"] = json::or_null(value.last_sync_error);
  out["aiProviders"] = to_json(value.ai_providers);
  out["storage"] = to_json(value.storage);
  out["preferences"] = to_json(value.preferences);
  // The two wipe keys appear only while a wipe is requested. Otherwise both are left out, and the
  // reader takes the flag from its default, which is why cloudWipeRequested is wrapped in
  // with_default.
  if (value.cloud_wipe_requested) {
    out["cloudWipeRequested"] = true;
    out["cloudWipeRequestedAt"] = json::or_null(value.cloud_wipe_requested_at);
  }
  return out;
}

// ---- Readers.
namespace {
// Describes a 32-bit unsigned member for the shape tables. The lambda captures the member pointer
// and assigns only after as_u32 has succeeded, so a failed conversion leaves the record's old
// value and passes its error on.
template <class R>
json::Field<R> u32_field(std::string_view key, std::uint32_t R::*member) {
  return {key,
          [member](R& record, const json::Node& node) -> core::Status {
            auto value = json::as_u32(node);
            if (!value) return core::fail(value.error());
            record.*member = *value;
            return {};
          },
          {}};
}

// The 64-bit counterpart of u32_field, used for byte counts, which can pass the 4 GiB limit of a
// 32-bit number.
template <class R>
json::Field<R> u64_field(std::string_view key, std::uint64_t R::*member) {
  return {key,
          [member](R& record, const json::Node& node) -> core::Status {
            auto value = json::as_u64(node);
            if (!value) return core::fail(value.error());
            record.*member = *value;
            return {};
          },
          {}};
}

// A JSON object whose every value is a string.
template <class R>
json::Field<R> text_map_field(std::string_view key, std::map<std::string, std::string> R::*member) {
  return {key,
          [member](R& record, const json::Node& node) -> core::Status {
            // Checked before the loop because only an object has named entries to walk; another
            // kind of node is reported with its description and position.
            if (node.kind != json::Node::Kind::Object)
              return core::fail(json::invalid_type(json::describe(node), "a map") + json::at_end(node));
            // Collected in a local map and moved into the record at the end, so one bad value
            // fails the field without leaving a half-filled map behind.
            std::map<std::string, std::string> values;
            for (const auto& [name, value] : node.entries) {
              auto text = json::as_text(value);
              if (!text) return core::fail(text.error());
              // Assignment and not insertion: should a name occur twice among the entries, the
              // later value wins.
              values[name] = std::move(*text);
            }
            record.*member = std::move(values);
            return {};
          },
          {}};
}

// Marks a field through json::defaulted. The tables below use it key by key, so adding or removing
// the wrapper changes which saved files are accepted.
template <class R>
json::Field<R> with_default(json::Field<R> field) {
  return json::defaulted(std::move(field));
}
}  // namespace

// No field here is wrapped in with_default, which is one reason the writer keeps emitting "apiKey"
// even after the credential itself has been moved out and the value is empty.
const json::Shape<DesktopAiProviderConfig>& ai_provider_config_shape() {
  using T = DesktopAiProviderConfig;
  // A function-local static, built once on the first call with initialisation that is safe across
  // threads. The returned reference stays valid for the rest of the program, and the other shape
  // functions follow the same pattern.
  static const json::Shape<T> shape{"DesktopAiProviderConfig",
                                    {
                                        json::flag_field("enabled", &T::enabled),
                                        json::text_field("baseUrl", &T::base_url),
                                        json::text_field("apiKey", &T::api_key),
                                        json::text_field("model", &T::model),
                                    }};
  return shape;
}

// Mixes three kinds of field: plain ones such as endpoint and providerLabel, optional texts that
// mirror the or_null keys in the writer, and defaulted ones such as the embedding, sqlite-vec and
// ORT readiness details.
const json::Shape<DesktopLocalModelConfig>& local_model_config_shape() {
  using T = DesktopLocalModelConfig;
  static const json::Shape<T> shape{"DesktopLocalModelConfig",
                                    {
                                        json::flag_field("enabled", &T::enabled),
                                        json::text_field("endpoint", &T::endpoint),
                                        json::text_field("model", &T::model),
                                        with_default(json::text_field("embeddingModel", &T::embedding_model)),
                                        json::opt_text_field("sqliteVecPath", &T::sqlite_vec_path),
                                        with_default(json::flag_field("sqliteVecReady", &T::sqlite_vec_ready)),
                                        with_default(json::text_field("sqliteVecLabel", &T::sqlite_vec_label)),
                                        json::opt_text_field("ortModelPath", &T::ort_model_path),
                                        with_default(json::flag_field("ortModelReady", &T::ort_model_ready)),
                                        with_default(json::text_field("ortModelLabel", &T::ort_model_label)),
                                        json::opt_text_field("ortTokenizerPath", &T::ort_tokenizer_path),
                                        with_default(json::flag_field("ortTokenizerReady", &T::ort_tokenizer_ready)),
                                        with_default(json::text_field("ortTokenizerLabel", &T::ort_tokenizer_label)),
                                        json::flag_field("detected", &T::detected),
                                        json::opt_text_field("provider", &T::provider),
                                        json::text_field("providerLabel", &T::provider_label),
                                        with_default(json::flag_field("supportsEmbeddings", &T::supports_embeddings)),
                                        with_default(json::text_field("embeddingProviderLabel",
                                                                      &T::embedding_provider_label)),
                                        json::opt_text_field("lastCheckedAt", &T::last_checked_at),
                                        json::flag_field("isChecking", &T::is_checking),
                                    }};
  return shape;
}

const json::Shape<DesktopAiProviders>& ai_providers_shape() {
  using T = DesktopAiProviders;
  // The same provider shape serves both cloud entries. Nested shapes are handed over as function
  // addresses, so each is reached through its own function and static.
  static const json::Shape<T> shape{"DesktopAiProviders",
                                    {
                                        json::record_field("openai", &T::openai, &ai_provider_config_shape),
                                        json::record_field("anthropic", &T::anthropic, &ai_provider_config_shape),
                                        json::record_field("local", &T::local, &local_model_config_shape),
                                    }};
  return shape;
}

const json::Shape<DesktopStorageBucket>& storage_bucket_shape() {
  using T = DesktopStorageBucket;
  static const json::Shape<T> shape{"DesktopStorageBucket",
                                    {
                                        json::text_field("id", &T::id),
                                        json::text_field("label", &T::label),
                                        json::text_field("accentClassName", &T::accent_class_name),
                                        u64_field("bytes", &T::bytes),
                                    }};
  return shape;
}

// Paths, buckets and byte counts are all listed without with_default, and only the two timestamps
// are optional texts. A new key added here unwrapped would have to be present in files that were
// saved before it existed.
const json::Shape<DesktopStorageState>& storage_state_shape() {
  using T = DesktopStorageState;
  static const json::Shape<T> shape{"DesktopStorageState",
                                    {
                                        json::text_field("dbPath", &T::db_path),
                                        json::text_field("cachePath", &T::cache_path),
                                        json::text_field("exportPath", &T::export_path),
                                        json::list_field("buckets", &T::buckets, &storage_bucket_shape),
                                        u64_field("usedBytes", &T::used_bytes),
                                        u64_field("availableBytes", &T::available_bytes),
                                        json::opt_text_field("lastScannedAt", &T::last_scanned_at),
                                        json::opt_text_field("lastExportedAt", &T::last_exported_at),
                                    }};
  return shape;
}

// Each field is defaulted, as in the other three export service shapes, so a service section can
// be given in part.
const json::Shape<DesktopJoplinExportSettings>& joplin_export_settings_shape() {
  using T = DesktopJoplinExportSettings;
  static const json::Shape<T> shape{"DesktopJoplinExportSettings",
                                    {
                                        with_default(json::flag_field("enabled", &T::enabled)),
                                        with_default(json::text_field("baseUrl", &T::base_url)),
                                        with_default(json::text_field("token", &T::token)),
                                        with_default(json::text_field("parentId", &T::parent_id)),
                                        with_default(json::text_field("tagPrefix", &T::tag_prefix)),
                                    }};
  return shape;
}

const json::Shape<DesktopFlomoExportSettings>& flomo_export_settings_shape() {
  using T = DesktopFlomoExportSettings;
  static const json::Shape<T> shape{"DesktopFlomoExportSettings",
                                    {
                                        with_default(json::flag_field("enabled", &T::enabled)),
                                        with_default(json::text_field("webhookUrl", &T::webhook_url)),
                                    }};
  return shape;
}

const json::Shape<DesktopFeishuExportSettings>& feishu_export_settings_shape() {
  using T = DesktopFeishuExportSettings;
  static const json::Shape<T> shape{"DesktopFeishuExportSettings",
                                    {
                                        with_default(json::flag_field("enabled", &T::enabled)),
                                        with_default(json::text_field("webhookUrl", &T::webhook_url)),
                                    }};
  return shape;
}

const json::Shape<DesktopNotionExportSettings>& notion_export_settings_shape() {
  using T = DesktopNotionExportSettings;
  static const json::Shape<T> shape{"DesktopNotionExportSettings",
                                    {
                                        with_default(json::flag_field("enabled", &T::enabled)),
                                        with_default(json::text_field("token", &T::token)),
                                        with_default(json::text_field("parentPageId", &T::parent_page_id)),
                                    }};
  return shape;
}

// Only the types of the values are checked here. Unknown target names and modes still parse, and
// normalize_note_export_settings sorts them out afterwards.
const json::Shape<DesktopNoteExportSettings>& note_export_settings_shape() {
  using T = DesktopNoteExportSettings;
  static const json::Shape<T> shape{
      "DesktopNoteExportSettings",
      {
          with_default(json::text_list_field("defaultTargets", &T::default_targets)),
          with_default(json::text_field("frontmatterMode", &T::frontmatter_mode)),
          with_default(json::text_field("folderNamingMode", &T::folder_naming_mode)),
          with_default(json::text_field("obsidianInboxFolder", &T::obsidian_inbox_folder)),
          with_default(json::record_field("joplin", &T::joplin, &joplin_export_settings_shape)),
          with_default(json::record_field("flomo", &T::flomo, &flomo_export_settings_shape)),
          with_default(json::record_field("feishu", &T::feishu, &feishu_export_settings_shape)),
          with_default(json::record_field("notion", &T::notion, &notion_export_settings_shape)),
      }};
  return shape;
}

const json::Shape<DesktopPreferences>& preferences_shape() {
  using T = DesktopPreferences;
  static const json::Shape<T> shape{
      "DesktopPreferences",
      {
          with_default(json::text_field("language", &T::language)),
          with_default(json::text_field("themeMode", &T::theme_mode)),
          with_default(json::text_field("updateChannel", &T::update_channel)),
          with_default(json::flag_field("notifications", &T::notifications)),
          with_default(json::flag_field("focusMode", &T::focus_mode)),
          with_default(json::flag_field("commandPaletteEnabled", &T::command_palette_enabled)),
          with_default(json::flag_field("backgroundSyncEnabled", &T::background_sync_enabled)),
          with_default(json::text_field("modelRoutingMode", &T::model_routing_mode)),
          with_default(text_map_field("featureModelOverrides", &T::feature_model_overrides)),
          with_default(json::record_field("noteExport", &T::note_export, &note_export_settings_shape)),
      }};
  return shape;
}

// The root of the tables. The aiProviders and storage sections are not defaulted, while
// preferences and the schema version are. Any 32-bit number passes as schemaVersion, since
// normalisation replaces it.
const json::Shape<DesktopShellState>& shell_state_shape() {
  using T = DesktopShellState;
  static const json::Shape<T> shape{
      "DesktopShellState",
      {
          with_default(u32_field("schemaVersion", &T::schema_version)),
          with_default(json::flag_field("airGapped", &T::air_gapped)),
          with_default(json::text_field("syncStatus", &T::sync_status)),
          json::opt_text_field("lastSyncedAt", &T::last_synced_at),
          json::opt_text_field("lastSyncError", &T::last_sync_error),
          json::record_field("aiProviders", &T::ai_providers, &ai_providers_shape),
          json::record_field("storage", &T::storage, &storage_state_shape),
          with_default(json::record_field("preferences", &T::preferences, &preferences_shape)),
          with_default(json::flag_field("cloudWipeRequested", &T::cloud_wipe_requested)),
          json::opt_text_field("cloudWipeRequestedAt", &T::cloud_wipe_requested_at),
      }};
  return shape;
}

// Parsing only: credentials stay as the text has them and nothing is normalised. load_unscanned
// adds both steps.
core::Result<DesktopShellState> parse_shell_state(std::string_view text) {
  return json::read_record_text(text, shell_state_shape());
}

// Applies the same shape as parse_shell_state to a value that is already parsed, again without
// credentials or normalisation.
core::Result<DesktopShellState> shell_state_from_json(const core::Json& value) {
  return json::read_record(json::node_of(value), shell_state_shape());
}

// ---- Normalisation.
namespace {
// Exact, case-sensitive comparison, so "Dark" does not match "dark" and its caller falls back to
// the default.
bool one_of(const std::string& value, std::initializer_list<std::string_view> accepted) {
  for (auto candidate : accepted)
    if (value == candidate) return true;
  return false;
}

void blank_to(std::string& value, std::string_view replacement) {
  if (core::text::is_blank(value)) value = std::string(replacement);
}
}  // namespace

// Repairs the export settings in place instead of failing on them, so an unknown value in the file
// costs the user one setting and not the whole load.
void normalize_note_export_settings(DesktopNoteExportSettings& settings) {
  // Keeps known targets in order, repeats included. For example {"joplin", "pdf"} becomes
  // {"joplin"}, while {"pdf"} or an empty list becomes {"markdown-files"}.
  std::vector<std::string> targets;
  for (const auto& target : settings.default_targets)
    if (one_of(target, {"markdown-files", "obsidian-vault", "joplin", "flomo", "feishu", "notion"}))
      targets.push_back(target);
  if (targets.empty()) targets = default_note_export_targets();
  settings.default_targets = std::move(targets);
  if (!one_of(settings.frontmatter_mode, {"off", "minimal", "rich"}))
    settings.frontmatter_mode = default_note_frontmatter_mode();
  if (!one_of(settings.folder_naming_mode, {"date-title", "title-only"}))
    settings.folder_naming_mode = default_note_folder_naming_mode();
  // These replace only blank values; other text is kept untouched, with no check that an address
  // is well formed.
  blank_to(settings.obsidian_inbox_folder, "01 Inbox");
  blank_to(settings.joplin.base_url, "http://127.0.0.1:41184");
  blank_to(settings.joplin.tag_prefix, "vessamark");
  blank_to(settings.flomo.webhook_url, "");
  blank_to(settings.feishu.webhook_url, "");
  blank_to(settings.notion.parent_page_id, "");
}

// Replaces each value outside its accepted list with the default and then repairs the nested
// export settings. The switches and the feature model overrides are left as they are.
void normalize_preferences(DesktopPreferences& preferences) {
  if (preferences.language != "en-US") preferences.language = default_language();
  if (!one_of(preferences.theme_mode, {"dark", "light", "system"})) preferences.theme_mode = default_theme_mode();
  if (!one_of(preferences.update_channel, {"off", "silent", "prompt"}))
    preferences.update_channel = default_update_channel();
  if (!one_of(preferences.model_routing_mode, {"local-only", "local-first", "cloud-first"}))
    preferences.model_routing_mode = default_model_routing_mode();
  normalize_note_export_settings(preferences.note_export);
}

// Runs on every load through load_unscanned and again on every write, so it has to give the same
// result when applied to its own output.
DesktopShellState normalize_loaded_shell_state(DesktopShellState state) {
  state.schema_version = 2;
  // Air-gapped mode forces "offline" and drops the last error. Once the mode is off, "offline" is
  // no longer an accepted status, so it turns into "idle" on the next pass. "idle" is missing from
  // the list because it is replaced by itself.
  if (state.air_gapped) {
    state.sync_status = "offline";
    state.last_sync_error.reset();
  } else if (!one_of(state.sync_status, {"error", "synced", "syncing"})) {
    state.sync_status = default_sync_status();
  }
  normalize_preferences(state.preferences);
  // A request time has meaning only next to a pending request, so it is dropped with the flag.
  // This matches the writer, which leaves out both keys together.
  if (!state.cloud_wipe_requested) state.cloud_wipe_requested_at.reset();
  return state;
}

// ---- Paths.
fs::path normalize_path(std::string_view path) {
  // Expands a leading home marker and nothing more. With HOME=/home/u, "~" gives /home/u and
  // "~/docs" gives /home/u/docs. "~bob/docs" and paths containing ".." come back as typed, as do
  // the "~" forms when HOME is not set.
  if (path.empty()) return {};
  const char* home = std::getenv("HOME");
  if (path == "~") return home ? fs::path(home) : fs::path("~");
  if (path.starts_with("~/")) {
    if (!home) return fs::path(std::string(path));
    return fs::path(home) / fs::path(std::string(path.substr(2)));
  }
  return fs::path(std::string(path));
}

core::Result<fs::path> shell_state_path() {
  auto root = app_root_dir();
  if (!root) return core::fail(root.error());
  return *root / "desktop-shell.json";
}

// Names the app root in the credential store, so two different roots keep separate credentials.
// Changing how this text is formed would leave items saved under the old key unfound.
core::Result<std::string> credential_folder_key() {
  auto root = app_root_dir();
  if (!root) return core::fail(root.error());
  std::error_code ec;
  // Made absolute and lexically normal so that /home/u/./app and /home/u/app give one key.
  // Symbolic links are not resolved. If no absolute path can be formed, the root is used as it
  // stands.
  fs::path absolute = fs::absolute(*root, ec);
  if (ec) absolute = *root;
  return core::text::path_text(absolute.lexically_normal());
}

// ---- Credentials: where each of the six lives inside the state, and its item name.
namespace {
// Pairs a store item name with an accessor that returns a reference into the state, so one table
// serves both filling and clearing. The reference is good only as long as that state lives.
struct CredentialSlot {
  std::string_view item;
  std::string& (*field)(DesktopShellState&);
};

const std::array<CredentialSlot, 6>& credential_slots() {
  // The item names are the lookup keys of saved credentials, so renaming one cuts it off from what
  // was stored. The array size is fixed: raising it without adding an entry would leave a null
  // accessor that both loops call.
  static const std::array<CredentialSlot, 6> slots{{
      {"openai.apiKey", [](DesktopShellState& s) -> std::string& { return s.ai_providers.openai.api_key; }},
      {"anthropic.apiKey", [](DesktopShellState& s) -> std::string& { return s.ai_providers.anthropic.api_key; }},
      {"joplin.token", [](DesktopShellState& s) -> std::string& { return s.preferences.note_export.joplin.token; }},
      {"notion.token", [](DesktopShellState& s) -> std::string& { return s.preferences.note_export.notion.token; }},
      {"flomo.webhookUrl",
       [](DesktopShellState& s) -> std::string& { return s.preferences.note_export.flomo.webhook_url; }},
      {"feishu.webhookUrl",
       [](DesktopShellState& s) -> std::string& { return s.preferences.note_export.feishu.webhook_url; }},
  }};
  return slots;
}

// An item in the store wins; without one, a value still in the file (written before credentials moved
// out of it) is kept and moves into the store at the next write.
core::Status fill_credentials(DesktopShellState& state) {
  auto folder = credential_folder_key();
  if (!folder) return core::fail(folder.error());
  auto store = platform::credential_store();
  for (const auto& slot : credential_slots()) {
    auto stored = store->read(*folder, slot.item);
    // A failed read stops the load and is not taken as "no item". Treated as empty, the credential
    // would be removed from the store by the next write.
    if (!stored) return core::fail(stored.error());
    if (*stored) slot.field(state) = std::move(**stored);
  }
  return {};
}

// Moves the credentials out of the state and into the store, emptying the fields as it goes. It
// changes its argument, so write_locked gives it a private copy.
core::Status keep_credentials(DesktopShellState& state) {
  auto folder = credential_folder_key();
  if (!folder) return core::fail(folder.error());
  auto store = platform::credential_store();
  for (const auto& slot : credential_slots()) {
    std::string& value = slot.field(state);
    // An empty field means the user has no such credential, so its item is removed; this is how
    // clearing a key in the settings reaches the store. It also means that a state must have been
    // through fill_credentials before it is written, or the stored items are deleted.
    auto status = value.empty() ? store->remove(*folder, slot.item) : store->store(*folder, slot.item, value);
    // Stops at the first failure. Slots handled before it have already changed in the store, and
    // the settings file is not written.
    if (!status) return status;
    // Emptied only after the store has accepted the value, so that the JSON built next carries no
    // credential.
    value.clear();
  }
  return {};
}

// Recursive because a caller holding lock_shell_state, or a change callback, may call the locking
// functions again on the same thread. It orders threads of this process only. Being a
// function-local static, it exists before its first use.
std::recursive_mutex& settings_mutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

// The file (or the defaults), parsed, credentials filled and normalised; no storage scan.
core::Result<DesktopShellState> load_unscanned() {
  auto path = shell_state_path();
  if (!path) return core::fail(path.error());
  std::error_code ec;
  auto status = fs::status(*path, ec);
  // Only a file that is certainly absent gives the defaults. With other trouble, such as a denied
  // permission, the code goes on to read the file and reports that error, so existing settings are
  // not taken for a first start.
  if (status.type() == fs::file_type::not_found) {
    auto defaults = default_shell_state();
    if (!defaults) return defaults;
    // The folder's credentials outlive its settings file (a wiped folder being restored, a file
    // deleted by hand): the defaults carry them, so the next write keeps rather than deletes them.
    if (auto filled = fill_credentials(*defaults); !filled) return core::fail(filled.error());
    return normalize_loaded_shell_state(std::move(*defaults));
  }
  auto text = core::files::read_file(*path);
  if (!text) return core::fail(text.error());
  // Checked ahead of the parser, so badly encoded bytes give this message and not a JSON error.
  if (!core::text::is_valid_utf8(*text)) return core::fail("stream did not contain valid UTF-8");
  auto state = parse_shell_state(*text);
  if (!state) return state;
  // Credentials come before normalisation, so webhook addresses taken from the store get the same
  // blank check as those from the file.
  if (auto filled = fill_credentials(*state); !filled) return core::fail(filled.error());
  return normalize_loaded_shell_state(std::move(*state));
}

// The caller must hold settings_mutex. Adds the storage scan to the plain load, and a failing scan
// fails the read.
core::Result<DesktopShellState> read_locked() {
  auto state = load_unscanned();
  if (!state) return state;
  return scan_storage_impl(std::move(*state));
}

// The caller must hold settings_mutex. The state is taken by value because keep_credentials
// empties fields in it, and the caller's copy has to keep its credentials.
core::Status write_locked(DesktopShellState state) {
  auto scanned = scan_storage_impl(normalize_loaded_shell_state(std::move(state)));
  if (!scanned) return core::fail(scanned.error());
  auto path = shell_state_path();
  if (!path) return core::fail(path.error());
  std::error_code ec;
  // Done before the credentials are touched, so a folder that cannot be created leaves the store
  // as it was. A folder that already exists is not an error.
  fs::create_directories(path->parent_path(), ec);
  if (ec) return core::fail(core::files::os_error_text(ec.value()));
  // Has to come before to_json, which writes whatever the fields hold. If the file write after it
  // fails, the store already has the new credentials.
  if (auto kept = keep_credentials(*scanned); !kept) return kept;
  // Owner-only: the file names where tokens and keys are kept and holds the user's addresses.
  return core::files::write_file_atomic(*path, json::write_pretty(to_json(*scanned)),
                                        fs::perms::owner_read | fs::perms::owner_write);
}
}  // namespace

// ---- The store.
core::Result<DesktopShellState> read_shell_state() {
  std::lock_guard lock(settings_mutex());
  return read_locked();
}

// Replaces the whole state. To change part of it, use update_shell_state: a separate read followed
// by this call would leave a gap in which another thread's write could be lost.
core::Status write_shell_state(DesktopShellState state) {
  std::lock_guard lock(settings_mutex());
  return write_locked(std::move(state));
}

core::Result<DesktopShellState> try_update_shell_state(const std::function<core::Status(DesktopShellState&)>& change) {
  // Held across read, change and write, so two threads updating different settings cannot
  // overwrite each other's work.
  std::lock_guard lock(settings_mutex());
  auto state = read_locked();
  if (!state) return state;
  // An error from the callback ends the update before anything is written. A callback that saves
  // settings itself gains nothing, since the state loaded earlier is written over them afterwards.
  if (auto changed = change(*state); !changed) return core::fail(changed.error());
  // Passes a copy, so the state returned below still has its credentials while the written one has
  // been emptied of them.
  if (auto written = write_locked(*state); !written) return core::fail(written.error());
  return state;
}

// For changes that cannot fail: wraps the callback so that it reports success each time. Errors
// can still come from the load or the save around it.
core::Result<DesktopShellState> update_shell_state(const std::function<void(DesktopShellState&)>& change) {
  return try_update_shell_state([&](DesktopShellState& state) -> core::Status {
    change(state);
    return {};
  });
}

// Skips the storage scan, so the sizes are those last saved. Credentials and normalisation are
// still applied.
core::Result<DesktopShellState> read_shell_state_unscanned() {
  std::lock_guard lock(settings_mutex());
  return load_unscanned();
}

// Lets a caller keep several reads and writes together as one step. Other threads wait until the
// returned lock is released, which must happen on the thread that took it.
std::unique_lock<std::recursive_mutex> lock_shell_state() { return std::unique_lock(settings_mutex()); }

// Does a full read, scan and credential lookup included, so it can fail for reasons that have
// nothing to do with the path.
core::Result<std::string> current_storage_db_path() {
  auto state = read_shell_state();
  if (!state) return core::fail(state.error());
  return state->storage.db_path;
}

core::Result<std::string> current_storage_export_path() {
  auto state = read_shell_state();
  if (!state) return core::fail(state.error());
  return state->storage.export_path;
}

// The result carries the Joplin and Notion tokens and the webhook addresses filled in from the
// store, ready for an export.
core::Result<DesktopNoteExportSettings> current_note_export_settings() {
  auto state = read_shell_state();
  if (!state) return core::fail(state.error());
  return state->preferences.note_export;
}

// Reads the file directly, with no lock, credential lookup, normalisation or scan, so it does not
// call back into the load path. Each failure, from a missing root to text that does not parse,
// gives nullopt, and no defaults are put in its place.
std::optional<DesktopLocalModelConfig> read_saved_local_model_hints() {
  auto path = shell_state_path();
  if (!path) return std::nullopt;
  auto text = core::files::read_file(*path);
  if (!text) return std::nullopt;
  auto state = parse_shell_state(*text);
  if (!state) return std::nullopt;
  return state->ai_providers.local;
}

}  // namespace vessa::desktop_shell
