#pragma once
// Clips from the browser extension and their promotion into flashcards, viewpoints and annotations.
// Each operation takes the Database it opens first.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "viewpoint_store/database.hpp"
#include "viewpoint_store/records.hpp"

namespace vessa::viewpoint_store::domain {

// A clip as the extension sends it.
struct NewExtensionClip {
  std::string extension_id;
  std::optional<std::string> url;
  std::optional<std::string> page_title;
  std::optional<std::string> selected_text;
  std::optional<std::string> note;
  std::optional<std::string> html_base64;
  std::optional<std::string> source;
};

// Stores one clip as received ("PENDING_PUSH"), then rebuilds the search index.
core::Result<DesktopExtensionClipRecord> create_extension_clip(const Database& db, const NewExtensionClip& clip);

// Clips of every extension still waiting ("PENDING_PUSH"). Every ping and status asks, so the count
// is read from the sync-status index alone, never from rows that may hold megabytes of clip text.
inline constexpr std::string_view kPendingClipCountSql =
    "SELECT COUNT(*) FROM extension_clips WHERE sync_status = 'PENDING_PUSH'";
core::Result<std::int64_t> count_pending_extension_clips(const Database& db);

// Newest first; no limit means 8, 0 counts as 1, at most 50.
core::Result<std::vector<DesktopExtensionClipRecord>> list_extension_clips(const Database& db,
                                                                           std::optional<std::uint64_t> limit);

// Each promotion reads the clip, writes the new row and marks the clip "SYNCED" in one transaction.
core::Result<DesktopLocalFlashcardRecord> promote_extension_clip_to_flashcard(const Database& db,
                                                                              const std::string& clip_id);
core::Result<DesktopViewpointRecord> promote_extension_clip_to_viewpoint(const Database& db, const std::string& clip_id,
                                                                         bool is_private);
core::Result<DesktopLocalAnnotationRecord> promote_extension_clip_to_annotation(const Database& db,
                                                                                const std::string& clip_id,
                                                                                const std::string& target_type,
                                                                                const std::string& target_id,
                                                                                const std::string& block_id);

}  // namespace vessa::viewpoint_store::domain
