#pragma once
// Images named in a packet's Markdown, handled by the packet's image mode.
#include <filesystem>
#include <string>

#include "desktop_shell/note_export/packet.hpp"

namespace vessa::desktop_shell::note_export {
// The effective mode: the asset settings' `imageHandling`, else the packet's, else "original".
std::string effective_image_mode(const DesktopNotePacketExportPayload& packet);
// The note's Markdown for `folder`; problems are appended to the packet's `assetErrors`. Never fails.
std::string process_note_packet_images(const std::filesystem::path& folder, DesktopNotePacketExportPayload& packet);
}  // namespace vessa::desktop_shell::note_export
