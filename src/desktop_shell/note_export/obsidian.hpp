#pragma once
// The Obsidian targets: the whole library as a vault, and one packet as a small vault.
#include <filesystem>
#include <string>

#include "core/result.hpp"
#include "desktop_shell/note_export/packet.hpp"
#include "desktop_shell/restore.hpp"
#include "desktop_shell/base/settings.hpp"

namespace vessa::desktop_shell::note_export {
core::Status write_obsidian_settings_files(const std::filesystem::path& obsidian_folder);
core::Status write_obsidian_vault_export(const std::filesystem::path& folder, const std::string& exported_at,
                                         const DesktopExportSnapshot& snapshot);
core::Status write_note_packet_obsidian_export(const std::filesystem::path& folder,
                                               const DesktopNotePacketExportPayload& packet,
                                               const DesktopNoteExportSettings& settings);
}  // namespace vessa::desktop_shell::note_export
