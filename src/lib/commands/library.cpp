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
using store::Database;
}  // namespace

// Registers the reading statistics, sessions and activity log, then the clip promotions. Handler
// parameters follow the declared argument order, not the order of the domain call:
// get_reading_stats declares days before dbPath, yet passes the Database first. Arguments are
// decoded in that same order, so with several bad arguments the first declared one gives the
// rejection.
void add_reading_commands(CommandTable& table) {
  table.add(command("get_reading_stats", opt_i64("days"), opt_text("dbPath"), opt_text("userId"))
                .run([](const OptI64& days, const OptText& db_path, const OptText& user_id) -> Result<OrderedJson> {
                  // Days and user are handed over as optionals; this layer sets no default period
                  // or user.
                  auto stats = domain::get_reading_stats(Database(db_path), days, user_id);
                  if (!stats) return core::fail(stats.error());
                  return domain::to_json(*stats);
                }));
  table.add(command("end_reading_session", text("sessionId"), opt_text("dbPath"))
                .run([](const Text& session_id, const OptText& db_path) {
                  // Ending a session yields no record: success is answered with JSON null and a
                  // failure with its error.
                  return null_json(domain::end_reading_session(Database(db_path), session_id));
                }));
  table.add(command("update_reading_session", text("sessionId"), opt_i64("durationSeconds"), opt_i64("pageTurns"),
                    opt_i64("annotationCount"), opt_text("dwellHotspotsJson"), opt_f64("scrollDepth"),
                    opt_text("dbPath"))
                .run([](const Text& session_id, const OptI64& duration, const OptI64& page_turns,
                        const OptI64& annotation_count, const OptText& dwell, const OptF64& scroll_depth,
                        const OptText& db_path) {
                  // The fields are set by name because duration, page turns and annotation count
                  // share one type, and a positional list could mix them up unnoticed. Omitted
                  // arguments stay nullopt, which differs from zero: pageTurns 0 arrives as the
                  // value 0, while a missing pageTurns arrives as no value.
                  domain::ReadingSessionUpdate update;
                  update.duration_seconds = duration;
                  update.page_turns = page_turns;
                  update.annotation_count = annotation_count;
                  update.dwell_hotspots_json = dwell;
                  update.scroll_depth = scroll_depth;
                  // The session id travels beside the update, so the struct holds only the values
                  // that may be left out.
                  return null_json(domain::update_reading_session(Database(db_path), session_id, update));
                }));
  table.add(
      command("start_reading_session", text("targetType"), text("targetId"), opt_text("dbPath"), opt_text("userId"))
          .run([](const Text& target_type, const Text& target_id, const OptText& db_path,
                  const OptText& user_id) -> Result<OrderedJson> {
            // Target type and target id are both text; their order must match the domain function.
            // The user is optional and comes last.
            auto id = domain::start_reading_session(Database(db_path), target_type, target_id, user_id);
            if (!id) return core::fail(id.error());
            // The answer is the bare id, not an object around it. The front-end needs it as
            // sessionId for the update and end commands.
            return OrderedJson(std::move(*id));
          }));
  table.add(command("log_reading_activity", text("action"), text("targetType"), text("targetId"),
                    opt_i64("durationSeconds"), opt_text("metadataJson"), opt_text("dbPath"), opt_text("userId"))
                .run([](const Text& action, const Text& target_type, const Text& target_id, const OptI64& duration,
                        const OptText& metadata, const OptText& db_path, const OptText& user_id) {
                  // Action, target type and target id are three texts in a row, so naming each
                  // field keeps them apart. Only these three are required; duration, metadata and
                  // user may stay nullopt.
                  domain::ReadingActivity activity;
                  activity.action = action;
                  activity.target_type = target_type;
                  activity.target_id = target_id;
                  activity.duration_seconds = duration;
                  // The metadata is passed on as the text received; it is not parsed or checked at
                  // this point.
                  activity.metadata_json = metadata;
                  activity.user_id = user_id;
                  return null_json(domain::log_reading_activity(Database(db_path), activity));
                }));

  // Clips promoted.
  table.add(command("promote_extension_clip_to_flashcard", text("clipId"), opt_text("dbPath"))
                .run([](const Text& clip_id, const OptText& db_path) {
                  // The clip id is all the caller supplies; the new card comes back as a record,
                  // so the front-end can show it without listing again.
                  return record_json(domain::promote_extension_clip_to_flashcard(Database(db_path), clip_id));
                }));
  table.add(command("promote_extension_clip_to_annotation", text("clipId"), text("targetType"), text("targetId"),
                    text("blockId"), opt_text("dbPath"))
                .run([](const Text& clip_id, const Text& target_type, const Text& target_id, const Text& block_id,
                        const OptText& db_path) {
                  // An annotation needs a place to attach to, so target type, target id and block
                  // id are all required, unlike in the flashcard and viewpoint promotions.
                  return record_json(domain::promote_extension_clip_to_annotation(Database(db_path), clip_id, target_type,
                                                                                  target_id, block_id));
                }));
  table.add(command("promote_extension_clip_to_viewpoint", text("clipId"), flag("isPrivate"), opt_text("dbPath"))
                .run([](const Text& clip_id, bool is_private, const OptText& db_path) {
                  // The privacy flag is a required argument, so the caller has to choose and no
                  // default is applied here.
                  return record_json(domain::promote_extension_clip_to_viewpoint(Database(db_path), clip_id, is_private));
                }));
}

// Kept apart from add_reading_commands because build_command_table places the research block's
// predecessors in a set order, with the search commands between these two groups. Merging them
// would change the table's order and the generated types.
void add_clip_and_flashcard_commands(CommandTable& table) {
  table.add(command("list_extension_clips", opt_text("dbPath"), opt_u64("limit"))
                .run([](const OptText& db_path, const OptU64& limit) {
                  // The optional limit goes through untouched, in contrast to list_flashcards
                  // below, which settles its default here.
                  return list_json(domain::list_extension_clips(Database(db_path), limit));
                }));
  table.add(command("review_flashcard", text("flashcardId"), flag("remembered"), opt_text("dbPath"))
                .run([](const Text& flashcard_id, bool remembered, const OptText& db_path) {
                  // The remembered flag is required. The updated result of the review is returned
                  // as a record.
                  return record_json(domain::review_flashcard(Database(db_path), flashcard_id, remembered));
                }));
  table.add(command("list_flashcards", opt_text("dbPath"), opt_u64("limit"))
                .run([](const OptText& db_path, const OptU64& limit) {
                  // A missing limit becomes 18. A given one is kept whatever its size: 5 stays 5,
                  // and 0 is passed as 0, not replaced by the default.
                  return list_json(domain::list_flashcards(Database(db_path), limit.value_or(18)));
                }));
  table.add(command("create_flashcard", text("front"), text("back"), text("source"), opt_text("sourceType"),
                    opt_text("sourceId"), opt_i64("level"), opt_i64("daysUntilReview"), opt_text("dbPath"))
                .run([](const Text& front, const Text& back, const Text& source, const OptText& source_type,
                        const OptText& source_id, const OptI64& level, const OptI64& days, const OptText& db_path) {
                  // Front, back and source are all text, and level and daysUntilReview are both
                  // optional integers, so fields are assigned by name. An omitted level or review
                  // delay is left as nullopt for create_flashcard to handle.
                  domain::NewFlashcard card;
                  card.front = front;
                  card.back = back;
                  card.source = source;
                  card.source_type = source_type;
                  card.source_id = source_id;
                  card.level = level;
                  card.days_until_review = days;
                  return record_json(domain::create_flashcard(Database(db_path), card));
                }));
}

// Registers articles, papers, books, annotations and viewpoints. Each kind with a replace command
// reads its whole list under the key records, decoded by its own shape. The record readers capture
// the shape by reference, so every shape function used here must return an object that outlives
// the table.
void add_library_record_commands(CommandTable& table) {
  // Articles, papers and books.
  table.add(command("update_local_article_ingest_result", text("articleId"), opt_text("latestIngestId"),
                    opt_text("remoteEntityType"), opt_text("remoteEntityId"), opt_text("remoteStatus"),
                    opt_text("remoteMessage"), opt_text("dbPath"))
                .run([](const Text& article_id, const OptText& latest_ingest_id, const OptText& remote_entity_type,
                        const OptText& remote_entity_id, const OptText& remote_status, const OptText& remote_message,
                        const OptText& db_path) {
                  // Five optional texts in a row would be easy to exchange in a positional list,
                  // hence the named fields. The article id stays outside the struct because it
                  // selects the article and is required.
                  domain::ArticleIngestResult result;
                  result.latest_ingest_id = latest_ingest_id;
                  result.remote_entity_type = remote_entity_type;
                  result.remote_entity_id = remote_entity_id;
                  result.remote_status = remote_status;
                  result.remote_message = remote_message;
                  return record_json(domain::update_local_article_ingest_result(Database(db_path), article_id, result));
                }));
  // The argument is a markdown key, not an article id; both are text, so passing the wrong one is
  // not caught by the types.
  table.add(command("read_local_article_markdown", text("markdownKey"), opt_text("dbPath"))
                .run([](const Text& key, const OptText& db_path) -> Result<OrderedJson> {
                  auto markdown = domain::read_local_article_markdown(Database(db_path), key);
                  if (!markdown) return core::fail(markdown.error());
                  // The text is moved into the JSON value, which avoids copying a possibly long
                  // document. The front-end receives a plain string.
                  return OrderedJson(std::move(*markdown));
                }));
  table.add(command("replace_local_articles", records("records", store::article_shape()), opt_text("dbPath"))
                .run([](const std::vector<store::DesktopLocalArticleRecord>& rows, const OptText& db_path) {
                  // By this point the whole list has been decoded. A decoding failure returns
                  // before the handler, so the replacement is not started with part of a list.
                  return null_json(domain::replace_local_articles(Database(db_path), rows));
                }));
  table.add(command("replace_local_papers", records("records", store::paper_shape()), opt_text("dbPath"))
                .run([](const std::vector<store::DesktopLocalPaperRecord>& rows, const OptText& db_path) {
                  // An empty list is still a valid argument and reaches the replace function as an
                  // empty vector, unlike a missing one.
                  return null_json(domain::replace_local_papers(Database(db_path), rows));
                }));
  table.add(command("replace_local_books", records("records", store::book_shape()), opt_text("dbPath"))
                .run([](const std::vector<store::DesktopLocalBookRecord>& rows, const OptText& db_path) {
                  // Success is JSON null: the replaced rows are not sent back, and a caller that
                  // wants them uses list_local_books.
                  return null_json(domain::replace_local_books(Database(db_path), rows));
                }));
  table.add(command("list_local_articles", opt_text("dbPath"), opt_u64("limit"))
                .run([](const OptText& db_path, const OptU64& limit) {
                  // Default of 8 when no limit is given; a request for 20 passes 20.
                  return list_json(domain::list_local_articles(Database(db_path), limit.value_or(8)));
                }));
  table.add(command("list_local_papers", opt_text("dbPath"), opt_u64("limit"))
                .run([](const OptText& db_path, const OptU64& limit) {
                  // The same default as for articles and books. It is written out in each of the
                  // three handlers, so a change meant for all has to be made three times.
                  return list_json(domain::list_local_papers(Database(db_path), limit.value_or(8)));
                }));
  table.add(command("list_local_books", opt_text("dbPath"), opt_u64("limit"))
                .run([](const OptText& db_path, const OptU64& limit) {
                  // value_or acts only on an absent limit, so an explicit 0 is passed through as
                  // 0.
                  return list_json(domain::list_local_books(Database(db_path), limit.value_or(8)));
                }));

  // Annotations.
  table.add(command("replace_annotations", records("records", store::annotation_shape()), opt_text("dbPath"))
                .run([](const std::vector<store::DesktopLocalAnnotationRecord>& rows, const OptText& db_path) {
                  // Takes the same annotation shape for every row; the answer carries no data,
                  // only success or the error.
                  return null_json(domain::replace_annotations(Database(db_path), rows));
                }));
  // There is no limit argument, so the list is whatever the domain function returns for this
  // database.
  table.add(command("list_annotations", opt_text("dbPath")).run([](const OptText& db_path) {
    return list_json(domain::list_annotations(Database(db_path)));
  }));
  // The first five arguments are required and the other eight optional. The handler's parameters
  // must keep this exact order: several neighbours share a type, so an exchange between them would
  // compile.
  table.add(command("create_annotation", text("targetType"), text("targetId"), text("blockId"), text("selectedText"),
                    text("note"), opt_text("sourceType"), opt_text("sourceId"),
                    opt_records("citations", store::rag_hit_shape()), opt_text("annotationType"), opt_flag("isPaid"),
                    opt_i64("price"), opt_text("highlightColor"), opt_text("dbPath"))
                .run([](const Text& target_type, const Text& target_id, const Text& block_id, const Text& selected_text,
                        const Text& note, const OptText& source_type, const OptText& source_id,
                        const RagHits& citations, const OptText& annotation_type, const OptFlag& is_paid,
                        const OptI64& price, const OptText& highlight_color, const OptText& db_path) {
                  // Named fields carry the thirteen-argument call into one struct; dbPath is the
                  // only argument that does not go into it, since it selects the database.
                  domain::NewAnnotation annotation;
                  annotation.target_type = target_type;
                  annotation.target_id = target_id;
                  annotation.block_id = block_id;
                  annotation.selected_text = selected_text;
                  annotation.note = note;
                  annotation.source_type = source_type;
                  annotation.source_id = source_id;
                  // A nullopt means that no citations were sent, and an empty vector that an empty
                  // list was. The assignment keeps that difference for create_annotation.
                  annotation.citations = citations;
                  annotation.annotation_type = annotation_type;
                  // Three states are possible: true, false and not given. Reading this as a plain
                  // bool would lose the last one.
                  annotation.is_paid = is_paid;
                  annotation.price = price;
                  annotation.highlight_color = highlight_color;
                  return record_json(domain::create_annotation(Database(db_path), annotation));
                }));

  // Viewpoints.
  table.add(command("replace_viewpoints", records("records", store::viewpoint_shape()), opt_text("dbPath"))
                .run([](const std::vector<store::DesktopViewpointRecord>& rows, const OptText& db_path) {
                  // Rows are decoded with viewpoint_shape before this runs, so the handler deals
                  // only with typed records.
                  return null_json(domain::replace_viewpoints(Database(db_path), rows));
                }));
  // Like list_annotations, this takes no limit; adding one means a new declared argument and a
  // matching handler parameter.
  table.add(command("list_viewpoints", opt_text("dbPath")).run([](const OptText& db_path) {
    return list_json(domain::list_viewpoints(Database(db_path)));
  }));
  table.add(command("create_viewpoint", text("content"), flag("isPrivate"), opt_text("sourceType"),
                    opt_text("sourceId"), opt_records("citations", store::rag_hit_shape()), opt_text("dbPath"))
                .run([](const Text& content, bool is_private, const OptText& source_type, const OptText& source_id,
                        const RagHits& citations, const OptText& db_path) {
                  // The arguments are passed separately, without a struct. Source type and source
                  // id are adjacent optional texts, so their order matters. Privacy is a plain
                  // bool because the flag is required, unlike isPaid on annotations.
                  return record_json(
                      domain::create_viewpoint(Database(db_path), content, is_private, source_type, source_id, citations));
                }));
}

// Collects the three library groups in a table of their own and then hands each command to
// `table.replace`. The groups run one after another here, whereas build_command_table puts other
// subsystems' commands between them.
void add_library_commands(CommandTable& table) {
  CommandTable library;
  add_reading_commands(library);
  add_clip_and_flashcard_commands(library);
  add_library_record_commands(library);
  // Uses replace, not add, for each command of the local table. That table is destroyed on return,
  // so nothing kept in `table` may refer into it.
  for (const auto& command : library.commands()) table.replace(command);
}

}  // namespace vessa::lib
