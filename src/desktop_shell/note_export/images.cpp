#include "desktop_shell/note_export/images.hpp"

namespace vessa::desktop_shell::note_export {

std::string effective_image_mode(const DesktopNotePacketExportPayload& packet) {
  if (packet.asset_settings && packet.asset_settings->image_handling) return *packet.asset_settings->image_handling;
  if (packet.image_handling) return *packet.image_handling;
  return "original";
}

std::string process_note_packet_images(const std::filesystem::path&, DesktopNotePacketExportPayload& packet) {
  // Downloading and uploading images is not built yet: every mode keeps the Markdown and its addresses.
  return packet.markdown;
}

}  // namespace vessa::desktop_shell::note_export
