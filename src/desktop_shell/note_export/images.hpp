#pragma once
// Images named in a packet's Markdown, handled by the packet's image mode: kept ("original"),
// downloaded into "assets" ("download" and any other mode), or downloaded and uploaded to the user's
// image host ("upload").
#include <filesystem>
#include <optional>
#include <string>

#include "desktop_shell/note_export/packet.hpp"

namespace vessa::desktop_shell::note_export {
// The effective mode: the asset settings' `imageHandling`, else the packet's, else "original".
std::string effective_image_mode(const DesktopNotePacketExportPayload& packet);
// The note's Markdown; images go to "assets" below `folder`, and rewritten links are relative to
// `note_folder` (the folder the note itself lands in; `folder` when absent). Problems are appended to
// the packet's `assetErrors`. Never fails.
std::string process_note_packet_images(const std::filesystem::path& folder, DesktopNotePacketExportPayload& packet,
                                       const std::optional<std::filesystem::path>& note_folder = std::nullopt);
}  // namespace vessa::desktop_shell::note_export
