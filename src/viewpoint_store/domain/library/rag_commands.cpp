/*
 * Resolves the database's path and passes it to the index operations, which work from a path and
 * not from a connection opened here. A path that cannot be resolved is returned as the error
 * before the index is asked anything. Embedding texts needs no database at all.
 */
#include "viewpoint_store/domain/library/rag_commands.hpp"

#include <limits>

#include "core/text.hpp"
#include "viewpoint_store/database.hpp"
#include "viewpoint_store/rag/embedding.hpp"
#include "viewpoint_store/rag/query.hpp"

namespace vessa::viewpoint_store::domain {

core::Result<rag::DesktopRagIndexStatus> rebuild_rag_index(const Database& db) {
  auto path = db.path();
  if (!path) return core::fail(path.error());
  return rag::rebuild_rag_index_at(*path);
}

core::Result<rag::DesktopRagIndexStatus> rag_index_status(const Database& db) {
  auto path = db.path();
  if (!path) return core::fail(path.error());
  return rag::rag_index_status_at(*path);
}

std::vector<std::vector<float>> embed_texts(const std::vector<std::string>& texts) {
  std::vector<std::string> kept;
  for (const auto& text : texts) {
    std::string_view trimmed = core::text::trim(text);
    // The view points into the caller's text, so the trimmed part is copied into a string of its
    // own. From " a ", " " and "b", the texts passed on are "a" and "b".
    if (!trimmed.empty()) kept.emplace_back(trimmed);
  }
  return rag::embed_texts_for_local_rag(kept);
}

core::Result<std::vector<DesktopLocalRagHitRecord>> query_local_knowledge(const Database& db, const std::string& query,
                                                                          std::optional<std::uint64_t> limit,
                                                                          const std::optional<std::string>& scope,
                                                                          const std::optional<std::string>& workspace_id) {
  auto path = db.path();
  if (!path) return core::fail(path.error());
  // The default applies to an absent limit only; an explicit 0 is passed on as 0.
  std::uint64_t wanted = limit.value_or(rag::kDefaultQueryLimit);
  // Where size_t has 32 bits, a bare cast would wrap 4294967301 to 5; taking the minimum first
  // gives 4294967295.
  auto capped = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, std::numeric_limits<std::size_t>::max()));
  return rag::query_local_knowledge_at_with_scope(*path, query, capped, scope, workspace_id);
}

}  // namespace vessa::viewpoint_store::domain
