#pragma once
// The Markdown targets: the library as a folder of Markdown pages, and one packet as a note with its
// front matter, "packet.json" and "README.md".
#include <filesystem>
#include <string>

#include "core/result.hpp"
#include "desktop_shell/note_export/packet.hpp"
#include "desktop_shell/restore.hpp"

namespace vessa::desktop_shell::note_export {

// One page per record, "{kind}/{id}.md"; ids that are not plain file names are encoded.
core::Status write_markdown_directory_export(const std::filesystem::path& folder, const DesktopExportSnapshot& snapshot);

std::string viewpoint_page(const viewpoint_store::DesktopViewpointRecord& record);
std::string annotation_page(const viewpoint_store::DesktopLocalAnnotationRecord& record);
std::string flashcard_page(const viewpoint_store::DesktopLocalFlashcardRecord& record);
std::string paper_page(const viewpoint_store::DesktopLocalPaperRecord& record);
std::string book_page(const viewpoint_store::DesktopLocalBookRecord& record);
std::string article_page(const viewpoint_store::DesktopLocalArticleRecord& record);

struct MarkdownPacketOptions {
  // In a folder the user owns (a workspace): no "packet.json" or "README.md" at its top, and a note name
  // already taken gets a numbered variant instead of replacing that file.
  bool inside_user_folder = false;
};

// Writes the note (into `targetSubdir` below the folder when given), then "packet.json" and "README.md";
// returns the note's full path.
core::Result<std::filesystem::path> write_note_packet_markdown_export(const std::filesystem::path& folder,
                                                                      const DesktopNotePacketExportPayload& packet,
                                                                      MarkdownPacketOptions options = {});
// The note text (front matter and body) and the README of a packet folder.
std::string packet_note_text(const DesktopNotePacketExportPayload& copy, const std::string& processed_markdown,
                             const std::string& now);
std::string packet_readme(const DesktopNotePacketExportPayload& copy, const std::string& file_name);

}  // namespace vessa::desktop_shell::note_export
