/*
 * Ties each record type's struct members to their JSON keys and, for stored fields, to their
 * SQLite columns, and converts between the three forms. One static table per record type holds
 * those ties, and the row mappers, shape accessors and to_json overloads further down are thin
 * calls into it, so a field's names and its reading rule are set in its table entry. Reading a row
 * can fail and reports that through core::Result, while the helpers in `fields`, which decode JSON
 * held as optional text, turn a failure into an empty value instead.
 */
#include "viewpoint_store/records.hpp"

#include <exception>

namespace vessa::viewpoint_store {

namespace json = core::json;
namespace sql = core::sqlite;
using core::OrderedJson;
using core::sqlite::Statement;

namespace fields {

// Decodes a JSON list of strings in two steps, parsing first and then converting the node. Missing
// text, text that does not parse and JSON that as_text_list refuses all give an empty list, so a
// caller that must tell damaged text from an empty list has to look at the text itself.
std::vector<std::string> text_list_of(const std::optional<std::string>& text) {
  if (!text) return {};
  auto node = json::parse_node(*text);
  if (!node) return {};
  auto list = json::as_text_list(*node);
  // The list is moved out of the local result rather than copied. The empty branch has to spell
  // out its type because a bare {} cannot be an operand of the conditional operator.
  return list ? std::move(*list) : std::vector<std::string>{};
}

// Decodes a JSON list of hits, with the same leniency as text_list_of: missing text gives an empty
// list, and if read_list_text reports a failure the whole result is empty, not a partial list.
std::vector<DesktopLocalRagHitRecord> hits_of(const std::optional<std::string>& text) {
  if (!text) return {};
  // The keys looked for are those of rag_hit_table, reached through its shape. Changing a key
  // there therefore also changes which already written texts can be read back here.
  auto list = json::read_list_text(*text, rag_hit_shape());
  return list ? std::move(*list) : std::vector<DesktopLocalRagHitRecord>{};
}

// Parses free-form JSON without imposing a shape. Unlike the two list helpers it keeps "nothing
// usable" apart from a parsed value: nullopt stands for missing or unparseable text, whereas an
// empty array or object that parses comes back as a value.
std::optional<core::Json> json_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto parsed = json::parse(*text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace fields

using namespace fields;

namespace {

// The stamps, sync state and remote bookkeeping that articles, papers and books end with.
template <class R>
std::vector<RecordField<R>> with_sync_fields(std::vector<RecordField<R>> fields) {
  // Appends ten entries after the record's own, so an article's eleven become twenty-one. The
  // entries are put in a named vector type because the elements of a plain braced list are const:
  // looping over that directly would turn the std::move below into a copy. The temporary vector
  // lives until the loop ends.
  for (auto& field : std::vector<RecordField<R>>{
           text("createdAt", "created_at", &R::created_at),
           text("updatedAt", "updated_at", &R::updated_at),
           text("syncStatus", "sync_status", &R::sync_status),
           opt_text("latestIngestId", "latest_ingest_id", &R::latest_ingest_id),
           opt_text("remoteEntityType", "remote_entity_type", &R::remote_entity_type),
           opt_text("remoteEntityId", "remote_entity_id", &R::remote_entity_id),
           opt_text("remoteStatus", "remote_status", &R::remote_status),
           opt_text("remoteMessage", "remote_message", &R::remote_message),
           opt_text("remoteUpdatedAt", "remote_updated_at", &R::remote_updated_at),
           text("versionHash", "version_hash", &R::version_hash),
       }) {
    fields.push_back(std::move(field));
  }
  return fields;
}

}  // namespace


// ---- Tables

const RecordTable<DesktopLocalRagHitRecord>& rag_hit_table() {
  using R = DesktopLocalRagHitRecord;
  // Every entry is unstored, so a hit has JSON keys but no columns of its own, and no row mapper
  // below uses this table. It serves hits_of and the hit's to_json. Like the other tables it is a
  // function-local static: built once on the first call, with concurrent first calls made to wait
  // by the language, and the returned reference stays good for the rest of the run.
  static const RecordTable<R> table{"DesktopLocalRagHitRecord",
                                    {
                                        unstored(json::text_field("id", &R::id)),
                                        unstored(json::text_field("kind", &R::kind)),
                                        unstored(json::text_field("title", &R::title)),
                                        unstored(json::text_field("snippet", &R::snippet)),
                                        unstored(json::text_field("citation", &R::citation)),
                                        unstored(json::opt_text_field("sourceType", &R::source_type)),
                                        unstored(json::opt_text_field("sourceId", &R::source_id)),
                                        unstored(json::opt_text_field("targetId", &R::target_id)),
                                        unstored(json::opt_text_field("blockId", &R::block_id)),
                                        unstored(json::opt_text_field("workspaceId", &R::workspace_id)),
                                        unstored(json::opt_text_field("relativePath", &R::relative_path)),
                                        unstored(json::opt_text_field("fileKind", &R::file_kind)),
                                        unstored(json::f64_field("score", &R::score)),
                                        unstored(json::text_field("updatedAt", &R::updated_at)),
                                    }};
  return table;
}

// In a stored entry the first name is the JSON key and the second the column, and the two need not
// match: `imageKeys` is kept in `image_keys_json`, as a text list rather than plain text.
const RecordTable<DesktopLocalArticleRecord>& article_table() {
  using R = DesktopLocalArticleRecord;
  // The record type is given explicitly because the compiler cannot deduce it from a braced list.
  // The shared sync entries must not be repeated in this list, since with_sync_fields adds them.
  static const RecordTable<R> table{"DesktopLocalArticleRecord",
                                    with_sync_fields<R>({
                                        text("id", "id", &R::id),
                                        text("title", "title", &R::title),
                                        opt_text("authorString", "author_string", &R::author_string),
                                        text("sourceUrl", "source_url", &R::source_url),
                                        opt_text("canonicalUrl", "canonical_url", &R::canonical_url),
                                        opt_text("siteName", "site_name", &R::site_name),
                                        opt_text("publishedAt", "published_at", &R::published_at),
                                        text("summary", "summary", &R::summary),
                                        opt_text("markdownKey", "markdown_key", &R::markdown_key),
                                        text_list("imageKeys", "image_keys_json", &R::image_keys),
                                        opt_text("coverImageUrl", "cover_image_url", &R::cover_image_url),
                                    })};
  return table;
}

// For title, source URL and abstract, stored_as swaps in a different column reader while the JSON
// side stays that of a plain text field. A row with NULL in `title` thus reads with an empty title
// instead of failing. The column name and member appear twice in such an entry and have to be
// changed together.
const RecordTable<DesktopLocalPaperRecord>& paper_table() {
  using R = DesktopLocalPaperRecord;
  // Older `papers` tables allow NULL in a few text columns; such rows must still list.
  static const RecordTable<R> table{
      "DesktopLocalPaperRecord",
      with_sync_fields<R>({
          text("id", "id", &R::id),
          stored_as(text("title", "title", &R::title), sql::text_or_empty_column("title", &R::title)),
          text_list("authors", "authors_json", &R::authors),
          i64("year", "year", &R::year),
          opt_text("arxivId", "arxiv_id", &R::arxiv_id),
          opt_text("doi", "doi", &R::doi),
          stored_as(text("sourceUrl", "source_url", &R::source_url),
                    sql::text_or_empty_column("source_url", &R::source_url)),
          opt_text("pdfUrl", "pdf_url", &R::pdf_url),
          stored_as(text("abstractText", "abstract_text", &R::abstract_text),
                    sql::text_or_empty_column("abstract_text", &R::abstract_text)),
      })};
  return table;
}

// Six entries of its own plus the ten shared ones make sixteen. The author is a single optional
// text here, as for articles, while papers hold a list of authors.
const RecordTable<DesktopLocalBookRecord>& book_table() {
  using R = DesktopLocalBookRecord;
  static const RecordTable<R> table{"DesktopLocalBookRecord",
                                    with_sync_fields<R>({
                                        text("id", "id", &R::id),
                                        text("title", "title", &R::title),
                                        opt_text("authorString", "author_string", &R::author_string),
                                        opt_text("isbn", "isbn", &R::isbn),
                                        opt_text("coverImageUrl", "cover_image_url", &R::cover_image_url),
                                        text("sourceUrl", "source_url", &R::source_url),
                                    })};
  return table;
}

// Several columns differ from their JSON keys by more than spelling: `note` is stored in
// `content`, `isPaid` in `is_paid_layer` and `author` in `author_name`. SQL written against this
// table needs the second name, JSON consumers the first. The stamps, sync status and version hash
// are listed by hand because annotations have none of the ingest and remote fields that
// with_sync_fields would add.
const RecordTable<DesktopLocalAnnotationRecord>& annotation_table() {
  using R = DesktopLocalAnnotationRecord;
  static const RecordTable<R> table{
      "DesktopLocalAnnotationRecord",
      {
          text("id", "id", &R::id),
          text("targetType", "target_type", &R::target_type),
          text("targetId", "target_id", &R::target_id),
          text("blockId", "block_id", &R::block_id),
          text("selectedText", "selected_text", &R::selected_text),
          text("note", "content", &R::note),
          opt_text("sourceType", "source_type", &R::source_type),
          opt_text("sourceId", "source_id", &R::source_id),
          citations("citations", "citations_json", &R::citations),
          text("type", "type", &R::type),
          flag("isPaid", "is_paid_layer", &R::is_paid),
          i64("price", "price", &R::price),
          flag("isUnlocked", "is_unlocked", &R::is_unlocked),
          text("author", "author_name", &R::author),
          text("createdAt", "created_at", &R::created_at),
          text("updatedAt", "updated_at", &R::updated_at),
          text("syncStatus", "sync_status", &R::sync_status),
          text("versionHash", "version_hash", &R::version_hash),
          // The colour came later: a row without it, or with something else than text, has none.
          stored_as(opt_text("highlightColor", "highlight_color", &R::highlight_color),
                    sql::keep_when_unreadable(sql::opt_text_column("highlight_color", &R::highlight_color))),
      }};
  return table;
}

// `content` is both key and column here, whereas in annotations the same column name feeds `note`.
// The sync entries are again spelled out, without the remote ones.
const RecordTable<DesktopViewpointRecord>& viewpoint_table() {
  using R = DesktopViewpointRecord;
  static const RecordTable<R> table{"DesktopViewpointRecord",
                                    {
                                        text("id", "id", &R::id),
                                        text("content", "content", &R::content),
                                        opt_text("sourceType", "source_type", &R::source_type),
                                        opt_text("sourceId", "source_id", &R::source_id),
                                        citations("citations", "citations_json", &R::citations),
                                        flag("isPrivate", "is_private", &R::is_private),
                                        text("createdAt", "created_at", &R::created_at),
                                        text("updatedAt", "updated_at", &R::updated_at),
                                        text("syncStatus", "sync_status", &R::sync_status),
                                        text("versionHash", "version_hash", &R::version_hash),
                                    }};
  return table;
}

// Only `ease`, `rep` and `interval` have the tolerant reader, which leaves the member as it was
// when the column cannot be read. `level`, `daysUntilReview` and `reviewCount` use the ordinary
// integer reader, so the tolerance does not extend to them. Cards carry no sync status or version
// hash.
const RecordTable<DesktopLocalFlashcardRecord>& flashcard_table() {
  using R = DesktopLocalFlashcardRecord;
  // The review state tolerates damaged values: a card stays reviewable with the table's defaults.
  static const RecordTable<R> table{
      "DesktopLocalFlashcardRecord",
      {
          text("id", "id", &R::id),
          text("front", "front", &R::front),
          text("back", "back", &R::back),
          text("source", "source", &R::source),
          opt_text("sourceType", "source_type", &R::source_type),
          opt_text("sourceId", "source_id", &R::source_id),
          i64("level", "level", &R::level),
          i64("daysUntilReview", "days_until_review", &R::days_until_review),
          i64("reviewCount", "review_count", &R::review_count),
          opt_text("lastReviewedAt", "last_reviewed_at", &R::last_reviewed_at),
          stored_as(f64("ease", "ease", &R::ease), sql::keep_when_unreadable(sql::f64_column("ease", &R::ease))),
          stored_as(i64("rep", "rep", &R::rep), sql::keep_when_unreadable(sql::i64_column("rep", &R::rep))),
          stored_as(i64("interval", "interval", &R::interval),
                    sql::keep_when_unreadable(sql::i64_column("interval", &R::interval))),
          text("createdAt", "created_at", &R::created_at),
          text("updatedAt", "updated_at", &R::updated_at),
      }};
  return table;
}

// Apart from the two ids, the stamps, the sync status and the version hash, every field is
// optional, so a clip may lack its URL, page title, selected text or HTML and still be read.
const RecordTable<DesktopExtensionClipRecord>& extension_clip_table() {
  using R = DesktopExtensionClipRecord;
  static const RecordTable<R> table{"DesktopExtensionClipRecord",
                                    {
                                        text("id", "id", &R::id),
                                        text("extensionId", "extension_id", &R::extension_id),
                                        opt_text("url", "url", &R::url),
                                        opt_text("pageTitle", "page_title", &R::page_title),
                                        opt_text("selectedText", "selected_text", &R::selected_text),
                                        opt_text("note", "note", &R::note),
                                        opt_text("htmlBase64", "html_base64", &R::html_base64),
                                        opt_text("source", "source", &R::source),
                                        text("createdAt", "created_at", &R::created_at),
                                        text("updatedAt", "updated_at", &R::updated_at),
                                        text("syncStatus", "sync_status", &R::sync_status),
                                        text("versionHash", "version_hash", &R::version_hash),
                                    }};
  return table;
}

// ---- Row mappers, readers and writers: the tables' own.

core::Result<DesktopLocalArticleRecord> row_to_article(const Statement& row) { return article_table().read_row(row); }
// Here the NULL tolerance set up in paper_table takes effect. As with the other mappers, a failed
// read is passed on unchanged, and stepping the statement to a row is left to the caller.
core::Result<DesktopLocalPaperRecord> row_to_paper(const Statement& row) { return paper_table().read_row(row); }
core::Result<DesktopLocalBookRecord> row_to_book(const Statement& row) { return book_table().read_row(row); }
core::Result<DesktopLocalAnnotationRecord> row_to_annotation(const Statement& row) {
  return annotation_table().read_row(row);
}
core::Result<DesktopViewpointRecord> row_to_viewpoint(const Statement& row) { return viewpoint_table().read_row(row); }
core::Result<DesktopLocalFlashcardRecord> row_to_flashcard(const Statement& row) {
  return flashcard_table().read_row(row);
}
// Same path as the other mappers: the table builds the record from the current row, and the caller
// must check the result before using it.
core::Result<DesktopExtensionClipRecord> row_to_extension_clip(const Statement& row) {
  return extension_clip_table().read_row(row);
}

// The shape is the JSON half of a table. These accessors return references into the static tables,
// so they can be kept without copying, and the first call may be what builds the table.
const json::Shape<DesktopLocalRagHitRecord>& rag_hit_shape() { return rag_hit_table().shape; }
const json::Shape<DesktopLocalArticleRecord>& article_shape() { return article_table().shape; }
const json::Shape<DesktopLocalPaperRecord>& paper_shape() { return paper_table().shape; }
const json::Shape<DesktopLocalBookRecord>& book_shape() { return book_table().shape; }
const json::Shape<DesktopLocalAnnotationRecord>& annotation_shape() { return annotation_table().shape; }
const json::Shape<DesktopViewpointRecord>& viewpoint_shape() { return viewpoint_table().shape; }
const json::Shape<DesktopLocalFlashcardRecord>& flashcard_shape() { return flashcard_table().shape; }

// One overload per record type, chosen by the argument, so generic code can call to_json without
// knowing which table applies. The keys written are the same ones the type's shape holds.
OrderedJson to_json(const DesktopLocalRagHitRecord& r) { return rag_hit_table().to_json(r); }
OrderedJson to_json(const DesktopLocalArticleRecord& r) { return article_table().to_json(r); }
OrderedJson to_json(const DesktopLocalPaperRecord& r) { return paper_table().to_json(r); }
OrderedJson to_json(const DesktopLocalBookRecord& r) { return book_table().to_json(r); }
OrderedJson to_json(const DesktopLocalAnnotationRecord& r) { return annotation_table().to_json(r); }
OrderedJson to_json(const DesktopViewpointRecord& r) { return viewpoint_table().to_json(r); }
OrderedJson to_json(const DesktopLocalFlashcardRecord& r) { return flashcard_table().to_json(r); }
OrderedJson to_json(const DesktopExtensionClipRecord& r) { return extension_clip_table().to_json(r); }

// Writes citations as one compact JSON text, the counterpart of hits_of, which reads a list of
// hits back from such text. Unlike the to_json overloads above, it returns finished text and not a
// JSON value.
std::string citations_to_json_text(const std::vector<DesktopLocalRagHitRecord>& citations) {
  return json::write_compact(to_json(citations));
}

}  // namespace vessa::viewpoint_store
