/*
 * Searches, pages, reads, creates, changes and deletes six kinds of library record, driven by one
 * table that gives each kind its SQL names, version prefix, index kind and editable fields. An
 * edit passes from JSON through `assignments`, which checks keys and values before a write begins,
 * to `apply`, which runs the UPDATE. The writing operations put the row change and then the index
 * upkeep inside `write_together`, in that order, because the upkeep works from the record as it
 * then stands. Rows become JSON through `row_json`. The window search stands apart: it queries the
 * rag index and splits the hits into text matches and related ones.
 */
#include "viewpoint_store/domain/library/library_items.hpp"

#include <algorithm>
#include <array>

#include "core/text.hpp"
#include "core/time.hpp"
#include "core/ulid.hpp"
#include "viewpoint_store/domain/library/library_common.hpp"
#include "viewpoint_store/rag/index.hpp"
#include "viewpoint_store/rag/query.hpp"
#include "viewpoint_store/rag/vector_table.hpp"
#include "viewpoint_store/records.hpp"

namespace vessa::viewpoint_store::domain {
namespace sql = core::sqlite;
namespace fs = std::filesystem;

namespace {

// Decides which JSON values `field_param` accepts and how they are bound. Text refuses null, while
// OptText stores it as SQL NULL, which is how a caller clears an optional value.
enum class FieldType { Text, OptText, TextList, Integer, Flag };

// Key and column can differ: for annotations the key `note` is stored in `content`. A key that has
// no entry here cannot be edited.
struct EditableField {
  std::string_view key;     // the record's JSON key
  std::string_view column;  // where it is stored
  FieldType type;
};

// The views do not own their text, so whatever they point to has to live as long as the static
// table in `info`. These names are pasted into SQL as they stand and must never come from a
// caller.
struct KindInfo {
  std::string_view name;
  std::string_view table;
  std::string_view columns;       // the row mapper's select list
  std::string_view order_column;  // the specified list's order
  std::string_view filter_column;
  std::string_view version_prefix;
  // Empty means that the kind has no index upkeep; `keep_index` then does nothing.
  std::optional<rag::IndexedKind> indexed;
  std::vector<EditableField> fields;
};

// Returns a reference into a table built once, on the first call, so callers may keep it.
const KindInfo& info(LibraryKind kind) {
  using F = FieldType;
  // The rows are found by position: each must sit at the numeric value of its LibraryKind.
  // Reordering either side alone would make one kind read and write another kind's table. A
  // seventh kind needs a larger array, a case in `row_json` and an entry in `library_kind`.
  static const std::array<KindInfo, 6> kinds{{
      {"articles", "local_article_captures", article_table().select_list, "created_at", "title", "article-", std::nullopt,
       {{"title", "title", F::Text},
        {"sourceUrl", "source_url", F::Text},
        {"summary", "summary", F::Text},
        {"authorString", "author_string", F::OptText},
        {"siteName", "site_name", F::OptText},
        {"canonicalUrl", "canonical_url", F::OptText},
        {"publishedAt", "published_at", F::OptText},
        {"coverImageUrl", "cover_image_url", F::OptText}}},
      {"papers", "papers", paper_table().select_list, "created_at", "title", "paper-", rag::IndexedKind::Paper,
       {{"title", "title", F::Text},
        {"sourceUrl", "source_url", F::Text},
        {"abstractText", "abstract_text", F::Text},
        {"authors", "authors_json", F::TextList},
        {"year", "year", F::Integer},
        {"arxivId", "arxiv_id", F::OptText},
        {"doi", "doi", F::OptText},
        {"pdfUrl", "pdf_url", F::OptText}}},
      {"books", "books", book_table().select_list, "created_at", "title", "book-", rag::IndexedKind::Book,
       {{"title", "title", F::Text},
        {"sourceUrl", "source_url", F::Text},
        {"authorString", "author_string", F::OptText},
        {"isbn", "isbn", F::OptText},
        {"coverImageUrl", "cover_image_url", F::OptText}}},
      {"annotations", "annotations", annotation_table().select_list, "updated_at", "content", "ann-", rag::IndexedKind::Annotation,
       {{"selectedText", "selected_text", F::Text},
        {"note", "content", F::Text},
        {"highlightColor", "highlight_color", F::OptText}}},
      {"viewpoints", "viewpoints", viewpoint_table().select_list, "updated_at", "content", "vp-", rag::IndexedKind::Viewpoint,
       {{"content", "content", F::Text}, {"isPrivate", "is_private", F::Flag}}},
      {"clips", "extension_clips", extension_clip_table().select_list, "created_at", "page_title", "clip-", rag::IndexedKind::Clip,
       {}},
  }};
  return kinds[static_cast<std::size_t>(kind)];
}

template <class Record>
core::OrderedJson as_json(const Record& record) {
  return to_json(record);
}

// The row has to come from a query that selected this kind's `columns`, since the mapper chosen
// here expects that select list.
core::Result<core::OrderedJson> row_json(LibraryKind kind, const sql::Statement& row) {
  // A generic lambda, because each mapper returns a different record type; a mapping error is
  // passed on instead of a partial object.
  auto wrap = [](auto mapped) -> core::Result<core::OrderedJson> {
    if (!mapped) return core::fail(mapped.error());
    return as_json(*mapped);
  };
  switch (kind) {
    case LibraryKind::Articles: return wrap(row_to_article(row));
    case LibraryKind::Papers: return wrap(row_to_paper(row));
    case LibraryKind::Books: return wrap(row_to_book(row));
    case LibraryKind::Annotations: return wrap(row_to_annotation(row));
    case LibraryKind::Viewpoints: return wrap(row_to_viewpoint(row));
    case LibraryKind::Clips: return wrap(row_to_extension_clip(row));
  }
  // Reached only when `kind` holds a value outside the enumerators.
  return core::fail("unknown library kind");
}

std::string field_error(std::string_view key, std::string_view expected, const core::Json& value) {
  return "invalid field `" + std::string(key) + "`: expected " + std::string(expected) + ", found " +
         core::json::describe(value);
}

// The value bound for one field, checked against its type.
core::Result<sql::Param> field_param(const EditableField& field, const core::Json& value) {
  switch (field.type) {
    case FieldType::Text:
      if (!value.is_string()) return core::fail(field_error(field.key, "a text", value));
      return sql::Param(value.get<std::string>());
    case FieldType::OptText:
      if (value.is_null()) return sql::Param(nullptr);
      if (!value.is_string()) return core::fail(field_error(field.key, "a text or null", value));
      return sql::Param(value.get<std::string>());
    case FieldType::TextList: {
      if (!value.is_array()) return core::fail(field_error(field.key, "a list of texts", value));
      std::vector<std::string> texts;
      for (const auto& item : value) {
        // One item that is not a text rejects the whole list, so a list is not stored in part. An
        // empty list passes and is stored as an empty JSON array.
        if (!item.is_string()) return core::fail(field_error(field.key, "a list of texts", value));
        texts.push_back(item.get<std::string>());
      }
      auto stored = text_list_json(texts);
      if (!stored) return core::fail(stored.error());
      return sql::Param(std::move(*stored));
    }
    case FieldType::Integer:
      if (!value.is_number_integer()) return core::fail(field_error(field.key, "an integer", value));
      // An unsigned value above INT64_MAX also counts as an integer in JSON, but the signed read
      // below would turn it negative: 9223372036854775808 would become -9223372036854775808. It is
      // refused instead.
      if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
        return core::fail(field_error(field.key, "an integer", value));
      return sql::Param(value.get<std::int64_t>());
    case FieldType::Flag:
      if (!value.is_boolean()) return core::fail(field_error(field.key, "a boolean", value));
      return sql::param(value.get<bool>());
  }
  return core::fail("unknown field type");
}

// The two members belong together: the number in each placeholder is the one-based position of its
// value in `params`.
struct Assignments {
  std::string set;  // "col = ?1, col = ?2"
  std::vector<sql::Param> params;
};

// The SET list of the given fields, read before anything is written.
core::Result<Assignments> assignments(const KindInfo& kind, const core::Json& fields) {
  // An empty map is accepted and gives an empty SET list, which `apply` allows for.
  if (!fields.is_object()) return core::fail("invalid `fields`: expected a map, found " + core::json::describe(fields));
  Assignments out;
  for (const auto& [key, value] : fields.items()) {
    auto field = std::find_if(kind.fields.begin(), kind.fields.end(), [&](const EditableField& f) { return f.key == key; });
    // An unknown key fails the whole change instead of being skipped, so a misspelt field is
    // reported and nothing is written.
    if (field == kind.fields.end()) return core::fail("unknown field `" + key + "` for " + std::string(kind.name));
    auto bound = field_param(*field, value);
    if (!bound) return core::fail(bound.error());
    out.params.push_back(std::move(*bound));
    if (!out.set.empty()) out.set += ", ";
    // The value was pushed first, so the size is already its placeholder number: a title followed
    // by a year gives "title = ?1, year = ?2". The column name comes from the table and not from
    // the caller's key.
    out.set += std::string(field->column) + " = ?" + std::to_string(out.params.size());
  }
  return out;
}

// Keeps two outcomes apart: an error when the query or the mapping fails, and an empty optional
// when no row has this id. It runs on the caller's connection, so inside a transaction it sees
// that transaction's own writes.
core::Result<std::optional<core::OrderedJson>> read_item(const sql::Connection& connection, LibraryKind kind,
                                                         const std::string& id) {
  const KindInfo& k = info(kind);
  auto rows = connection.query_all("SELECT " + std::string(k.columns) + " FROM " + std::string(k.table) + " WHERE id = ?1",
                                   {id}, [kind](const sql::Statement& row) { return row_json(kind, row); });
  if (!rows) return core::fail(rows.error());
  if (rows->empty()) return std::optional<core::OrderedJson>();
  return std::optional<core::OrderedJson>(std::move(rows->front()));
}

// Call it after the row was written or deleted and on the same connection, so that the upkeep sees
// the new state and is committed or dropped with it. For articles it succeeds without doing
// anything.
core::Status keep_index(const sql::Connection& connection, LibraryKind kind, const std::string& id) {
  const KindInfo& k = info(kind);
  if (!k.indexed) return {};
  return rag::update_record_index(connection, *k.indexed, id);
}

// Sets the fields plus the stamps of a change on the row; the number of rows changed.
core::Result<std::int64_t> apply(const sql::Connection& connection, const KindInfo& k, const std::string& id,
                                 const Assignments& change, const std::string& stamp, bool renew_version) {
  // Works on a copy, because the stamps and the id are appended after the field values and each
  // placeholder is numbered from the size at that moment. With two fields and a renewed version,
  // ?1 and ?2 are the fields, ?3 the stamp, ?4 the version and ?5 the id.
  std::vector<sql::Param> params = change.params;
  // Without fields the separator is left out too, and the statement still sets `updated_at`.
  std::string set = change.set.empty() ? std::string() : change.set + ", ";
  params.emplace_back(stamp);
  set += "updated_at = ?" + std::to_string(params.size());
  // An edit gives the row a new version and marks it as waiting to be pushed again. Creation
  // passes false, since its INSERT has already set both columns.
  if (renew_version) {
    params.emplace_back(std::string(k.version_prefix) + core::new_ulid());
    set += ", version_hash = ?" + std::to_string(params.size()) + ", sync_status = 'PENDING_PUSH'";
  }
  // The id goes last to match the WHERE placeholder, which is numbered from the final size.
  params.emplace_back(id);
  return connection.execute("UPDATE " + std::string(k.table) + " SET " + set + " WHERE id = ?" + std::to_string(params.size()),
                            params);
}

// True when the hit shows a word of the query: a marked passage of its full-text snippet ("[word]")
// or its title holds one of the terms, compared in ASCII lower case.
bool shows_query_word(const DesktopLocalRagHitRecord& hit, const std::vector<std::string>& folded_terms) {
  const std::string title = core::text::ascii_lower(hit.title);
  const std::string snippet = core::text::ascii_lower(hit.snippet);
  for (const auto& term : folded_terms) {
    if (title.find(term) != std::string::npos) return true;
    for (std::size_t open = snippet.find('['); open != std::string::npos; open = snippet.find('[', open + 1)) {
      const std::size_t close = snippet.find(']', open + 1);
      // An opening bracket without a closing one ends the scan, as no later bracket can be closed
      // either.
      if (close == std::string::npos) break;
      const std::string marked = snippet.substr(open + 1, close - open - 1);
      // Containment counts in both directions, so a mark may be longer or shorter than the term:
      // the term "learning" is met by the mark "learn" as well as by "deep learning". An empty
      // mark is skipped because it would be found in every term.
      if (!marked.empty() && (marked.find(term) != std::string::npos || term.find(marked) != std::string::npos))
        return true;
    }
  }
  return false;
}

}  // namespace

// Turns a hit's score back into a similarity. The caller has to say whether the vector table was
// in use, because the two cases are scaled differently: without it 500 gives 0 and 1000 gives 1.
double semantic_similarity(double score, bool vector_table) {
  if (!vector_table) return (score - 500.0) / 500.0;
  // The floor of 800 stands for any distance of 1 or more: a similarity of 0.5 at best.
  if (score <= 800.0) return 0.5;
  // Scores from 800 to 1200 map to distances from 1 down to 0. For vectors of length 1, the cosine
  // is 1 minus half the squared distance: a score of 1000 gives distance 0.5 and similarity 0.875.
  // At 800 the formula would give 0.5 as well, so there is no jump at the floor.
  const double distance = 1.0 - (score - 800.0) / 400.0;
  return 1.0 - distance * distance / 2.0;
}

// Fills two lists of at most `limit` hits each, in the order the query returned them. Only a
// shortage of text matches widens the search; a short related list does not.
core::Result<WindowSearchResult> search_for_window(const Database& db, const std::string& query, std::size_t limit,
                                                   const std::optional<std::string>& scope,
                                                   const std::optional<std::string>& workspace_id) {
  auto db_path = db.path();
  if (!db_path) return core::fail(db_path.error());
  std::uint64_t vectors = 0;
  bool vector_table = false;
  {
    auto connection = db.connect();
    if (!connection) return core::fail(connection.error());
    auto counted = rag::count_rag_embeddings(*connection);
    if (!counted) return core::fail(counted.error());
    vectors = *counted;
    auto ready = rag::sqlite_vec_table_ready(*connection);
    // A failed or empty answer counts as no vector table and does not fail the search; it selects
    // the other score scale below.
    vector_table = ready && *ready && **ready;
  }
  const rag::FullTextTerms terms = rag::full_text_terms(query);
  // `shows_query_word` lowers only the title and the snippet, so the terms have to be lowered
  // here.
  std::vector<std::string> folded;
  for (const auto* list : {&terms.trigram_terms, &terms.short_terms})
    for (const auto& term : *list) folded.push_back(core::text::ascii_lower(term));
  // Every stored vector can come back as a neighbour ranked above all text matches, so the query is
  // asked for more hits until `limit` text matches are in, the answer holds everything it found, or
  // it was asked for every vector plus `limit`.
  const std::size_t widest = static_cast<std::size_t>(vectors) + limit;
  // Starts at four times the limit but at least 24, capped by `widest`. With 1000 vectors and a
  // limit of 10, the successive requests are for 40, 640 and 1010 hits.
  std::size_t wide = std::min(widest, std::max<std::size_t>(limit * 4, 24));
  while (true) {
    auto hits = rag::query_local_knowledge_at_with_scope(*db_path, query, wide, scope, workspace_id);
    if (!hits) return core::fail(hits.error());
    // Fewer hits than asked for means that nothing more can be found; reaching `widest` ends the
    // loop even when the answer is full.
    const bool complete = hits->size() < wide || wide >= widest;
    // Built anew on each pass, because a wider query returns the earlier hits again and keeping
    // the old lists would duplicate them.
    WindowSearchResult out;
    for (auto& hit : *hits) {
      if (shows_query_word(hit, folded)) {
        // A text match beyond the limit is dropped here and does not move to the related list.
        if (out.matches.size() < limit) out.matches.push_back(std::move(hit));
      } else if (out.related.size() < limit && semantic_similarity(hit.score, vector_table) >= kRelatedSimilarity) {
        out.related.push_back(std::move(hit));
      }
    }
    if (complete || out.matches.size() >= limit) return out;
    wide = std::min(widest, wide * 16);
  }
}

// The text must equal a name in the table exactly, case included: "papers" is found and "Papers"
// is an error.
core::Result<LibraryKind> library_kind(std::string_view text) {
  for (auto kind : {LibraryKind::Articles, LibraryKind::Papers, LibraryKind::Books, LibraryKind::Annotations,
                    LibraryKind::Viewpoints, LibraryKind::Clips}) {
    // Going through `info` keeps the names in one place, so the accepted texts cannot drift from
    // those used in error messages.
    if (info(kind).name == text) return kind;
  }
  return core::fail("unknown library kind: " + std::string(text));
}

// A blank filter counts as none. An offset past the last row gives no items but still the full
// total.
core::Result<LibraryPage> list_library_page(const Database& db, LibraryKind kind, std::uint64_t offset,
                                            std::uint64_t limit, const std::optional<std::string>& contains) {
  const KindInfo& k = info(kind);
  auto connection = db.connect();
  if (!connection) return core::fail(connection.error());
  std::string where;
  std::vector<sql::Param> params;
  if (contains && !core::text::is_blank(*contains)) {
    // Case folded for ASCII only, as SQLite's lower() does; other scripts compare as written.
    where = " WHERE instr(lower(" + std::string(k.filter_column) + "), lower(?1)) > 0";
    // The trimmed text is bound as a value, and instr() looks for it literally, so "%" and "_" are
    // not wildcards as they would be with LIKE.
    params.push_back(std::string(core::text::trim(*contains)));
  }
  // SQLite takes a signed 64-bit offset; a larger one is cut to INT64_MAX instead of turning
  // negative, and the page reports the offset actually used.
  const auto clamped_offset = static_cast<std::int64_t>(std::min<std::uint64_t>(offset, INT64_MAX));
  LibraryPage page;
  page.offset = static_cast<std::uint64_t>(clamped_offset);
  // One snapshot for the count and the rows, so the total fits the page it came with.
  auto snapshot = sql::Transaction::begin(*connection, sql::Transaction::Mode::Deferred);
  // Nothing is written, so the transaction is never committed. Both statements are declared after
  // it and are therefore destroyed before it ends.
  if (!snapshot) return core::fail(snapshot.error());
  auto counted = connection->prepare("SELECT COUNT(*) FROM " + std::string(k.table) + where);
  if (!counted) return core::fail(counted.error());
  if (auto bound = counted->bind_all(params); !bound) return core::fail(bound.error());
  auto stepped = counted->step();
  if (!stepped) return core::fail(stepped.error());
  // The step's row flag needs no check: COUNT(*) without GROUP BY yields exactly one row, even for
  // an empty table.
  auto total = counted->get_i64(0);
  if (!total) return core::fail(total.error());
  page.total = static_cast<std::uint64_t>(*total);

  // The filter value, if there is one, stays first because the shared WHERE text refers to ?1.
  // Limit and offset then take ?2 and ?3, or ?1 and ?2 without a filter.
  std::vector<sql::Param> row_params = params;
  row_params.push_back(clamp_limit(limit, kLibraryPageMax));
  row_params.push_back(clamped_offset);
  // The rowid breaks ties between equal stamps; without it, such rows could change places between
  // two requests and be repeated or missed across pages.
  auto rows = connection->prepare("SELECT " + std::string(k.columns) + " FROM " + std::string(k.table) + where +
                                  " ORDER BY " + core::timestamp_order_sql(k.order_column) + " DESC, rowid ASC LIMIT ?" +
                                  std::to_string(params.size() + 1) + " OFFSET ?" + std::to_string(params.size() + 2));
  if (!rows) return core::fail(rows.error());
  if (auto bound = rows->bind_all(row_params); !bound) return core::fail(bound.error());
  while (true) {
    auto more = rows->step();
    if (!more) return core::fail(more.error());
    if (!*more) break;
    auto item = row_json(kind, *rows);
    // One row that cannot be mapped fails the whole page, so a returned page has no silent gaps.
    if (!item) return core::fail(item.error());
    page.items.push_back(std::move(*item));
  }
  return page;
}

core::Result<std::optional<core::OrderedJson>> get_library_item(const Database& db, LibraryKind kind,
                                                                const std::string& id) {
  auto connection = db.connect();
  if (!connection) return core::fail(connection.error());
  return read_item(*connection, kind, id);
}

// The fields are checked before the library is opened, so bad input costs no transaction. Fields
// may be left out: a paper created with only a title keeps year 0 and an empty author list.
core::Result<core::OrderedJson> create_library_item(const Database& db, LibraryKind kind, const core::Json& fields) {
  const KindInfo& k = info(kind);
  if (kind != LibraryKind::Articles && kind != LibraryKind::Papers && kind != LibraryKind::Books)
    return core::fail("cannot create " + std::string(k.name) + " here");
  auto change = assignments(k, fields);
  if (!change) return core::fail(change.error());
  auto connection = db.connect();
  if (!connection) return core::fail(connection.error());
  const std::string id = core::new_ulid();
  // One stamp serves `created_at`, `updated_at` and the UPDATE that follows, so a new row shows
  // the same time in both columns.
  const std::string stamp = core::current_timestamp();
  const std::string version = std::string(k.version_prefix) + core::new_ulid();
  // The row the captures would store with every optional value absent; the fields follow.
  std::string insert;
  if (kind == LibraryKind::Articles)
    insert = "INSERT INTO local_article_captures (id, title, source_url, summary, image_keys_json, created_at, "
             "updated_at, sync_status, version_hash) VALUES (?1, '', '', '', '[]', ?2, ?2, 'PENDING_PUSH', ?3)";
  else if (kind == LibraryKind::Papers)
    insert = "INSERT INTO papers (id, authors_json, title, year, source_url, abstract_text, created_at, updated_at, "
             "sync_status, version_hash) VALUES (?1, '[]', '', 0, '', '', ?2, ?2, 'PENDING_PUSH', ?3)";
  else
    insert = "INSERT INTO books (id, title, source_url, created_at, updated_at, sync_status, version_hash) "
             "VALUES (?1, '', '', ?2, ?2, 'PENDING_PUSH', ?3)";
  // The order matters: the row must exist before `apply` can fill it, and the index upkeep has to
  // see the filled row. A failure at a later step also takes back the insert.
  return write_together(*connection, [&]() -> core::Result<core::OrderedJson> {
    if (auto inserted = connection->execute(insert, {id, stamp, version}); !inserted) return core::fail(inserted.error());
    if (auto set = apply(*connection, k, id, *change, stamp, false); !set) return core::fail(set.error());
    if (auto indexed = keep_index(*connection, kind, id); !indexed) return core::fail(indexed.error());
    auto stored = read_item(*connection, kind, id);
    if (!stored) return core::fail(stored.error());
    // The optional holds a value because the row was inserted in this same transaction.
    return std::move(**stored);
  });
}

// An empty field map is still a change: the row gets a new stamp, a new version and the pending
// status.
core::Result<core::OrderedJson> update_library_item(const Database& db, LibraryKind kind, const std::string& id,
                                                    const core::Json& fields) {
  const KindInfo& k = info(kind);
  if (kind == LibraryKind::Clips) return core::fail("cannot edit " + std::string(k.name) + " here");
  auto change = assignments(k, fields);
  if (!change) return core::fail(change.error());
  auto connection = db.connect();
  if (!connection) return core::fail(connection.error());
  const std::string stamp = core::current_timestamp();
  return write_together(*connection, [&]() -> core::Result<core::OrderedJson> {
    auto changed = apply(*connection, k, id, *change, stamp, true);
    if (!changed) return core::fail(changed.error());
    // An UPDATE that matches no row is not an SQL error, so a missing id shows only in the count.
    if (*changed == 0) return core::fail("library item not found: " + id);
    if (auto indexed = keep_index(*connection, kind, id); !indexed) return core::fail(indexed.error());
    auto stored = read_item(*connection, kind, id);
    if (!stored) return core::fail(stored.error());
    return std::move(**stored);
  });
}

// A missing id gives false and not an error, unlike an update.
core::Result<bool> delete_library_item(const Database& db, LibraryKind kind, const std::string& id) {
  const KindInfo& k = info(kind);
  if (kind == LibraryKind::Clips) return core::fail("cannot delete " + std::string(k.name) + " here");
  auto connection = db.connect();
  if (!connection) return core::fail(connection.error());
  return write_together(*connection, [&]() -> core::Result<bool> {
    auto deleted = connection->execute("DELETE FROM " + std::string(k.table) + " WHERE id = ?1", {id});
    if (!deleted) return core::fail(deleted.error());
    // The index drops the item's row and vector once its record is gone.
    if (*deleted > 0)
      if (auto indexed = keep_index(*connection, kind, id); !indexed) return core::fail(indexed.error());
    return *deleted > 0;
  });
}

}  // namespace vessa::viewpoint_store::domain
