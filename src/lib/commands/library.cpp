// The library's commands: reading, clips, flashcards, articles, papers, books, annotations and
// viewpoints.
#include <utility>

#include "lib/commands/command_helpers.hpp"
#include "viewpoint_store/database.hpp"
#include "viewpoint_store/domain/library/annotations.hpp"
#include "viewpoint_store/domain/library/articles.hpp"
#include "viewpoint_store/domain/library/clips.hpp"
#include "viewpoint_store/domain/library/flashcards.hpp"
#include "viewpoint_store/domain/library/publications.hpp"
#include "viewpoint_store/domain/library/reading.hpp"
#include "viewpoint_store/domain/library/viewpoints.hpp"
#include "viewpoint_store/records.hpp"

namespace vessa::lib {
namespace {
using namespace commands;
namespace store = viewpoint_store;
namespace domain = viewpoint_store::domain;
using RagHits = std::optional<std::vector<store::DesktopLocalRagHitRecord>>;

template <class List>
Result<OrderedJson> list_at(const OptText& db_path, List list) {
  auto path = store::resolve_database_path(db_path);
  if (!path) return core::fail(path.error());
  return list_json(list(*path));
}
}  // namespace

void add_reading_commands(CommandTable& table) {
  table.add(command("get_reading_stats", opt_i64("days"), opt_text("dbPath"), opt_text("userId"))
                .run([](const OptI64& days, const OptText& db_path, const OptText& user_id) -> Result<OrderedJson> {
                  auto stats = domain::get_reading_stats(days, db_path, user_id);
                  if (!stats) return core::fail(stats.error());
                  return domain::to_json(*stats);
                }));
  table.add(command("end_reading_session", text("sessionId"), opt_text("dbPath"))
                .run([](const Text& session_id, const OptText& db_path) {
                  return null_json(domain::end_reading_session(session_id, db_path));
                }));
  table.add(command("update_reading_session", text("sessionId"), opt_i64("durationSeconds"), opt_i64("pageTurns"),
                    opt_i64("annotationCount"), opt_text("dwellHotspotsJson"), opt_f64("scrollDepth"),
                    opt_text("dbPath"))
                .run([](const Text& session_id, const OptI64& duration, const OptI64& page_turns,
                        const OptI64& annotation_count, const OptText& dwell, const OptF64& scroll_depth,
                        const OptText& db_path) {
                  return null_json(domain::update_reading_session(session_id, duration, page_turns, annotation_count,
                                                                  dwell, scroll_depth, db_path));
                }));
  table.add(
      command("start_reading_session", text("targetType"), text("targetId"), opt_text("dbPath"), opt_text("userId"))
          .run([](const Text& target_type, const Text& target_id, const OptText& db_path,
                  const OptText& user_id) -> Result<OrderedJson> {
            auto id = domain::start_reading_session(target_type, target_id, db_path, user_id);
            if (!id) return core::fail(id.error());
            return OrderedJson(std::move(*id));
          }));
  table.add(command("log_reading_activity", text("action"), text("targetType"), text("targetId"),
                    opt_i64("durationSeconds"), opt_text("metadataJson"), opt_text("dbPath"), opt_text("userId"))
                .run([](const Text& action, const Text& target_type, const Text& target_id, const OptI64& duration,
                        const OptText& metadata, const OptText& db_path, const OptText& user_id) {
                  return null_json(domain::log_reading_activity(action, target_type, target_id, duration, metadata,
                                                                db_path, user_id));
                }));

  // Clips promoted.
  table.add(command("promote_extension_clip_to_flashcard", text("clipId"), opt_text("dbPath"))
                .run([](const Text& clip_id, const OptText& db_path) {
                  return record_json(domain::promote_extension_clip_to_flashcard(clip_id, db_path));
                }));
  table.add(command("promote_extension_clip_to_annotation", text("clipId"), text("targetType"), text("targetId"),
                    text("blockId"), opt_text("dbPath"))
                .run([](const Text& clip_id, const Text& target_type, const Text& target_id, const Text& block_id,
                        const OptText& db_path) {
                  return record_json(
                      domain::promote_extension_clip_to_annotation(clip_id, target_type, target_id, block_id, db_path));
                }));
  table.add(command("promote_extension_clip_to_viewpoint", text("clipId"), flag("isPrivate"), opt_text("dbPath"))
                .run([](const Text& clip_id, bool is_private, const OptText& db_path) {
                  return record_json(domain::promote_extension_clip_to_viewpoint(clip_id, is_private, db_path));
                }));
}

void add_clip_and_flashcard_commands(CommandTable& table) {
  table.add(command("list_extension_clips", opt_text("dbPath"), opt_u64("limit"))
                .run([](const OptText& db_path, const OptU64& limit) {
                  return list_json(domain::list_extension_clips(db_path, limit));
                }));
  table.add(command("review_flashcard", text("flashcardId"), flag("remembered"), opt_text("dbPath"))
                .run([](const Text& flashcard_id, bool remembered, const OptText& db_path) {
                  return record_json(domain::review_flashcard(flashcard_id, remembered, db_path));
                }));
  table.add(command("list_flashcards", opt_text("dbPath"), opt_u64("limit"))
                .run([](const OptText& db_path, const OptU64& limit) {
                  return list_at(
                      db_path, [&](const auto& path) { return domain::list_flashcards_at(path, limit.value_or(18)); });
                }));
  table.add(command("create_flashcard", text("front"), text("back"), text("source"), opt_text("sourceType"),
                    opt_text("sourceId"), opt_i64("level"), opt_i64("daysUntilReview"), opt_text("dbPath"))
                .run([](const Text& front, const Text& back, const Text& source, const OptText& source_type,
                        const OptText& source_id, const OptI64& level, const OptI64& days, const OptText& db_path) {
                  return record_json(
                      domain::create_flashcard(front, back, source, source_type, source_id, level, days, db_path));
                }));
}

void add_library_record_commands(CommandTable& table) {
  // Articles, papers and books.
  table.add(command("update_local_article_ingest_result", text("articleId"), opt_text("latestIngestId"),
                    opt_text("remoteEntityType"), opt_text("remoteEntityId"), opt_text("remoteStatus"),
                    opt_text("remoteMessage"), opt_text("dbPath"))
                .run([](const Text& article_id, const OptText& latest_ingest_id, const OptText& remote_entity_type,
                        const OptText& remote_entity_id, const OptText& remote_status, const OptText& remote_message,
                        const OptText& db_path) {
                  return record_json(domain::update_local_article_ingest_result(
                      article_id, latest_ingest_id, remote_entity_type, remote_entity_id, remote_status, remote_message,
                      db_path));
                }));
  table.add(command("read_local_article_markdown", text("markdownKey"), opt_text("dbPath"))
                .run([](const Text& key, const OptText& db_path) -> Result<OrderedJson> {
                  auto markdown = domain::read_local_article_markdown(key, db_path);
                  if (!markdown) return core::fail(markdown.error());
                  return OrderedJson(std::move(*markdown));
                }));
  table.add(command("replace_local_articles", records("records", store::article_shape()), opt_text("dbPath"))
                .run([](const std::vector<store::DesktopLocalArticleRecord>& rows, const OptText& db_path) {
                  return null_json(domain::replace_local_articles(rows, db_path));
                }));
  table.add(command("replace_local_papers", records("records", store::paper_shape()), opt_text("dbPath"))
                .run([](const std::vector<store::DesktopLocalPaperRecord>& rows, const OptText& db_path) {
                  return null_json(domain::replace_local_papers(rows, db_path));
                }));
  table.add(command("replace_local_books", records("records", store::book_shape()), opt_text("dbPath"))
                .run([](const std::vector<store::DesktopLocalBookRecord>& rows, const OptText& db_path) {
                  return null_json(domain::replace_local_books(rows, db_path));
                }));
  table.add(command("list_local_articles", opt_text("dbPath"), opt_u64("limit"))
                .run([](const OptText& db_path, const OptU64& limit) {
                  return list_at(db_path, [&](const auto& path) {
                    return domain::list_local_articles_at(path, limit.value_or(8));
                  });
                }));
  table.add(command("list_local_papers", opt_text("dbPath"), opt_u64("limit"))
                .run([](const OptText& db_path, const OptU64& limit) {
                  return list_at(
                      db_path, [&](const auto& path) { return domain::list_local_papers_at(path, limit.value_or(8)); });
                }));
  table.add(command("list_local_books", opt_text("dbPath"), opt_u64("limit"))
                .run([](const OptText& db_path, const OptU64& limit) {
                  return list_at(
                      db_path, [&](const auto& path) { return domain::list_local_books_at(path, limit.value_or(8)); });
                }));

  // Annotations.
  table.add(command("replace_annotations", records("records", store::annotation_shape()), opt_text("dbPath"))
                .run([](const std::vector<store::DesktopLocalAnnotationRecord>& rows, const OptText& db_path) {
                  return null_json(domain::replace_annotations(rows, db_path));
                }));
  table.add(command("list_annotations", opt_text("dbPath")).run([](const OptText& db_path) {
    return list_at(db_path, [](const auto& path) { return domain::list_annotations_at(path); });
  }));
  table.add(command("create_annotation", text("targetType"), text("targetId"), text("blockId"), text("selectedText"),
                    text("note"), opt_text("sourceType"), opt_text("sourceId"),
                    opt_records("citations", store::rag_hit_shape()), opt_text("annotationType"), opt_flag("isPaid"),
                    opt_i64("price"), opt_text("highlightColor"), opt_text("dbPath"))
                .run([](const Text& target_type, const Text& target_id, const Text& block_id, const Text& selected_text,
                        const Text& note, const OptText& source_type, const OptText& source_id,
                        const RagHits& citations, const OptText& annotation_type, const OptFlag& is_paid,
                        const OptI64& price, const OptText& highlight_color, const OptText& db_path) {
                  return record_json(domain::create_annotation(target_type, target_id, block_id, selected_text, note,
                                                               source_type, source_id, citations, annotation_type,
                                                               is_paid, price, highlight_color, db_path));
                }));

  // Viewpoints.
  table.add(command("replace_viewpoints", records("records", store::viewpoint_shape()), opt_text("dbPath"))
                .run([](const std::vector<store::DesktopViewpointRecord>& rows, const OptText& db_path) {
                  return null_json(domain::replace_viewpoints(rows, db_path));
                }));
  table.add(command("list_viewpoints", opt_text("dbPath")).run([](const OptText& db_path) {
    return list_at(db_path, [](const auto& path) { return domain::list_viewpoints_at(path); });
  }));
  table.add(command("create_viewpoint", text("content"), flag("isPrivate"), opt_text("sourceType"),
                    opt_text("sourceId"), opt_records("citations", store::rag_hit_shape()), opt_text("dbPath"))
                .run([](const Text& content, bool is_private, const OptText& source_type, const OptText& source_id,
                        const RagHits& citations, const OptText& db_path) {
                  return record_json(
                      domain::create_viewpoint(content, is_private, source_type, source_id, citations, db_path));
                }));
}

void add_library_commands(CommandTable& table) {
  CommandTable library;
  add_reading_commands(library);
  add_clip_and_flashcard_commands(library);
  add_library_record_commands(library);
  for (const auto& command : library.commands()) table.replace(command);
}

}  // namespace vessa::lib
