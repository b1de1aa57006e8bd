/*
 * Runs three prepared SELECTs by id and turns the first row of each into a record. A lookup
 * prepares its fixed query, binds the id and hands the statement to first_row, which steps it once
 * and applies the mapper. A failure at any stage goes back to the caller as the error it arrived
 * with.
 */
#include "viewpoint_store/lookups.hpp"

#include <sqlite3.h>

#include <algorithm>

namespace vessa::viewpoint_store {

namespace {

// These query strings are built during static initialization, so a lookup must not be called from
// another file's static initializer, where they may not exist yet.
const std::string kArticleLookup =
    "SELECT " + std::string(article_table().select_list) + " FROM local_article_captures WHERE id = ?1";
const std::string kFlashcardLookup =
    "SELECT " + std::string(flashcard_table().select_list) + " FROM flashcards WHERE id = ?1 LIMIT 1";
const std::string kClipLookup =
    "SELECT " + std::string(extension_clip_table().select_list) + " FROM extension_clips WHERE id = ?1";

// First row through the mapper; rows after it are never read.
template <class Map>
auto first_row(core::sqlite::Statement& statement, Map map) -> decltype(map(statement)) {
  // The outer result tells whether the step worked, the inner value whether it produced a row.
  auto row = statement.step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return core::fail(core::ErrorKind::NotFound, "Query returned no rows");
  // Mapping comes before the reset, because the row's columns can no longer be read afterwards.
  auto record = map(statement);
  statement.reset();
  return record;
}

}  // namespace

core::Result<DesktopLocalArticleRecord> article_lookup(const core::sqlite::Connection& connection,
                                                       const std::string& capture_id) {
  auto statement = connection.prepare(kArticleLookup);
  if (!statement) return std::unexpected(std::move(statement.error()));
  if (auto bound = statement->bind_all({capture_id}); !bound) return std::unexpected(std::move(bound.error()));
  return first_row(*statement, row_to_article);
}

core::Result<DesktopLocalFlashcardRecord> flashcard_lookup(const core::sqlite::Connection& connection,
                                                           const std::vector<core::sqlite::Param>& params) {
  auto statement = connection.prepare(kFlashcardLookup);
  if (!statement) return std::unexpected(std::move(statement.error()));
  // Binding stops at the first parameter the statement has no place for, so the count reported for
  // too many parameters is the statement's count plus one.
  const int needed = sqlite3_bind_parameter_count(statement->raw());
  const std::size_t given = params.size();
  // SQLite reads an unbound parameter as NULL, and "id = NULL" matches nothing, so a forgotten id
  // could otherwise pass for a missing flashcard.
  if (given != static_cast<std::size_t>(needed)) {
    // With one placeholder and three parameters this is min(3, 2), reported as "Got 2, needed 1";
    // with none it is "Got 0, needed 1".
    const std::size_t reported = std::min<std::size_t>(given, static_cast<std::size_t>(needed) + 1);
    return core::fail("Wrong number of parameters passed to query. Got " + std::to_string(reported) +
                      ", needed " + std::to_string(needed));
  }
  if (auto bound = statement->bind_all(params); !bound) return std::unexpected(std::move(bound.error()));
  return first_row(*statement, row_to_flashcard);
}

core::Result<DesktopExtensionClipRecord> clip_lookup(const core::sqlite::Connection& connection,
                                                     const std::string& clip_id) {
  auto statement = connection.prepare(kClipLookup);
  if (!statement) return std::unexpected(std::move(statement.error()));
  if (auto bound = statement->bind_all({clip_id}); !bound) return std::unexpected(std::move(bound.error()));
  return first_row(*statement, row_to_extension_clip);
}

}  // namespace vessa::viewpoint_store
