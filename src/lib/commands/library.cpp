// The library's commands: arguments decoded in table order, then the library operation.
#include <utility>

#include "lib/commands/command_helpers.hpp"
#include "lib/dispatch.hpp"
#include "desktop_shell/base/database.hpp"
#include "viewpoint_store/domain/annotations.hpp"
#include "viewpoint_store/domain/articles.hpp"
#include "viewpoint_store/domain/clips.hpp"
#include "viewpoint_store/domain/flashcards.hpp"
#include "viewpoint_store/domain/publications.hpp"
#include "viewpoint_store/domain/reading.hpp"
#include "viewpoint_store/domain/viewpoints.hpp"
#include "viewpoint_store/records.hpp"

namespace vessa::lib {
namespace {
using namespace commands;
namespace store = viewpoint_store;
namespace domain = viewpoint_store::domain;


}  // namespace

void add_library_commands(CommandTable& table) {
  // Articles.
  table.replace(sync("update_local_article_ingest_result", [](const Args& a) -> Result<OrderedJson> {
    VESSA_ARG(article_id, a.text("articleId"));
    VESSA_ARG(latest_ingest_id, a.opt_text("latestIngestId"));
    VESSA_ARG(remote_entity_type, a.opt_text("remoteEntityType"));
    VESSA_ARG(remote_entity_id, a.opt_text("remoteEntityId"));
    VESSA_ARG(remote_status, a.opt_text("remoteStatus"));
    VESSA_ARG(remote_message, a.opt_text("remoteMessage"));
    VESSA_ARG(db_path, a.opt_text("dbPath"));
    return record_json(domain::update_local_article_ingest_result(article_id, latest_ingest_id, remote_entity_type,
                                                                  remote_entity_id, remote_status, remote_message,
                                                                  db_path));
  }));
  table.replace(sync("read_local_article_markdown", [](const Args& a) -> Result<OrderedJson> {
    VESSA_ARG(key, a.text("markdownKey"));
    VESSA_ARG(db_path, a.opt_text("dbPath"));
    auto markdown = domain::read_local_article_markdown(key, db_path);
    if (!markdown) return core::fail(markdown.error());
    return OrderedJson(std::move(*markdown));
  }));
  table.replace(sync("replace_local_articles", [](const Args& a) -> Result<OrderedJson> {
    VESSA_ARG(records, a.records("records", store::article_shape()));
    VESSA_ARG(db_path, a.opt_text("dbPath"));
    return null_json(domain::replace_local_articles(records, db_path));
  }));
  table.replace(sync("replace_local_papers", [](const Args& a) -> Result<OrderedJson> {
    VESSA_ARG(records, a.records("records", store::paper_shape()));
    VESSA_ARG(db_path, a.opt_text("dbPath"));
    return null_json(domain::replace_local_papers(records, db_path));
  }));
  table.replace(sync("replace_local_books", [](const Args& a) -> Result<OrderedJson> {
    VESSA_ARG(records, a.records("records", store::book_shape()));
    VESSA_ARG(db_path, a.opt_text("dbPath"));
    return null_json(domain::replace_local_books(records, db_path));
  }));
  table.replace(sync("list_local_articles", [](const Args& a) -> Result<OrderedJson> {
    VESSA_ARG(db_path, a.opt_text("dbPath"));
    VESSA_ARG(limit, a.opt_u64("limit"));
    auto path = store::resolve_database_path(db_path);
    if (!path) return core::fail(path.error());
    return list_json(domain::list_local_articles_at(*path, limit.value_or(8)));
  }));
  table.replace(sync("list_local_papers", [](const Args& a) -> Result<OrderedJson> {
    VESSA_ARG(db_path, a.opt_text("dbPath"));
    VESSA_ARG(limit, a.opt_u64("limit"));
    auto path = store::resolve_database_path(db_path);
    if (!path) return core::fail(path.error());
    return list_json(domain::list_local_papers_at(*path, limit.value_or(8)));
  }));
  table.replace(sync("list_local_books", [](const Args& a) -> Result<OrderedJson> {
    VESSA_ARG(db_path, a.opt_text("dbPath"));
    VESSA_ARG(limit, a.opt_u64("limit"));
    auto path = store::resolve_database_path(db_path);
    if (!path) return core::fail(path.error());
    return list_json(domain::list_local_books_at(*path, limit.value_or(8)));
  }));

  // Annotations.
  table.replace(sync("replace_annotations", [](const Args& a) -> Result<OrderedJson> {
    VESSA_ARG(records, a.records("records", store::annotation_shape()));
    VESSA_ARG(db_path, a.opt_text("dbPath"));
    return null_json(domain::replace_annotations(records, db_path));
  }));
  table.replace(sync("list_annotations", [](const Args& a) -> Result<OrderedJson> {
    VESSA_ARG(db_path, a.opt_text("dbPath"));
    auto path = store::resolve_database_path(db_path);
    if (!path) return core::fail(path.error());
    return list_json(domain::list_annotations_at(*path));
  }));
  table.replace(sync("create_annotation", [](const Args& a) -> Result<OrderedJson> {
    VESSA_ARG(target_type, a.text("targetType"));
    VESSA_ARG(target_id, a.text("targetId"));
    VESSA_ARG(block_id, a.text("blockId"));
    VESSA_ARG(selected_text, a.text("selectedText"));
    VESSA_ARG(note, a.text("note"));
    VESSA_ARG(source_type, a.opt_text("sourceType"));
    VESSA_ARG(source_id, a.opt_text("sourceId"));
    VESSA_ARG(citations, a.opt_records("citations", store::rag_hit_shape()));
    VESSA_ARG(annotation_type, a.opt_text("annotationType"));
    VESSA_ARG(is_paid, a.opt_flag("isPaid"));
    VESSA_ARG(price, a.opt_i64("price"));
    VESSA_ARG(highlight_color, a.opt_text("highlightColor"));
    VESSA_ARG(db_path, a.opt_text("dbPath"));
    return record_json(domain::create_annotation(target_type, target_id, block_id, selected_text, note, source_type,
                                                 source_id, citations, annotation_type, is_paid, price,
                                                 highlight_color, db_path));
  }));

  // Viewpoints.
  table.replace(sync("replace_viewpoints", [](const Args& a) -> Result<OrderedJson> {
    VESSA_ARG(records, a.records("records", store::viewpoint_shape()));
    VESSA_ARG(db_path, a.opt_text("dbPath"));
    return null_json(domain::replace_viewpoints(records, db_path));
  }));
  table.replace(sync("list_viewpoints", [](const Args& a) -> Result<OrderedJson> {
    VESSA_ARG(db_path, a.opt_text("dbPath"));
    auto path = store::resolve_database_path(db_path);
    if (!path) return core::fail(path.error());
    return list_json(domain::list_viewpoints_at(*path));
  }));
  table.replace(sync("create_viewpoint", [](const Args& a) -> Result<OrderedJson> {
    VESSA_ARG(content, a.text("content"));
    VESSA_ARG(is_private, a.flag("isPrivate"));
    VESSA_ARG(source_type, a.opt_text("sourceType"));
    VESSA_ARG(source_id, a.opt_text("sourceId"));
    VESSA_ARG(citations, a.opt_records("citations", store::rag_hit_shape()));
    VESSA_ARG(db_path, a.opt_text("dbPath"));
    return record_json(domain::create_viewpoint(content, is_private, source_type, source_id, citations, db_path));
  }));

  // Reading.
  table.replace(sync("get_reading_stats", [](const Args& a) -> Result<OrderedJson> {
    VESSA_ARG(days, a.opt_i64("days"));
    VESSA_ARG(db_path, a.opt_text("dbPath"));
    VESSA_ARG(user_id, a.opt_text("userId"));
    auto stats = domain::get_reading_stats(days, db_path, user_id);
    if (!stats) return core::fail(stats.error());
    return domain::to_json(*stats);
  }));
  table.replace(sync("end_reading_session", [](const Args& a) -> Result<OrderedJson> {
    VESSA_ARG(session_id, a.text("sessionId"));
    VESSA_ARG(db_path, a.opt_text("dbPath"));
    return null_json(domain::end_reading_session(session_id, db_path));
  }));
  table.replace(sync("update_reading_session", [](const Args& a) -> Result<OrderedJson> {
    VESSA_ARG(session_id, a.text("sessionId"));
    VESSA_ARG(duration, a.opt_i64("durationSeconds"));
    VESSA_ARG(page_turns, a.opt_i64("pageTurns"));
    VESSA_ARG(annotation_count, a.opt_i64("annotationCount"));
    VESSA_ARG(dwell, a.opt_text("dwellHotspotsJson"));
    VESSA_ARG(scroll_depth, a.opt_f64("scrollDepth"));
    VESSA_ARG(db_path, a.opt_text("dbPath"));
    return null_json(
        domain::update_reading_session(session_id, duration, page_turns, annotation_count, dwell, scroll_depth, db_path));
  }));
  table.replace(sync("start_reading_session", [](const Args& a) -> Result<OrderedJson> {
    VESSA_ARG(target_type, a.text("targetType"));
    VESSA_ARG(target_id, a.text("targetId"));
    VESSA_ARG(db_path, a.opt_text("dbPath"));
    VESSA_ARG(user_id, a.opt_text("userId"));
    auto id = domain::start_reading_session(target_type, target_id, db_path, user_id);
    if (!id) return core::fail(id.error());
    return OrderedJson(std::move(*id));
  }));
  table.replace(sync("log_reading_activity", [](const Args& a) -> Result<OrderedJson> {
    VESSA_ARG(action, a.text("action"));
    VESSA_ARG(target_type, a.text("targetType"));
    VESSA_ARG(target_id, a.text("targetId"));
    VESSA_ARG(duration, a.opt_i64("durationSeconds"));
    VESSA_ARG(metadata, a.opt_text("metadataJson"));
    VESSA_ARG(db_path, a.opt_text("dbPath"));
    VESSA_ARG(user_id, a.opt_text("userId"));
    return null_json(domain::log_reading_activity(action, target_type, target_id, duration, metadata, db_path, user_id));
  }));

  // Clips.
  table.replace(sync("promote_extension_clip_to_flashcard", [](const Args& a) -> Result<OrderedJson> {
    VESSA_ARG(clip_id, a.text("clipId"));
    VESSA_ARG(db_path, a.opt_text("dbPath"));
    return record_json(domain::promote_extension_clip_to_flashcard(clip_id, db_path));
  }));
  table.replace(sync("promote_extension_clip_to_annotation", [](const Args& a) -> Result<OrderedJson> {
    VESSA_ARG(clip_id, a.text("clipId"));
    VESSA_ARG(target_type, a.text("targetType"));
    VESSA_ARG(target_id, a.text("targetId"));
    VESSA_ARG(block_id, a.text("blockId"));
    VESSA_ARG(db_path, a.opt_text("dbPath"));
    return record_json(domain::promote_extension_clip_to_annotation(clip_id, target_type, target_id, block_id, db_path));
  }));
  table.replace(sync("promote_extension_clip_to_viewpoint", [](const Args& a) -> Result<OrderedJson> {
    VESSA_ARG(clip_id, a.text("clipId"));
    VESSA_ARG(is_private, a.flag("isPrivate"));
    VESSA_ARG(db_path, a.opt_text("dbPath"));
    return record_json(domain::promote_extension_clip_to_viewpoint(clip_id, is_private, db_path));
  }));
  table.replace(sync("list_extension_clips", [](const Args& a) -> Result<OrderedJson> {
    VESSA_ARG(db_path, a.opt_text("dbPath"));
    VESSA_ARG(limit, a.opt_u64("limit"));
    return list_json(domain::list_extension_clips(db_path, limit));
  }));

  // Flashcards.
  table.replace(sync("review_flashcard", [](const Args& a) -> Result<OrderedJson> {
    VESSA_ARG(flashcard_id, a.text("flashcardId"));
    VESSA_ARG(remembered, a.flag("remembered"));
    VESSA_ARG(db_path, a.opt_text("dbPath"));
    return record_json(domain::review_flashcard(flashcard_id, remembered, db_path));
  }));
  table.replace(sync("list_flashcards", [](const Args& a) -> Result<OrderedJson> {
    VESSA_ARG(db_path, a.opt_text("dbPath"));
    VESSA_ARG(limit, a.opt_u64("limit"));
    auto path = store::resolve_database_path(db_path);
    if (!path) return core::fail(path.error());
    return list_json(domain::list_flashcards_at(*path, limit.value_or(18)));
  }));
  table.replace(sync("create_flashcard", [](const Args& a) -> Result<OrderedJson> {
    VESSA_ARG(front, a.text("front"));
    VESSA_ARG(back, a.text("back"));
    VESSA_ARG(source, a.text("source"));
    VESSA_ARG(source_type, a.opt_text("sourceType"));
    VESSA_ARG(source_id, a.opt_text("sourceId"));
    VESSA_ARG(level, a.opt_i64("level"));
    VESSA_ARG(days, a.opt_i64("daysUntilReview"));
    VESSA_ARG(db_path, a.opt_text("dbPath"));
    return record_json(domain::create_flashcard(front, back, source, source_type, source_id, level, days, db_path));
  }));
}

#undef VESSA_ARG

}  // namespace vessa::lib
