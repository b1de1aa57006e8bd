#pragma once
// The window's item-by-item library work: one page of a list with the list's total, one item by id,
// and one item's creation, edit or deletion, each in a single transaction together with its search
// index upkeep. Nothing here rewrites a whole table, so rows that other writers (the extension
// bridge above all) add meanwhile are never touched. Each operation takes the Database it opens first.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "viewpoint_store/database.hpp"
#include "viewpoint_store/records.hpp"

namespace vessa::viewpoint_store::domain {

enum class LibraryKind { Articles, Papers, Books, Annotations, Viewpoints, Clips };

// "articles", "papers", "books", "annotations", "viewpoints", "clips"; anything else fails with
// "unknown library kind: {text}".
core::Result<LibraryKind> library_kind(std::string_view text);

inline constexpr std::uint64_t kLibraryPageDefault = 50;
inline constexpr std::uint64_t kLibraryPageMax = 200;

struct LibraryPage {
  std::uint64_t total = 0;  // rows of the list (after the title filter)
  std::uint64_t offset = 0;
  std::vector<core::OrderedJson> items;  // each in its record's JSON form
};

// The list in the order of the kind's specified list (articles, papers, books and clips newest
// `created_at` first; annotations and viewpoints most recently updated first), `limit` rows from
// `offset` (limit 0 counts as 1, at most kLibraryPageMax). `contains`, when not blank, keeps the rows
// whose title (page title for clips, text for annotations and viewpoints) contains it.
core::Result<LibraryPage> list_library_page(const Database& db, LibraryKind kind, std::uint64_t offset,
                                            std::uint64_t limit, const std::optional<std::string>& contains);

// The item's record, or nullopt when no row has the id.
core::Result<std::optional<core::OrderedJson>> get_library_item(const Database& db, LibraryKind kind,
                                                                const std::string& id);

// The fields an item's editor may set, by the record's JSON key:
//   articles: title, sourceUrl, summary (texts); authorString, siteName, canonicalUrl, publishedAt,
//             coverImageUrl (texts or null)
//   papers:   title, sourceUrl, abstractText (texts); authors (list of texts); year (integer);
//             arxivId, doi, pdfUrl (texts or null)
//   books:    title, sourceUrl (texts); authorString, isbn, coverImageUrl (texts or null)
//   annotations: selectedText, note (texts); highlightColor (text or null)
//   viewpoints:  content (text); isPrivate (boolean)
// A key not listed, or a value of the wrong type, fails the call before anything is written.

// A new article, paper or book as the captures store one (a new ULID, one time stamp, "PENDING_PUSH",
// the kind's version-hash prefix and a second ULID; absent texts empty, absent optional values
// null), with the given fields. Answers the stored record.
core::Result<core::OrderedJson> create_library_item(const Database& db, LibraryKind kind, const core::Json& fields);

// Sets the given fields of one stored item and nothing else; the row gets a new `updated_at`, the
// sync status "PENDING_PUSH" and a new version hash, since its content is no longer what was synced.
// Answers the stored record; an id without a row fails with "library item not found: {id}".
core::Result<core::OrderedJson> update_library_item(const Database& db, LibraryKind kind, const std::string& id,
                                                    const core::Json& fields);

// Deletes one item (articles, papers, books, annotations, viewpoints); true when a row was deleted.
core::Result<bool> delete_library_item(const Database& db, LibraryKind kind, const std::string& id);

// The search as the window shows it: the hits whose text holds a word of the query (best first, as
// the hybrid query ranks them), and apart from them the neighbours found by meaning alone that are
// near enough to be worth showing. The hybrid query's own answer ranks every semantic neighbour above
// most text matches, so it is asked for enough hits that no text match within `limit` is cut.
struct WindowSearchResult {
  std::vector<DesktopLocalRagHitRecord> matches;  // at most `limit`
  std::vector<DesktopLocalRagHitRecord> related;  // at most `limit`
};
core::Result<WindowSearchResult> search_for_window(const Database& db, const std::string& query, std::size_t limit,
                                                   const std::optional<std::string>& scope,
                                                   const std::optional<std::string>& workspace_id);

// A neighbour found by meaning alone counts as related from this cosine similarity on.
inline constexpr double kRelatedSimilarity = 0.55;
// The similarity a semantic-only hit's score stands for: scores of the vector table (800 + 400 ×
// (1 − distance) over unit vectors) when `vector_table` is set, else of the plain comparison
// (500 × similarity + 500).
double semantic_similarity(double score, bool vector_table);

}  // namespace vessa::viewpoint_store::domain
