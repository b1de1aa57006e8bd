#pragma once
// The note packet: one note that the browser extension hands over for one note target, and its
// written form "packet.json".
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace vessa::desktop_shell {

struct DesktopImageHostProviderSetting {
  std::optional<std::string> id;
  std::optional<std::string> type;
  std::optional<std::string> name;
  std::optional<std::string> endpoint_url;
  std::optional<std::string> region;
  std::optional<std::string> bucket;
  std::optional<std::string> access_key_id;
  std::optional<std::string> secret_access_key;  // never written out
  std::optional<std::string> folder_path;
  std::optional<std::string> custom_domain;
  std::optional<bool> is_default;
  std::optional<bool> verified;
  std::optional<std::string> updated_at;
};

struct DesktopNotePacketAssetSettings {
  std::optional<std::string> image_handling;
  std::optional<std::string> referer;
  std::optional<std::string> asset_folder;
  std::optional<DesktopImageHostProviderSetting> provider;
};

struct DesktopNotePacketExportPayload {
  std::string packet_kind;
  std::string title;
  std::string markdown;
  std::optional<std::string> vessa_id;
  std::optional<std::string> file_name;
  std::optional<std::string> filename_template;
  std::optional<std::string> frontmatter_format;
  std::optional<std::string> code_block_style;
  std::optional<std::string> image_handling;
  std::optional<DesktopNotePacketAssetSettings> asset_settings;
  std::vector<std::string> asset_errors;
  std::optional<std::string> source_url;
  std::optional<std::string> source_label;
  std::vector<std::string> tags;
  std::optional<std::string> canonical_url;
  std::optional<std::string> workspace_id;
  std::optional<std::string> workspace_name;
  std::optional<std::string> workspace_path_snapshot;
  std::optional<std::string> target_subdir;
  std::optional<std::string> asset_subdir;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
};

// "packet.json": all 22 keys in order, absent values null, `secretAccessKey` always null.
core::OrderedJson to_json(const DesktopNotePacketExportPayload& packet);
core::OrderedJson to_json(const DesktopNotePacketAssetSettings& settings);
core::OrderedJson to_json(const DesktopImageHostProviderSetting& provider);

// Readers of the two nested records (every key may be missing or null).
const core::json::Shape<DesktopImageHostProviderSetting>& image_host_provider_shape();
const core::json::Shape<DesktopNotePacketAssetSettings>& note_packet_asset_settings_shape();

}  // namespace vessa::desktop_shell
