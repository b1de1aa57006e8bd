/*
 * Stores clips sent by the browser extension, lists and counts them, and turns a clip into a
 * flashcard, a viewpoint or an annotation. The three promotions share the promote template: a
 * builder makes the new record from the clip, a writer stores it, and the clip is marked SYNCED
 * with the new record's update time. The builders touch no database, so a clip with too little
 * content is refused before a write. After promote returns, the public function refreshes the
 * search entries of the searchable rows that changed, inside the same write_together call.
 */
#include "viewpoint_store/domain/library/clips.hpp"

#include "core/text.hpp"
#include "core/time.hpp"
#include "core/ulid.hpp"
#include "viewpoint_store/database.hpp"
#include "viewpoint_store/domain/library/annotations.hpp"
#include "viewpoint_store/domain/library/flashcards.hpp"
#include "viewpoint_store/domain/library/library_common.hpp"
#include "viewpoint_store/lookups.hpp"
#include "viewpoint_store/rag/index.hpp"

namespace vessa::viewpoint_store::domain {
namespace sql = core::sqlite;
namespace fs = std::filesystem;

namespace {

// Stored as source_type on the records made from a clip, next to the clip's id in source_id, so
// that a promoted row can be traced back to its clip.
constexpr std::string_view kClipSource = "EXTENSION_CLIP";

// The trimmed text when something is left of it.
std::optional<std::string> present(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  // Text made of whitespace alone counts as absent. The trimmed view points into value, so the
  // return below copies it into a string of its own.
  std::string_view trimmed = core::text::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

core::Result<DesktopExtensionClipRecord> read_clip(const sql::Connection& connection, const std::string& clip_id) {
  return clip_lookup(connection, clip_id);
}

// The caller passes the update time of the record just made, so the clip and its promoted row
// carry the same stamp. An UPDATE that matches no row is no error; promote has already read the
// clip by then.
core::Status mark_synced(const sql::Connection& connection, const std::string& clip_id, const std::string& updated_at) {
  auto marked = connection.execute("UPDATE extension_clips SET sync_status = 'SYNCED', updated_at = ?2 WHERE id = ?1",
                                   {clip_id, updated_at});
  if (!marked) return core::fail(marked.error());
  return {};
}

// The shared frame: read the clip, build and write the new row, mark the clip, commit. `build` may
// refuse the clip before anything is written; on any failure the transaction rolls back.
template <class Record, class Build, class Write>
core::Result<Record> promote(const sql::Connection& connection, const std::string& clip_id, Build build,
                             Write write) {
  // Begun before the clip is read, so the content the new row is built from and the mark on the
  // clip belong to one transaction.
  auto transaction = sql::Transaction::begin(connection);
  if (!transaction) return core::fail(transaction.error());
  // The clip's sync_status is not examined in this frame, so a clip already marked SYNCED is built
  // and written again like a fresh one, with a new id from the builder.
  auto clip = read_clip(connection, clip_id);
  if (!clip) return core::fail(clip.error());
  // The builder returns a Result because it may find too little content; its error text becomes
  // the promotion's error.
  core::Result<Record> record = build(*clip);
  if (!record) return core::fail(record.error());
  auto written = write(connection, *record);
  if (!written) return core::fail(written.error());
  auto marked = mark_synced(connection, clip->id, record->updated_at);
  if (!marked) return core::fail(marked.error());
  // The record is handed out only after the commit has succeeded, so a caller never holds a record
  // whose row was rolled back here.
  auto committed = transaction->commit();
  if (!committed) return core::fail(committed.error());
  return record;
}

// Builds a card whose front asks about the page and whose back holds the clip's text. A page title
// or URL alone is not enough, since the back would be empty.
core::Result<DesktopLocalFlashcardRecord> flashcard_from_clip(const DesktopExtensionClipRecord& clip) {
  // Falls from page title to URL to a fixed label, so the quotation marks on the front are not
  // left empty.
  const std::string title = present(clip.page_title).value_or(present(clip.url).value_or("网页剪藏"));
  // The batch source changes only the wording of the question and of the source label; the back is
  // built the same way for both kinds.
  const bool batch = clip.source && *clip.source == "selection-highlight-batch";
  const auto selected = present(clip.selected_text);
  const auto note = present(clip.note);
  std::string back;
  // Must come before the back is built: the else branch below dereferences note whenever selected
  // is absent, which relies on one of them being present.
  if (!selected && !note) return core::fail("clip does not contain enough content to create a flashcard");
  if (selected && note) {
    // Both texts are already trimmed, so a note that merely repeats the selection is dropped. "A"
    // with the note "A" gives "A"; "A" with the note "B" gives the two parted by a blank line.
    back = *selected == *note ? *selected : *selected + "\n\n" + *note;
  } else {
    back = selected ? *selected : *note;
  }
  DesktopLocalFlashcardRecord card;
  card.id = core::new_ulid();
  card.front = batch ? "《" + title + "》这组高亮在强调什么？" : "《" + title + "》的关键信息是什么？";
  card.back = back;
  card.source = std::string(batch ? "Highlight Batch" : "Extension Clip") + " · " + title;
  card.source_type = std::string(kClipSource);
  card.source_id = clip.id;
  // The same starting state that create_flashcard gives by default. With zero days until review
  // the card is due at once, and rep 0 makes the first remembered review set an interval of one
  // day.
  card.level = 1;
  card.days_until_review = 0;
  card.review_count = 0;
  card.last_reviewed_at = std::nullopt;
  card.ease = 2.5;
  card.rep = 0;
  card.interval = 0;
  card.created_at = core::current_timestamp();
  card.updated_at = core::current_timestamp();
  return card;
}

// Builds the viewpoint's text from up to three paragraphs in a fixed order: the selection, the
// labelled note and the labelled origin. is_private is the caller's choice, not something read
// from the clip.
core::Result<DesktopViewpointRecord> viewpoint_from_clip(const DesktopExtensionClipRecord& clip, bool is_private) {
  std::vector<std::string> parts;
  if (auto selected = present(clip.selected_text)) parts.push_back(*selected);
  if (auto note = present(clip.note)) parts.push_back("注记：" + *note);
  const auto title = present(clip.page_title);
  const auto url = present(clip.url);
  // Title and URL share one paragraph: with both it reads title, dot, URL; with one of them, just
  // that one.
  if (title || url) {
    std::string origin = title && url ? *title + " · " + *url : (title ? *title : *url);
    parts.push_back("来源：" + origin);
  }
  // Reached only when selection, note, title and URL are all absent or blank. A page title alone
  // is enough here, unlike for a flashcard.
  if (parts.empty()) return core::fail("clip does not contain enough content to create a viewpoint");
  std::string content;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // The separator goes before each paragraph but the first, so the text neither starts nor ends
    // with blank lines.
    if (i > 0) content += "\n\n";
    content += parts[i];
  }
  DesktopViewpointRecord viewpoint;
  viewpoint.id = core::new_ulid();
  viewpoint.content = std::move(content);
  viewpoint.source_type = std::string(kClipSource);
  viewpoint.source_id = clip.id;
  viewpoint.is_private = is_private;
  viewpoint.created_at = core::current_timestamp();
  viewpoint.updated_at = viewpoint.created_at;
  viewpoint.sync_status = "PENDING_PUSH";
  // A random value with a prefix, not computed from the content.
  viewpoint.version_hash = "vp-" + core::new_ulid();
  return viewpoint;
}

// The target and block ids are passed through unchanged; the clip supplies just the text and the
// source.
core::Result<DesktopLocalAnnotationRecord> annotation_from_clip(const DesktopExtensionClipRecord& clip,
                                                                const std::string& target_type,
                                                                const std::string& target_id,
                                                                const std::string& block_id) {
  // Kept apart from content because the annotation's type below depends on whether the clip had a
  // note of its own, not on which fallback filled the text.
  const auto note = present(clip.note);
  std::optional<std::string> content = note;
  // First non-blank text wins: note, selection, page title, URL. A clip with the selection "abc"
  // and no note is stored with "abc" as its note text.
  if (!content) content = present(clip.selected_text);
  if (!content) content = present(clip.page_title);
  if (!content) content = present(clip.url);
  if (!content) return core::fail("clip does not contain enough content to create an annotation");
  DesktopLocalAnnotationRecord annotation;
  annotation.id = core::new_ulid();
  annotation.target_type = target_type;
  annotation.target_id = target_id;
  annotation.block_id = block_id;
  // The selection is stored as received, without trimming, and as an empty string when absent; the
  // text in note has been trimmed.
  annotation.selected_text = clip.selected_text.value_or("");
  annotation.note = *content;
  annotation.source_type = std::string(kClipSource);
  annotation.source_id = clip.id;
  // Decided by the clip's own note: with one the type is "viewpoint", while a text taken from a
  // fallback gives "highlight".
  annotation.type = note ? "viewpoint" : "highlight";
  annotation.is_paid = false;
  annotation.price = 0;
  annotation.is_unlocked = true;
  annotation.author = "我";
  annotation.created_at = core::current_timestamp();
  annotation.updated_at = annotation.created_at;
  annotation.sync_status = "PENDING_PUSH";
  annotation.version_hash = "ann-" + core::new_ulid();
  annotation.highlight_color = std::nullopt;
  return annotation;
}

}  // namespace

core::Result<DesktopExtensionClipRecord> create_extension_clip(const Database& db, const NewExtensionClip& received) {
  auto connection = db.connect();
  if (!connection) return core::fail(connection.error());
  // The received fields are copied without trimming or content checks. Blank texts are sorted out
  // later, when a promotion passes them through present.
  DesktopExtensionClipRecord clip;
  clip.id = core::new_ulid();
  clip.extension_id = received.extension_id;
  clip.url = received.url;
  clip.page_title = received.page_title;
  clip.selected_text = received.selected_text;
  clip.note = received.note;
  clip.html_base64 = received.html_base64;
  clip.source = received.source;
  clip.created_at = core::current_timestamp();
  clip.updated_at = clip.created_at;
  clip.sync_status = "PENDING_PUSH";
  clip.version_hash = "clip-" + core::new_ulid();
  // Bound before write_together is entered, so a record that cannot be bound fails without
  // starting the write.
  auto values = extension_clip_table().bound_values(clip);
  if (!values) return core::fail(values.error());
  return write_together(*connection, [&]() -> core::Result<DesktopExtensionClipRecord> {
    auto inserted = connection->execute("INSERT INTO extension_clips " + extension_clip_table().insert_clause, *values);
    if (!inserted) return core::fail(inserted.error());
    // The index update is given the kind and id but no content, so the row has to be written
    // first. An error here fails the whole call.
    if (auto indexed = rag::update_record_index(*connection, rag::IndexedKind::Clip, clip.id); !indexed)
      return core::fail(indexed.error());
    return clip;
  });
}

core::Result<std::int64_t> count_pending_extension_clips(const Database& db) {
  auto connection = db.connect();
  if (!connection) return core::fail(connection.error());
  // COUNT(*) without grouping yields exactly one row, even for an empty table, so zero pending
  // clips is a normal result and not a missing row.
  return connection->query_row(kPendingClipCountSql, {},
                               [](const sql::Statement& row) { return row.get_i64(0); });
}

core::Result<std::vector<DesktopExtensionClipRecord>> list_extension_clips(const Database& db,
                                                                           std::optional<std::uint64_t> limit) {
  auto connection = db.connect();
  if (!connection) return core::fail(connection.error());
  // rowid orders clips that share a created_at, the earlier row first, which keeps the cut at the
  // limit stable.
  std::string query =
      "SELECT " + std::string(extension_clip_table().select_list) + " FROM extension_clips ORDER BY " + core::timestamp_order_sql("created_at") + " DESC, rowid ASC LIMIT ?1";
  return connection->query_all(query, {clamp_limit(limit.value_or(8), 50)}, row_to_extension_clip);
}

core::Result<DesktopLocalFlashcardRecord> promote_extension_clip_to_flashcard(const Database& db,
                                                                              const std::string& clip_id) {
  auto connection = db.connect();
  if (!connection) return core::fail(connection.error());
  // Flashcards are not searchable; only the clip's own entry changes (now synced, a new update time).
  return write_together(*connection, [&]() -> core::Result<DesktopLocalFlashcardRecord> {
    auto card = promote<DesktopLocalFlashcardRecord>(*connection, clip_id, flashcard_from_clip, upsert_flashcard_record);
    if (!card) return card;
    // Runs after promote has changed the clip row, so the entry is refreshed from the new state.
    // If the promotion failed, the return above skips it.
    if (auto indexed = rag::update_record_index(*connection, rag::IndexedKind::Clip, clip_id); !indexed)
      return core::fail(indexed.error());
    return card;
  });
}

core::Result<DesktopViewpointRecord> promote_extension_clip_to_viewpoint(const Database& db, const std::string& clip_id,
                                                                         bool is_private) {
  auto connection = db.connect();
  if (!connection) return core::fail(connection.error());
  return write_together(*connection, [&]() -> core::Result<DesktopViewpointRecord> {
    // promote hands its builder nothing but the clip, so the lambda carries is_private in by
    // capture.
    auto viewpoint = promote<DesktopViewpointRecord>(
        *connection, clip_id, [&](const DesktopExtensionClipRecord& clip) { return viewpoint_from_clip(clip, is_private); },
        [](const sql::Connection& c, const DesktopViewpointRecord& v) -> core::Status {
          // citations_json stays NULL; it reads back as the empty list.
          auto inserted = c.execute(
              "INSERT INTO viewpoints (id, content, source_type, source_id, is_private, created_at, updated_at, "
              "sync_status, version_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
              {v.id, v.content, sql::param(v.source_type), sql::param(v.source_id), sql::param(v.is_private),
               v.created_at, v.updated_at, v.sync_status, v.version_hash});
          if (!inserted) return core::fail(inserted.error());
          return {};
        });
    if (!viewpoint) return viewpoint;
    // Two rows changed, so two entries are refreshed: first the new viewpoint under its own id,
    // then the clip. A failure in either one turns the call into an error.
    if (auto indexed = rag::update_record_index(*connection, rag::IndexedKind::Viewpoint, viewpoint->id); !indexed)
      return core::fail(indexed.error());
    // The clip is now marked synced, with a new update time.
    if (auto indexed = rag::update_record_index(*connection, rag::IndexedKind::Clip, clip_id); !indexed)
      return core::fail(indexed.error());
    return viewpoint;
  });
}

core::Result<DesktopLocalAnnotationRecord> promote_extension_clip_to_annotation(const Database& db,
                                                                                const std::string& clip_id,
                                                                                const std::string& target_type,
                                                                                const std::string& target_id,
                                                                                const std::string& block_id) {
  auto connection = db.connect();
  if (!connection) return core::fail(connection.error());
  return write_together(*connection, [&]() -> core::Result<DesktopLocalAnnotationRecord> {
    // The target and block ids reach the builder by capture, as promote passes it the clip alone.
    auto annotation = promote<DesktopLocalAnnotationRecord>(
        *connection, clip_id,
        [&](const DesktopExtensionClipRecord& clip) { return annotation_from_clip(clip, target_type, target_id, block_id); },
        upsert_annotation_record);
    if (!annotation) return annotation;
    // Unlike a flashcard, an annotation has a search entry of its own, so it is indexed along with
    // the clip.
    if (auto indexed = rag::update_record_index(*connection, rag::IndexedKind::Annotation, annotation->id); !indexed)
      return core::fail(indexed.error());
    if (auto indexed = rag::update_record_index(*connection, rag::IndexedKind::Clip, clip_id); !indexed)
      return core::fail(indexed.error());
    return annotation;
  });
}

}  // namespace vessa::viewpoint_store::domain
