#pragma once
// Annotations, viewpoints and flashcards made from workspace files, and the review items that
// remember them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "viewpoint_store/domain/intelligence/intelligence_records.hpp"
#include "viewpoint_store/records.hpp"

namespace vessa::viewpoint_store::domain {

// A citation pointing into the file (and block, when given); the snippet is the first 240
// characters of the excerpt.
DesktopLocalRagHitRecord workspace_citation(const DesktopWorkspaceFileRecord& file,
                                            const std::optional<std::string>& block_id, const std::string& excerpt);

// A review item: what was made (its kind and id), where in the workspace, and what the list shows of it.
struct WorkspaceReviewEntry {
  std::string workspace_id;
  std::string file_id;
  std::optional<std::string> block_id;
  std::string item_kind;
  std::string entity_id;
  std::string title;
  std::optional<std::string> excerpt;
};
core::Status upsert_review_item(const core::sqlite::Connection& connection, const WorkspaceReviewEntry& entry);

// An annotation on a block of a workspace file, and a flashcard made from a file (or one block of it).
struct NewWorkspaceAnnotation {
  std::string workspace_id;
  std::string file_id;
  std::string block_id;
  std::string selected_text;
  std::string note;
};
struct NewWorkspaceFlashcard {
  std::string workspace_id;
  std::string file_id;
  std::optional<std::string> block_id;
  std::string front;
  std::string back;
};

// Each fails with "file does not belong to workspace" for a file of another workspace, before
// anything is created.
core::Result<DesktopLocalAnnotationRecord> desktop_create_workspace_annotation(const Database& db,
                                                                              const NewWorkspaceAnnotation& made);
core::Result<DesktopViewpointRecord> desktop_create_workspace_viewpoint(const Database& db,
                                                                        const std::string& workspace_id,
                                                                        const std::string& file_id,
                                                                        const std::optional<std::string>& block_id,
                                                                        const std::string& content);
core::Result<DesktopLocalFlashcardRecord> desktop_create_workspace_flashcard(const Database& db,
                                                                            const NewWorkspaceFlashcard& made);

// Limit default 300, at most 1000; most recently updated first.
core::Result<std::vector<DesktopWorkspaceReviewItem>> desktop_list_workspace_review_items(
    const Database& db, const std::optional<std::string>& workspace_id, const std::optional<std::uint64_t>& limit);

}  // namespace vessa::viewpoint_store::domain
