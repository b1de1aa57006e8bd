#pragma once
// Note export entry points for commands and the browser-extension bridge.
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "desktop_shell/note_export/packet.hpp"
#include "desktop_shell/base/settings.hpp"
#include "desktop_shell/base/settings_results.hpp"

namespace vessa::desktop_shell::note_export {

// One packet to one target: a packet folder in `export_folder` (no "~" expansion) for the outside
// targets, or the active / named workspace for "current-workspace". Records the export time.
core::Result<DesktopNoteExportResult> export_note_packet(const std::string& export_folder,
                                                         const std::optional<std::string>& target,
                                                         DesktopNotePacketExportPayload packet);

// The whole library, every record of every kind, as a Markdown directory or ("obsidian-vault") a vault,
// with README, manifest and the snapshot files that restore reads. Credentials are written empty.
core::Result<DesktopNoteExportResult> desktop_export_markdown(const std::string& export_path,
                                                              const std::optional<std::string>& target);

// The note-export settings for showing outside the app: tokens and webhook addresses masked.
DesktopNoteExportSettings masked_note_export_settings(DesktopNoteExportSettings settings);

}  // namespace vessa::desktop_shell::note_export
