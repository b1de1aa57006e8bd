#pragma once
// Single-row lookups by id: the first row of one SELECT through the record's row mapper; no row fails
// with "Query returned no rows".
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "viewpoint_store/records.hpp"

namespace vessa::viewpoint_store {

// The article as stored in `local_article_captures`.
core::Result<DesktopLocalArticleRecord> article_lookup(const core::sqlite::Connection& connection,
                                                       const std::string& capture_id);
// The flashcard whose id is bound to ?1. The parameters are bound in order and their number must
// equal the statement's ("Wrong number of parameters passed to query. Got N, needed M").
core::Result<DesktopLocalFlashcardRecord> flashcard_lookup(const core::sqlite::Connection& connection,
                                                           const std::vector<core::sqlite::Param>& params);
// The clip in `extension_clips`.
core::Result<DesktopExtensionClipRecord> clip_lookup(const core::sqlite::Connection& connection,
                                                     const std::string& clip_id);

}  // namespace vessa::viewpoint_store
