// The current-workspace road of the note-packet dispatcher.
#include "desktop_shell/note_export/note_export.hpp"

namespace vessa::desktop_shell::note_export {

core::Result<DesktopNoteExportResult> export_note_packet_to_workspace(DesktopNotePacketExportPayload) {
  return core::fail("note target current-workspace is not available yet");
}

}  // namespace vessa::desktop_shell::note_export
