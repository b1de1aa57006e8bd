#include "viewpoint_store/records.hpp"

#include <cmath>

namespace vessa::viewpoint_store {

namespace json = core::json;
using core::OrderedJson;
using core::sqlite::Statement;

namespace {

OrderedJson real(double value) { return std::isfinite(value) ? OrderedJson(value) : OrderedJson(nullptr); }


// A `_json` list column: NULL, or text that is not exactly a JSON array of the expected kind, reads as
// an empty list. Only a value that is not text at all fails (the caller's read of the column).
std::vector<std::string> text_list_of(const std::optional<std::string>& text) {
  if (!text) return {};
  auto node = json::parse_node(*text);
  if (!node) return {};
  auto list = json::as_text_list(*node);
  return list ? std::move(*list) : std::vector<std::string>{};
}

std::vector<DesktopLocalRagHitRecord> hits_of(const std::optional<std::string>& text) {
  if (!text) return {};
  auto list = json::read_list_text(*text, rag_hit_shape());
  return list ? std::move(*list) : std::vector<DesktopLocalRagHitRecord>{};
}

// Older `papers` tables allow NULL in a few text columns; such rows must still list.
core::Result<std::string> text_or_empty(const Statement& row, int index) {
  auto value = row.get_opt_text(index);
  if (!value) return std::unexpected(std::move(value.error()));
  return value->value_or(std::string());
}

}  // namespace

// ---- Row mappers

core::Result<DesktopLocalArticleRecord> row_to_article(const Statement& row) {
  DesktopLocalArticleRecord r;
  std::optional<std::string> image_keys;
  VESSA_TRY(image_keys, row.get_opt_text(9));
  r.image_keys = text_list_of(image_keys);
  VESSA_TRY(r.id, row.get_text(0));
  VESSA_TRY(r.title, row.get_text(1));
  VESSA_TRY(r.author_string, row.get_opt_text(2));
  VESSA_TRY(r.source_url, row.get_text(3));
  VESSA_TRY(r.canonical_url, row.get_opt_text(4));
  VESSA_TRY(r.site_name, row.get_opt_text(5));
  VESSA_TRY(r.published_at, row.get_opt_text(6));
  VESSA_TRY(r.summary, row.get_text(7));
  VESSA_TRY(r.markdown_key, row.get_opt_text(8));
  VESSA_TRY(r.cover_image_url, row.get_opt_text(10));
  VESSA_TRY(r.latest_ingest_id, row.get_opt_text(11));
  VESSA_TRY(r.remote_entity_type, row.get_opt_text(12));
  VESSA_TRY(r.remote_entity_id, row.get_opt_text(13));
  VESSA_TRY(r.remote_status, row.get_opt_text(14));
  VESSA_TRY(r.remote_message, row.get_opt_text(15));
  VESSA_TRY(r.remote_updated_at, row.get_opt_text(16));
  VESSA_TRY(r.created_at, row.get_text(17));
  VESSA_TRY(r.updated_at, row.get_text(18));
  VESSA_TRY(r.sync_status, row.get_text(19));
  VESSA_TRY(r.version_hash, row.get_text(20));
  return r;
}

core::Result<DesktopLocalPaperRecord> row_to_paper(const Statement& row) {
  DesktopLocalPaperRecord r;
  std::optional<std::string> authors;
  VESSA_TRY(authors, row.get_opt_text(1));
  r.authors = text_list_of(authors);
  VESSA_TRY(r.id, row.get_text(0));
  VESSA_TRY(r.title, text_or_empty(row, 2));
  VESSA_TRY(r.year, row.get_i64(3));
  VESSA_TRY(r.arxiv_id, row.get_opt_text(4));
  VESSA_TRY(r.doi, row.get_opt_text(5));
  VESSA_TRY(r.source_url, text_or_empty(row, 6));
  VESSA_TRY(r.pdf_url, row.get_opt_text(7));
  VESSA_TRY(r.abstract_text, text_or_empty(row, 8));
  VESSA_TRY(r.latest_ingest_id, row.get_opt_text(9));
  VESSA_TRY(r.remote_entity_type, row.get_opt_text(10));
  VESSA_TRY(r.remote_entity_id, row.get_opt_text(11));
  VESSA_TRY(r.remote_status, row.get_opt_text(12));
  VESSA_TRY(r.remote_message, row.get_opt_text(13));
  VESSA_TRY(r.remote_updated_at, row.get_opt_text(14));
  VESSA_TRY(r.created_at, row.get_text(15));
  VESSA_TRY(r.updated_at, row.get_text(16));
  VESSA_TRY(r.sync_status, row.get_text(17));
  VESSA_TRY(r.version_hash, row.get_text(18));
  return r;
}

core::Result<DesktopLocalBookRecord> row_to_book(const Statement& row) {
  DesktopLocalBookRecord r;
  VESSA_TRY(r.id, row.get_text(0));
  VESSA_TRY(r.title, row.get_text(1));
  VESSA_TRY(r.author_string, row.get_opt_text(2));
  VESSA_TRY(r.isbn, row.get_opt_text(3));
  VESSA_TRY(r.cover_image_url, row.get_opt_text(4));
  VESSA_TRY(r.source_url, row.get_text(5));
  VESSA_TRY(r.latest_ingest_id, row.get_opt_text(6));
  VESSA_TRY(r.remote_entity_type, row.get_opt_text(7));
  VESSA_TRY(r.remote_entity_id, row.get_opt_text(8));
  VESSA_TRY(r.remote_status, row.get_opt_text(9));
  VESSA_TRY(r.remote_message, row.get_opt_text(10));
  VESSA_TRY(r.remote_updated_at, row.get_opt_text(11));
  VESSA_TRY(r.created_at, row.get_text(12));
  VESSA_TRY(r.updated_at, row.get_text(13));
  VESSA_TRY(r.sync_status, row.get_text(14));
  VESSA_TRY(r.version_hash, row.get_text(15));
  return r;
}

core::Result<DesktopLocalAnnotationRecord> row_to_annotation(const Statement& row) {
  DesktopLocalAnnotationRecord r;
  std::optional<std::string> citations;
  VESSA_TRY(citations, row.get_opt_text(8));
  r.citations = hits_of(citations);
  VESSA_TRY(r.id, row.get_text(0));
  VESSA_TRY(r.target_type, row.get_text(1));
  VESSA_TRY(r.target_id, row.get_text(2));
  VESSA_TRY(r.block_id, row.get_text(3));
  VESSA_TRY(r.selected_text, row.get_text(4));
  VESSA_TRY(r.note, row.get_text(5));
  VESSA_TRY(r.source_type, row.get_opt_text(6));
  VESSA_TRY(r.source_id, row.get_opt_text(7));
  VESSA_TRY(r.type, row.get_text(9));
  VESSA_TRY(r.is_paid, row.get_bool(10));
  VESSA_TRY(r.price, row.get_i64(11));
  VESSA_TRY(r.is_unlocked, row.get_bool(12));
  VESSA_TRY(r.author, row.get_text(13));
  VESSA_TRY(r.created_at, row.get_text(14));
  VESSA_TRY(r.updated_at, row.get_text(15));
  VESSA_TRY(r.sync_status, row.get_text(16));
  VESSA_TRY(r.version_hash, row.get_text(17));
  auto color = row.get_opt_text(18);
  r.highlight_color = color ? std::move(*color) : std::nullopt;
  return r;
}

core::Result<DesktopViewpointRecord> row_to_viewpoint(const Statement& row) {
  DesktopViewpointRecord r;
  std::optional<std::string> citations;
  VESSA_TRY(citations, row.get_opt_text(4));
  r.citations = hits_of(citations);
  VESSA_TRY(r.id, row.get_text(0));
  VESSA_TRY(r.content, row.get_text(1));
  VESSA_TRY(r.source_type, row.get_opt_text(2));
  VESSA_TRY(r.source_id, row.get_opt_text(3));
  VESSA_TRY(r.is_private, row.get_bool(5));
  VESSA_TRY(r.created_at, row.get_text(6));
  VESSA_TRY(r.updated_at, row.get_text(7));
  VESSA_TRY(r.sync_status, row.get_text(8));
  VESSA_TRY(r.version_hash, row.get_text(9));
  return r;
}

core::Result<DesktopLocalFlashcardRecord> row_to_flashcard(const Statement& row) {
  DesktopLocalFlashcardRecord r;
  VESSA_TRY(r.id, row.get_text(0));
  VESSA_TRY(r.front, row.get_text(1));
  VESSA_TRY(r.back, row.get_text(2));
  VESSA_TRY(r.source, row.get_text(3));
  VESSA_TRY(r.source_type, row.get_opt_text(4));
  VESSA_TRY(r.source_id, row.get_opt_text(5));
  VESSA_TRY(r.level, row.get_i64(6));
  VESSA_TRY(r.days_until_review, row.get_i64(7));
  VESSA_TRY(r.review_count, row.get_i64(8));
  VESSA_TRY(r.last_reviewed_at, row.get_opt_text(9));
  // The review state tolerates damaged values: a card stays reviewable with the table's defaults.
  r.ease = row.get_f64(10).value_or(2.5);
  r.rep = row.get_i64(11).value_or(0);
  r.interval = row.get_i64(12).value_or(0);
  VESSA_TRY(r.created_at, row.get_text(13));
  VESSA_TRY(r.updated_at, row.get_text(14));
  return r;
}

core::Result<DesktopExtensionClipRecord> row_to_extension_clip(const Statement& row) {
  DesktopExtensionClipRecord r;
  VESSA_TRY(r.id, row.get_text(0));
  VESSA_TRY(r.extension_id, row.get_text(1));
  VESSA_TRY(r.url, row.get_opt_text(2));
  VESSA_TRY(r.page_title, row.get_opt_text(3));
  VESSA_TRY(r.selected_text, row.get_opt_text(4));
  VESSA_TRY(r.note, row.get_opt_text(5));
  VESSA_TRY(r.html_base64, row.get_opt_text(6));
  VESSA_TRY(r.source, row.get_opt_text(7));
  VESSA_TRY(r.created_at, row.get_text(8));
  VESSA_TRY(r.updated_at, row.get_text(9));
  VESSA_TRY(r.sync_status, row.get_text(10));
  VESSA_TRY(r.version_hash, row.get_text(11));
  return r;
}


// ---- Shapes

const json::Shape<DesktopLocalRagHitRecord>& rag_hit_shape() {
  using R = DesktopLocalRagHitRecord;
  static const json::Shape<R> shape{"DesktopLocalRagHitRecord",
                                    {
                                        json::text_field("id", &R::id),
                                        json::text_field("kind", &R::kind),
                                        json::text_field("title", &R::title),
                                        json::text_field("snippet", &R::snippet),
                                        json::text_field("citation", &R::citation),
                                        json::opt_text_field("sourceType", &R::source_type),
                                        json::opt_text_field("sourceId", &R::source_id),
                                        json::opt_text_field("targetId", &R::target_id),
                                        json::opt_text_field("blockId", &R::block_id),
                                        json::opt_text_field("workspaceId", &R::workspace_id),
                                        json::opt_text_field("relativePath", &R::relative_path),
                                        json::opt_text_field("fileKind", &R::file_kind),
                                        json::f64_field("score", &R::score),
                                        json::text_field("updatedAt", &R::updated_at),
                                    },
                                    true};
  return shape;
}

const json::Shape<DesktopLocalArticleRecord>& article_shape() {
  using R = DesktopLocalArticleRecord;
  static const json::Shape<R> shape{"DesktopLocalArticleRecord",
                                    {
                                        json::text_field("id", &R::id),
                                        json::text_field("title", &R::title),
                                        json::opt_text_field("authorString", &R::author_string),
                                        json::text_field("sourceUrl", &R::source_url),
                                        json::opt_text_field("canonicalUrl", &R::canonical_url),
                                        json::opt_text_field("siteName", &R::site_name),
                                        json::opt_text_field("publishedAt", &R::published_at),
                                        json::text_field("summary", &R::summary),
                                        json::opt_text_field("markdownKey", &R::markdown_key),
                                        json::text_list_field("imageKeys", &R::image_keys),
                                        json::opt_text_field("coverImageUrl", &R::cover_image_url),
                                        json::text_field("createdAt", &R::created_at),
                                        json::text_field("updatedAt", &R::updated_at),
                                        json::text_field("syncStatus", &R::sync_status),
                                        json::opt_text_field("latestIngestId", &R::latest_ingest_id),
                                        json::opt_text_field("remoteEntityType", &R::remote_entity_type),
                                        json::opt_text_field("remoteEntityId", &R::remote_entity_id),
                                        json::opt_text_field("remoteStatus", &R::remote_status),
                                        json::opt_text_field("remoteMessage", &R::remote_message),
                                        json::opt_text_field("remoteUpdatedAt", &R::remote_updated_at),
                                        json::text_field("versionHash", &R::version_hash),
                                    },
                                    true};
  return shape;
}

const json::Shape<DesktopLocalPaperRecord>& paper_shape() {
  using R = DesktopLocalPaperRecord;
  static const json::Shape<R> shape{"DesktopLocalPaperRecord",
                                    {
                                        json::text_field("id", &R::id),
                                        json::text_field("title", &R::title),
                                        json::text_list_field("authors", &R::authors),
                                        json::i64_field("year", &R::year),
                                        json::opt_text_field("arxivId", &R::arxiv_id),
                                        json::opt_text_field("doi", &R::doi),
                                        json::text_field("sourceUrl", &R::source_url),
                                        json::opt_text_field("pdfUrl", &R::pdf_url),
                                        json::text_field("abstractText", &R::abstract_text),
                                        json::text_field("createdAt", &R::created_at),
                                        json::text_field("updatedAt", &R::updated_at),
                                        json::text_field("syncStatus", &R::sync_status),
                                        json::opt_text_field("latestIngestId", &R::latest_ingest_id),
                                        json::opt_text_field("remoteEntityType", &R::remote_entity_type),
                                        json::opt_text_field("remoteEntityId", &R::remote_entity_id),
                                        json::opt_text_field("remoteStatus", &R::remote_status),
                                        json::opt_text_field("remoteMessage", &R::remote_message),
                                        json::opt_text_field("remoteUpdatedAt", &R::remote_updated_at),
                                        json::text_field("versionHash", &R::version_hash),
                                    },
                                    true};
  return shape;
}

const json::Shape<DesktopLocalBookRecord>& book_shape() {
  using R = DesktopLocalBookRecord;
  static const json::Shape<R> shape{"DesktopLocalBookRecord",
                                    {
                                        json::text_field("id", &R::id),
                                        json::text_field("title", &R::title),
                                        json::opt_text_field("authorString", &R::author_string),
                                        json::opt_text_field("isbn", &R::isbn),
                                        json::opt_text_field("coverImageUrl", &R::cover_image_url),
                                        json::text_field("sourceUrl", &R::source_url),
                                        json::text_field("createdAt", &R::created_at),
                                        json::text_field("updatedAt", &R::updated_at),
                                        json::text_field("syncStatus", &R::sync_status),
                                        json::opt_text_field("latestIngestId", &R::latest_ingest_id),
                                        json::opt_text_field("remoteEntityType", &R::remote_entity_type),
                                        json::opt_text_field("remoteEntityId", &R::remote_entity_id),
                                        json::opt_text_field("remoteStatus", &R::remote_status),
                                        json::opt_text_field("remoteMessage", &R::remote_message),
                                        json::opt_text_field("remoteUpdatedAt", &R::remote_updated_at),
                                        json::text_field("versionHash", &R::version_hash),
                                    },
                                    true};
  return shape;
}

const json::Shape<DesktopLocalAnnotationRecord>& annotation_shape() {
  using R = DesktopLocalAnnotationRecord;
  static const json::Shape<R> shape{"DesktopLocalAnnotationRecord",
                                    {
                                        json::text_field("id", &R::id),
                                        json::text_field("targetType", &R::target_type),
                                        json::text_field("targetId", &R::target_id),
                                        json::text_field("blockId", &R::block_id),
                                        json::text_field("selectedText", &R::selected_text),
                                        json::text_field("note", &R::note),
                                        json::opt_text_field("sourceType", &R::source_type),
                                        json::opt_text_field("sourceId", &R::source_id),
                                        json::list_field("citations", &R::citations, &rag_hit_shape),
                                        json::text_field("type", &R::type),
                                        json::flag_field("isPaid", &R::is_paid),
                                        json::i64_field("price", &R::price),
                                        json::flag_field("isUnlocked", &R::is_unlocked),
                                        json::text_field("author", &R::author),
                                        json::text_field("createdAt", &R::created_at),
                                        json::text_field("updatedAt", &R::updated_at),
                                        json::text_field("syncStatus", &R::sync_status),
                                        json::text_field("versionHash", &R::version_hash),
                                        json::opt_text_field("highlightColor", &R::highlight_color),
                                    },
                                    true};
  return shape;
}

const json::Shape<DesktopViewpointRecord>& viewpoint_shape() {
  using R = DesktopViewpointRecord;
  static const json::Shape<R> shape{"DesktopViewpointRecord",
                                    {
                                        json::text_field("id", &R::id),
                                        json::text_field("content", &R::content),
                                        json::opt_text_field("sourceType", &R::source_type),
                                        json::opt_text_field("sourceId", &R::source_id),
                                        json::list_field("citations", &R::citations, &rag_hit_shape),
                                        json::flag_field("isPrivate", &R::is_private),
                                        json::text_field("createdAt", &R::created_at),
                                        json::text_field("updatedAt", &R::updated_at),
                                        json::text_field("syncStatus", &R::sync_status),
                                        json::text_field("versionHash", &R::version_hash),
                                    },
                                    true};
  return shape;
}

const json::Shape<DesktopLocalFlashcardRecord>& flashcard_shape() {
  using R = DesktopLocalFlashcardRecord;
  static const json::Shape<R> shape{"DesktopLocalFlashcardRecord",
                                    {
                                        json::text_field("id", &R::id),
                                        json::text_field("front", &R::front),
                                        json::text_field("back", &R::back),
                                        json::text_field("source", &R::source),
                                        json::opt_text_field("sourceType", &R::source_type),
                                        json::opt_text_field("sourceId", &R::source_id),
                                        json::i64_field("level", &R::level),
                                        json::i64_field("daysUntilReview", &R::days_until_review),
                                        json::i64_field("reviewCount", &R::review_count),
                                        json::opt_text_field("lastReviewedAt", &R::last_reviewed_at),
                                        json::f64_field("ease", &R::ease),
                                        json::i64_field("rep", &R::rep),
                                        json::i64_field("interval", &R::interval),
                                        json::text_field("createdAt", &R::created_at),
                                        json::text_field("updatedAt", &R::updated_at),
                                    },
                                    true};
  return shape;
}

// ---- Writers

OrderedJson to_json(const DesktopLocalRagHitRecord& r) {
  OrderedJson o = OrderedJson::object();
  o["id"] = r.id;
  o["kind"] = r.kind;
  o["title"] = r.title;
  o["snippet"] = r.snippet;
  o["citation"] = r.citation;
  o["sourceType"] = json::or_null(r.source_type);
  o["sourceId"] = json::or_null(r.source_id);
  o["targetId"] = json::or_null(r.target_id);
  o["blockId"] = json::or_null(r.block_id);
  o["workspaceId"] = json::or_null(r.workspace_id);
  o["relativePath"] = json::or_null(r.relative_path);
  o["fileKind"] = json::or_null(r.file_kind);
  o["score"] = real(r.score);
  o["updatedAt"] = r.updated_at;
  return o;
}

OrderedJson to_json(const DesktopLocalArticleRecord& r) {
  OrderedJson o = OrderedJson::object();
  o["id"] = r.id;
  o["title"] = r.title;
  o["authorString"] = json::or_null(r.author_string);
  o["sourceUrl"] = r.source_url;
  o["canonicalUrl"] = json::or_null(r.canonical_url);
  o["siteName"] = json::or_null(r.site_name);
  o["publishedAt"] = json::or_null(r.published_at);
  o["summary"] = r.summary;
  o["markdownKey"] = json::or_null(r.markdown_key);
  o["imageKeys"] = OrderedJson(r.image_keys);
  o["coverImageUrl"] = json::or_null(r.cover_image_url);
  o["createdAt"] = r.created_at;
  o["updatedAt"] = r.updated_at;
  o["syncStatus"] = r.sync_status;
  o["latestIngestId"] = json::or_null(r.latest_ingest_id);
  o["remoteEntityType"] = json::or_null(r.remote_entity_type);
  o["remoteEntityId"] = json::or_null(r.remote_entity_id);
  o["remoteStatus"] = json::or_null(r.remote_status);
  o["remoteMessage"] = json::or_null(r.remote_message);
  o["remoteUpdatedAt"] = json::or_null(r.remote_updated_at);
  o["versionHash"] = r.version_hash;
  return o;
}

OrderedJson to_json(const DesktopLocalPaperRecord& r) {
  OrderedJson o = OrderedJson::object();
  o["id"] = r.id;
  o["title"] = r.title;
  o["authors"] = OrderedJson(r.authors);
  o["year"] = r.year;
  o["arxivId"] = json::or_null(r.arxiv_id);
  o["doi"] = json::or_null(r.doi);
  o["sourceUrl"] = r.source_url;
  o["pdfUrl"] = json::or_null(r.pdf_url);
  o["abstractText"] = r.abstract_text;
  o["createdAt"] = r.created_at;
  o["updatedAt"] = r.updated_at;
  o["syncStatus"] = r.sync_status;
  o["latestIngestId"] = json::or_null(r.latest_ingest_id);
  o["remoteEntityType"] = json::or_null(r.remote_entity_type);
  o["remoteEntityId"] = json::or_null(r.remote_entity_id);
  o["remoteStatus"] = json::or_null(r.remote_status);
  o["remoteMessage"] = json::or_null(r.remote_message);
  o["remoteUpdatedAt"] = json::or_null(r.remote_updated_at);
  o["versionHash"] = r.version_hash;
  return o;
}

OrderedJson to_json(const DesktopLocalBookRecord& r) {
  OrderedJson o = OrderedJson::object();
  o["id"] = r.id;
  o["title"] = r.title;
  o["authorString"] = json::or_null(r.author_string);
  o["isbn"] = json::or_null(r.isbn);
  o["coverImageUrl"] = json::or_null(r.cover_image_url);
  o["sourceUrl"] = r.source_url;
  o["createdAt"] = r.created_at;
  o["updatedAt"] = r.updated_at;
  o["syncStatus"] = r.sync_status;
  o["latestIngestId"] = json::or_null(r.latest_ingest_id);
  o["remoteEntityType"] = json::or_null(r.remote_entity_type);
  o["remoteEntityId"] = json::or_null(r.remote_entity_id);
  o["remoteStatus"] = json::or_null(r.remote_status);
  o["remoteMessage"] = json::or_null(r.remote_message);
  o["remoteUpdatedAt"] = json::or_null(r.remote_updated_at);
  o["versionHash"] = r.version_hash;
  return o;
}

OrderedJson to_json(const DesktopLocalAnnotationRecord& r) {
  OrderedJson o = OrderedJson::object();
  o["id"] = r.id;
  o["targetType"] = r.target_type;
  o["targetId"] = r.target_id;
  o["blockId"] = r.block_id;
  o["selectedText"] = r.selected_text;
  o["note"] = r.note;
  o["sourceType"] = json::or_null(r.source_type);
  o["sourceId"] = json::or_null(r.source_id);
  o["citations"] = to_json(r.citations);
  o["type"] = r.type;
  o["isPaid"] = r.is_paid;
  o["price"] = r.price;
  o["isUnlocked"] = r.is_unlocked;
  o["author"] = r.author;
  o["createdAt"] = r.created_at;
  o["updatedAt"] = r.updated_at;
  o["syncStatus"] = r.sync_status;
  o["versionHash"] = r.version_hash;
  o["highlightColor"] = json::or_null(r.highlight_color);
  return o;
}

OrderedJson to_json(const DesktopViewpointRecord& r) {
  OrderedJson o = OrderedJson::object();
  o["id"] = r.id;
  o["content"] = r.content;
  o["sourceType"] = json::or_null(r.source_type);
  o["sourceId"] = json::or_null(r.source_id);
  o["citations"] = to_json(r.citations);
  o["isPrivate"] = r.is_private;
  o["createdAt"] = r.created_at;
  o["updatedAt"] = r.updated_at;
  o["syncStatus"] = r.sync_status;
  o["versionHash"] = r.version_hash;
  return o;
}

OrderedJson to_json(const DesktopLocalFlashcardRecord& r) {
  OrderedJson o = OrderedJson::object();
  o["id"] = r.id;
  o["front"] = r.front;
  o["back"] = r.back;
  o["source"] = r.source;
  o["sourceType"] = json::or_null(r.source_type);
  o["sourceId"] = json::or_null(r.source_id);
  o["level"] = r.level;
  o["daysUntilReview"] = r.days_until_review;
  o["reviewCount"] = r.review_count;
  o["lastReviewedAt"] = json::or_null(r.last_reviewed_at);
  o["ease"] = real(r.ease);
  o["rep"] = r.rep;
  o["interval"] = r.interval;
  o["createdAt"] = r.created_at;
  o["updatedAt"] = r.updated_at;
  return o;
}

OrderedJson to_json(const DesktopExtensionClipRecord& r) {
  OrderedJson o = OrderedJson::object();
  o["id"] = r.id;
  o["extensionId"] = r.extension_id;
  o["url"] = json::or_null(r.url);
  o["pageTitle"] = json::or_null(r.page_title);
  o["selectedText"] = json::or_null(r.selected_text);
  o["note"] = json::or_null(r.note);
  o["htmlBase64"] = json::or_null(r.html_base64);
  o["source"] = json::or_null(r.source);
  o["createdAt"] = r.created_at;
  o["updatedAt"] = r.updated_at;
  o["syncStatus"] = r.sync_status;
  o["versionHash"] = r.version_hash;
  return o;
}

std::string citations_to_json_text(const std::vector<DesktopLocalRagHitRecord>& citations) {
  return json::write_compact(to_json(citations));
}

}  // namespace vessa::viewpoint_store
