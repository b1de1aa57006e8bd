/*
 * Turns a passage of a workspace file into an annotation, a viewpoint or a flashcard and records
 * each one as a review item. The three creators share one path: open a connection, check that the
 * file belongs to the given workspace, create the entity through its library module, then upsert a
 * review item that carries the new entity's id. Annotations and viewpoints also get a citation
 * pointing back into the file. The listing at the end reads those review items back for one
 * workspace.
 */
#include "viewpoint_store/domain/intelligence/intelligence_review.hpp"

#include "core/text.hpp"
#include "core/time.hpp"
#include "core/ulid.hpp"
#include "viewpoint_store/database.hpp"
#include "viewpoint_store/domain/library/annotations.hpp"
#include "viewpoint_store/domain/library/flashcards.hpp"
#include "viewpoint_store/domain/library/viewpoints.hpp"

namespace vessa::viewpoint_store::domain {
namespace sql = core::sqlite;

namespace {

// Joins file and block into one source id: file "f1" with block "w3" gives "f1:w3", and without a
// block just "f1". The test is for presence, not content, so an empty but present block still adds
// the colon.
std::string source_id_of(const std::string& file_id, const std::optional<std::string>& block_id) {
  return block_id ? file_id + ":" + *block_id : file_id;
}

// The file of the given workspace, read on the caller's connection.
core::Result<DesktopWorkspaceFileRecord> member_file(const sql::Connection& connection,
                                                     const std::string& workspace_id, const std::string& file_id) {
  auto file = workspace_file_by_id(connection, file_id);
  // A failed lookup is passed on unchanged, so an unknown file id reports the lookup's own error
  // and not the workspace mismatch below.
  if (!file) return file;
  if (file->workspace_id != workspace_id) return core::fail("file does not belong to workspace");
  return file;
}

}  // namespace

DesktopLocalRagHitRecord workspace_citation(const DesktopWorkspaceFileRecord& file,
                                            const std::optional<std::string>& block_id, const std::string& excerpt) {
  DesktopLocalRagHitRecord hit;
  // The last part keeps a hit on the whole file apart from hits on its blocks:
  // "workspace-file:f1:file" against "workspace-file:f1:w3".
  hit.id = "workspace-file:" + file.id + ":" + block_id.value_or("file");
  hit.kind = "WORKSPACE_FILE";
  hit.title = file_title(file);
  hit.snippet = core::text::take_chars(excerpt, 240);
  // The block goes after a "#", so "notes/a.md" with block "w3" is cited as "notes/a.md#w3".
  hit.citation = block_id ? file.relative_path + "#" + *block_id : file.relative_path;
  hit.updated_at = file.updated_at;
  hit.source_type = "WORKSPACE_FILE";
  hit.source_id = file.id;
  hit.target_id = file.id;
  hit.block_id = block_id;
  hit.workspace_id = file.workspace_id;
  hit.relative_path = file.relative_path;
  hit.file_kind = file.file_kind;
  // A constant, since the passage was picked directly and no search ranked it.
  hit.score = 1.0;
  return hit;
}

core::Status upsert_review_item(const sql::Connection& connection, const WorkspaceReviewEntry& entry) {
  // The conflict key is workspace, entity and item kind, so recording the same entity again
  // refreshes its block, title, excerpt and updated_at. The existing row keeps its id, file,
  // source type and created_at, and the fresh id made for this call is dropped. ?9 is used twice,
  // so a new row starts with equal stamps.
  auto done = connection.execute(
      "INSERT INTO workspace_review_items (id, workspace_id, workspace_file_id, block_id, item_kind, entity_id, title, "
      "excerpt, source_type, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'WORKSPACE_FILE', ?9, ?9) "
      "ON CONFLICT(workspace_id, entity_id, item_kind) DO UPDATE SET block_id = excluded.block_id, "
      "title = excluded.title, excerpt = excluded.excerpt, updated_at = excluded.updated_at",
      {"wreview_" + core::new_ulid(), entry.workspace_id, entry.file_id, sql::param(entry.block_id), entry.item_kind,
       entry.entity_id, entry.title, sql::param(entry.excerpt), core::current_timestamp()});
  if (!done) return core::fail(done.error());
  return {};
}

core::Result<DesktopLocalAnnotationRecord> desktop_create_workspace_annotation(const Database& db,
                                                                              const NewWorkspaceAnnotation& made) {
  // The names bind by position to the struct's fields. All five are strings, so reordering the
  // fields would still compile and silently swap values.
  const auto& [workspace_id, file_id, block_id, selected_text, note] = made;
  auto connection = db.connect();
  if (!connection) return core::fail(connection.error());
  auto file = member_file(*connection, workspace_id, file_id);
  if (!file) return core::fail(file.error());
  // An annotation's block is a plain string, so this optional is always set: its source id always
  // has the ":" part and its citation the "#" part.
  const std::optional<std::string> block(block_id);
  std::vector<DesktopLocalRagHitRecord> citations{workspace_citation(*file, block, selected_text)};
  auto annotation = create_annotation(
      db, {"WORKSPACE_FILE", file_id, block_id, selected_text, note, std::string("WORKSPACE_FILE"),
           source_id_of(file_id, block), citations, std::string("highlight"), false, 0, std::nullopt});
  if (!annotation) return annotation;
  // Has to follow the creation, because the review item is keyed by the new annotation's id.
  auto recorded = upsert_review_item(
      *connection, {workspace_id, file_id, block, "annotation", annotation->id, file_title(*file), selected_text});
  if (!recorded) return core::fail(recorded.error());
  return annotation;
}

core::Result<DesktopViewpointRecord> desktop_create_workspace_viewpoint(const Database& db,
                                                                        const std::string& workspace_id,
                                                                        const std::string& file_id,
                                                                        const std::optional<std::string>& block_id,
                                                                        const std::string& content) {
  auto connection = db.connect();
  if (!connection) return core::fail(connection.error());
  auto file = member_file(*connection, workspace_id, file_id);
  if (!file) return core::fail(file.error());
  // The content doubles as the citation's excerpt: the snippet is cut to its limit, while the
  // review item below stores the content whole.
  std::vector<DesktopLocalRagHitRecord> citations{workspace_citation(*file, block_id, content)};
  auto viewpoint =
      create_viewpoint(db, content, true, std::string("WORKSPACE_FILE"), source_id_of(file_id, block_id), citations);
  if (!viewpoint) return viewpoint;
  auto recorded = upsert_review_item(
      *connection, {workspace_id, file_id, block_id, "viewpoint", viewpoint->id, file_title(*file), content});
  if (!recorded) return core::fail(recorded.error());
  return viewpoint;
}

core::Result<DesktopLocalFlashcardRecord> desktop_create_workspace_flashcard(const Database& db,
                                                                            const NewWorkspaceFlashcard& made) {
  const auto& [workspace_id, file_id, block_id, front, back] = made;
  // The connection and the Database handed to create_flashcard are both built from this one path
  // text, so the file check, the card and the review item all refer to the same database.
  auto path = db.path();
  if (!path) return core::fail(path.error());
  const std::string path_text = core::text::path_text(*path);
  auto connection = local_connection(path_text);
  if (!connection) return core::fail(connection.error());
  auto file = member_file(*connection, workspace_id, file_id);
  if (!file) return core::fail(file.error());
  auto card = create_flashcard(Database(path_text), {front, back, file->relative_path, std::string("WORKSPACE_FILE"),
                                                    source_id_of(file_id, block_id), 1, 0});
  if (!card) return card;
  // The review item shows the card itself, front as title and back as excerpt, where the other two
  // kinds use the file's title.
  auto recorded = upsert_review_item(*connection, {workspace_id, file_id, block_id, "flashcard", card->id, front, back});
  if (!recorded) return core::fail(recorded.error());
  return card;
}

core::Result<std::vector<DesktopWorkspaceReviewItem>> desktop_list_workspace_review_items(
    const Database& db, const std::optional<std::string>& workspace_id, const std::optional<std::uint64_t>& limit) {
  auto workspace = resolve_workspace_id(db, workspace_id);
  if (!workspace) return core::fail(workspace.error());
  auto connection = db.connect();
  if (!connection) return core::fail(connection.error());
  // The upsert renews updated_at, so an entity recorded again moves back to the top of this list.
  return connection->query_all(
      "SELECT * FROM workspace_review_items WHERE workspace_id = ?1 ORDER BY updated_at DESC LIMIT ?2",
      {*workspace, clamp_list_limit(limit, 300, 1000)}, review_from_row);
}

}  // namespace vessa::viewpoint_store::domain
