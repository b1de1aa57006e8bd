// The note-packet dispatcher: checks the packet, picks the target, hands it to the target's writer.
#include <utility>

#include "core/files.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "desktop_shell/export_names.hpp"
#include "desktop_shell/note_export/helpers.hpp"
#include "desktop_shell/note_export/markdown.hpp"
#include "desktop_shell/note_export/note_export.hpp"
#include "desktop_shell/note_export/obsidian.hpp"
#include "desktop_shell/note_export/services.hpp"

namespace vessa::desktop_shell::note_export {
namespace fs = std::filesystem;

namespace {
// Gives the middle part of the export folder's name. CurrentWorkspace falls through to the empty
// string, which never reaches a folder name because export_note_packet returns for that target
// before it builds one.
std::string_view folder_segment(DesktopNoteDispatchTarget target) {
  switch (target) {
    case DesktopNoteDispatchTarget::MarkdownFiles: return "markdown";
    case DesktopNoteDispatchTarget::ObsidianVault: return "obsidian";
    case DesktopNoteDispatchTarget::Joplin: return "joplin";
    case DesktopNoteDispatchTarget::Flomo: return "flomo";
    case DesktopNoteDispatchTarget::Feishu: return "feishu";
    case DesktopNoteDispatchTarget::Notion: return "notion";
    case DesktopNoteDispatchTarget::CurrentWorkspace: break;
  }
  return "";
}

// Stores the time through update_shell_state, so a failure to save that state comes back to the
// caller as a failed status.
core::Status record_export_time() {
  auto updated = update_shell_state([](DesktopShellState& state) { state.storage.last_exported_at = core::current_timestamp(); });
  if (!updated) return core::fail(updated.error());
  return {};
}
}  // namespace

core::Result<DesktopNoteExportResult> export_note_packet_to_workspace(DesktopNotePacketExportPayload packet);

// Works in a fixed order: check the packet, resolve the target, read the settings, make the
// folder, let one writer fill it, then record the time. Each step returns at its first failure, so
// a blank title or body is refused before anything is created on disk.
core::Result<DesktopNoteExportResult> export_note_packet(const std::string& export_folder,
                                                         const std::optional<std::string>& requested,
                                                         DesktopNotePacketExportPayload packet) {
  if (core::text::is_blank(packet.title)) return core::fail("note packet title is required");
  if (core::text::is_blank(packet.markdown)) return core::fail("note packet markdown is required");
  const auto target = note_dispatch_target_from_input(requested);
  auto settings = current_note_export_settings();
  if (!settings) return core::fail(settings.error());
  // The workspace target takes the packet by move and leaves here, so no export folder is made for
  // it and the packet must not be used after this line.
  if (target == DesktopNoteDispatchTarget::CurrentWorkspace) return export_note_packet_to_workspace(std::move(packet));

  std::string slug = slugify(packet.title);
  // A title made only of punctuation slugs to nothing; without this the folder name would end in a
  // bare hyphen.
  if (slug.empty()) slug = "note";
  std::string name = "extension-" + std::string(folder_segment(target)) + "-";
  // For a title "My Note" sent to Notion the name is "extension-notion-", the stamp, then
  // "-my-note". In "title-only" mode the stamp is left out, so a second export of that title goes
  // to the same folder, which create_directories accepts as already there.
  if (settings->folder_naming_mode != "title-only") name += core::current_filename_stamp() + "-";
  name += slug;
  const fs::path folder = fs::path(export_folder) / name;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return core::fail(core::files::os_error_text(ec.value()));

  // Starts as success; a writer replaces it with its own status.
  core::Status written;
  switch (target) {
    case DesktopNoteDispatchTarget::MarkdownFiles: {
      auto note = write_note_packet_markdown_export(folder, packet);
      if (!note) written = core::fail(note.error());
      break;
    }
    case DesktopNoteDispatchTarget::ObsidianVault:
      written = write_note_packet_obsidian_export(folder, packet, *settings);
      break;
    case DesktopNoteDispatchTarget::Joplin:
      written = write_note_packet_joplin_export(folder, packet, *settings);
      break;
    case DesktopNoteDispatchTarget::Flomo:
      written = write_note_packet_flomo_export(folder, packet, *settings);
      break;
    case DesktopNoteDispatchTarget::Feishu:
      written = write_note_packet_feishu_export(folder, packet, *settings);
      break;
    case DesktopNoteDispatchTarget::Notion:
      written = write_note_packet_notion_export(folder, packet, *settings);
      break;
    case DesktopNoteDispatchTarget::CurrentWorkspace:
      break;
  }
  if (!written) return core::fail(written.error());
  // Comes after the check on the writer's status, so a failed export leaves last_exported_at as it
  // was.
  if (auto recorded = record_export_time(); !recorded) return core::fail(recorded.error());

  DesktopNoteExportResult result;
  result.ok = true;
  result.message = "当前内容已分发到 " + std::string(label(target)) + "。";
  // A folder path may hold bytes that are not UTF-8, and the result carries text, so such bytes
  // are replaced here.
  result.path = core::text::lossy_utf8(folder.string());
  result.target = std::string(id(target));
  result.target_label = std::string(label(target));
  return result;
}

}  // namespace vessa::desktop_shell::note_export
